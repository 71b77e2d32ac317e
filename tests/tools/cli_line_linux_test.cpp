// The command-line tool on real lines: tovrel-sim as its own process on a
// pseudo-terminal that hangs up when it ends (an unplugged adapter), a line
// that sends everything back (a loopback plug, a modem with echo on), devices
// that are no serial port or are held by another program, and the timing of
// play measured where the frames arrive.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bus.h"
#include "cli_tool.h"
#include "platform.h"
#include "sim.h"
#include "sim_port.h"
#include "test_records.h"
#include "tty_holder.h"
#include "tovrelc.h"

namespace {

using namespace clitest;

bool HasLine(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

TEST(LostAdapter, DumpAndSendEndWithinASecondSayingSo) {
    const struct {
        std::vector<std::string> command;
        long limitMs;  // from the hang-up to the tool's end
    } cases[] = {
        {{"dump"}, 1000},
        {{"dump", "-t", "z", "100:7FF"}, 1000},
        // A transmit request that the loss falls into waits out its reply's
        // time of 1 s first: the driver does not end that wait early.
        {{"send", "-c", "100000", "-g", "20", "123#11"}, 1500},
        {{"send", "-c", "100000", "123#11"}, 1500},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const std::string& w : c.command) shown += w + " ";
        SCOPED_TRACE(shown);
        SimProcess adapter({"--rate", "50"});
        ASSERT_FALSE(adapter.peer().empty());
        std::vector<std::string> args = {ToolPath(), "--device", adapter.peer()};
        args.insert(args.end(), c.command.begin(), c.command.end());
        Child tool(args);
        if (c.command[0] == "dump") ASSERT_TRUE(tool.WaitOutput(" can0 100#", 5000)) << tool.Wait(0);
        else std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Timed from the simulator's end, which comes just after its hang-up:
        // how long a loaded machine takes to end that process is not the tool's.
        adapter.Stop();
        Clock::time_point lost = Clock::now();
        Outcome r = tool.Wait(5000);
        long ms = MsSince(lost);
        ASSERT_TRUE(r.finished) << r;
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_LT(ms, c.limitMs) << "ended " << ms << " ms after the simulator\n" << r;
        std::vector<std::string> err = r.ErrLines();
        ASSERT_FALSE(err.empty()) << r;
        EXPECT_EQ(err.back(), "tovrel: adapter lost: the line hung up or the device is gone (error 31), on " +
                                  adapter.peer() + " (as COM10)")
            << r;
        if (c.command[0] == "send") {
            std::vector<std::string> out = r.OutLines();
            ASSERT_FALSE(out.empty()) << r;
            EXPECT_TRUE(std::regex_match(out.back(), std::regex(R"(send: [1-9]\d* frames sent, [01] failed)"))) << r;
        }
    }
}

TEST(EchoingLine, EveryCommandRefusesItAndDumpStillListens) {
    SimProcess echo({"--loopback"});
    ASSERT_FALSE(echo.peer().empty());
    std::string log = "/tmp/tovrel-cli-echo-" + std::to_string(getpid()) + ".log";
    std::ofstream(log) << "(1.000000) can0 123#11\n";
    const std::vector<std::vector<std::string>> commands = {
        {"info"}, {"send", "123#11AB"}, {"config", "mode=1"}, {"reset"}, {"state", "1"}, {"dump", "--probe"},
        {"play", log},
    };
    for (std::vector<std::string> command : commands) {
        SCOPED_TRACE(command[0]);
        command.insert(command.begin(), {"--device", echo.peer()});
        Outcome r = Tool(command);
        ASSERT_TRUE(r.finished) << r;
        EXPECT_EQ(r.status, 1) << r;
        ASSERT_EQ(r.ErrLines().size(), 1u) << r;
        EXPECT_NE(r.err.find("sends back what it is sent: an echo or a loopback, not the adapter"), std::string::npos)
            << r;
        // Nothing is reported as done: no version, no "sent", no configuration.
        EXPECT_FALSE(HasLine(r.OutLines(), "version:")) << r;
        EXPECT_FALSE(HasLine(r.OutLines(), "written")) << r;
        EXPECT_FALSE(HasLine(r.OutLines(), "play:")) << r;
    }
    unlink(log.c_str());
    // Listening asks nothing, so it does not mind what the line is.
    Outcome r = Tool({"--device", echo.peer(), "dump", "-T", "0.3"});
    EXPECT_TRUE(r.finished && r.status == 0 && r.out.empty() && r.err.empty()) << r;
}

TEST(EchoingLine, AVersionThatIsNoDigitsIsNoAdapter) {
    for (const char* version : {"x1", "1G", "  "}) {
        SimProcess adapter({"--version", version});
        Outcome r = Tool({"--device", adapter.peer(), "info"});
        ASSERT_TRUE(r.finished) << r;
        EXPECT_EQ(r.status, 1) << version << "\n" << r;
        EXPECT_NE(r.err.find(std::string("to the version request, \"V") + version + "\", is not an adapter's"),
                  std::string::npos)
            << r;
    }
    SimProcess adapter({"--version", "42"});
    Outcome r = Tool({"--device", adapter.peer(), "info"});
    EXPECT_TRUE(r.finished && r.status == 0 && HasLine(r.OutLines(), "version: 4.2")) << r;
}

TEST(OpenFailure, SaysTheCause) {
    std::string file = "/tmp/tovrel-cli-plain-" + std::to_string(getpid());
    std::ofstream(file) << "not a port\n";
    const struct {
        std::string device;
        std::string says;
    } cases[] = {
        {"/dev/tovrel-no-such-port", "no such device: /dev/tovrel-no-such-port does not exist"},
        {"/dev/null", "/dev/null is not a serial device"},
        {file, file + " is not a serial device"},
        {"/tmp", "/tmp is not a serial device"},
    };
    for (const auto& c : cases) {
        Outcome r = Tool({"--device", c.device, "info"});
        ASSERT_TRUE(r.finished) << r;
        EXPECT_EQ(r.status, 1) << r;
        ASSERT_EQ(r.ErrLines().size(), 1u) << r;
        EXPECT_NE(r.err.find("tovrel: cannot open " + c.device + " (as COM10): " + c.says), std::string::npos) << r;
    }
    unlink(file.c_str());
}

// As another user, on a device this user may not open: what would help.
// Joining root's group would not: for a device of root's the tool says so.
TEST(OpenFailure, NoPermissionSaysWhatWouldHelp) {
    std::unique_ptr<sim::Endpoint> line = sim::OpenEndpoint();
    std::string tty = line->Peer();
    const struct {
        gid_t group;
        std::string says;
    } cases[] = {
        {0, "no permission to open " + tty + ", which only root may open: run tovrel as root, or give the device a "
            "group you are in with a udev rule"},
        {5, "no permission to open " + tty + " (it belongs to group tty): join the group, e.g. sudo usermod -aG tty"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(chown(tty.c_str(), 0, c.group), 0);
        ASSERT_EQ(chmod(tty.c_str(), 0660), 0);
        Outcome r = RunProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", ToolPath(),
                                "--device", tty, "info"},
                               kRunLimitMs);
        ASSERT_TRUE(r.finished) << r;
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r;
        EXPECT_EQ(r.err.find("join the group root"), std::string::npos) << r;
    }
}

