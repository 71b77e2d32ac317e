// The simulated adapter seen from the driver's side of its pseudo-terminal,
// with plain POSIX calls, so that the adapter is checked apart from the driver.
#include "bus.h"
#include "sim.h"
#include "sim_port.h"
#include "stream_frame.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Written here rather than taken from the protocol code, so that a wrong
// checksum there cannot make both ends agree.
std::string Frame(const std::string& payload) {
    // The sum runs over the payload only, leaving out the ':' and the CR, and its low byte goes
    // out as two upper-case hex digits. For "V10" that is 0x56 + 0x31 + 0x30 = 0xB7, so the frame
    // is ":V10B7\r"; an empty payload gives ":00\r".
    unsigned sum = 0;
    for (unsigned char c : payload) sum += c;
    char digits[3];
    snprintf(digits, sizeof digits, "%02X", sum & 0xFF);
    return ":" + payload + digits + "\r";
}

// Owns the descriptor of the driver's end and can be closed and reopened during a test. Received
// bytes are not kept between calls: each read returns all it took from the line.
class DriverSide {
public:
    // The work is in Open() because the fatal ASSERT macros need a function returning void. A
    // failed assertion there only leaves Open(), so the object still exists afterwards.
    explicit DriverSide(const std::string& path) { Open(path); }
    ~DriverSide() { Close(); }

    void Open(const std::string& path) {
        // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal.
        // O_NONBLOCK makes a write to a full line fail with EAGAIN instead of hanging the test.
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd_, 0) << "cannot open " << path << ": " << strerror(errno);
        termios tio;
        ASSERT_EQ(tcgetattr(fd_, &tio), 0);
        // Without raw mode the terminal layer would turn CR into newline, echo input back to the
        // adapter and hold bytes until a line is complete.
        cfmakeraw(&tio);
        ASSERT_EQ(tcsetattr(fd_, TCSANOW, &tio), 0);
    }
    void Close() {
        // Resetting to -1 makes a second Close() harmless, which the destructor relies on after a
        // test has closed the side itself.
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    void Write(const std::string& bytes) {
        // On a non-blocking descriptor a nearly full line can take only part of the bytes, so a
        // short write counts as a failure here. A test that means to fill the line calls write()
        // directly.
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void Send(const std::string& payload) { Write(Frame(payload)); }

    // Reads until `frames` CRs have come or the time is up.
    std::string ReadFrames(size_t frames, int timeoutMs = 2000) {
        std::string got;
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        // The count covers everything received so far, and one read may bring more than was asked
        // for. Surplus bytes are returned too, so an exact comparison in a test also catches an
        // unexpected extra frame that came along.
        while (CountCr(got) < frames) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (left <= 0) break;
            pollfd pfd = {fd_, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the deadline check, which alone
            // decides when to give up.
            if (poll(&pfd, 1, left) <= 0) continue;
            char buffer[65536];
            ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n > 0) got.append(buffer, n);
            // A hang-up ends the loop only once a read yields nothing, so bytes still buffered are
            // collected first. Without this break, poll would return at once each time and the
            // loop would spin until the deadline.
            if (n <= 0 && (pfd.revents & POLLHUP)) break;
        }
        return got;
    }
    // Whatever comes within the time, expected to be nothing.
    std::string ReadFor(int ms) { return ReadFrames(SIZE_MAX, ms); }

    int fd() const { return fd_; }

private:
    static size_t CountCr(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\r')); }
    int fd_ = -1;
};

class SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim_ = OpenSimulator();
        // Stops before the next line would dereference a null simulator.
        ASSERT_TRUE(sim_);
        driver_.reset(new DriverSide(sim_->Peer()));
    }
    std::unique_ptr<sim::Simulator> sim_;
    std::unique_ptr<DriverSide> driver_;
};

