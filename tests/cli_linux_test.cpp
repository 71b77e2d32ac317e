// The command-line tool: its pure parts directly, and the built program
// (bin/tovrel, beside this test) as a child process against the simulated
// adapter, with can-utils' log2asc reading its dumps and tmux as the terminal
// for monitor.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bus_view.h"
#include "config_fields.h"
#include "frame_syntax.h"
#include "log_line.h"
#include "sim.h"
#include "test_records.h"

namespace {

using Clock = std::chrono::steady_clock;

// A run of the tool that takes longer than this has hung.
const int kRunLimitMs = 15000;


// Each case gives the text, the fields it must parse to, and the line the same frame must print
// as. The list in data may be shorter than length: a remote frame such as "123#r8" has length 8
// and no bytes to compare.
struct GoodFrame {
    const char* text;
    int extended, remote, length;
    unsigned int id;
    std::vector<unsigned char> data;
    const char* printed;  // as candump -L prints it
};

// Parses each text and then prints the result, so both directions are checked together. The number
// of identifier digits picks the format, not the value: "0000007F" is extended although 7F would
// fit a standard frame. Printing normalises, so "7ff#ab.cd" comes back as "7FF#ABCD" without the
// dot.
TEST(FrameSyntax, ReadsWhatCansendTakes) {
    const GoodFrame cases[] = {
        {"123#11AB", 0, 0, 2, 0x123, {0x11, 0xAB}, "123#11AB"},
        {"7ff#ab.cd", 0, 0, 2, 0x7FF, {0xAB, 0xCD}, "7FF#ABCD"},
        {"000#", 0, 0, 0, 0x000, {}, "000#"},
        {"18FF0001#5A", 1, 0, 1, 0x18FF0001, {0x5A}, "18FF0001#5A"},
        {"0000007F#0102030405060708", 1, 0, 8, 0x7F, {1, 2, 3, 4, 5, 6, 7, 8}, "0000007F#0102030405060708"},
        {"1FFFFFFF#11.22.33.44.55.66.77.88", 1, 0, 8, 0x1FFFFFFF, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88},
         "1FFFFFFF#1122334455667788"},
        {"123#R", 0, 1, 0, 0x123, {}, "123#R"},
        {"123#r8", 0, 1, 8, 0x123, {}, "123#R8"},
        {"18FF0001#R3", 1, 1, 3, 0x18FF0001, {}, "18FF0001#R3"},
    };
    for (const GoodFrame& c : cases) {
        SCOPED_TRACE(c.text);
        STRUCT_CAN_DATA f;
        // Filled with junk so that a field ParseFrame leaves unset shows up: an Extended it forgot
        // would read as nonzero where the case wants 0 or 1.
        memset(&f, 0xEE, sizeof f);
        std::string why;
        ASSERT_TRUE(cli::ParseFrame(c.text, &f, &why)) << why;
        EXPECT_EQ(f.Extended, c.extended);
        EXPECT_EQ(f.Remote, c.remote);
        EXPECT_EQ(f.Length, c.length);
        EXPECT_EQ(f.Id, c.id);
        for (size_t i = 0; i < c.data.size(); ++i) EXPECT_EQ(f.Data[i], c.data[i]) << "byte " << i;
        EXPECT_EQ(cli::FormatFrame(f), c.printed);
    }
}