TEST(OpenFailure, ABusyPortNamesTheProgramThatHoldsIt) {
    sim::Simulator adapter(sim::OpenEndpoint());
    Child holder({ToolPath(), "--device", adapter.Peer(), "--port", "11", "dump", "-T", "10"});
    // The holder has the line once the port is open: wait for its driver's first frame.
    adapter.StartStream(1000, 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Outcome r = Tool({"--device", adapter.Peer(), "info"});
    holder.Signal(SIGINT);
    Outcome held = holder.Wait(5000);
    ASSERT_TRUE(r.finished) << r;
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find(adapter.Peer() + " is busy: held by tovrel (pid " + std::to_string(holder.pid()) + ")"),
              std::string::npos)
        << r;
    EXPECT_TRUE(held.finished && held.status == 0) << "Ctrl-C ends dump normally\n" << held;
}

// The user's case: a terminal program left on the port. Every command
// refuses the port and names that program, rather than share the line with
// it; once it has gone the port opens.
TEST(OpenFailure, APortAProgramHadFirstIsRefusedNamingIt) {
    SimProcess adapter({"--rate", "100"});
    ASSERT_FALSE(adapter.peer().empty());
    TtyHolder holder(adapter.peer());
    for (const std::vector<std::string>& command : {std::vector<std::string>{"info"}, {"dump", "-T", "2"}}) {
        std::vector<std::string> args = {"--device", adapter.peer()};
        args.insert(args.end(), command.begin(), command.end());
        Outcome r = Tool(args);
        ASSERT_TRUE(r.finished) << r;
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_EQ(r.out, "") << r;
        EXPECT_EQ(r.err, "tovrel: cannot open " + adapter.peer() + " (as COM10): " + adapter.peer() +
                             " is busy: held by " + holder.Named() + "\n")
            << r;
    }
    holder.End();
    Outcome r = Tool({"--device", adapter.peer(), "dump", "-n", "3", "-T", "5"});
    EXPECT_TRUE(r.finished && r.status == 0) << r;
    EXPECT_EQ(r.OutLines().size(), 3u) << r;
}

