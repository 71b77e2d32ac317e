// The simulator's paced line seen from the driver's side of its
// pseudo-terminal: the rate both ways, every byte in order, and the bytes
// the latency timer holds. Bands are wide: a loaded two-core machine runs
// late, but an unpaced line is a hundred times faster and a line paced
// wrong is off by a factor.
#include "paced_line.h"
#include "sim.h"
#include "child_process.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

// Bytes that show a loss or a swap: no two neighbours alike, none a CR.
std::string Pattern(size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('!' + i % 90);
    return s;
}

class Driver {
public:
    explicit Driver(const std::string& path) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(fd_, 0) << "cannot open " << path << ": " << strerror(errno);
        termios tio;
        if (fd_ >= 0 && tcgetattr(fd_, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(fd_, TCSANOW, &tio);
        }
    }
    ~Driver() {
        if (fd_ >= 0) close(fd_);
    }
    struct Piece {
        Clock::time_point at;
        std::string bytes;
    };
    // Each read as it came, until n bytes or the time is up.
    std::vector<Piece> Read(size_t n, int timeoutMs) {
        std::vector<Piece> pieces;
        size_t got = 0;
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got < n && Clock::now() < deadline) {
            pollfd pfd = {fd_, POLLIN, 0};
            if (poll(&pfd, 1, 10) <= 0) continue;
            char buffer[65536];
            ssize_t r = read(fd_, buffer, sizeof buffer);
            if (r <= 0) continue;
            pieces.push_back({Clock::now(), std::string(buffer, static_cast<size_t>(r))});
            got += static_cast<size_t>(r);
        }
        return pieces;
    }
    // Writes everything, waiting while the line is full; false at the time-out.
    bool WriteAll(const std::string& bytes, int timeoutMs) {
        size_t done = 0;
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (done < bytes.size() && Clock::now() < deadline) {
            ssize_t w = write(fd_, bytes.data() + done, bytes.size() - done);
            if (w > 0) {
                done += static_cast<size_t>(w);
                continue;
            }
            pollfd pfd = {fd_, POLLOUT, 0};
            poll(&pfd, 1, 10);
        }
        return done == bytes.size();
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

std::string Joined(const std::vector<Driver::Piece>& pieces) {
    std::string all;
    for (const auto& p : pieces) all += p.bytes;
    return all;
}

std::unique_ptr<sim::Simulator> PacedSimulator(const sim::LinePace& pace) {
    std::string error;
    std::unique_ptr<sim::Endpoint> line = sim::OpenEndpoint(0, &error);
    EXPECT_TRUE(line) << error;
    if (!line) return nullptr;
    return std::unique_ptr<sim::Simulator>(new sim::Simulator(sim::PaceEndpoint(std::move(line), pace)));
}

const unsigned long kBauds[] = {115200, 1000000};

// About 300 ms of bytes at the line's rate.
size_t Burst(unsigned long baud) { return baud / 10 * 3 / 10; }

TEST(PacedLine, SendsAtTheBaudRateEveryByteInOrder) {
    for (unsigned long baud : kBauds) {
        SCOPED_TRACE("baud " + std::to_string(baud));
        std::unique_ptr<sim::Simulator> sim = PacedSimulator({baud, 0});
        ASSERT_TRUE(sim);
        Driver driver(sim->Peer());
        std::string sent = Pattern(Burst(baud));
        Clock::time_point start = Clock::now();
        // Writes return once the line has carried them: a thread of its own.
        std::thread sender([&] { sim->SendRaw(sent); });
        std::vector<Driver::Piece> pieces = driver.Read(sent.size(), 5000);
        sender.join();
        ASSERT_FALSE(pieces.empty()) << "nothing came";
        EXPECT_EQ(Joined(pieces), sent) << "bytes lost, reordered or late";
        // 0.3 s at the line's rate; never less, and late only within reason.
        double took = Seconds(start, pieces.back().at);
        double ideal = sent.size() * 10.0 / baud;
        EXPECT_GE(took, 0.95 * ideal) << "faster than the line";
        EXPECT_LE(took, 2.5 * ideal) << "far slower than the line";
        // Paced through the burst, not in one lump at the end.
        EXPECT_GT(pieces.size(), 20u);
    }
}

TEST(PacedLine, TakesTheDriversBytesAtTheBaudRateAndBacksUpTheRest) {
    for (unsigned long baud : kBauds) {
        SCOPED_TRACE("baud " + std::to_string(baud));
        std::unique_ptr<sim::Simulator> sim = PacedSimulator({baud, 0});
        ASSERT_TRUE(sim);
        Driver driver(sim->Peer());
        std::string sent = Pattern(Burst(baud));
        Clock::time_point start = Clock::now();
        ASSERT_TRUE(driver.WriteAll(sent, 5000));
        auto deadline = start + std::chrono::seconds(5);
        while (sim->ReceivedBytes().size() < sent.size() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        double took = Seconds(start, Clock::now());
        EXPECT_EQ(sim->ReceivedBytes(), sent) << "bytes lost, reordered or late";
        double ideal = sent.size() * 10.0 / baud;
        EXPECT_GE(took, 0.95 * ideal) << "taken faster than the line";
        EXPECT_LE(took, 2.5 * ideal) << "taken far slower than the line";
    }
    // A driver writing far more than the line carries in a moment finds its
    // writes refused: the terminal's buffers fill behind the paced reader.
    std::unique_ptr<sim::Simulator> sim = PacedSimulator({115200, 0});
    ASSERT_TRUE(sim);
    Driver driver(sim->Peer());
    std::string flood(1 << 20, 'x');
    size_t accepted = 0;
    Clock::time_point start = Clock::now();
    while (accepted < flood.size() && Clock::now() < start + std::chrono::milliseconds(200)) {
        ssize_t w = write(driver.fd(), flood.data() + accepted, 65536);
        if (w > 0) accepted += static_cast<size_t>(w);
        if (w < 0) {
            EXPECT_EQ(errno, EAGAIN);
            pollfd pfd = {driver.fd(), POLLOUT, 0};
            poll(&pfd, 1, 5);
        }
    }
    EXPECT_LT(accepted, flood.size() / 4) << "the line took the flood as fast as it came";
}

TEST(PacedLine, EachExchangeTakesTheLinesTimeAfterAnIdleGap) {
    // A request and its reply, one after the other: the line is idle before
    // each direction's bytes, and an idle line lends no time to the next.
    std::unique_ptr<sim::Simulator> sim = PacedSimulator({115200, 0});
    ASSERT_TRUE(sim);
    Driver driver(sim->Peer());
    const std::string request = ":V56\r";  // 5 bytes; the reply ":V10B7\r" is 7
    const double line = 12 * 10.0 / 115200;
    std::vector<double> took;
    for (int i = 0; i < 20; ++i) {
        Clock::time_point start = Clock::now();
        ASSERT_TRUE(driver.WriteAll(request, 1000));
        std::string reply = Joined(driver.Read(7, 2000));
        ASSERT_EQ(reply, ":V10B7\r") << "exchange " << i;
        took.push_back(Seconds(start, Clock::now()));
    }
    std::sort(took.begin(), took.end());
    EXPECT_GE(took.front(), 0.95 * line) << "an exchange beat the line";
    EXPECT_LE(took[took.size() / 2], 3 * line) << "the median exchange far slower than the line";
}

TEST(PacedLine, LatencyTimerHoldsAShortBurstThenDeliversItWhole) {
    std::unique_ptr<sim::Simulator> sim = PacedSimulator({115200, 20});
    ASSERT_TRUE(sim);
    Driver driver(sim->Peer());
    for (int round = 0; round < 3; ++round) {
        std::string sent = Pattern(27);  // a frame's length, off the line in 2.3 ms
        Clock::time_point start = Clock::now();
        std::thread sender([&] { sim->SendRaw(sent); });
        std::vector<Driver::Piece> pieces = driver.Read(sent.size(), 2000);
        sender.join();
        ASSERT_FALSE(pieces.empty()) << "round " << round << ": nothing came in 2 s";
        EXPECT_EQ(pieces[0].bytes, sent) << "round " << round << ": not in one piece";
        EXPECT_GE(Seconds(start, pieces[0].at), 0.0195) << "round " << round << ": before the timer ran out";
        EXPECT_LE(Seconds(start, pieces[0].at), 0.25) << "round " << round << ": long after the timer ran out";
    }
}

TEST(PacedLine, LatencyTimerLetsAFullPacketGoAtOnce) {
    std::unique_ptr<sim::Simulator> sim = PacedSimulator({115200, 200});
    ASSERT_TRUE(sim);
    Driver driver(sim->Peer());
    std::string sent = Pattern(100);
    Clock::time_point start = Clock::now();
    std::thread sender([&] { sim->SendRaw(sent); });
    std::vector<Driver::Piece> pieces = driver.Read(sent.size(), 2000);
    sender.join();
    ASSERT_GE(pieces.size(), 2u) << "the packet and the rest, got " << pieces.size() << " pieces";
    EXPECT_EQ(pieces[0].bytes, sent.substr(0, sim::kLatencyPacket));
    // 62 bytes are off the line in 5.4 ms: they go then, not at the timer.
    EXPECT_LT(Seconds(start, pieces[0].at), 0.15);
    EXPECT_EQ(Joined(pieces), sent);
    // The other 38 wait for the timer.
    EXPECT_GE(Seconds(start, pieces[1].at), 0.19);
}

TEST(PacedLine, ProgramPacesItsTrafficAndChecksItsOptions) {
    // 2000 frames a second asked for; a 115,200-baud line carries 427 of 27 bytes.
    Child sim({ProgramPath("tovrel-sim"), "--baud", "115200", "--rate", "2000", "--seconds", "5"});
    std::string line = sim.WaitLine(std::regex("tovrel-sim: adapter on \\S+"), 10000);
    ASSERT_FALSE(line.empty()) << sim.Output();
    Driver driver(line.substr(line.rfind(' ') + 1));
    driver.Read(SIZE_MAX, 100);  // what the line carried before we looked
    Clock::time_point start = Clock::now();
    std::string got = Joined(driver.Read(SIZE_MAX, 600));
    double seconds = Seconds(start, Clock::now());
    double frames = static_cast<double>(std::count(got.begin(), got.end(), '\r'));
    EXPECT_GE(frames / seconds, 0.5 * 427);
    EXPECT_LE(frames / seconds, 1.1 * 427);
    sim.Stop(SIGTERM);

    const struct {
        std::vector<std::string> args;
        const char* message;
    } bad[] = {
        {{"--latency", "16"}, "tovrel-sim: --latency holds bytes of a paced line: add --baud"},
        {{"--baud", "0"}, "tovrel-sim: --baud needs a baud rate"},
        {{"--baud", "fast"}, "tovrel-sim: --baud needs a baud rate"},
        {{"--baud", "115200", "--latency", "256"}, "tovrel-sim: --latency needs milliseconds"},
    };
    for (const auto& b : bad) {
        std::vector<std::string> argv = {ProgramPath("tovrel-sim")};
        argv.insert(argv.end(), b.args.begin(), b.args.end());
        Outcome end = RunProgram(argv);
        EXPECT_EQ(end.status, 2) << end;
        EXPECT_NE(end.err.find(b.message), std::string::npos) << end;
    }
}

}  // namespace