// The expected reason is only a part of the message, so the wording around it may change. Data is
// taken two characters at a time, which is why "123#1.1" complains of "1." and not of the lone
// digit.
TEST(FrameSyntax, RefusesBadTextSayingWhy) {
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"12G#00", "\"12G\" must be 3 hex digits"},
        {"12#00", "\"12\" must be 3 hex digits"},
        {"1234#00", "\"1234\" must be 3 hex digits"},
        {"#00", "\"\" must be 3 hex digits"},
        {"12300", "no '#'"},
        {"", "no '#'"},
        {"800#00", "above 7FF"},
        {"20000000#00", "above 1FFFFFFF"},
        {"123#112233445566778899", "more than 8 data bytes"},
        {"123#1122334455667788.", nullptr},  // a trailing dot is fine
        {"123#1", "\"1\" is not two hex digits"},
        {"123#1.1", "\"1.\" is not two hex digits"},
        {"123#1G", "\"1G\" is not two hex digits"},
        {"123#R9", "after R only a length 0..8"},
        {"123#R12", "after R only a length 0..8"},
        {"123##1", "CAN FD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        STRUCT_CAN_DATA f{};
        std::string why;
        bool ok = cli::ParseFrame(c.text, &f, &why);
        // A null reason marks text that must be accepted. It has to be handled here, since find()
        // below cannot take a null pointer.
        if (!c.why) {
            EXPECT_TRUE(ok) << why;
            continue;
        }
        EXPECT_FALSE(ok);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

// Seconds are padded with zeros to ten digits and microseconds to six, so 5 s and 1234 us print as
// 0000000005.001234. The fixed width matters to the tests further down, which cut the identifier
// out of a line by position. A remote frame of length 0 prints a bare R.
TEST(LogLine, HasCandumpsLayout) {
    cli::WallTime at;
    at.seconds = 1712345678;
    at.micros = 1234;
    STRUCT_CAN_DATA f{0, 0, 2, 0x123, {0x11, 0xAB}};
    EXPECT_EQ(cli::LogLine(at, "can0", f), "(1712345678.001234) can0 123#11AB");
    at.seconds = 5;
    STRUCT_CAN_DATA r{1, 1, 0, 0x18FF0001, {}};
    EXPECT_EQ(cli::LogLine(at, "can0", r), "(0000000005.001234) can0 18FF0001#R");
    EXPECT_EQ(cli::StatusLine(at, 3), "# (0000000005.001234) status event: code 3");
}


// One structure goes through all the calls, so a field that overwrote another would be caught;
// flag1 and flag2 are never named and must still be 0. Numbers may be decimal or hex with either
// 0x or 0X.
TEST(ConfigFields, SetsNamedFieldsAndRefusesTheRest) {
    STRUCT_CAN_ENV env{};
    std::string why;
    for (const char* text : {"mode=2", "extended=1", "flag3=1", "flag0=1", "param0=500000", "param1=0x1ABCDEF0",
                             "param2=0XFF"})
        ASSERT_TRUE(cli::ApplyConfigField(text, &env, &why)) << text << ": " << why;
    EXPECT_EQ(env.Mode, 2);
    EXPECT_EQ(env.Extended, 1);
    EXPECT_EQ(env.Flag3, 1);
    EXPECT_EQ(env.Flag2, 0);
    EXPECT_EQ(env.Flag1, 0);
    EXPECT_EQ(env.Flag0, 1);
    EXPECT_EQ(env.Param0, 500000u);
    EXPECT_EQ(env.Param1, 0x1ABCDEF0u);
    EXPECT_EQ(env.Param2, 0xFFu);
    EXPECT_TRUE(cli::CheckConfig(env, &why)) << why;

    const struct {
        const char* text;
        const char* why;
    } bad[] = {
        {"mode=4", "mode is 0..3"},      {"flag1=2", "flag1 is 0 or 1"},  {"param0=4294967296", "needs a number"},
        {"param0=-1", "needs a number"}, {"param0=0x", "needs a number"}, {"param0=12z", "needs a number"},
        {"speed=1", "unknown field"},    {"mode", "not FIELD=VALUE"},     {"=1", "not FIELD=VALUE"},
    };
    // The refused values sit just past the limits: mode 4 after 0..3, and 4294967296, which is
    // 2^32 and so one more than 32 bits hold. "0x" is a prefix with no digits after it.
    for (const auto& c : bad) {
        STRUCT_CAN_ENV untouched{};
        EXPECT_FALSE(cli::ApplyConfigField(c.text, &untouched, &why)) << c.text;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
    }
}

// Mode and extended together decide how wide param1 may be. Modes 0 and 1 without extended, and
// mode 1 with it, are held to 16 bits here, so 0x10000 fails where 0xFFFF passes; mode 0 with
// extended and mode 2 take more. Mode 3 fails even with zero parameters.
TEST(ConfigFields, OnlyWritableConfigurationsPassTheCheck) {
    const struct {
        unsigned char mode;
        int extended;
        unsigned int param1;
        bool ok;
    } cases[] = {
        {0, 0, 0xFFFF, true},     {0, 0, 0x10000, false},   {1, 1, 0x10000, false}, {1, 0, 0x7FF, true},
        {0, 1, 0x1FFFFFFF, true}, {2, 0, 0xFFFFFFFF, true}, {3, 0, 0, false},       {3, 1, 0, false},
    };
    for (const auto& c : cases) {
        STRUCT_CAN_ENV env{};
        env.Mode = c.mode;
        env.Extended = c.extended;
        env.Param1 = c.param1;
        std::string why;
        EXPECT_EQ(cli::CheckConfig(env, &why), c.ok)
            << "mode " << int(c.mode) << " extended " << c.extended << " param1 " << std::hex << c.param1;
    }
}


// The byte as the view prints it when lit. The spaces between bytes lie outside the escapes, so
// expected text is built as "11 " + Lit("99") + " 33".
std::string Lit(const char* byte) { return std::string(cli::kHighlightOn) + byte + cli::kHighlightOff; }

// Times are passed in as plain seconds, so the test needs no waiting. A rendered screen has three
// heading lines before the first identifier, which makes lines[3] the row under test.
TEST(BusView, HighlightsTheBytesThatChangedForASecond) {
    cli::BusView view;
    view.Frame(CanFrame(0, 0x100, {0x11, 0x22, 0x33}), 10.0);
    std::vector<std::string> lines = view.Render("t", 10.1, 24, true);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3].find('\x1b'), std::string::npos) << "a first frame has nothing to have changed from";

    // The middle byte changes at 10.5. Drawn at 10.6 the change is 0.1 s old and lit; drawn at
    // 11.6 it is 1.1 s old and must be plain again.
    view.Frame(CanFrame(0, 0x100, {0x11, 0x99, 0x33}), 10.5);
    lines = view.Render("t", 10.6, 24, true);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[3].find("11 " + Lit("99") + " 33"), std::string::npos) << lines[3];
    EXPECT_NE(lines[3].find(" 2 "), std::string::npos) << "count: " << lines[3];

    lines = view.Render("t", 11.6, 24, true);
    EXPECT_EQ(lines[3].find('\x1b'), std::string::npos) << "still lit after a second: " << lines[3];
    // Goes back to 10.6, when the byte was lit with color on, so the missing escapes can only come
    // from color being off. This needs Render to work from the time it is given and to keep the
    // change after drawing it as expired.
    lines = view.Render("t", 10.6, 24, false);
    EXPECT_EQ(lines[3].find('\x1b'), std::string::npos) << "escapes without color: " << lines[3];

    // A longer frame: the new byte counts as changed.
    view.Frame(CanFrame(0, 0x100, {0x11, 0x99, 0x33, 0x44}), 12.0);
    // The first three bytes last changed at 10.5 or earlier, more than a second before 12.1, so
    // the new fourth byte alone is lit.
    lines = view.Render("t", 12.1, 24, true);
    EXPECT_NE(lines[3].find("11 99 33 " + Lit("44")), std::string::npos) << lines[3];
}