// Nothing answers the first version request: Ctrl-C ends the tool at once
// rather than when the request's second is up.
TEST(CtrlC, EndsTheFirstVersionRequestAtOnce) {
    std::unique_ptr<sim::Endpoint> silent = sim::OpenEndpoint();
    Child tool({ToolPath(), "--device", silent->Peer(), "info"});
    std::string got;
    unsigned char buf[64];
    for (Clock::time_point start = Clock::now(); got.find('\r') == std::string::npos && MsSince(start) < 5000;) {
        int n = silent->Read(buf, sizeof buf, 100);
        if (n > 0) got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    }
    ASSERT_EQ(got, ":V56\r") << "the tool sent no version request";
    Clock::time_point sent = Clock::now();
    tool.Signal(SIGINT);
    Outcome r = tool.Wait(5000);
    long ms = MsSince(sent);
    ASSERT_TRUE(r.finished) << r;
    EXPECT_EQ(r.status, 130) << r;
    EXPECT_LT(ms, 500) << "it waited out the request's time-out\n" << r;
    EXPECT_EQ(r.err.find("no reply"), std::string::npos) << r;
}

TEST(CtrlC, EndsSendAndPlayWith130AndDumpWith0) {
    std::string log = "/tmp/tovrel-cli-ctrlc-" + std::to_string(getpid()) + ".log";
    {
        std::ofstream out(log);
        for (int i = 0; i < 100; ++i) out << "(" << 1000 + i << ".000000) can0 123#11\n";  // a frame a second
    }
    const std::vector<std::vector<std::string>> cases = {
        {"send", "-c", "100000", "-g", "10", "123#11"},
        {"play", log},
        {"dump"},
    };
    for (const auto& command : cases) {
        SCOPED_TRACE(command[0]);
        sim::Simulator adapter(sim::OpenEndpoint());
        std::vector<std::string> args = {ToolPath(), "--device", adapter.Peer()};
        args.insert(args.end(), command.begin(), command.end());
        Child tool(args);
        if (command[0] == "dump") {
            adapter.StartStream(100000, 100);
            ASSERT_TRUE(tool.WaitOutput(" can0 123#", 5000)) << tool.Wait(0);
        } else {
            ASSERT_TRUE(adapter.WaitRequests(2, 5000)) << tool.Wait(0);
        }
        tool.Signal(SIGINT);
        Outcome r = tool.Wait(5000);
        ASSERT_TRUE(r.finished) << r;
        EXPECT_EQ(r.status, command[0] == "dump" ? 0 : 130) << r;
        // What went out before, said at the end.
        if (command[0] != "dump") {
            EXPECT_TRUE(std::regex_match(r.out, std::regex(command[0] + R"(: [1-9]\d* frames sent, 0 failed.*\n)"))) << r;
        }
    }
    unlink(log.c_str());
}

// play against an adapter of this process, which notes when each request arrives.
class Play : public ::testing::Test {
protected:
    void SetUp() override { adapter_.reset(new sim::Simulator(sim::OpenEndpoint())); }
    void TearDown() override {
        for (const std::string& p : files_) unlink(p.c_str());
    }
    std::string Log(const std::string& text) {
        std::string path = "/tmp/tovrel-cli-play-" + std::to_string(getpid()) + "-" + std::to_string(files_.size()) +
                           ".log";
        std::ofstream(path) << text;
        files_.push_back(path);
        return path;
    }
    Outcome Run(std::vector<std::string> args) {
        args.insert(args.begin(), {"--device", adapter_->Peer(), "play"});
        return Tool(args, 30000);
    }
    // The transmit requests that arrived, with their times: the version check comes first.
    void Transmits(std::vector<std::string>* payloads, std::vector<double>* times) {
        std::vector<std::string> all = adapter_->Requests();
        std::vector<double> at = adapter_->RequestTimes();
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i][0] != 'W') continue;
            payloads->push_back(all[i]);
            times->push_back(at[i]);
        }
    }
    // The FIFO's writing end, once play has opened it for reading (a
    // non-blocking open fails until then); -1 after 5 s.
    static int OpenWriter(const std::string& fifo) {
        int fd = -1;
        for (Clock::time_point start = Clock::now(); fd < 0 && MsSince(start) < 5000;) {
            fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return fd;
    }
    std::unique_ptr<sim::Simulator> adapter_;
    std::vector<std::string> files_;
};

