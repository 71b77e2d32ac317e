// The C interface on Linux: a device opened by its path, and a line that has
// more waiting than the driver's read buffer holds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "probe.h"
#include "sim_port.h"
#include "stream_line.h"
#include "tovrelc.h"
#include "tty_holder.h"
#include "waits.h"

namespace {

struct OpenOutcome {
    int32_t result;
    uint32_t system;
    std::string text;
};

OpenOutcome OpenPath(const std::string& path) {
    tovrel_handle* h = nullptr;
    EXPECT_EQ(tovrel_create(&h), TOVREL_OK);
    OpenOutcome o{tovrel_open_path(h, path.c_str(), 115200), tovrel_last_system_error(), tovrel_last_error_message()};
    tovrel_destroy(h);
    return o;
}

OpenOutcome OpenCom(int port) {
    tovrel_handle* h = nullptr;
    EXPECT_EQ(tovrel_create(&h), TOVREL_OK);
    OpenOutcome o{tovrel_open(h, port, 115200), tovrel_last_system_error(), tovrel_last_error_message()};
    tovrel_destroy(h);
    return o;
}

// Each cause of an open failure has its own result, the layer's code and a
// text that names the device.
TEST(CApiLinux, AnOpenFailureTellsItsCause) {
    std::string file = "/tmp/tovrel-capi-plain-" + std::to_string(getpid());
    { FILE* f = fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); fputs("not a port\n", f); fclose(f); }
    SimPort line = OpenSimPort();
    ASSERT_NE(line.port, 0);
    std::string tty = line.sim->Peer();
    tovrel_handle* holder = nullptr;
    ASSERT_EQ(tovrel_create(&holder), TOVREL_OK);
    ASSERT_EQ(tovrel_open_path(holder, tty.c_str(), 115200), TOVREL_OK);
    const struct {
        std::string path;
        int32_t result;
        uint32_t system;
        const char* says;
    } cases[] = {
        {"/dev/tovrel-no-such-tty", TOVREL_ERROR_NO_PORT, ERROR_FILE_NOT_FOUND, "no such port (system error 2)"},
        {"/dev/null", TOVREL_ERROR_NOT_SERIAL, ERROR_INVALID_FUNCTION, "not a serial port (system error 1)"},
        {"/tmp", TOVREL_ERROR_NOT_SERIAL, ERROR_INVALID_FUNCTION, "not a serial port (system error 1)"},
        {file, TOVREL_ERROR_NOT_SERIAL, ERROR_INVALID_FUNCTION, "not a serial port (system error 1)"},
        {tty, TOVREL_ERROR_PORT_BUSY, ERROR_SHARING_VIOLATION,
         "the port is in use: another program or handle holds it (system error 32)"},
    };
    for (const auto& c : cases) {
        OpenOutcome o = OpenPath(c.path);
        EXPECT_EQ(o.result, c.result) << c.path << ": " << o.text;
        EXPECT_EQ(o.system, c.system) << c.path;
        EXPECT_EQ(o.text, c.path + ": " + c.says) << c.path;
    }
    EXPECT_EQ(tovrel_destroy(holder), TOVREL_OK);
    EXPECT_EQ(OpenPath(tty).result, TOVREL_OK) << "free again once its holder closed it";
    unlink(file.c_str());
}

std::string PortHolders(const std::string& device) {
    char text[256] = "unset";
    EXPECT_EQ(tovrel_port_holders(device.c_str(), text, sizeof text), TOVREL_OK) << device;
    return text;
}