// Standard identifiers come first in ascending order, then the extended one, although the frames
// arrive in another order. Extended 100 is shown with eight digits and keeps a row of its own.
TEST(BusView, OneRowPerIdentifierInOrderWithinTheScreen) {
    cli::BusView view;
    view.Frame(CanFrame(1, 0x100, {1}), 1.0);  // extended 100 is not standard 100
    view.Frame(CanFrame(0, 0x7FF, {2}), 1.0);
    view.Frame(CanFrame(0, 0x100, {3}), 1.0);
    view.Status(2, 1.5);
    // Twenty more frames at 1.0 to 2.9, which with the one above makes 21 for standard 100 and 23
    // in all. At 3.0 the two frames stamped 1.0 are exactly 2 s old and still count: 21 / 2 s
    // gives the rate 10.5.
    for (int i = 0; i < 20; ++i) view.Frame(CanFrame(0, 0x100, {3}), 1.0 + i * 0.1);
    std::vector<std::string> lines = view.Render("title", 3.0, 24, false);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "title");
    EXPECT_NE(lines[1].find("frames 23  identifiers 3  status events 1 (last: code 2, 1.5 s ago)"), std::string::npos)
        << lines[1];
    EXPECT_EQ(lines[3].compare(0, 4, "100 "), 0) << lines[3];
    EXPECT_EQ(lines[4].compare(0, 4, "7FF "), 0) << lines[4];
    EXPECT_EQ(lines[5].compare(0, 9, "00000100 "), 0) << lines[5];
    // 21 frames of 100 in the last 2 seconds.
    EXPECT_NE(lines[3].find("21     10.5"), std::string::npos) << lines[3];

    // With five lines on the screen, three go to the headings and the last to the remainder, which
    // leaves one row for three identifiers and "2 more".
    lines = view.Render("title", 3.0, 5, false);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3].compare(0, 4, "100 "), 0) << lines[3];
    EXPECT_EQ(lines[4], "... and 2 more identifiers");
}


// Finds the tool beside the running test binary, so the tests work from whatever directory they
// are started in.
std::string ToolPath() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink does not terminate the text, hence the byte kept back in the size above and the
    // terminator written below.
    if (n <= 0) return "tovrel";
    self[n] = '\0';
    std::string dir(self);
    return dir.substr(0, dir.rfind('/')) + "/tovrel";
}