TEST_F(Play, SendsTheFramesInOrderWithTheLogsGaps) {
    // Gaps from none to 80 ms, time stamps as candump writes them.
    const int gapsMs[] = {0, 20, 15, 30, 3, 40, 12, 25, 0, 60, 20, 15, 10, 35, 4, 50, 25, 20};
    std::string log;
    std::vector<std::string> want;
    long long at = 1712345678000000;
    for (size_t i = 0; i <= sizeof gapsMs / sizeof gapsMs[0]; ++i) {
        if (i) at += gapsMs[i - 1] * 1000;
        char line[96];
        snprintf(line, sizeof line, "(%lld.%06lld) can0 %03X#%02X\n", at / 1000000, at % 1000000,
                 static_cast<unsigned>(0x100 + i), static_cast<unsigned>(i));
        log += line;
        char payload[32];
        snprintf(payload, sizeof payload, "W01%04X%02X", static_cast<unsigned>(0x100 + i), static_cast<unsigned>(i));
        want.push_back(payload);
    }
    Outcome r = Run({Log(log)});
    ASSERT_TRUE(r.finished && r.status == 0) << r;
    EXPECT_EQ(r.out, "play: 19 frames sent, 0 failed, 0 skipped\n") << r;
    std::vector<std::string> payloads;
    std::vector<double> times;
    Transmits(&payloads, &times);
    ASSERT_EQ(payloads, want);
    // Each frame is due at the log's offset from the first. A frame after a
    // gap shorter than a request's round trip cannot be on time; the others
    // can. How late each of those came is measured from the best base that no
    // frame beat. A loaded machine delays a frame now and then, but most come
    // on time; a tool that waited each gap after the request before (a round
    // trip late each time, adding up) or ignored the time stamps would have
    // most of them late by far more. On a quiet machine they hold to about a
    // millisecond (the driver's worker takes a frame up at its next pass); a
    // timed test cannot ask that of a loaded one, so the bound sits well
    // short of what the round trips of a tool that waits each gap afresh add
    // up to by the middle of the log (nine of them, some 20 ms on a quiet
    // machine). Load lengthens both the round trips and the delays of a
    // right schedule, so the bound is four round trips as this run measured
    // them (the spacing of frames that follow a gap too short to wait), and
    // never less than 10 ms.
    const int kRoundTripMs = 10;
    std::vector<double> offset(times.size(), 0), late;
    for (size_t i = 1; i < times.size(); ++i) offset[i] = offset[i - 1] + gapsMs[i - 1];
    double base = 1e300;
    for (size_t i = 0; i < times.size(); ++i) base = std::min(base, (times[i] - times[0]) * 1000 - offset[i]);
    std::string shown;
    for (size_t i = 0; i < times.size(); ++i) {
        if (i > 0 && gapsMs[i - 1] < kRoundTripMs) continue;
        late.push_back((times[i] - times[0]) * 1000 - offset[i] - base);
        shown += "frame " + std::to_string(i) + " late by " + std::to_string(late.back()) + " ms\n";
    }
    ASSERT_GE(late.size(), 12u);
    std::vector<double> trips;
    for (size_t i = 1; i < times.size(); ++i)
        if (gapsMs[i - 1] < kRoundTripMs) trips.push_back((times[i] - times[i - 1]) * 1000);
    ASSERT_FALSE(trips.empty());
    std::sort(trips.begin(), trips.end());
    const double bound = std::max(10.0, 4 * trips[trips.size() / 2]);
    std::sort(late.begin(), late.end());
    EXPECT_LE(late[late.size() / 2], bound) << shown << "round trip " << trips[trips.size() / 2] << " ms";
}

TEST_F(Play, LoopsFixedGapsAndSkipsWhatTheAdapterCannotSend) {
    std::string log = Log(
        "(1.000000) can0 123#11\n"
        "# a comment\n"
        "\n"
        "(1.500000) can0 123##0112233\n"
        "(2.000000) can1 18FF0001#R2 R\n"
        "(2.100000) can0 20000080#0000000000000000\n");
    Outcome r = Run({"-l", "3", "-g", "100", "-v", log});
    ASSERT_TRUE(r.finished && r.status == 0) << r;
    std::vector<std::string> lines = r.OutLines();
    ASSERT_EQ(lines.size(), 7u) << r;
    EXPECT_EQ(lines[0], "sent 123#11");
    EXPECT_EQ(lines[1], "sent 18FF0001#R2");
    EXPECT_EQ(lines.back(), "play: 6 frames sent, 0 failed, 2 skipped");
    std::vector<std::string> payloads;
    std::vector<double> times;
    Transmits(&payloads, &times);
    ASSERT_EQ(payloads.size(), 6u);
    for (size_t i = 0; i < payloads.size(); ++i) EXPECT_EQ(payloads[i], i % 2 ? "W3218FF00010000" : "W01012311") << i;
    // -g sets the gap within a loop (the log's is 1 s); the next loop starts
    // at once. The times are taken where the adapter reads each frame, so
    // load can lengthen or shorten a gap by a delay; the bounds sit far from
    // the wrong gaps: the log's own, none, and -g's where none belongs.
    EXPECT_GE((times[1] - times[0]) * 1000, 60);
    EXPECT_LT((times[1] - times[0]) * 1000, 500);
    EXPECT_LT((times[2] - times[1]) * 1000, 60);

    Outcome bad = Run({Log("(1.0) can0 123#11\n(2.0) can0 123#1\n")});
    EXPECT_TRUE(bad.finished && bad.status == 2) << bad;
    EXPECT_NE(bad.err.find(" line 2: bad frame \"123#1\""), std::string::npos) << bad;
}