TEST_F(SimTest, AnswersEachCommandWithItsReply) {
    // Known bytes first, so that a checksum slip in Frame() shows too.
    driver_->Send("V");
    EXPECT_EQ(driver_->ReadFrames(1), ":V10B7\r");
    driver_->Send("R");
    EXPECT_EQ(driver_->ReadFrames(1), ":R52\r");

    sim_->SetVersion('2', '3');
    sim_->SetState(1, '1');
    const struct {
        const char* request;
        const char* reply;
    } cases[] = {
        {"V", "V23"},   {"G00", "G00"}, {"G10", "G11"}, {"G11", "G20"},
        {"Q", "E"},     {"G01", "E"},   {"VV", "E"},    {"", "E"},
        {"W0801230011223344556677", "W"},
    };
    for (const auto& c : cases) {
        driver_->Send(c.request);
        EXPECT_EQ(driver_->ReadFrames(1), Frame(c.reply)) << "request \"" << c.request << "\"";
    }
    // Two requests before the table and nine in it make eleven. Those answered with "E" are
    // recorded as well, the empty one included.
    EXPECT_TRUE(sim_->WaitRequests(11, 1000));
    std::vector<std::string> requests = sim_->Requests();
    ASSERT_EQ(requests.size(), 11u);
    EXPECT_EQ(requests[0], "V");
    EXPECT_EQ(requests[10], "W0801230011223344556677");
}

TEST_F(SimTest, ConfigurationWrittenIsReadBackInItsWidth) {
    // After the letter, the first digit is Mode * 2 + Extended and the second holds the flags;
    // then come eight digits of Param0, and Param1 and Param2 in four digits each (short) or eight
    // (long). "Z20000001F407FF0000" splits into 2, 0, 000001F4, 07FF, 0000.
    const struct {
        const char* write;
        const char* read;
        unsigned char mode;
        int extended;
        unsigned int param1;
    } cases[] = {
        // Mode 1: short width.
        {"Z20000001F407FF0000", "Y20000001F407FF0000", 1, 0, 0x7FF},
        // Mode 2 with all four flags: long width.
        {"Z4F123456789ABCDEF000000042", "Y4F123456789ABCDEF000000042", 2, 0, 0x9ABCDEF0},
        // Mode 0 takes its width from Extended; lower case reads like upper.
        {"Z10000000011fffffff00000002", "Y10000000011FFFFFFF00000002", 0, 1, 0x1FFFFFFF},
        {"Z000000000100010002", "Y000000000100010002", 0, 0, 1},
        // Mode 3 has no width: only Param0 travels.
        {"Z6F00000064AAAABBBB", "Y6F00000064", 3, 0, 0},
    };
    for (const auto& c : cases) {
        driver_->Send(c.write);
        EXPECT_EQ(driver_->ReadFrames(1), Frame("Z")) << c.write;
        driver_->Send("Y");
        EXPECT_EQ(driver_->ReadFrames(1), Frame(c.read)) << c.write;
        STRUCT_CAN_ENV env = sim_->Configuration();
        EXPECT_EQ(env.Mode, c.mode) << c.write;
        EXPECT_EQ(env.Extended, c.extended) << c.write;
        EXPECT_EQ(env.Param1, c.param1) << c.write;
    }

    // The other direction: a configuration set through the simulator must show on the wire. Mode 2
    // gives the digit 4, and Flag0 alone gives the flag digit 1.
    STRUCT_CAN_ENV env = {};
    env.Mode = 2;
    env.Flag0 = 1;
    env.Param0 = 0x64;
    env.Param1 = 0x12345678;
    env.Param2 = 0xFFFFFFFF;
    sim_->SetConfiguration(env);
    driver_->Send("Y");
    EXPECT_EQ(driver_->ReadFrames(1), Frame("Y410000006412345678FFFFFFFF"));
}

TEST_F(SimTest, EchoSendsTheTransmittedFrameBackAsReceived) {
    driver_->Send("W2118FF00015A");
    // Asking for two frames makes the call wait out its 300 ms, so a late echo would still be
    // seen.
    EXPECT_EQ(driver_->ReadFrames(2, 300), Frame("W")) << "no echo while it is off";

    sim_->SetEcho(true);
    // The digit after the letter is 2 for an eight-digit id and 1 for a remote frame; the next
    // digit is the data length. "W02012311AB" thus reads as 0, length 2, id 0123, data 11 AB.
    const struct {
        const char* write;
        const char* event;
    } cases[] = {
        {"W2118FF00015A", "U2118FF00015A"},
        {"W02012311AB", "U02012311AB"},
        {"W1007FF", "U1007FF"},  // remote, no data
        // Data beyond the length in the flag byte is not echoed.
        {"W08012300112233445566778899", "U0801230011223344556677"},
        {"w020123ab", ""},  // not a 'W': no echo
    };
    for (const auto& c : cases) {
        driver_->Send(c.write);
        std::string expected = c.event[0] ? Frame("W") + Frame(c.event) : Frame("E");
        EXPECT_EQ(driver_->ReadFrames(c.event[0] ? 2 : 1), expected) << c.write;
    }
    EXPECT_EQ(driver_->ReadFor(100), "");
}