// What a finished run left behind. The defaults are also what a caller gets when the pipes could
// not be made: not finished, status -1, no output.
struct Outcome {
    bool finished = false;  // false: killed at the limit
    int status = -1;        // exit status
    std::string out, err;
    // A final newline does not add an empty last line and empty text gives no lines, so a size of
    // 1 really means one line of output.
    std::vector<std::string> Lines(const std::string& text) const {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::vector<std::string> OutLines() const { return Lines(out); }
    std::vector<std::string> ErrLines() const { return Lines(err); }
};

// Lets a failed check end in "<< r" and show the exit status and both outputs of the run.
std::ostream& operator<<(std::ostream& o, const Outcome& r) {
    return o << (r.finished ? "exit " + std::to_string(r.status) : std::string("killed: still running at the limit"))
             << "\n--- stdout\n" << r.out << "--- stderr\n" << r.err;
}

// Runs a program, reading its output, for at most limitMs.
Outcome RunProgram(const std::vector<std::string>& argv, int limitMs = kRunLimitMs) {
    Outcome run;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return run;
    }
    pid_t pid = fork();
    // In the child: both outputs go to the pipes. The read ends are closed because they belong to
    // the parent.
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        // Standard input is empty and not a terminal, so a program that reads it gets end of file
        // at once instead of hanging the test. The case that monitor refuses to run without a
        // terminal depends on this.
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // Returns only on failure. The reason then goes through the stderr pipe into the Outcome,
        // with the shell's customary status 127. _exit leaves without running the exit handlers
        // and stdio flushes inherited from the test process.
        execv(args[0], args.data());
        fprintf(stderr, "exec %s: %s\n", args[0], strerror(errno));
        _exit(127);
    }
    // The parent must let go of the write ends, or its own copies would keep the pipes from ever
    // reaching end of file.
    close(out[1]);
    close(err[1]);
    // drain() reads until nothing is left; on a blocking pipe that last read would wait for the
    // child and the time limit would not be kept.
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    // The order counts: index 0 is stdout and index 1 stderr, which is how drain() picks the
    // string to append to.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    // Takes all that is waiting in both pipes. It runs while the child does, because a child that
    // fills a pipe nobody reads would block and look hung.
    auto drain = [&] {
        for (int i = 0; i < 2; ++i) {
            char buffer[4096];
            ssize_t n;
            while (fds[i].fd >= 0 && (n = read(fds[i].fd, buffer, sizeof buffer)) > 0)
                (i ? run.err : run.out).append(buffer, static_cast<size_t>(n));
            // A read of 0 is end of file, while -1 means nothing for now. The descriptor is set to
            // -1 once closed because poll ignores negative ones; an ended pipe left in the set
            // would make it return at once each time.
            if (fds[i].fd >= 0 && n == 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    };
    // The child's end, not the pipes' end: a daemon it starts (tmux) may keep them open.
    int wstatus = 0;
    bool exited = false;
    while (!exited && Clock::now() < deadline) {
        // The 50 ms bound how late an exit is noticed when no output arrives to wake the loop.
        poll(fds, 2, 50);
        drain();
        exited = waitpid(pid, &wstatus, WNOHANG) == pid;
    }
    // Past the limit. SIGKILL cannot be caught, so the blocking wait that follows ends, and it
    // also keeps the child from staying behind as a zombie.
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &wstatus, 0);
    }
    // Output written between the last drain and the exit is still in the pipes and would otherwise
    // be lost.
    drain();
    // Those still open here did not reach end of file, as when a daemon holds the other end.
    for (pollfd& f : fds)
        if (f.fd >= 0) close(f.fd);
    run.finished = exited && WIFEXITED(wstatus);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return run;
}

// Runs the tool with these arguments; its own path goes in front, as both the program to execute
// and argv[0].
Outcome Tool(std::vector<std::string> args, int limitMs = kRunLimitMs) {
    args.insert(args.begin(), ToolPath());
    return RunProgram(args, limitMs);
}

// Compares whole lines, leading spaces included, so "  mode: 0" is not found inside a longer line.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines)
        if (l == line) return true;
    return false;
}

// Used with regex_match, so the whole line must fit. The part before the identifier has a fixed
// width: 19 characters of time in parentheses and 6 of " can0 ", so the identifier starts at index
// 25. A remote length of 0 is printed as plain R, hence no R0.
const std::regex kFrameLine(R"(\(\d{10}\.\d{6}\) can0 ([0-9A-F]{3}|[0-9A-F]{8})#(R[1-8]?|([0-9A-F]{2}){0,8}))");
const std::regex kStatusLine(R"(# \(\d{10}\.\d{6}\) status event: code [0-4])");

TEST(Tool, InfoPrintsVersionConfigurationAndStates) {
    Outcome r = Tool({"--sim", "info"});
    ASSERT_TRUE(r.finished && r.status == 0) << r;
    std::vector<std::string> lines = r.OutLines();
    for (const char* want : {"version: 1.0", "configuration:", "  mode: 0", "  extended: 0", "  flag3: 0",
                             "  flag0: 0", "  param0: 0x00000000 (0)", "  param1: 0x0000 (0)",
                             "  identifier width: short (4 hex digits)", "state 0: 0", "state 1: 0", "state 2: 0"})
        EXPECT_TRUE(Contains(lines, want)) << "no line \"" << want << "\" in\n" << r;
    EXPECT_EQ(r.err, "");
}