// A pipe or a FIFO gives its lines once: play reads the log it opened, and
// a FIFO that waits for its writer is ended by Ctrl-C or SIGTERM.
TEST_F(Play, ReadsALogFromAPipeOrAFifo) {
    std::string log = Log("(1.000000) can0 123#11\n(1.010000) can0 124#22\n(1.020000) can0 125#33\n");
    const std::string tool = ToolPath() + " --device " + adapter_->Peer() + " play ";
    for (const std::string& line : {tool + "<(cat " + log + ")", "cat " + log + " | " + tool + "/dev/stdin",
                                    "cat " + log + " | " + tool + "-"}) {
        Outcome r = RunProgram({"/bin/bash", "-c", line});
        EXPECT_TRUE(r.finished && r.status == 0) << line << "\n" << r;
        EXPECT_EQ(r.out, "play: 3 frames sent, 0 failed, 0 skipped\n") << line << "\n" << r;
    }

    std::string fifo = "/tmp/tovrel-cli-fifo-" + std::to_string(getpid());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    files_.push_back(fifo);
    {
        Child play({ToolPath(), "--device", adapter_->Peer(), "play", fifo});
        int fd = OpenWriter(fifo);
        ASSERT_GE(fd, 0) << "play never opened the FIFO: " << strerror(errno);
        std::string text = "(1.000000) can0 123#11\n(1.010000) can0 124#22\n";
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        Outcome r = play.Wait(10000);
        EXPECT_TRUE(r.finished && r.status == 0) << r;
        EXPECT_EQ(r.out, "play: 2 frames sent, 0 failed, 0 skipped\n") << r;
    }
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        Child play({ToolPath(), "--device", adapter_->Peer(), "play", fifo});
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into its wait for a writer
        play.Signal(sig);
        Clock::time_point sent = Clock::now();
        Outcome r = play.Wait(5000);  // ended by the signal: not "finished", but long before the limit
        EXPECT_LT(MsSince(sent), 4000) << "the signal did not end play waiting for a writer\n" << r;
        EXPECT_EQ(r.out, "") << r;
    }
}

// Inputs that would exhaust a reader that keeps what it reads: no line
// ends at all, from a file and from stdin, under an address-space limit of
// 1 GiB, end at once with an error; so does a line longer than a log has.
TEST_F(Play, AnInputWithoutLineEndsEndsItWithAnError) {
    const std::string tool = ToolPath() + " --device " + adapter_->Peer() + " play ";
    const struct {
        std::string run;
        std::string says;
    } cases[] = {
        {tool + "/dev/zero", "tovrel: /dev/zero line 1 is longer than 8192 characters"},
        {tool + "- < /dev/zero", "tovrel: stdin line 1 is longer than 8192 characters"},
        {"head -c 9000 /dev/zero | tr '\\0' x | cat " + Log("(1.0) can0 123#11\n") + " - | " + tool + "-",
         "tovrel: stdin line 2 is longer than 8192 characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.run);
        Clock::time_point start = Clock::now();
        Outcome r = RunProgram({"/bin/bash", "-c", "ulimit -v 1048576 && " + c.run}, 10000);
        ASSERT_TRUE(r.finished) << "still running after 10 s\n" << r;
        EXPECT_LT(MsSince(start), 10000);
        EXPECT_EQ(r.status, 2) << r;
        EXPECT_EQ(r.err.compare(0, c.says.size(), c.says), 0) << r;
    }
}

// play sends each frame once its line is read: the first line of a FIFO
// goes out while the writer still holds it open, and Ctrl-C and SIGTERM end
// a read that waits for more, with the summary.
TEST_F(Play, SendsWhatItHasReadAndEndsOnASignalWhileReading) {
    std::string fifo = "/tmp/tovrel-cli-stream-" + std::to_string(getpid());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    files_.push_back(fifo);
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        adapter_->ClearReceived();
        Child play({ToolPath(), "--device", adapter_->Peer(), "play", fifo});
        int fd = OpenWriter(fifo);
        ASSERT_GE(fd, 0) << "play never opened the FIFO: " << strerror(errno);
        std::string line = "(1.000000) can0 123#11\n";
        EXPECT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        // The version request, then the frame.
        EXPECT_TRUE(adapter_->WaitRequests(2, 5000)) << "the frame did not go out while the log was open";
        play.Signal(sig);
        Clock::time_point sent = Clock::now();
        Outcome r = play.Wait(5000);
        close(fd);
        ASSERT_TRUE(r.finished) << r;
        EXPECT_LT(MsSince(sent), 1000) << r;
        EXPECT_EQ(r.status, 130) << r;
        EXPECT_EQ(r.out, "play: 1 frames sent, 0 failed, 0 skipped\n") << r;
    }
}

