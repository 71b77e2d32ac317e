// tovrel serve: the built tool (bin/tovrel, beside this test) serving a
// simulated adapter on a pseudo-terminal to raw TCP clients and to python-can's
// socketcand interface (Debian's /usr/bin/python3). cli_args_test has the
// socketcand protocol code and the options.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "sim.h"
#include "sim_port.h"
#include "stream_frame.h"
#include "test_records.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string ToolPath() { return ProgramPath("tovrel"); }

// How these tests run a program: its stderr on its stdout, in the order
// written, and none of the test's descriptors open in it (the simulated
// adapter's end of its pseudo-terminal would keep a hang-up from reaching it).
const ChildOptions kMerged = {true, true};

// A socketcand client on a plain socket, every wait bounded.
class RawClient {
public:
    // receiveBuffer: the socket's, when not 0; small, so that a client that does
    // not read fills its share soon.
    explicit RawClient(int port, int receiveBuffer = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { Close(); }
    bool Connected() const { return connected_; }
    // The port of its end, by which the server names it.
    int LocalPort() const {
        sockaddr_in a{};
        socklen_t size = sizeof a;
        return getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) == 0 ? ntohs(a.sin_port) : 0;
    }
    // Says it sends nothing more, as a client that is done does; it could still read.
    void ShutDownSending() { shutdown(fd_, SHUT_WR); }
    // Ends the connection with a reset, whatever is unread or unsent.
    void Reset() {
        linger off{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &off, sizeof off);
        Close();
    }
    // Unread bytes make the system answer with a reset rather than a plain end.
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    void Send(const std::string& text) { ASSERT_EQ(send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())); }
    // Reads until the next element matching pattern has come (true) or ms
    // pass; elements before it are kept in Seen().
    bool Expect(const std::string& pattern, int ms = 3000) {
        std::regex re(pattern);
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            size_t start = buffer_.find('<'), end = buffer_.find('>');
            if (start != std::string::npos && end != std::string::npos && end > start) {
                std::string element = buffer_.substr(start, end - start + 1);
                buffer_.erase(0, end + 1);
                seen_.push_back(element);
                if (std::regex_match(element, re)) return true;
                continue;
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (left <= 0 || !Read(left)) return false;
        }
    }
    // Whether the server closed the connection within ms.
    bool Closed(int ms = 3000) {
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < deadline) {
            if (!Read(50) && closed_) return true;
        }
        return false;
    }
    const std::vector<std::string>& Seen() const { return seen_; }
    void Open() {
        ASSERT_TRUE(Expect("< hi >"));
        Send("< open can0 >");
        ASSERT_TRUE(Expect("< ok >"));
        Send("< rawmode >");
        ASSERT_TRUE(Expect("< ok >"));
    }

private:
    bool Read(int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        char buffer[4096];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffer_.append(buffer, static_cast<size_t>(n));
        return true;
    }
    int fd_ = -1;
    bool connected_ = false, closed_ = false;
    std::string buffer_;
    std::vector<std::string> seen_;
};

std::string Joined(const std::vector<std::string>& items) {
    std::string all;
    for (const std::string& s : items) all += s + "\n";
    return all;
}

// The tool serving a simulated adapter of this process, on a port of the
// system's choosing.
class Serving : public ::testing::Test {
protected:
    void SetUp() override {
        sim_ = OpenSimulator();
        ASSERT_TRUE(sim_);
        sim_->SetEcho(true);
    }
    void Serve(std::vector<std::string> options = {}) {
        std::vector<std::string> argv = {ToolPath(), "--device", sim_->Peer(), "serve", "--tcp-port", "0"};
        argv.insert(argv.end(), options.begin(), options.end());
        ASSERT_TRUE(server_.Start(argv, kMerged));
        std::smatch m;
        std::string first = server_.WaitLine(std::regex("^serving "), 10000);
        ASSERT_TRUE(std::regex_search(first, m, std::regex(R"(on 127\.0\.0\.1:(\d+), loopback only)")))
            << "first line: " << first << "\n" << server_.Output();
        port_ = std::stoi(m[1]);
    }
    std::unique_ptr<sim::Simulator> sim_;
    Child server_;
    int port_ = 0;
};