TEST(Tool, SendGoesOutAndComesBackLooped) {
    Outcome plain = Tool({"--sim", "send", "123#11AB"});
    EXPECT_TRUE(plain.finished && plain.status == 0 && plain.err.empty()) << plain;

    // -c 2 sends the whole list twice, in order, not each frame twice in a row. --sim-quiet
    // matters because generated frames would mix with the echoes that --listen prints.
    Outcome r = Tool({"--sim-quiet", "send", "-v", "-c", "2", "--listen", "300", "123#11AB", "18FF0001#R3"});
    ASSERT_TRUE(r.finished && r.status == 0) << r;
    std::vector<std::string> sent, back;
    // Lines for sent and received frames may interleave, so they are sorted into two lists, and
    // the order is checked within each.
    for (const std::string& line : r.OutLines()) {
        if (line.compare(0, 5, "sent ") == 0) {
            sent.push_back(line.substr(5));
        } else {
            EXPECT_TRUE(std::regex_match(line, kFrameLine)) << "not a candump line: " << line;
            back.push_back(line.substr(line.find(" can0 ") + 6));
        }
    }
    std::vector<std::string> want = {"123#11AB", "18FF0001#R3", "123#11AB", "18FF0001#R3"};
    EXPECT_EQ(sent, want) << r;
    EXPECT_EQ(back, want) << "the adapter's echo, and nothing else without generated traffic\n" << r;
}

// The tool against a simulated adapter of this process, through --device.
class ToolOnDevice : public ::testing::Test {
protected:
    // Each test gets a new adapter with no requests or faults from the one before. The simulator
    // takes over the endpoint; if none can be opened, the fatal failure here keeps the test body
    // from running with a null sim_.
    void SetUp() override {
        std::string error;
        std::unique_ptr<sim::Endpoint> endpoint = sim::OpenEndpoint(0, &error);
        ASSERT_TRUE(endpoint) << error;
        sim_.reset(new sim::Simulator(std::move(endpoint)));
    }
    std::unique_ptr<sim::Simulator> sim_;
};

// In "W02012311AB" the 0 goes with a standard frame, 2 is the length, 0123 the identifier in four
// digits and 11AB the data. The extended frame has 2 in the first place, length 1 and eight
// identifier digits. Each Tool call is a new process, but sim_ lives through them all and so
// carries the configuration from one to the next.
TEST_F(ToolOnDevice, SendAndConfigReachTheLineAsTheDriverWritesThem) {
    Outcome r = Tool({"--device", sim_->Peer(), "send", "123#11AB", "18FF0001#5A"});
    ASSERT_TRUE(r.finished && r.status == 0) << r;
    std::vector<std::string> requests = sim_->Requests();
    // Opening the line makes requests of its own, so the frames are looked for at the end. The
    // size check keeps the index below from wrapping around.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[requests.size() - 2], "W02012311AB");
    EXPECT_EQ(requests.back(), "W2118FF00015A");

    r = Tool({"--device", sim_->Peer(), "config", "mode=1", "param0=500000", "param1=0x7FF", "flag2=1"});
    ASSERT_TRUE(r.finished && r.status == 0) << r;
    STRUCT_CAN_ENV env = sim_->Configuration();
    EXPECT_EQ(env.Mode, 1);
    EXPECT_EQ(env.Flag2, 1);
    EXPECT_EQ(env.Param0, 500000u);
    EXPECT_EQ(env.Param1, 0x7FFu);
    EXPECT_TRUE(Contains(r.OutLines(), "  param1: 0x07FF (2047)")) << r;

    // Fields not named keep what the adapter had.
    r = Tool({"--device", sim_->Peer(), "config", "param2=0x10"});
    ASSERT_TRUE(r.finished && r.status == 0) << r;
    env = sim_->Configuration();
    EXPECT_EQ(env.Mode, 1);
    EXPECT_EQ(env.Param0, 500000u);
    EXPECT_EQ(env.Param2, 0x10u);

    // Changed in the adapter between two runs, so the tool has to ask for the state rather than
    // print a default.
    sim_->SetState(1, '1');
    r = Tool({"--device", sim_->Peer(), "state", "1"});
    EXPECT_TRUE(r.finished && r.status == 0 && r.out == "state 1: 1\n") << r;
    r = Tool({"--device", sim_->Peer(), "reset"});
    EXPECT_TRUE(r.finished && r.status == 0) << r;
    EXPECT_EQ(sim_->Requests().back(), "R");
}

// The fault stays set for all three commands. Without --port the tool uses the name COM10, which
// the message shows along with the real path.
TEST_F(ToolOnDevice, AnAdapterThatDoesNotAnswerIsOneLineAndExit1) {
    sim_->SetFault(sim::Fault::NoReply);
    for (const char* command : {"info", "dump", "reset"}) {
        Outcome r = Tool({"--device", sim_->Peer(), command});
        ASSERT_TRUE(r.finished) << command << ": " << r;
        EXPECT_EQ(r.status, 1) << command << ": " << r;
        ASSERT_EQ(r.ErrLines().size(), 1u) << command << ": " << r;
        EXPECT_NE(r.err.find("no reply from " + sim_->Peer() + " (as COM10) within 1 s"), std::string::npos) << r;
    }
}