// A tty that another program holds (here one that opened it first and set
// TIOCEXCL, which keeps out all but root, and the test runs as root) is
// busy, and the text names the holder, by whatever name the tty is opened.
// tovrel_port_holders names it without an open.
TEST(CApiLinux, APortAnotherProgramHoldsIsBusyAndNamesIt) {
    SimPort line = OpenSimPort();
    ASSERT_NE(line.port, 0);
    std::string tty = line.sim->Peer();
    std::string link = "/tmp/tovrel-capi-held-" + std::to_string(getpid());
    unlink(link.c_str());
    ASSERT_EQ(symlink(tty.c_str(), link.c_str()), 0);
    char com[16];
    snprintf(com, sizeof com, "COM%d", line.port);
    EXPECT_EQ(PortHolders(tty), "");
    {
        TtyHolder holder(tty, true);
        const struct {
            std::string name;
            OpenOutcome outcome;
        } cases[] = {{tty, OpenPath(tty)}, {link, OpenPath(link)}, {com, OpenCom(line.port)}};
        for (const auto& c : cases) {
            EXPECT_EQ(c.outcome.result, TOVREL_ERROR_PORT_BUSY) << c.name << ": " << c.outcome.text;
            EXPECT_EQ(c.outcome.system, ERROR_SHARING_VIOLATION) << c.name;
            EXPECT_EQ(c.outcome.text, c.name + ": the port is in use: held by " + holder.Named() + " (system error 32)");
            EXPECT_EQ(PortHolders(c.name), holder.Named());
        }
        // What does not fit is cut, and said.
        char small[8];
        EXPECT_EQ(tovrel_port_holders(tty.c_str(), small, sizeof small), TOVREL_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(std::string(small), "tty-hol");
        EXPECT_EQ(tovrel_last_error(), TOVREL_ERROR_BUFFER_TOO_SMALL);
    }
    EXPECT_EQ(PortHolders(tty), "");
    EXPECT_EQ(OpenPath(tty).result, TOVREL_OK) << "free again once its holder has ended";
    // The test's own descriptor of the tty is not another program's.
    int own = open(tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(own, 0);
    EXPECT_EQ(PortHolders(tty), "");
    EXPECT_EQ(OpenPath(tty).result, TOVREL_OK);
    close(own);
    unlink(link.c_str());
}

// Without permission (a device only root may open, tried as another user):
// its own result, not busy. The open runs in a child that drops root.
TEST(CApiLinux, ADeviceThisUserMayNotOpenIsAPermissionFailure) {
    SimPort line = OpenSimPort();
    ASSERT_NE(line.port, 0);
    std::string tty = line.sim->Peer();
    ASSERT_EQ(chmod(tty.c_str(), 0600), 0);
    ASSERT_EQ(chown(tty.c_str(), 0, 0), 0) << "the test runs as root, to make a device of root's";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        tovrel_handle* h = nullptr;
        if (tovrel_create(&h) != TOVREL_OK) _exit(101);
        int32_t result = tovrel_open_path(h, tty.c_str(), 115200);
        bool named = strstr(tovrel_last_error_message(), "no permission to open the port (system error 5)") != nullptr;
        _exit(result == TOVREL_ERROR_PERMISSION && tovrel_last_system_error() == ERROR_ACCESS_DENIED && named
                  ? 0
                  : 50 - result);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "100/101: the child could not set up; else 50 less the result";
}

TEST(CApiLinux, OpensATtyByPath) {
    SimPort line = OpenSimPort();
    ASSERT_NE(line.port, 0);
    tovrel_handle* h = nullptr;
    ASSERT_EQ(tovrel_create(&h), TOVREL_OK);
    EXPECT_EQ(tovrel_open_path(h, "/dev/tovrel-no-such-tty", 115200), TOVREL_ERROR_NO_PORT);
    std::string path = line.sim->Peer();
    ASSERT_EQ(path.compare(0, 5, "/dev/"), 0) << path;
    ASSERT_EQ(tovrel_open_path(h, path.c_str(), 115200), TOVREL_OK) << path;
    int32_t a = 0, b = 0;
    EXPECT_EQ(tovrel_adapter_version(h, &a, &b), TOVREL_OK);
    EXPECT_EQ(tovrel_destroy(h), TOVREL_OK);
}

const int kReadBuffer = 12800;  // the driver's read buffer
const unsigned kHoldId = 0x100;
const unsigned kBurstId = 0x200;
const unsigned kAfterId = 0x300;

// The wire bytes of a standard data frame of four bytes carrying seq, with
// the checksum worked out here: ":U04" id(4) data(8) sum(2) CR, 19 bytes.
std::string WireFrame(unsigned id, uint32_t seq) {
    char payload[32];
    snprintf(payload, sizeof payload, "U04%04X%02X%02X%02X%02X", id, seq & 0xFF, (seq >> 8) & 0xFF,
             (seq >> 16) & 0xFF, seq >> 24);
    unsigned sum = 0;
    for (const char* p = payload; *p; ++p) sum += static_cast<unsigned char>(*p);
    char frame[40];
    snprintf(frame, sizeof frame, ":%s%02X\r", payload, sum & 0xFF);
    return frame;
}

uint32_t SeqOf(const tovrel_frame& f) {
    return f.data[0] | f.data[1] << 8 | f.data[2] << 16 | uint32_t(f.data[3]) << 24;
}

// What the callback saw. The frame kHoldId keeps the worker in the callback
// until the test lets it go, so that a burst piles up on the line meanwhile.
struct Receiver {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<tovrel_message> messages;
    bool held = false;
    bool release = false;

    template <class F>
    bool WaitFor(F done, int timeoutMs) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return done(); });
    }
};

void TOVREL_CALL Receive(void* user, const tovrel_message* m) {
    Receiver& r = *static_cast<Receiver*>(user);
    std::unique_lock<std::mutex> guard(r.lock);
    r.messages.push_back(*m);
    if (m->kind == TOVREL_KIND_FRAME && m->frame.id == kHoldId) {
        r.held = true;
        r.changed.notify_all();
        // Bounded, so that a test that fails cannot hold the worker for ever.
        r.changed.wait_for(guard, std::chrono::seconds(120), [&] { return r.release; });
    }
    r.changed.notify_all();
}