TEST_F(SimTest, FrameWithBadChecksumIsRecordedButNotAnswered) {
    // The right checksum for "V" is 56, so 00 must fail.
    driver_->Write(":V00\r");
    EXPECT_TRUE(sim_->WaitRequests(1, 1000));
    EXPECT_EQ(driver_->ReadFor(300), "");
    // Noise and a request cut over two writes still come through once.
    driver_->Write("junk\r:G0");
    // Half a request must draw no answer; the adapter has to keep it until the rest arrives.
    EXPECT_EQ(driver_->ReadFor(100), "");
    driver_->Write("0A7\r");
    EXPECT_EQ(driver_->ReadFrames(1), Frame("G00"));
    // The bad frame's payload is listed, while "junk" without a ':' is not. ReceivedBytes() keeps
    // both.
    EXPECT_EQ(sim_->Requests(), (std::vector<std::string>{"V", "G00"}));
    EXPECT_EQ(sim_->ReceivedBytes(), ":V00\rjunk\r:G00A7\r");
    sim_->ClearReceived();
    EXPECT_TRUE(sim_->Requests().empty());
    EXPECT_EQ(sim_->ReceivedBytes(), "");
}

TEST_F(SimTest, ScriptedRepliesAnswerTheNextRequestsInOrder) {
    // Each request uses up one script, whatever it asks. ScriptReply() adds the framing and
    // checksum, ScriptRawReply() sends its bytes as they are, and an empty scripted payload still
    // yields a frame rather than silence.
    sim_->ScriptReply("V99");
    sim_->ScriptRawReply("raw:X\r");
    sim_->ScriptReply("");
    driver_->Send("V");
    EXPECT_EQ(driver_->ReadFrames(1), Frame("V99"));
    driver_->Send("R");
    EXPECT_EQ(driver_->ReadFrames(1), "raw:X\r");
    driver_->Send("R");
    EXPECT_EQ(driver_->ReadFrames(1), ":00\r");
    driver_->Send("V");
    EXPECT_EQ(driver_->ReadFrames(1), Frame("V10")) << "scripts used up: the usual answer again";
}

TEST_F(SimTest, ReplyDelayHoldsTheAnswerBack) {
    sim_->SetReplyDelay(300);
    auto start = Clock::now();
    driver_->Send("V");
    EXPECT_EQ(driver_->ReadFrames(1, 2000), Frame("V10"));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
}

// Parses a stream of 'U' frames, checking each one's checksum and layout.
std::vector<uint32_t> StreamSequences(const std::string& bytes, const std::string& head) {
    std::vector<uint32_t> seqs;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t end = bytes.find('\r', at);
        // An unfinished frame at the end is dropped, which the callers notice as a missing
        // sequence number.
        if (end == std::string::npos) break;
        std::string frame = bytes.substr(at, end + 1 - at);
        at = end + 1;
        // Four characters are not payload: the ':' in front, and two checksum digits and the CR
        // behind.
        std::string payload = frame.substr(1, frame.size() - 4);
        EXPECT_EQ(frame, Frame(payload));
        EXPECT_EQ(payload.substr(0, head.size()), head);
        uint32_t seq = 0;
        EXPECT_TRUE(sim::ParseStreamDataHex(payload.substr(head.size()), &seq)) << payload;
        seqs.push_back(seq);
    }
    return seqs;
}