// Status 2 is for a command line that cannot be carried out as written, 1 for a port that cannot
// be opened. Each case must give exactly one line on stderr, starting with the tool's name.
TEST(Tool, BadInputIsOneClearLineAndNonZeroExit) {
    const struct {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"--sim", "send", "12G#00"}, 2, "bad frame \"12G#00\": the identifier \"12G\" must be 3 hex digits"},
        {{"--sim", "send", "123#112233445566778899"}, 2, "bad frame \"123#112233445566778899\": more than 8 data bytes"},
        {{"send", "123#11AB"}, 2, "no port given"},
        {{"--device", "/dev/tovrel-no-such-port", "info"}, 1, "cannot open /dev/tovrel-no-such-port"},
        {{"--device", "/dev/tovrel-no-such-port", "--port", "7", "dump"}, 1, "(as COM7)"},
        {{"--sim", "state", "3"}, 2, "state needs one number, 0, 1 or 2"},
        {{"--sim", "config", "mode=3"}, 2, "mode 3 gives param1 and param2 no width"},
        {{"--sim", "config", "speed=9"}, 2, "unknown field \"speed\""},
        {{"--sim", "dump", "-c", "3"}, 2, "dump takes no option -c"},
        {{"--sim", "dump", "-n", "x"}, 2, "--count needs a count"},
        {{"--sim", "launch"}, 2, "unknown command \"launch\""},
        {{"--sim", "--colour", "info"}, 2, "unknown option --colour"},
        {{"--sim", "monitor"}, 2, "monitor needs a terminal"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        Outcome r = Tool(c.args);
        ASSERT_TRUE(r.finished) << shown << r;
        EXPECT_EQ(r.status, c.status) << shown << r;
        std::vector<std::string> err = r.ErrLines();
        ASSERT_EQ(err.size(), 1u) << shown << r;
        EXPECT_EQ(err[0].compare(0, 8, "tovrel: "), 0) << shown << r;
        EXPECT_NE(err[0].find(c.says), std::string::npos) << shown << r;
    }
}

// "COMMAND --help" and "help COMMAND" must print the same text. Without arguments the general help
// goes to stderr with status 2, since nothing was asked for.
TEST(Tool, EveryCommandHasHelp) {
    Outcome top = Tool({"--help"});
    ASSERT_TRUE(top.finished && top.status == 0) << top;
    for (const char* command : {"info", "send", "dump", "config", "reset", "state", "monitor"}) {
        // The spaces around the name match its entry in the command list and not a mention inside
        // a sentence or a longer word.
        EXPECT_NE(top.out.find(std::string("  ") + command + " "), std::string::npos) << command << " not listed";
        Outcome r = Tool({command, "--help"});
        ASSERT_TRUE(r.finished && r.status == 0) << command << ": " << r;
        // "usage: tovrel [port] " is 21 characters; with the command's own length added, the
        // comparison covers just the start of the text, 25 characters for info.
        EXPECT_EQ(r.out.compare(0, 21 + strlen(command), std::string("usage: tovrel [port] ") + command), 0) << r;
        Outcome h = Tool({"help", command});
        EXPECT_EQ(h.out, r.out) << command;
    }
    Outcome none = Tool({});
    EXPECT_TRUE(none.finished && none.status == 2 && none.err == top.out) << none;
}

// dump -n 20 and what can-utils' log2asc makes of it.
class DumpLog : public ::testing::Test {
protected:
    // The dump runs once for the whole suite, as twenty frames at 16 a second take over a second.
    // The tests share the result and take it by const reference; changing it would make them
    // depend on their order.
    static void SetUpTestSuite() { run_ = new Outcome(Tool({"--sim", "dump", "-n", "20"})); }
    static void TearDownTestSuite() { delete run_; }
    static Outcome* run_;
};
Outcome* DumpLog::run_ = nullptr;

TEST_F(DumpLog, HasTwentyFrameLinesAndTheStatusEventAsAComment) {
    const Outcome& r = *run_;
    ASSERT_TRUE(r.finished && r.status == 0) << r;
    int frames = 0, statuses = 0;
    std::vector<std::string> ids;
    for (const std::string& line : r.OutLines()) {
        if (std::regex_match(line, kFrameLine)) {
            ++frames;
            // From index 25, where the fixed-width time and channel end, up to the '#': "100" or
            // "18FF0001".
            ids.push_back(line.substr(25, line.find('#') - 25));
        } else if (std::regex_match(line, kStatusLine)) {
            ++statuses;
        } else {
            ADD_FAILURE() << "neither a frame nor a status line: \"" << line << "\"";
        }
    }
    EXPECT_EQ(frames, 20) << r;
    // The generated traffic: a status event half a second in, 16 frames a second.
    EXPECT_GE(statuses, 1) << r;
    for (const char* id : {"100", "2A5", "18FF0001"})
        EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << "no frame of " << id << "\n" << r;
}