// A line that fell behind: with far more than a read buffer of good frames
// waiting, the driver reads one buffer, purges the port and starts afresh.
// The frames that waited are dropped, and those that ended in the buffer are
// counted; no burst frame, whole or cut, is delivered; the frames sent after
// the purge arrive whole and in order. Every wait ends on progress.
TEST(CApiLinux, ALineThatFellBehindIsPurgedAndFramesAfterThePurgeArriveWhole) {
    const uint32_t kBurst = 3500;  // 66500 bytes, five read buffers and more
    const uint32_t kAfter = 200;
    std::string burst;
    for (uint32_t i = 0; i < kBurst; ++i) burst += WireFrame(kBurstId, i);
    // The frames whose CR lies in the buffer the driver reads: the burst's
    // first 12800 bytes, or in the low-latency mode the 12800 behind the one
    // byte that the worker's wait took.
    const auto read = burst.begin() + (LowLatencyRun() ? 1 : 0);
    const uint64_t counted = std::count(read, read + kReadBuffer, '\r');

    StreamLine line;
    ASSERT_FALSE(line.path().empty());
    Receiver r;
    tovrel_handle* h = nullptr;
    ASSERT_EQ(tovrel_create(&h), TOVREL_OK);
    std::unique_ptr<tovrel_handle, int32_t (*)(tovrel_handle*)> owned(h, tovrel_destroy);
    if (LowLatencyRun()) {
        ASSERT_EQ(tovrel_low_latency(h, 1), TOVREL_OK);
    }
    ASSERT_EQ(tovrel_receive_callback(h, Receive, &r), TOVREL_OK);
    ASSERT_EQ(tovrel_open_path(h, line.path().c_str(), 115200), TOVREL_OK) << line.path();
    ASSERT_TRUE(line.Accept(10000)) << "the driver never connected";

    // The worker is held in the callback while the whole burst is queued.
    std::string hold = WireFrame(kHoldId, 0);
    ASSERT_TRUE(line.Write(hold.data(), hold.size(), 10000));
    ASSERT_TRUE(r.WaitFor([&] { return r.held; }, 60000)) << "the frame that holds the worker never came";
    size_t written = 0;
    bool queued = line.Write(burst.data(), burst.size(), 10000, &written);
    {
        std::lock_guard<std::mutex> guard(r.lock);
        r.release = true;
    }
    r.changed.notify_all();
    ASSERT_TRUE(queued) << "the line queued only " << written << " of " << burst.size() << " bytes";

    // Sent once the driver has taken every byte of the burst off the line, so
    // that a purge cannot reach them.
    auto start = std::chrono::steady_clock::now();
    while (line.Unread() != 0) {
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60))
            << line.Unread() << " bytes of the burst still unread";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string after;
    for (uint32_t i = 0; i < kAfter; ++i) after += WireFrame(kAfterId, i);
    ASSERT_TRUE(line.Write(after.data(), after.size(), 10000));
    bool arrived = r.WaitFor(
        [&] {
            return !r.messages.empty() && r.messages.back().frame.id == kAfterId &&
                   SeqOf(r.messages.back().frame) == kAfter - 1;
        },
        60000);
    // A frame counts as delivered once the callback has returned, a moment
    // after the callback saw it.
    tovrel_stats s;
    EXPECT_TRUE(WaitUntil([&] { return tovrel_get_stats(h, &s) == TOVREL_OK && s.frames_delivered >= 1 + kAfter; },
                          5000));

    std::lock_guard<std::mutex> guard(r.lock);
    EXPECT_TRUE(arrived) << "the last frame sent after the purge never came";
    ASSERT_FALSE(r.messages.empty());
    EXPECT_EQ(r.messages[0].frame.id, kHoldId);
    uint32_t next = 0, fromBurst = 0, other = 0;
    for (size_t i = 1; i < r.messages.size(); ++i) {
        const tovrel_message& m = r.messages[i];
        const tovrel_frame& f = m.frame;
        if (m.kind != TOVREL_KIND_FRAME || f.extended || f.remote || f.length != 4) {
            ++other;
        } else if (f.id == kBurstId) {
            ++fromBurst;
        } else if (f.id == kAfterId) {
            EXPECT_EQ(SeqOf(f), next) << "message " << i << ": out of order or lost";
            next = SeqOf(f) + 1;
        } else {
            ++other;
        }
    }
    EXPECT_EQ(fromBurst, 0u) << "frames of the burst delivered after the line fell behind";
    EXPECT_EQ(other, 0u) << "messages that the line never carried";
    EXPECT_EQ(next, kAfter);

    ASSERT_EQ(tovrel_get_stats(h, &s), TOVREL_OK);
    EXPECT_EQ(s.dropped_purge, counted) << "the frames that ended in the buffer read when the line fell behind";
    EXPECT_EQ(s.frames_delivered, uint64_t(1 + kAfter));
    EXPECT_EQ(s.dropped_checksum, 0u);
    EXPECT_EQ(s.dropped_overlong, 0u);
}

}  // namespace