TEST_F(Serving, CarriesFramesBothWaysAndAnswersBadInputWithAnError) {
    Serve();
    RawClient a(port_), b(port_);
    ASSERT_TRUE(a.Connected() && b.Connected());
    a.Open();
    b.Open();

    sim_->SendFrame(CanFrame(0, 0x123, {0x11, 0xAB}));
    sim_->SendFrame(CanFrame(1, 0x18FF0001, {}));
    for (RawClient* c : {&a, &b}) {
        EXPECT_TRUE(c->Expect(R"(< frame 123 \d{10}\.\d{6} 11AB >)")) << Joined(c->Seen());
        EXPECT_TRUE(c->Expect(R"(< frame 18FF0001 \d{10}\.\d{6}  >)")) << Joined(c->Seen());
    }

    // Bad input is answered and changes nothing: the connection still works.
    a.Send("< send 123 9 >< bogus >\x01\x02< " + std::string(5000, 'z') + " >");
    EXPECT_TRUE(a.Expect(R"(< error the length '9' must be 0 to 8 >)")) << Joined(a.Seen());
    EXPECT_TRUE(a.Expect(R"(< error unknown command 'bogus' >)")) << Joined(a.Seen());
    EXPECT_TRUE(a.Expect(R"(< error text outside an element >)"));
    EXPECT_TRUE(a.Expect(R"(< error an element longer than 160 characters >)"));

    a.Send("< send 321 2 de 5 >");
    ASSERT_TRUE(sim_->WaitRequests(1, 3000));
    bool reached = false;
    for (int i = 0; i < 100 && !reached; ++i) {
        for (const std::string& r : sim_->Requests())
            if (r.find("321") != std::string::npos && r.find("DE05") != std::string::npos) reached = true;
        if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(reached) << "the adapter got no transmit request for 321#DE05";
    EXPECT_TRUE(b.Expect(R"(< frame 321 \d+\.\d{6} DE05 >)")) << Joined(b.Seen());
    for (const std::string& e : b.Seen()) EXPECT_EQ(e.find("error"), std::string::npos) << "b got a's errors: " << e;

    EXPECT_EQ(server_.Stop(SIGTERM), 0) << server_.Output();
    EXPECT_NE(server_.Output().find("requests refused"), std::string::npos) << server_.Output();
}

// The frames a client has received, "ID#DATA" as the server wrote them, and
// how often each came; an echo request's answer shows that all before it came.
std::map<std::string, int> FramesReceived(RawClient& c) {
    c.Send("< echo >");
    EXPECT_TRUE(c.Expect("< echo >"));
    std::map<std::string, int> frames;
    std::regex frame(R"(< frame ([0-9A-F]+) \d+\.\d{6} ([0-9A-F]*) >)");
    std::smatch m;
    for (const std::string& e : c.Seen())
        if (std::regex_match(e, m, frame)) ++frames[m[1].str() + "#" + m[2].str()];
    return frames;
}

TEST_F(Serving, EachFrameReachesEachOtherClientOnceWhetherTheAdapterEchoesOrNot) {
    // An adapter that echoes sends each frame back right after confirming it,
    // as tovrel-sim --echo does; the server has passed it on by then.
    Serve();
    for (bool echo : {true, false}) {
        SCOPED_TRACE(echo ? "the adapter echoes" : "the adapter does not echo");
        sim_->SetEcho(echo);
        std::string id = echo ? "2A0" : "2B0";
        RawClient sender(port_), a(port_), b(port_);
        sender.Open();
        a.Open();
        b.Open();
        const int count = 100;
        std::string burst;
        char data[3];
        for (int i = 0; i < count; ++i) {
            snprintf(data, sizeof data, "%02X", i);
            burst += "< send " + id + " 1 " + data + " >";
        }
        uint64_t before = sim_->FramesSent();
        sender.Send(burst);
        for (RawClient* c : {&a, &b}) ASSERT_TRUE(c->Expect("< frame " + id + R"( \d+\.\d{6} 63 >)", 10000)) << Joined(c->Seen());
        // The last echo is on the line before the frames below.
        uint64_t answers = before + (echo ? 2 : 1) * count;
        for (int i = 0; i < 500 && sim_->FramesSent() < answers; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(sim_->FramesSent(), answers);
        // The bus's own frames reach everyone, the sender too, one the same as
        // the last sent among them: the first frame after a confirmation that
        // differs from it says that no echo comes.
        sim_->SendFrame(CanFrame(0, 0x2C0, {0x01}));
        sim_->SendFrame(CanFrame(0, std::stoul(id, nullptr, 16), {0x63}));
        for (RawClient* c : {&sender, &a, &b}) ASSERT_TRUE(c->Expect("< frame " + id + R"( \d+\.\d{6} 63 >)", 5000)) << Joined(c->Seen());
        // Time for a second copy to come.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::map<std::string, int> bus = {{"2C0#01", 1}, {id + "#63", 1}};
        EXPECT_EQ(FramesReceived(sender), bus);
        std::map<std::string, int> others = bus;
        for (int i = 0; i < count; ++i) {
            snprintf(data, sizeof data, "%02X", i);
            ++others[id + "#" + data];
        }
        EXPECT_EQ(FramesReceived(a), others);
        EXPECT_EQ(FramesReceived(b), others);
    }
    EXPECT_EQ(server_.Stop(SIGTERM), 0) << server_.Output();
}

TEST_F(Serving, AClientThatSendsWithoutPauseDelaysAnotherByOneFrame) {
    Serve();
    sim_->SetEcho(false);
    sim_->SetReplyDelay(20);  // each transmit takes a while, so a line forms
    RawClient flood(port_), other(port_);
    flood.Open();
    other.Open();
    std::string burst;
    for (int i = 0; i < 200; ++i) burst += "< send 0A1 1 " + std::to_string(i % 100) + " >";
    flood.Send(burst);
    ASSERT_TRUE(sim_->WaitRequests(5, 5000));
    size_t before = sim_->Requests().size();
    other.Send("< send 0B1 0 >");
    long at = -1;
    for (int i = 0; i < 500 && at < 0; ++i) {
        std::vector<std::string> requests = sim_->Requests();
        for (size_t k = 0; k < requests.size(); ++k)
            if (requests[k].find("0B1") != std::string::npos) at = static_cast<long>(k);
        if (at < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(at, 0) << "the other client's frame never reached the adapter";
    // One of the flood's frames may be on the line and one taken before it.
    EXPECT_LE(at - static_cast<long>(before), 2) << "the other client's frame waited behind the flood";
}

TEST_F(Serving, KeepsToItsLimits) {
    Serve({"--max-clients", "1", "--read-only"});
    RawClient a(port_);
    a.Open();
    RawClient b(port_);
    EXPECT_TRUE(b.Expect(R"(< error too many clients: 1 are connected >)")) << Joined(b.Seen());
    EXPECT_TRUE(b.Closed());
    a.Send("< send 123 0 >");
    EXPECT_TRUE(a.Expect(R"(< error this server is read-only: frames are not sent >)")) << Joined(a.Seen());
    a.Send("< echo >");
    EXPECT_TRUE(a.Expect("< echo >"));
    EXPECT_EQ(server_.Stop(SIGTERM), 0);
    for (const std::string& r : sim_->Requests()) EXPECT_NE(r[0], 'W') << "a read-only server transmitted: " << r;
    EXPECT_NE(server_.Output().find("refused 127.0.0.1:"), std::string::npos) << server_.Output();
}

TEST_F(Serving, LetsInOnlyTheAllowedAddresses) {
    Serve({"--allow", "10.0.0.0/8"});
    RawClient a(port_);
    EXPECT_TRUE(a.Expect(R"(< error this address is not allowed >)")) << Joined(a.Seen());
    EXPECT_TRUE(a.Closed());
    EXPECT_EQ(server_.Stop(SIGTERM), 0);
}

TEST_F(Serving, CutsOffAClientThatOpensNoBusOrTakesNothing) {
    // Long enough that a loaded machine still opens the second client's bus
    // in time, which is not the case under test.
    Serve({"--cut-off", "3"});
    RawClient idle(port_);
    EXPECT_TRUE(idle.Expect("< hi >"));
    EXPECT_TRUE(idle.Expect(R"(< error no bus opened within 3 s >)", 15000)) << Joined(idle.Seen());
    EXPECT_TRUE(idle.Closed());

    RawClient stalled(port_, 4096);
    stalled.Open();
    // Far more than the client's share of the buffers, as fast as the line
    // goes; a slow machine may not fill them before the cut-off, so whether
    // frames were dropped is left to the slow-client test.
    sim_->StartStream(40000, 0, 0x100);
    EXPECT_NE(server_.WaitLine(std::regex(R"(left: it took nothing for 3 s; [1-9]\d* frames passed to it[^;]*; 0 of its 0 frames sent to the bus)"), 30000), "")
        << server_.Output();
    sim_->WaitStreamDone(30000);
}

TEST_F(Serving, TellsASlowClientHowManyFramesItMissed) {
    // Never cut off: a loaded machine takes long over the stream, and the
    // client reads nothing meanwhile.
    Serve({"--queue", "16", "--cut-off", "600"});
    RawClient slow(port_, 4096);
    slow.Open();
    // Several times what the client's share of the buffers holds.
    sim_->StartStream(10000, 0, 0x100);
    // Generous bounds: a loaded machine makes the run slow, only a stop fails it.
    ASSERT_TRUE(sim_->WaitStreamDone(240000));
    // It reads again: what was queued, then the count of what was not.
    ASSERT_TRUE(slow.Expect(R"(< error ([1-9]\d*) frames dropped: this connection reads too slowly >)", 240000))
        << Joined(slow.Seen());
    // A last frame behind the stream, read once all of the stream has passed.
    sim_->SendFrame(CanFrame(0, 0x7FF, {0xEE}));
    ASSERT_TRUE(slow.Expect(R"(< frame 7FF \d+\.\d{6} EE >)", 60000)) << Joined(slow.Seen());
    long frames = 0;
    for (const std::string& e : slow.Seen())
        if (e.compare(0, 8, "< frame ") == 0) ++frames;
    EXPECT_EQ(server_.Stop(SIGTERM), 0);
    // Every frame was either delivered or counted as dropped.
    std::smatch counts;
    ASSERT_TRUE(std::regex_search(server_.Output(), counts, std::regex(R"((\d+) frames passed to it, (\d+) dropped: it read too slowly; 0 of its 0 frames sent to the bus)")))
        << server_.Output();
    EXPECT_EQ(std::stol(counts[1]) + std::stol(counts[2]), 10001) << server_.Output();
    EXPECT_EQ(frames, std::stol(counts[1]));
}

// The element of stream frame seq on identifier 100.
std::string StreamFrame(uint32_t seq) { return std::string(R"(< frame 100 \d+\.\d{6} )") + sim::StreamDataHex(seq) + " >"; }

TEST_F(Serving, AClientThatGoesWithItsQueueFullLeavesAtOnce) {
    // A client's queue cannot drain while it does not read; whichever way it
    // then goes, it must be gone long before the cut-off and its frames with it.
    const struct {
        const char* how;
        bool toldToGo;    // asked faster than it read, so the server ends it first
        bool closeWhole;  // close (a reset: it holds unread bytes), else only stop sending
        const char* why;  // a pattern
    } cases[] = {
        {"stalled, then closed", false, true, "the connection failed: Connection reset by peer"},
        {"stalled, then done sending", false, false, "it closed the connection"},
        // Its answers may still find room, where the system has taken more of
        // its queue into the socket's buffers meanwhile: it then goes as one
        // done sending. The reset may come before the server has read them.
        {"told to go, then done sending", true, false,
         "it sends requests faster than it reads the answers|it closed the connection"},
        {"told to go, then closed", true, true,
         "it sends requests faster than it reads the answers|the connection failed: Connection reset by peer"},
    };
    const size_t n = sizeof cases / sizeof cases[0];
    Serve({"--cut-off", "600"});
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (size_t i = 0; i < n; ++i) {
        stalled.emplace_back(new RawClient(port_, 4096));
        stalled.back()->Open();
    }
    RawClient reader(port_);
    reader.Open();
    // Twice what a stalled client's share of the buffers can hold, in chunks
    // that the reader's queue holds whole (it may take a chunk in one pass):
    // once the reader has a chunk's last frame, the server has dealt with all
    // of it, and after the last chunk each stalled client has lost frames.
    for (uint32_t seq = 0; seq < 8000;) {
        sim_->StartStream(1000, 0, 0x100, seq);
        seq += 1000;
        ASSERT_TRUE(reader.Expect(StreamFrame(seq - 1), 120000))
            << "up to frame " << seq << ", last element: " << (reader.Seen().empty() ? "none" : reader.Seen().back());
    }
    std::map<int, size_t> byPort;  // the client's port: its case
    for (size_t i = 0; i < n; ++i) {
        byPort[stalled[i]->LocalPort()] = i;
        if (cases[i].toldToGo) {
            // Each answer has to wait behind the full queue: one of them overflows it.
            std::string requests;
            for (int k = 0; k < 100; ++k) requests += "< echo >";
            stalled[i]->Send(requests);
        }
        if (cases[i].closeWhole) stalled[i]->Close();
        else stalled[i]->ShutDownSending();
    }
    // Generous: only a client kept until the cut-off fails it.
    std::vector<std::string> lines(n);
    for (size_t left = 0; left < n;) {
        std::string line = server_.WaitLine(std::regex(R"(^client 127\.0\.0\.1:\d+ left: )"), 60000);
        if (line.empty()) break;
        auto it = byPort.find(std::stoi(line.substr(line.find(':') + 1)));
        if (it == byPort.end() || !lines[it->second].empty()) continue;
        lines[it->second] = line;
        ++left;
    }
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].how);
        EXPECT_TRUE(std::regex_search(lines[i], std::regex(std::string("left: (") + cases[i].why +
                                                           R"(); [1-9]\d* frames passed to it, [1-9]\d* dropped: it read too slowly; 0 of its 0 frames sent to the bus$)")))
            << "left as: " << lines[i] << "\n" << server_.Output();
    }
}

TEST(ServeLine, RefusesALineThatEchoesBeforeServing) {
    // Served, its clients' frames would reach each other as if they had gone
    // out on a bus.
    std::string tool = ToolPath();
    Child loopback;
    ASSERT_TRUE(loopback.Start({ProgramPath("tovrel-sim"), "--loopback"}, kMerged));
    std::smatch m;
    std::string first = loopback.WaitLine(std::regex("loopback on "), 10000);
    ASSERT_TRUE(std::regex_search(first, m, std::regex(R"(on (/dev/pts/\d+))"))) << loopback.Output();
    Child server;
    ASSERT_TRUE(server.Start({tool, "--device", m[1].str(), "serve", "--tcp-port", "0"}, kMerged));
    EXPECT_EQ(server.Wait(20000).status, 1) << server.Output();
    EXPECT_TRUE(std::regex_search(server.Output(), std::regex("^tovrel: " + m[1].str() +
                                                              R"( \(as COM\d+\) sends back what it is sent: an echo or a loopback, not the adapter)")))
        << server.Output();
    EXPECT_EQ(server.Output().find("serving "), std::string::npos) << server.Output();
}

TEST_F(Serving, EndsWhenTheAdapterIsLostTellingEachClientWhatItLost) {
    // A slow adapter, so that most frames still wait when it goes: more in
    // all than the server keeps of clients that have gone, none of which
    // applies when the server itself ends.
    Serve();
    sim_->SetEcho(false);
    sim_->SetReplyDelay(20);
    const int count = 1500;
    std::vector<std::unique_ptr<RawClient>> clients;
    std::map<int, size_t> byPort;  // the client's port: which
    for (const char* id : {"1A1", "1B1", "1C1"}) {
        clients.emplace_back(new RawClient(port_));
        RawClient& c = *clients.back();
        c.Open();
        byPort[c.LocalPort()] = clients.size() - 1;
        std::string burst;
        for (int i = 0; i < count; ++i) burst += std::string("< send ") + id + " 1 " + std::to_string(i % 100) + " >";
        c.Send(burst + "< echo >");
    }
    // The answer to echo comes once the server has taken every frame before it.
    for (auto& c : clients) ASSERT_TRUE(c->Expect("< echo >", 10000)) << Joined(c->Seen());
    // Some of them gone out, the version request before them.
    ASSERT_TRUE(sim_->WaitRequests(1 + 6, 10000));
    sim_->endpoint().HangUp();
    std::vector<long> told;
    for (auto& c : clients) {
        ASSERT_TRUE(c->Expect(R"(< error adapter lost: \d+ frames of this connection not sent; [^<>]+, on /dev/pts/\d+ \(as COM10\) >)", 5000))
            << Joined(c->Seen());
        told.push_back(std::stol(c->Seen().back().substr(strlen("< error adapter lost: "))));
        EXPECT_TRUE(c->Closed());
    }
    EXPECT_EQ(server_.Wait(5000).status, 1) << server_.Output();
    const std::string& out = server_.Output();
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\ntovrel: adapter lost: [^\n]+, on /dev/pts/\d+)"))) << out;
    // The server's line for each client gives the same count, and every frame
    // is sent, unconfirmed or in it.
    std::regex left(R"(client 127\.0\.0\.1:(\d+) left: the adapter was lost; \d+ frames passed to it; (\d+) of its (\d+) frames sent to the bus(, (\d+) not confirmed by the adapter)?, (\d+) not sent\n)");
    size_t lines = 0;
    long sent = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), left), end; it != end; ++it, ++lines) {
        const std::smatch& m = *it;
        size_t which = byPort.at(std::stoi(m[1]));
        SCOPED_TRACE("client " + std::to_string(which));
        sent += std::stol(m[2]);
        EXPECT_EQ(std::stol(m[3]), count);
        EXPECT_EQ(std::stol(m[6]), told[which]);
        EXPECT_EQ(std::stol(m[2]) + (m[5].matched ? std::stol(m[5]) : 0) + told[which], count);
    }
    EXPECT_EQ(lines, clients.size()) << out;
    EXPECT_GT(sent, 0) << out;
    EXPECT_EQ(out.find("left more waiting than the server keeps"), std::string::npos) << out;
}