// mkstemp writes the name it picked over the X's, so path must be an array and not a pointer to a
// literal. The caller removes the file; an empty result means none was made.
std::string WriteTemp(const std::string& text) {
    char path[] = "/tmp/tovrel-cli-test-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "";
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ADD_FAILURE() << "short write";
    close(fd);
    return path;
}

// The file can go right after the run because RunProgram returns only when log2asc has ended. The
// last argument names the channel to convert.
Outcome Log2asc(const std::string& log) {
    std::string path = WriteTemp(log);
    Outcome r = RunProgram({"/usr/bin/log2asc", "-I", path, "can0"});
    unlink(path.c_str());
    return r;
}

TEST_F(DumpLog, Log2ascConvertsEveryFrameAndSkipsTheComments) {
    ASSERT_EQ(access("/usr/bin/log2asc", X_OK), 0) << "log2asc is missing: apt-get install can-utils (scripts/install-deps)";
    const Outcome& dump = *run_;
    ASSERT_TRUE(dump.finished && dump.status == 0) << dump;
    Outcome r = Log2asc(dump.out);
    ASSERT_TRUE(r.finished && r.status == 0) << r;
    // One "Rx" line a frame, in order, with log2asc's reading of the identifier.
    std::vector<std::string> got, want;
    // A converted frame has "Rx" as its fourth word; other lines, such as the heading, are passed
    // over.
    for (const std::string& line : r.OutLines()) {
        std::istringstream words(line);
        std::string time, channel, id, dir;
        if (words >> time >> channel >> id >> dir && dir == "Rx") got.push_back(id);
    }
    for (const std::string& line : dump.OutLines()) {
        if (line[0] != '(') continue;
        std::string id = line.substr(25, line.find('#') - 25);
        // log2asc marks an extended identifier with a trailing x, so 18FF0001 is expected as
        // 18FF0001x and 100 unchanged.
        want.push_back(id.size() == 8 ? id + "x" : id);
    }
    EXPECT_EQ(got, want) << r;
    EXPECT_EQ(got.size(), 20u);

    // The check can fail: log2asc refuses a frame line that is malformed.
    Outcome bad = Log2asc(dump.out + "(1712345678.000000) can0 12G#11\n");
    EXPECT_TRUE(bad.finished && bad.status != 0) << "log2asc took a malformed line\n" << bad;
}


// Runs the tool in a detached tmux session, which gives it a real terminal, and reads the screen
// back as text. Start must come before Screen, Keys and WaitScreen, which all reach the session
// through socket_ and the name "t".
class Tmux : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(access("/usr/bin/tmux", X_OK), 0) << "tmux is missing: apt-get install tmux (scripts/install-deps)";
        // A server of its own each test: one being killed may still hold the last one's socket.
        static int serial = 0;
        // The process id keeps test programs running side by side apart, the serial number the
        // tests within one.
        socket_ = "tovrel-cli-test-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    }
    // Also ends what still runs in the session, such as the long sleep the tests put after the
    // tool. The outcome is ignored, so a server that was never started adds no second failure.
    void TearDown() override { RunProgram({"/usr/bin/tmux", "-L", socket_, "kill-server"}); }

    void Start(const std::string& command) {
        // -f /dev/null keeps the user's tmux settings out, and -d needs no terminal on this side.
        // The fixed 100 by 30 leaves room for the rows on any machine. tmux hands the command to a
        // shell, so ";" and "$?" work in it.
        Outcome r = RunProgram({"/usr/bin/tmux", "-L", socket_, "-f", "/dev/null", "new-session", "-d", "-s", "t", "-x",
                            "100", "-y", "30", command});
        ASSERT_TRUE(r.finished && r.status == 0) << r;
    }
    // Empty when the capture fails, which WaitScreen treats like a screen that does not show its
    // texts yet.
    std::string Screen() {
        Outcome r = RunProgram({"/usr/bin/tmux", "-L", socket_, "capture-pane", "-p", "-t", "t"});
        return r.finished && r.status == 0 ? r.out : "";
    }
    void Keys(const std::string& keys) { RunProgram({"/usr/bin/tmux", "-L", socket_, "send-keys", "-t", "t", keys}); }
    // Waits up to ms for the screen to hold every one of the texts.
    std::string WaitScreen(const std::vector<std::string>& texts, int ms) {
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        std::string screen;
        do {
            screen = Screen();
            bool all = true;
            // All texts must be in the same capture; one that has scrolled or been redrawn away no
            // longer counts.
            for (const std::string& t : texts) all = all && screen.find(t) != std::string::npos;
            if (all) return screen;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (Clock::now() < deadline);
        // At the limit the last screen is returned without a failure, so the caller has to check
        // it and can show it in its message.
        return screen;
    }
    // The words of the row that begins with id: id, count, rate, length, data...
    static std::vector<std::string> Row(const std::string& screen, const std::string& id) {
        std::istringstream in(screen);
        for (std::string line; std::getline(in, line);) {
            // The space after id keeps "100" from matching a longer identifier, and the match at
            // the start of the line keeps it from finding the end of "00000100".
            if (line.compare(0, id.size() + 1, id + " ") != 0) continue;
            std::istringstream words(line);
            std::vector<std::string> row;
            for (std::string w; words >> w;) row.push_back(w);
            return row;
        }
        // No such row. Callers check the size before they index, and this empty result fails
        // there.
        return {};
    }
    // Words 0 to 3 are id, count, rate and length, so the data starts at 4. For a remote frame
    // this gives the text shown in its place.
    static std::string Data(const std::vector<std::string>& row) {
        std::string data;
        for (size_t i = 4; i < row.size(); ++i) data += (i > 4 ? " " : "") + row[i];
        return data;
    }
    std::string socket_;
};