TEST_F(Play, MaxGapCutsALongPauseAndALongWaitIsTold) {
    // Three years between the first two frames.
    std::string log = Log("(1000000000.000000) can0 123#11\n(1094608000.000000) can0 124#22\n"
                          "(1094608000.100000) can0 125#33\n");
    Outcome r = Run({"--max-gap", "0.3", log});
    ASSERT_TRUE(r.finished && r.status == 0) << r;
    EXPECT_EQ(r.out, "play: 3 frames sent, 0 failed, 0 skipped\n") << r;
    std::vector<std::string> payloads;
    std::vector<double> times;
    Transmits(&payloads, &times);
    ASSERT_EQ(payloads.size(), 3u);
    EXPECT_GE((times[1] - times[0]) * 1000, 250);
    EXPECT_LT((times[1] - times[0]) * 1000, 2000);
    EXPECT_GE((times[2] - times[1]) * 1000, 60) << "a short gap is kept";

    ChildOptions merged;
    merged.mergeStderr = true;
    Child play({ToolPath(), "--device", adapter_->Peer(), "play", log}, merged);
    EXPECT_TRUE(play.WaitOutput("tovrel: waiting 94608000 s for the frame of " + log +
                                    " line 2, as the log's gap says; --max-gap S shortens such waits",
                                5000))
        << play.Output();
    play.Signal(SIGINT);
    Outcome ended = play.Wait(5000);
    EXPECT_TRUE(ended.finished && ended.status == 130) << ended;
    EXPECT_NE(ended.out.find("play: 1 frames sent, 0 failed, 0 skipped\n"), std::string::npos) << ended;
}

// 300 frames 0.25 ms apart: the adapter acknowledges a few hundred a
// second, so play falls behind the log and says so; without timing it has
// no schedule to fall behind.
TEST_F(Play, SaysWhenItFallsBehindTheLogsTiming) {
    std::string text;
    for (int i = 0; i < 300; ++i) {
        char line[64];
        snprintf(line, sizeof line, "(1.%06d) can0 123#%02X\n", i * 250, i & 0xFF);
        text += line;
    }
    std::string log = Log(text);
    Outcome r = Run({log});
    ASSERT_TRUE(r.finished && r.status == 0) << r;
    std::vector<std::string> err = r.ErrLines();
    ASSERT_EQ(err.size(), 2u) << r;
    EXPECT_TRUE(std::regex_match(err[0], std::regex(R"(tovrel: play is falling behind its schedule: the frame of .* )"
                                                    R"(line \d+ went out 0\.\d\d s late; the adapter takes frames )"
                                                    R"(more slowly than the log gives them)")))
        << r;
    EXPECT_TRUE(std::regex_match(err[1], std::regex(R"(tovrel: play ended \d+\.\d\d s behind its schedule)"))) << r;
    r = Run({"--no-timing", log});
    EXPECT_TRUE(r.finished && r.status == 0 && r.err.empty()) << r;
}

// canplayer's interface assignments: the frames of the interfaces named.
TEST_F(Play, PlaysTheInterfacesNamedOnly) {
    std::string log = Log("(1.00) can0 100#01\n(1.01) can1 101#02\n(1.02) can0 102#03\n(1.03) vcan2 103#04\n");
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> sent;
        long skipped;
    } cases[] = {
        {{log}, {"100#01", "101#02", "102#03", "103#04"}, 0},
        {{log, "can0"}, {"100#01", "102#03"}, 2},
        {{log, "vcan0=can1"}, {"101#02"}, 3},
        {{"-I", log, "can1", "x=vcan2"}, {"101#02", "103#04"}, 2},
        {{log, "can9"}, {}, 4},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-v", "--no-timing"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome r = Run(args);
        ASSERT_TRUE(r.finished && r.status == 0) << r;
        std::vector<std::string> want;
        for (const std::string& f : c.sent) want.push_back("sent " + f);
        want.push_back("play: " + std::to_string(c.sent.size()) + " frames sent, 0 failed, " +
                       std::to_string(c.skipped) + " skipped");
        EXPECT_EQ(r.OutLines(), want) << r;
    }
    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{log, "=can1"}, {log, "a=b=c"}, {log, "can0="}, {log, "can0123456789abc"}}) {
        Outcome r = Run(bad);
        EXPECT_TRUE(r.finished && r.status == 2) << r;
        EXPECT_NE(r.err.find("play takes interfaces of the log after it, as can1 or vcan0=can1"), std::string::npos)
            << r;
    }
    // A pipe gives its lines once: it cannot loop.
    Outcome r = RunProgram({"/bin/bash", "-c", "cat " + log + " | " + ToolPath() + " --device " + adapter_->Peer() +
                                                   " play -l 2 -"});
    EXPECT_TRUE(r.finished && r.status == 2) << r;
    EXPECT_NE(r.err.find("play -l needs a log file it can read again: stdin gives its lines once"), std::string::npos)
        << r;
}