TEST_F(SimTest, StreamSendsNumberedFramesInOrder) {
    const uint32_t count = 5000;
    sim_->StartStream(count, 0, 0x123, 0xFFFFFF00);  // the sequence number wraps
    // Reading comes before waiting for the end, because an unpaced stream blocks once the line is
    // full.
    std::string bytes = driver_->ReadFrames(count, 10000);
    ASSERT_TRUE(sim_->WaitStreamDone(5000));
    std::vector<uint32_t> seqs = StreamSequences(bytes, "U080123");
    ASSERT_EQ(seqs.size(), count);
    // Unsigned arithmetic wraps on this side as well: frame 255 carries 0xFFFFFFFF and frame 256
    // carries 0.
    for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(seqs[i], 0xFFFFFF00u + i) << "frame " << i;
    EXPECT_EQ(sim_->FramesSent(), count);
}

TEST_F(SimTest, PacedStreamKeepsItsSchedule) {
    // 40 frames at 400/s: the last is due 97.5 ms after the first, not sooner.
    auto start = Clock::now();
    sim_->StartStream(40, 400, 0x18FF0001, 7);
    std::string bytes = driver_->ReadFrames(40, 5000);
    // Taken before the wait below, so that the wait cannot help the schedule check to pass.
    auto took = Clock::now() - start;
    ASSERT_TRUE(sim_->WaitStreamDone(5000));
    std::vector<uint32_t> seqs = StreamSequences(bytes, "U2818FF0001");
    ASSERT_EQ(seqs.size(), 40u);
    // The first frame carries 7, so the fortieth carries 7 + 39 = 46.
    EXPECT_EQ(seqs.back(), 46u);
    EXPECT_GE(took, std::chrono::microseconds(97500));
}

TEST_F(SimTest, FaultsShapeWhatTheAdapterSends) {
    sim_->SetFault(sim::Fault::BadChecksum);
    driver_->Send("V");
    // One more than the right checksum, B7.
    EXPECT_EQ(driver_->ReadFrames(1), ":V10B8\r");

    sim_->SetFault(sim::Fault::Garbage);
    driver_->Send("V");
    std::string noisy = driver_->ReadFrames(1);
    ASSERT_GT(noisy.size(), Frame("V10").size());
    EXPECT_EQ(noisy.substr(noisy.size() - Frame("V10").size()), Frame("V10"));
    EXPECT_EQ(noisy.find(':'), noisy.size() - Frame("V10").size()) << "noise must hold no ':'";

    sim_->SetFault(sim::Fault::SplitBytes);
    sim_->SetEcho(true);
    driver_->Send("W02012311AB");
    EXPECT_EQ(driver_->ReadFrames(2), Frame("W") + Frame("U02012311AB"));

    sim_->SetFault(sim::Fault::NoReply);
    driver_->Send("V");
    EXPECT_EQ(driver_->ReadFor(300), "");
    // The request is still recorded although it gets no answer.
    EXPECT_EQ(sim_->Requests().back(), "V");
    // Unsolicited frames still go out; raw bytes are never touched.
    STRUCT_CAN_DATA data = {};
    data.Length = 2;
    data.Id = 0x123;
    data.Data[0] = 0x11;
    data.Data[1] = 0xAB;
    sim_->SendFrame(data);
    sim_->SendStatus(0x0C);
    sim_->SendPayload("Xyz");
    sim_->SendRaw(":bad\r");
    EXPECT_EQ(driver_->ReadFrames(4), Frame("U02012311AB") + Frame("I0C") + Frame("Xyz") + ":bad\r");

    sim_->SetFault(sim::Fault::None);
    driver_->Send("V");
    EXPECT_EQ(driver_->ReadFrames(1), Frame("V10"));
}

TEST_F(SimTest, DriverMayCloseAndReopenItsSide) {
    driver_->Close();
    // Far more than the line holds: with nobody listening the bytes are lost,
    // and the adapter must not block on them.
    sim_->StartStream(5000, 0);
    ASSERT_TRUE(sim_->WaitStreamDone(5000)) << "the adapter blocks on a line nobody listens to";
    driver_->Open(sim_->Peer());
    // Drops anything left over from the stream, so that the next read sees only the reply.
    tcflush(driver_->fd(), TCIOFLUSH);
    driver_->Send("V");
    EXPECT_EQ(driver_->ReadFrames(1), Frame("V10"));
}