// With --reconnect the clients stay through a replug, as a link of
// /dev/serial/by-id/ names the adapter again: each is told of the loss and
// the return, and frames go both ways again.
TEST_F(Serving, WithReconnectTheClientsStayThroughAReplugAndAreTold) {
    std::string link = "/tmp/tovrel-serve-test-" + std::to_string(getpid());
    unlink(link.c_str());
    ASSERT_EQ(symlink(sim_->Peer().c_str(), link.c_str()), 0);
    std::vector<std::string> argv = {ToolPath(), "--device", link, "--reconnect-every", "100", "serve", "--tcp-port", "0"};
    ASSERT_TRUE(server_.Start(argv, kMerged));
    std::smatch m;
    std::string first = server_.WaitLine(std::regex("^serving "), 10000);
    ASSERT_TRUE(std::regex_search(first, m, std::regex(R"(:(\d+), loopback only)"))) << server_.Output();
    RawClient a(std::stoi(m[1]));
    a.Open();
    sim_->SendFrame(CanFrame(0, 0x123, {0x11}));
    ASSERT_TRUE(a.Expect(R"(< frame 123 \d+\.\d{6} 11 >)")) << Joined(a.Seen());

    unlink(link.c_str());
    sim_->endpoint().HangUp();
    EXPECT_TRUE(a.Expect(R"(< error adapter lost: [^<>]+; it is opened again every 100 ms, and frames sent meanwhile wait for it >)",
                         5000))
        << Joined(a.Seen());
    a.Send("< send 321 1 42 >");  // waits for the adapter
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sim_ = OpenSimulator();
    ASSERT_TRUE(sim_);
    ASSERT_EQ(symlink(sim_->Peer().c_str(), link.c_str()), 0);
    EXPECT_TRUE(a.Expect(R"(< error adapter back after \d+\.\d s >)", 5000)) << Joined(a.Seen());
    bool reached = false;
    for (int i = 0; i < 200 && !reached; ++i) {
        for (const std::string& r : sim_->Requests())
            reached = reached || (r[0] == 'W' && r.find("321") != std::string::npos && r.find("42") != std::string::npos);
        if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(reached) << "the frame sent in the gap did not go out after it";
    sim_->SendFrame(CanFrame(0, 0x124, {0x22}));
    EXPECT_TRUE(a.Expect(R"(< frame 124 \d+\.\d{6} 22 >)")) << Joined(a.Seen());
    EXPECT_EQ(server_.Stop(SIGTERM), 0) << server_.Output();
    EXPECT_NE(server_.Output().find("adapter back after"), std::string::npos) << server_.Output();
    unlink(link.c_str());
}

TEST_F(Serving, EndsAClientThatAsksForAnotherBus) {
    Serve({"--bus", "vcan1"});
    RawClient a(port_);
    ASSERT_TRUE(a.Expect("< hi >"));
    a.Send("< open can0 >");
    EXPECT_TRUE(a.Expect(R"(< error no bus 'can0' here; this server has vcan1 >)")) << Joined(a.Seen());
    EXPECT_TRUE(a.Closed());
}

TEST_F(Serving, RefusesAPortInUseOrAnAddressNotItsOwnSayingWhich) {
    Serve();
    const struct {
        std::vector<std::string> options;
        std::string says;
    } cases[] = {
        {{"--tcp-port", std::to_string(port_)},
         "cannot listen on 127.0.0.1:" + std::to_string(port_) +
             ": Address already in use; another server may hold the port: give another with --tcp-port N"},
        // TEST-NET-1: never an address of this machine.
        {{"--bind", "192.0.2.1", "--tcp-port", "0"},
         "cannot listen on 192.0.2.1:0: Cannot assign requested address; 192.0.2.1 is not an address of this "
         "machine: give one of its own, or 0.0.0.0 for all"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> argv = {ToolPath(), "--sim", "serve"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        Child second;
        ASSERT_TRUE(second.Start(argv, kMerged));
        std::string line = second.WaitLine(std::regex("cannot listen"), 10000);
        EXPECT_EQ(line, "tovrel: " + c.says) << second.Output();
        EXPECT_EQ(second.Wait(10000).status, 1);
    }
}

// The frames the adapter was asked to transmit, "ID#DATA" as candump writes
// them, in the order asked.
std::vector<std::string> Transmits(const sim::Simulator& sim) {
    std::vector<std::string> out;
    for (const std::string& r : sim.Requests()) {
        if (r.size() < 7 || r[0] != 'W') continue;
        bool extended = std::stoul(r.substr(1, 2), nullptr, 16) & 0x20;
        size_t at = extended ? 11 : 7;
        out.push_back(r.substr(3, at - 3) + "#" + r.substr(at));
    }
    return out;
}

// The sum of the numbers that pattern's first group catches in text.
long SumOf(const std::string& text, const std::string& pattern) {
    long sum = 0;
    std::regex re(pattern);
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) sum += std::stol((*it)[1]);
    return sum;
}

TEST_F(Serving, PythonCanPlayerFasterThanTheAdapterGetsEveryFrameThereInOrder) {
    // The adapter confirms a few hundred frames a second; the player sends a
    // thousand, then closes at once, long before its frames have gone out.
    // The adapter echoes nothing, so the player closes with nothing unread:
    // a reset would throw away what its own socket still held, before the
    // server could read it, and that loss is the client's, not the server's.
    Serve();
    sim_->SetEcho(false);
    char log[] = "/tmp/serve-player-XXXXXX.log";
    int fd = mkstemps(log, 4);
    ASSERT_GE(fd, 0);
    const int count = 2000;
    std::string lines;
    char line[64];
    for (int i = 0; i < count; ++i) {
        snprintf(line, sizeof line, "(1712345678.%06d) can0 200#%04X\n", i * 1000, i);
        lines += line;
    }
    ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    close(fd);
    for (bool ignoreTimestamps : {false, true}) {
        SCOPED_TRACE(ignoreTimestamps ? "--ignore-timestamps" : "1 ms apart");
        sim_->ClearReceived();
        std::vector<std::string> argv = {"/usr/bin/python3", "-m", "can.player", "-i", "socketcand", "-c", "can0",
                                         "--host=127.0.0.1", "--port=" + std::to_string(port_), log};
        if (ignoreTimestamps) argv.insert(argv.end() - 1, "--ignore-timestamps");
        Child player;
        ASSERT_TRUE(player.Start(argv, kMerged));
        EXPECT_EQ(player.Wait(60000).status, 0) << player.Output();
        // Generous: a loaded machine is slow, only a lost frame fails it.
        EXPECT_NE(server_.WaitLine(std::regex(R"((left: .*; |went out: )2000 of its 2000 frames sent to the bus$)"), 120000), "")
            << server_.Output();
        std::vector<std::string> sent = Transmits(*sim_);
        ASSERT_EQ(sent.size(), static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            snprintf(line, sizeof line, "0200#%04X", i);
            ASSERT_EQ(sent[i], line) << "frame " << i;
        }
    }
    unlink(log);
}

TEST_F(Serving, AClientSendingFasterThanItsShareIsToldWhatWasDroppedAndTheLogCountsIt) {
    Serve();
    sim_->SetEcho(false);
    sim_->SetReplyDelay(5);  // a slow adapter, so that the client's line fills
    RawClient fast(port_);
    fast.Open();
    const int count = 6000;
    std::string burst;
    for (int i = 0; i < count; ++i) burst += "< send 1A1 1 " + std::to_string(i % 100) + " >";
    fast.Send(burst);
    std::smatch m;
    ASSERT_TRUE(fast.Expect(R"(< error [1-9]\d* frames not sent: they came faster than the adapter takes them \(2048 may wait\) >)", 30000))
        << Joined(fast.Seen());
    // One notice a batch of drops, once its queue has room; all of them by
    // the time every frame has gone out or been dropped.
    long dropped = std::stol(fast.Seen().back().substr(8));
    sim_->SetReplyDelay(0);
    for (int i = 0; i < 600 && static_cast<long>(Transmits(*sim_).size()) + dropped < count; ++i)
        if (fast.Expect(R"(< error [1-9]\d* frames not sent: .*)", 100)) dropped += std::stol(fast.Seen().back().substr(8));
    fast.Close();
    std::string done = server_.WaitLine(std::regex(R"(went out: |left: .*; \d+ of its \d+ frames sent to the bus, \d+ dropped: it sent faster than the adapter takes them$)"), 120000);
    ASSERT_TRUE(std::regex_search(done, m, std::regex(R"((\d+) of its (\d+) frames sent to the bus, (\d+) dropped: it sent faster than the adapter takes them$)")))
        << server_.Output();
    EXPECT_EQ(std::stol(m[2]), count);
    EXPECT_EQ(std::stol(m[3]), dropped) << "the client was told of every drop, at once";
    EXPECT_EQ(std::stol(m[1]) + dropped, count);
    EXPECT_EQ(static_cast<long>(Transmits(*sim_).size()), std::stol(m[1]));
}

TEST_F(Serving, ClientsThatSendAndResetLeaveABoundedBacklogThatDelaysNobody) {
    Serve();
    sim_->SetEcho(false);
    sim_->SetReplyDelay(20);  // each transmit takes a while, so that frames wait
    RawClient good(port_);
    good.Open();
    // Many more frames than the server keeps of clients that have gone.
    const int churners = 300;
    std::string burst = "< open can0 >";
    for (int i = 0; i < 60; ++i) burst += "< send 1A1 1 " + std::to_string(i) + " >";
    for (int i = 0; i < churners; ++i) {
        RawClient c(port_);
        ASSERT_TRUE(c.Expect("< hi >")) << i;
        c.Send(burst);
        c.Reset();
        server_.WaitLine(std::regex("^never$"), 10);  // the server's lines must not fill its pipe
    }
    // All but the good client have gone (a connection reset before it was
    // taken in is never seen).
    auto count = [this](const char* pattern) {
        std::regex re(pattern);
        const std::string& out = server_.Output();
        return std::distance(std::sregex_iterator(out.begin(), out.end(), re), std::sregex_iterator());
    };
    for (int i = 0; i < 600 && (count(" left: ") < count(" connected \\(") - 1 || count(" left: ") <= churners / 2); ++i)
        server_.WaitLine(std::regex("^never$"), 100);
    ASSERT_EQ(count(" left: "), count(" connected \\(") - 1) << server_.Output();
    ASSERT_GT(count(" left: "), churners / 2) << server_.Output();
    size_t before = sim_->Requests().size();
    good.Send("< send 0B1 0 >");
    long at = -1;
    for (int i = 0; i < 500 && at < 0; ++i) {
        std::vector<std::string> requests = sim_->Requests();
        for (size_t k = before; k < requests.size(); ++k)
            if (requests[k].find("0B1") != std::string::npos) at = static_cast<long>(k);
        if (at < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(at, 0) << "the good client's frame never reached the adapter";
    // One frame on the line, and one turn of the departed clients' frames.
    EXPECT_LE(at - static_cast<long>(before), 2) << "the good client's frame waited behind those of clients that had gone";

    // Every frame the churners sent either went out or was counted as dropped.
    sim_->SetReplyDelay(0);
    std::string out = server_.Output();
    long sent = SumOf(out, R"(left: .*; \d+ of its (\d+) frames sent to the bus)");
    long droppedAsGone = SumOf(out, R"(left: .*, (\d+) dropped: it left more waiting than the server keeps)");
    long toGo = SumOf(out, R"((\d+) still to go out\n)");
    EXPECT_GT(droppedAsGone, 0) << out;
    long expected = sent - droppedAsGone + 1;  // and the good client's
    for (int i = 0; i < 6000 && static_cast<long>(Transmits(*sim_).size()) < expected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(static_cast<long>(Transmits(*sim_).size()), expected) << "of " << sent << " frames, " << droppedAsGone << " dropped";
    EXPECT_GT(toGo, 0);
    EXPECT_EQ(server_.Stop(SIGTERM), 0);
    EXPECT_EQ(server_.Output().find("had not gone out"), std::string::npos) << server_.Output();
}

TEST_F(Serving, AClientThatClosesWithFramesWaitingIsSeenToGoAtOnce) {
    // In raw mode (done sending, still reading) and in BCM mode (closed, with
    // a reset if the server's notice of drops lies unread): the server sees
    // either go while thousands of its frames wait for the adapter.
    Serve();
    sim_->SetEcho(false);
    RawClient raw(port_), bcm(port_);
    raw.Open();
    ASSERT_TRUE(bcm.Expect("< hi >"));
    bcm.Send("< open can0 >");
    ASSERT_TRUE(bcm.Expect("< ok >"));
    std::string burst;
    for (int i = 0; i < 15000; ++i) burst += "< send 1A1 1 " + std::to_string(i % 100) + " >";
    std::map<int, std::string> names = {{raw.LocalPort(), "raw"}, {bcm.LocalPort(), "bcm"}};
    raw.Send(burst);
    bcm.Send(burst);
    raw.ShutDownSending();
    bcm.Close();
    auto start = Clock::now();
    std::map<std::string, std::string> lines;
    while (lines.size() < 2) {
        // Generous: the old server took over a minute; a loaded machine a little.
        std::string line = server_.WaitLine(std::regex(R"(^client 127\.0\.0\.1:\d+ left: )"), 20000);
        ASSERT_NE(line, "") << server_.Output();
        auto it = names.find(std::stoi(line.substr(line.find(':') + 1)));
        if (it != names.end()) lines[it->second] = line;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (const auto& entry : lines) {
        SCOPED_TRACE(entry.first);
        EXPECT_TRUE(std::regex_search(entry.second, std::regex(R"(left: (it closed the connection|the connection failed: Connection reset by peer); .*, [1-9]\d* still to go out$)")))
            << entry.second;
    }
    RecordProperty("seconds_to_notice", std::to_string(seconds));
    EXPECT_TRUE(raw.Closed());
}

TEST_F(Serving, FramesAfterRawModeComeInOrder) {
    Serve();
    sim_->SetEcho(false);
    const int rounds = 50;
    // A stream of 5,000 frames a second that outlasts the rounds.
    sim_->StartStream(rounds * 5000, 5000, 0x100);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RawClient c(port_);
        c.Open();
        // Past the time frames are held back after rawmode's answer.
        std::vector<long> seqs;
        while (seqs.size() < 1000) {
            ASSERT_TRUE(c.Expect(R"(< frame 100 .*)", 10000)) << seqs.size() << " frames";
            std::string e = c.Seen().back();
            std::string data = e.substr(e.rfind(' ', e.size() - 3) + 1, 2 * sim::kStreamLength);
            uint32_t seq = 0;
            ASSERT_TRUE(sim::ParseStreamDataHex(data, &seq)) << e;
            seqs.push_back(seq);
        }
        for (size_t i = 1; i < seqs.size(); ++i)
            ASSERT_EQ(seqs[i], seqs[i - 1] + 1) << "after " << i << " frames in order";
    }
}

TEST(ServeSim, EachFrameReachesEachOtherClientOnceAndTheCountsMatch) {
    Child server;
    ASSERT_TRUE(server.Start({ToolPath(), "--sim-quiet", "serve", "--tcp-port", "0"}, kMerged));
    std::smatch m;
    std::string first = server.WaitLine(std::regex("^serving "), 10000);
    ASSERT_TRUE(std::regex_search(first, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) << server.Output();
    int port = std::stoi(m[1]);
    RawClient sender(port), a(port), b(port);
    sender.Open();
    a.Open();
    b.Open();
    const int count = 20;
    std::string burst;
    for (int i = 0; i < count; ++i) burst += "< send 2" + std::to_string(10 + i) + " 1 " + std::to_string(i) + " >";
    sender.Send(burst);
    for (RawClient* c : {&a, &b}) ASSERT_TRUE(c->Expect(R"(< frame 229 \d+\.\d{6} 19 >)", 10000)) << Joined(c->Seen());
    // Time for any second copy to come.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    sender.Send("< echo >");
    EXPECT_TRUE(sender.Expect("< echo >"));
    for (const std::string& e : sender.Seen()) EXPECT_EQ(e.find("< frame"), std::string::npos) << "the sender got " << e;
    for (RawClient* c : {&a, &b}) {
        c->Send("< echo >");
        ASSERT_TRUE(c->Expect("< echo >"));
        std::map<std::string, int> frames;
        for (const std::string& e : c->Seen())
            if (e.compare(0, 8, "< frame ") == 0) ++frames[e.substr(8, 3)];
        EXPECT_EQ(frames.size(), static_cast<size_t>(count));
        for (const auto& f : frames) EXPECT_EQ(f.second, 1) << "frame " << f.first;
    }
    sender.Close();
    EXPECT_NE(server.WaitLine(std::regex(R"(left: it closed the connection; 0 frames passed to it; 20 of its 20 frames sent to the bus$)"), 10000), "")
        << server.Output();
    a.Close();
    EXPECT_NE(server.WaitLine(std::regex(R"(left: it closed the connection; 20 frames passed to it; 0 of its 0 frames sent to the bus$)"), 10000), "")
        << server.Output();
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Output();
}

TEST_F(Serving, PythonCanClientsShareTheAdapterAndAStalledOneHoldsUpNobody) {
    // The stalled client is never cut off, however slow the machine: it
    // stays until the program ends, and what it shows is the frames it lost.
    Serve({"--cut-off", "600"});
    // Three seconds of frames, many times what the stalled client's share of
    // the buffers holds.
    const int count = 6000;
    Child python;
    ASSERT_TRUE(python.Start({"/usr/bin/python3", std::string(TOVREL_SOURCE_DIR) + "/tests/tools/serve_python.py",
                              std::to_string(port_), std::to_string(count)}, kMerged));
    ASSERT_NE(python.WaitLine(std::regex("^ready$"), 120000), "") << python.Output() << server_.Output();
    sim_->StartStream(count, 2000, 0x100);
    // Generous bounds: a loaded machine makes the run slow, only a stop fails it.
    ASSERT_TRUE(sim_->WaitStreamDone(240000));
    ASSERT_NE(python.WaitLine(std::regex("^sent$"), 240000), "") << python.Output() << server_.Output();
    std::string result = python.WaitLine(std::regex("^a: "), 240000);
    EXPECT_NE(result, "") << python.Output();
    EXPECT_EQ(python.Wait(60000).status, 0) << python.Output() << "\n" << server_.Output();

    // The stalled client goes when the program ends, its dropped frames and
    // its one transmit counted, without waiting for the cut-off or the stop.
    EXPECT_NE(server_.WaitLine(std::regex(R"(left: [^;]*; \d+ frames passed to it, [1-9]\d* dropped: it read too slowly; 1 of its 1 frames sent to the bus$)"), 60000), "")
        << server_.Output();
    // Both clients' frames reached the adapter as transmit requests.
    int transmits = 0;
    for (const std::string& r : sim_->Requests())
        if (r[0] == 'W') ++transmits;
    EXPECT_EQ(transmits, 2) << Joined(sim_->Requests());
    EXPECT_EQ(server_.Stop(SIGTERM), 0) << server_.Output();
}

// The tool serving its built-in simulator with stdout on a pipe that the test
// holds, as in `tovrel --sim serve | head -1`, and stderr on another pipe.
class PipedServer {
public:
    // pipeSize: stdout's pipe, shrunk so that a few lines fill it.
    bool Start(int pipeSize) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return false;
        fcntl(out[0], F_SETPIPE_SZ, pipeSize);
        std::string tool = ToolPath();
        const char* argv[] = {tool.c_str(), "--sim-quiet", "serve", "--tcp-port", "0", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        bool started = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
        return started;
    }
    ~PipedServer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        CloseOutput();
        if (err_ >= 0) close(err_);
    }
    // The first line of stdout, read a byte at a time so that nothing after it is taken.
    std::string FirstLine(int ms) {
        std::string line;
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        char c = 0;
        while (c != '\n' && Clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0 && read(out_, &c, 1) == 1) line += c;
        }
        return line;
    }
    // As head does once it has its line.
    void CloseOutput() {
        if (out_ >= 0) close(out_);
        out_ = -1;
    }
    // Sends sig and waits up to ms for the end: the exit status, -1 when it
    // did not end by itself (it is killed then) or ended by a signal.
    int Stop(int sig, int ms) {
        kill(pid_, sig);
        int status = 0;
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) return -1;  // the destructor kills it
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // What it wrote on stderr, once it has ended.
    std::string Errors() {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = read(err_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
        return text;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
};

TEST(ServeOutput, AStdoutThatIsClosedOrNeverReadStopsNothing) {
    // Each cycle logs two lines, far more than the pipe holds in all.
    const int cycles = 1000;
    for (bool closed : {true, false}) {
        SCOPED_TRACE(closed ? "stdout closed after the first line" : "stdout never read after the first line");
        PipedServer server;
        ASSERT_TRUE(server.Start(4096));
        std::smatch m;
        std::string first = server.FirstLine(10000);
        ASSERT_TRUE(std::regex_search(first, m, std::regex(R"(^serving .* on 127\.0\.0\.1:(\d+), loopback only)")))
            << "first line: " << first;
        int port = std::stoi(m[1]);
        if (closed) server.CloseOutput();
        for (int i = 0; i < cycles; ++i) {
            RawClient c(port);
            ASSERT_TRUE(c.Expect("< hi >", 5000)) << "cycle " << i << ": " << Joined(c.Seen());
        }
        // Frames still pass between clients.
        RawClient sender(port), other(port);
        sender.Open();
        other.Open();
        sender.Send("< send 321 1 AA >");
        EXPECT_TRUE(other.Expect(R"(< frame 321 \d+\.\d{6} AA >)", 5000)) << Joined(other.Seen());
        // It still stops when told, and says on stderr what the log lost.
        EXPECT_EQ(server.Stop(SIGTERM, 5000), 0);
        std::string errors = server.Errors();
        EXPECT_TRUE(std::regex_search(errors, std::regex(closed ? R"(tovrel: [1-9]\d* lines of the log could not be written: Broken pipe\n)"
                                                                : R"(tovrel: [1-9]\d* lines of the log could not be written: the output was not read\n)")))
            << errors;
    }
}

TEST(ServeReadme, ThePythonExampleRunsAgainstTheSimulatedAdapter) {
    std::ifstream in(std::string(TOVREL_SOURCE_DIR) + "/README.md");
    std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t section = readme.find("### Sharing one adapter: `tovrel serve`");
    ASSERT_NE(section, std::string::npos);
    size_t start = readme.find("```python\n", section), end = readme.find("```\n", start + 10);
    ASSERT_TRUE(start != std::string::npos && end != std::string::npos);
    std::string example = readme.substr(start + 10, end - start - 10);
    size_t port = example.find("port=29536");
    ASSERT_NE(port, std::string::npos) << example;

    Child server;
    ASSERT_TRUE(server.Start({ToolPath(), "--sim", "serve", "--tcp-port", "0"}, kMerged));
    std::smatch m;
    std::string first = server.WaitLine(std::regex("^serving "), 10000);
    ASSERT_TRUE(std::regex_search(first, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) << server.Output();
    example.replace(port, strlen("port=29536"), "port=" + m[1].str());
    char path[] = "/tmp/serve-readme-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, example.data(), example.size()), static_cast<ssize_t>(example.size()));
    close(fd);
    Child python;
    ASSERT_TRUE(python.Start({"/usr/bin/python3", path}, kMerged));
    // The frame it sent, back through the simulated adapter's echo, or its traffic.
    EXPECT_NE(python.WaitLine(std::regex(R"(Timestamp: +\d+\.\d+ +ID: +[0-9a-f]+)"), 15000), "") << python.Output();
    EXPECT_EQ(python.Wait(10000).status, 0) << python.Output();
    unlink(path);

    // python-can's logger, as the README gives it, prints the simulated adapter's traffic.
    std::smatch line;
    ASSERT_TRUE(std::regex_search(readme, line, std::regex(R"(\n +(/usr/bin/python3 -m can\.logger [^\n]*--port=)29536\n)")));
    std::vector<std::string> argv;
    std::istringstream words(line[1].str() + m[1].str());
    for (std::string w; words >> w;) argv.push_back(w);
    Child logger;
    ASSERT_TRUE(logger.Start(argv, kMerged));
    EXPECT_NE(logger.WaitLine(std::regex(R"(Timestamp: +\d+\.\d+ +ID: +00000100 .*DL: +8)"), 15000), "")
        << logger.Output();

    // And the player sends a candump log, which the logger sees.
    ASSERT_TRUE(std::regex_search(readme, line, std::regex(R"(\n +(/usr/bin/python3 -m can\.player [^\n]*--port=)29536 bus\.log\n)")));
    char log[] = "/tmp/serve-readme-XXXXXX.log";
    fd = mkstemps(log, 4);
    ASSERT_GE(fd, 0);
    const char frames[] = "(1712345678.000000) can0 321#0102\n(1712345678.010000) can0 322#\n";
    ASSERT_EQ(write(fd, frames, strlen(frames)), static_cast<ssize_t>(strlen(frames)));
    close(fd);
    argv.clear();
    std::istringstream playerWords(line[1].str() + m[1].str() + " " + log);
    for (std::string w; playerWords >> w;) argv.push_back(w);
    Child player;
    ASSERT_TRUE(player.Start(argv, kMerged));
    EXPECT_EQ(player.Wait(20000).status, 0) << player.Output();
    unlink(log);
    EXPECT_NE(logger.WaitLine(std::regex(R"(ID: +00000321 .*DL: +2 +01 02)"), 5000), "") << logger.Output();
    EXPECT_NE(logger.WaitLine(std::regex(R"(ID: +00000322 .*DL: +0)"), 5000), "") << logger.Output();
    logger.Stop(SIGINT);

    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Output();
    // The example's one frame, and the player's two.
    EXPECT_NE(server.Output().find(" 1 of its 1 frames sent to the bus"), std::string::npos) << server.Output();
    EXPECT_NE(server.Output().find(" 2 of its 2 frames sent to the bus"), std::string::npos) << server.Output();
}

}  // namespace