// Two simulated adapters on one bus: the tool on the first, the C
// interface receiving on the second.
class TwoNodes : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto* node : {&sender_, &receiver_}) {
            *node = OpenSimulator();
            ASSERT_TRUE(*node);
            ASSERT_TRUE((*node)->Join(bus_));
        }
        ASSERT_EQ(tovrel_create(&h_), TOVREL_OK);
        ASSERT_EQ(tovrel_open_path(h_, receiver_->Peer().c_str(), 115200), TOVREL_OK) << tovrel_last_error_message();
    }
    void TearDown() override {
        if (h_) tovrel_destroy(h_);
    }
    // The next frame the second node receives; false when none comes within ms.
    bool Receive(tovrel_frame* frame, int ms = 3000) {
        tovrel_message m;
        if (tovrel_receive(h_, &m, ms) != TOVREL_OK) return false;
        EXPECT_EQ(m.kind, static_cast<uint32_t>(TOVREL_KIND_FRAME));
        *frame = m.frame;
        return true;
    }
    sim::LocalBus bus_;
    std::unique_ptr<sim::Simulator> sender_, receiver_;
    tovrel_handle* h_ = nullptr;
};

// dump | play - bridges: a frame reaches the other node as soon as its line
// is written, before the next one is.
TEST_F(TwoNodes, PlayFromStdinSendsEachFrameAsItsLineComes) {
    std::string fifo = "/tmp/tovrel-cli-bridge-" + std::to_string(getpid());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    Child play({"/bin/bash", "-c", "exec " + ToolPath() + " --device " + sender_->Peer() + " play - < " + fifo});
    int fd = -1;
    for (Clock::time_point start = Clock::now(); fd < 0 && MsSince(start) < 5000;) {
        fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    unlink(fifo.c_str());
    ASSERT_GE(fd, 0) << "play never opened its stdin: " << strerror(errno);
    const char* lines[] = {"(1712345678.100000) can0 123#11AB\n", "(1712345678.200000) can0 18FF0001#5A\n"};
    const unsigned int ids[] = {0x123, 0x18FF0001};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(write(fd, lines[i], strlen(lines[i])), static_cast<ssize_t>(strlen(lines[i])));
        tovrel_frame f;
        ASSERT_TRUE(Receive(&f, 5000)) << "line " << i + 1 << " did not reach the other node\n" << play.Output();
        EXPECT_EQ(f.id, ids[i]);
    }
    close(fd);
    Outcome r = play.Wait(5000);
    EXPECT_TRUE(r.finished && r.status == 0) << r;
    EXPECT_EQ(r.out, "play: 2 frames sent, 0 failed, 0 skipped\n") << r;
}

TEST_F(TwoNodes, GenSendsWhatItIsToldToTheOtherNode) {
    Outcome r = Tool({"--device", sender_->Peer(), "gen", "-n", "200", "-g", "1", "-I", "321", "-L", "4"}, 30000);
    ASSERT_TRUE(r.finished && r.status == 0) << r;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(gen: 200 frames sent, 0 failed in \d+\.\d\d s: \d+ )"
                                                   R"(acknowledged a second\n)")))
        << r;
    std::set<std::string> data;
    for (int i = 0; i < 200; ++i) {
        tovrel_frame f;
        ASSERT_TRUE(Receive(&f)) << "frame " << i << " did not come";
        ASSERT_EQ(f.id, 0x321u);
        ASSERT_EQ(f.extended, 0);
        ASSERT_EQ(f.length, 4);
        data.insert(std::string(reinterpret_cast<const char*>(f.data), 4));
    }
    EXPECT_GT(data.size(), 150u) << "the data is not random";
    tovrel_frame more;
    EXPECT_FALSE(Receive(&more, 200)) << "more than 200 frames";

    // Incrementing identifiers, lengths and a counter in the data; extended.
    r = Tool({"--device", sender_->Peer(), "gen", "-e", "-n", "10", "-g", "0", "-I", "i", "-L", "i", "-D", "i"});
    ASSERT_TRUE(r.finished && r.status == 0) << r;
    for (unsigned int i = 0; i < 10; ++i) {
        tovrel_frame f;
        ASSERT_TRUE(Receive(&f)) << i;
        EXPECT_EQ(f.id, i);
        EXPECT_EQ(f.extended, 1);
        EXPECT_EQ(f.length, 1 + i % 8) << i;
        EXPECT_EQ(f.data[0], i);
    }
    // Fixed data takes its own length.
    r = Tool({"--device", sender_->Peer(), "gen", "-n", "1", "-I", "7FF", "-D", "DEADBEEF"});
    ASSERT_TRUE(r.finished && r.status == 0) << r;
    tovrel_frame f;
    ASSERT_TRUE(Receive(&f));
    EXPECT_EQ(f.id, 0x7FFu);
    ASSERT_EQ(f.length, 4);
    EXPECT_EQ(memcmp(f.data, "\xDE\xAD\xBE\xEF", 4), 0);
}