TEST_F(SimTest, PausedReadingBacksTheDriverUp) {
    // Unanswered, so that replies cannot fill the other direction meanwhile.
    sim_->SetFault(sim::Fault::NoReply);
    sim_->endpoint().PauseReading(true);
    std::string request = Frame("R");
    size_t written = 0;
    for (int i = 0; i < 100000; ++i) {
        // Called directly because EAGAIN is the expected way out of this loop.
        ssize_t n = write(driver_->fd(), request.data(), request.size());
        if (n < 0) {
            ASSERT_EQ(errno, EAGAIN);
            break;
        }
        written += static_cast<size_t>(n);
    }
    ASSERT_LT(written, 100000 * request.size()) << "the line never filled";
    EXPECT_EQ(sim_->Requests().size(), 0u);
    sim_->endpoint().PauseReading(false);
    // Rounds down, since the last request may have been cut. With 5-byte requests, 4096 bytes
    // would make 819 whole ones.
    size_t whole = written / request.size();
    EXPECT_TRUE(sim_->WaitRequests(whole, 5000)) << "got " << sim_->Requests().size() << " of " << whole;
}

TEST_F(SimTest, HangUpAndDestructionNeverWaitOnAFullLine) {
    // The driver reads nothing, so the stream blocks on a full line.
    sim_->StartStream(1000000, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(sim_->WaitStreamDone(0));
    // Runs on another thread so that a hanging destructor can be timed.
    auto gone = std::async(std::launch::async, [this] { sim_.reset(); });
    if (gone.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        fprintf(stderr, "the simulator's destructor hangs on a full line\n");
        // Returning from the test would not help: the future's own destructor waits for the thread
        // and would hang too.
        _exit(1);
    }
    // The driver's side sees the hang-up, after whatever was still buffered.
    driver_->ReadFrames(SIZE_MAX, 3000);
    pollfd pfd = {driver_->fd(), POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 1000), 1);
    // poll reports POLLHUP without its being asked for in the events.
    EXPECT_TRUE(pfd.revents & POLLHUP);
}

TEST(SimOnABus, AFrameThatCanCannotCarryIsNeitherAcknowledgedNorCarried) {
    sim::LocalBus bus;
    std::mutex mutex;
    std::vector<unsigned int> carried;
    auto watcher = bus.Join([&](const STRUCT_CAN_DATA& f, bool) {
        std::lock_guard<std::mutex> lock(mutex);
        carried.push_back(f.Id);
    });
    std::unique_ptr<sim::Simulator> adapter = OpenSimulator();
    ASSERT_TRUE(adapter);
    ASSERT_TRUE(adapter->Join(bus));
    DriverSide driver(adapter->Peer());
    driver.Send("W021234AABB");                  // a standard identifier of 13 bits
    driver.Send("W28FFFFFFFF0011223344556677");  // an extended one of 32
    driver.Send("W020123AABB");
    // No acknowledgement is the adapter's only answer that fails a transmit.
    EXPECT_EQ(driver.ReadFrames(2, 500), Frame("W"));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(carried, std::vector<unsigned int>{0x123});
}

TEST(SimEndpoint, ReadTimesOutAndReportsHangUp) {
    std::unique_ptr<sim::Endpoint> endpoint = sim::OpenEndpoint();
    ASSERT_TRUE(endpoint);
    DriverSide driver(endpoint->Peer());
    unsigned char buffer[16];
    auto start = Clock::now();
    // Read() gives 0 when the time runs out, the byte count when data came, and -1 after HangUp().
    EXPECT_EQ(endpoint->Read(buffer, sizeof buffer, 100), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
    driver.Write("ab\r");
    EXPECT_EQ(endpoint->Read(buffer, sizeof buffer, 1000), 3);
    driver.Close();
    // With the driver's side closed there is no data, not a dead line.
    EXPECT_EQ(endpoint->Read(buffer, sizeof buffer, 50), 0);
    EXPECT_TRUE(endpoint->Write(reinterpret_cast<const unsigned char*>("x"), 1));
    endpoint->HangUp();
    EXPECT_EQ(endpoint->Read(buffer, sizeof buffer, 1000), -1);
    EXPECT_FALSE(endpoint->Write(reinterpret_cast<const unsigned char*>("x"), 1));
}

}  // namespace