TEST_F(Tmux, MonitorShowsARowPerGeneratedIdentifierAndEndsOnCtrlC) {
    // The sleep keeps the session, and with it the screen, alive after monitor ends; otherwise the
    // printed exit status could not be read.
    Start(ToolPath() + " --sim monitor; echo monitor-exit=$?; sleep 60");
    std::string screen = WaitScreen({"tovrel monitor on", "100 ", "2A5 ", "18FF0001 ", "(last: code 1"}, 5000);
    std::vector<std::string> row = Row(screen, "100");
    // Twelve words are the four columns and eight data bytes. The leading bytes of the generated
    // frames are left out of the comparisons: substr(2) skips one byte, substr(5) two with the
    // space between them.
    ASSERT_EQ(row.size(), 12u) << screen;
    EXPECT_EQ(row[3], "8");
    EXPECT_EQ(Data(row).substr(2), " 00 00 00 12 34 56 78") << screen;
    row = Row(screen, "2A5");
    ASSERT_EQ(row.size(), 8u) << screen;
    EXPECT_EQ(Data(row).substr(5), " 5A 00") << screen;
    row = Row(screen, "18FF0001");
    ASSERT_EQ(row.size(), 6u) << screen;
    EXPECT_EQ(row[5], "01") << screen;
    EXPECT_NE(screen.find("status events 1 (last: code 1"), std::string::npos) << "one status event half a second in:\n"
                                                                             << screen;
    // Monitor has to handle the key and end by itself: had SIGINT killed it, the shell would
    // report 130 and not 0.
    Keys("C-c");
    screen = WaitScreen({"monitor-exit=0"}, 5000);
    EXPECT_NE(screen.find("monitor-exit=0"), std::string::npos) << "monitor did not end on Ctrl-C:\n" << screen;
}

TEST_F(Tmux, MonitorShowsTheIdentifiersAnAdapterSends) {
    std::string error;
    std::unique_ptr<sim::Endpoint> endpoint = sim::OpenEndpoint(0, &error);
    ASSERT_TRUE(endpoint) << error;
    sim::Simulator adapter(std::move(endpoint));
    // Frames sent before the tool has opened the line might not be counted, and the total waited
    // for below would not be reached, so the streams start after its first request.
    Start(ToolPath() + " --device " + adapter.Peer() + " monitor --interval 100 -t 20; sleep 60");
    // The tool's version request shows that it has opened the line.
    ASSERT_TRUE(adapter.WaitRequests(1, 5000)) << Screen();
    // Thirty frames numbered from 0 end at 29, shown as 1D 00 00 00. Ten numbered from 0x100 end
    // at 0x109, shown as 09 01 00 00, which also proves the byte order.
    adapter.StartStream(30, 20, 0x321, 0);
    adapter.StartStream(10, 20, 0x1ABCDEF0, 0x100);
    adapter.SendFrame({0, 1, 2, 0x7DF, {}});
    // 30 + 10 + 1 frames. Waiting for the total means both streams have ended, so the counts and
    // last bytes checked below no longer change.
    std::string screen = WaitScreen({"frames 41 "}, 8000);
    // The streams' last sequence numbers, little-endian, then A5 A5 A5 A5.
    std::vector<std::string> row = Row(screen, "321");
    ASSERT_EQ(row.size(), 12u) << screen;
    EXPECT_EQ(row[1], "30");
    EXPECT_EQ(row[3], "8");
    EXPECT_EQ(Data(row), "1D 00 00 00 A5 A5 A5 A5");
    row = Row(screen, "1ABCDEF0");
    ASSERT_EQ(row.size(), 12u) << screen;
    EXPECT_EQ(row[1], "10");
    EXPECT_EQ(Data(row), "09 01 00 00 A5 A5 A5 A5");
    row = Row(screen, "7DF");
    ASSERT_EQ(row.size(), 6u) << screen;
    EXPECT_EQ(row[1], "1");
    EXPECT_EQ(row[3], "2");
    EXPECT_EQ(Data(row), "remote request");
}

}  // namespace