// ports on a tree shaped like /dev and /sys, with what udev and the kernel put there.
TEST(Ports, ListsTheTtysWithADeviceAndTheirUsbIdentity) {
    char dir[] = "/tmp/tovrel-cli-ports-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string root = dir;
    auto sh = [&](const std::string& script) {
        Outcome r = RunProgram({"/bin/sh", "-c", "cd " + root + " && " + script});
        ASSERT_TRUE(r.finished && r.status == 0) << script << "\n" << r;
    };
    sh("mkdir -p dev/serial/by-id sys/class/tty sys/devices/usb1/1-1/1-1:1.0/ttyUSB0 sys/devices/pnp0/ttyS0 "
       "sys/devices/pnp0/ttyS1 sys/devices/virtual/tty0");
    sh("cd sys/devices/usb1/1-1 && echo 0403 > idVendor && echo 6001 > idProduct && echo FTDI > manufacturer && "
       "echo 'FT232R USB UART' > product && echo A12345 > serial");
    // ttyUSB0 and ttyS1 are ports; ttyS0 is a UART the kernel found absent (type 0); tty0 has no device.
    sh("mkdir sys/class/tty/ttyUSB0 sys/class/tty/ttyS0 sys/class/tty/ttyS1 sys/class/tty/tty0");
    sh("ln -s ../../../devices/usb1/1-1/1-1:1.0 sys/class/tty/ttyUSB0/device");
    sh("ln -s ../../../devices/pnp0 sys/class/tty/ttyS0/device && echo 0 > sys/class/tty/ttyS0/type");
    sh("ln -s ../../../devices/pnp0 sys/class/tty/ttyS1/device && echo 4 > sys/class/tty/ttyS1/type");
    // The USB port's node stands for a pseudo-terminal: the same device
    // under another name, as a by-id link or a node in a container is.
    std::unique_ptr<sim::Endpoint> tty = sim::OpenEndpoint();
    struct stat st;
    ASSERT_EQ(stat(tty->Peer().c_str(), &st), 0);
    ASSERT_EQ(mknod((root + "/dev/ttyUSB0").c_str(), S_IFCHR | 0600, st.st_rdev), 0) << strerror(errno);
    sh("touch dev/ttyS0 dev/ttyS1 dev/tty0 && chmod 600 dev/ttyS1");
    sh("ln -s ../../ttyUSB0 dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0");

    // A program holding the USB port open, by the pseudo-terminal's own
    // name. The shell opens it before it becomes sleep, so it is held by
    // "sh" for a moment first.
    Child holder({"/bin/sh", "-c", "exec 3<>" + tty->Peer() + "; exec sleep 30"});
    std::vector<cli::PortInfo> ports;
    for (int tries = 0; tries < 50; ++tries) {
        ports = cli::ListPorts(root);
        if (ports.size() == 2 && ports[1].state.find("busy: held by sleep") == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].name, "/dev/ttyS1");
    EXPECT_EQ(ports[0].identity, "");
    EXPECT_EQ(ports[0].state, "free") << "root may open what its mode forbids";
    EXPECT_EQ(ports[1].name, "/dev/ttyUSB0");
    EXPECT_EQ(ports[1].identity,
              "USB 0403:6001 FTDI FT232R USB UART, serial A12345; "
              "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0");
    EXPECT_EQ(ports[1].state, "busy: held by sleep (pid " + std::to_string(holder.pid()) + ")");
    holder.Signal(SIGKILL);
    holder.Wait(5000);
    RunProgram({"/bin/rm", "-rf", root});

    Outcome r = Tool({"ports"});
    EXPECT_TRUE(r.finished && r.status == 0 && !r.out.empty()) << r;
}

// What sysfs holds is read a line of bounded length: an attribute of a
// megabyte without a line end takes no more than a line.
TEST(Ports, ReadsAnAttributeOnlyAsFarAsALine) {
    char dir[] = "/tmp/tovrel-cli-attr-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string root = dir;
    Outcome r = RunProgram({"/bin/sh", "-c",
                            "cd " + root + " && mkdir -p dev sys/class/tty/ttyUSB0 sys/devices/usb1/1-1/1-1:1.0 && "
                            "ln -s ../../../devices/usb1/1-1/1-1:1.0 sys/class/tty/ttyUSB0/device && "
                            "cd sys/devices/usb1/1-1 && echo 0403 > idVendor && echo 6001 > idProduct && "
                            "head -c 1000000 /dev/zero | tr '\\0' x > product && touch " + root + "/dev/ttyUSB0"});
    ASSERT_TRUE(r.finished && r.status == 0) << r;
    std::vector<cli::PortInfo> ports = cli::ListPorts(root);
    RunProgram({"/bin/rm", "-rf", root});
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].identity.compare(0, 19, "USB 0403:6001 xxxxx"), 0) << ports[0].identity.substr(0, 40);
    EXPECT_LT(ports[0].identity.size(), 300u);
}

TEST(Version, PrintsTheToolsVersion) {
    Outcome r = Tool({"--version"});
    ASSERT_TRUE(r.finished && r.status == 0) << r;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(tovrel \d+\.\d+\.\d+\n)"))) << r;
}

}  // namespace
