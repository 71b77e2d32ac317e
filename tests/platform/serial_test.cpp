// The serial calls the driver makes, on a line whose far end the test works
// itself: natively against the Linux layer, and under Wine against the real
// Win32 serial API, which is the reference the Linux layer follows.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "blocked_wait.h"
#include "port_test.h"
#include "sim_port.h"

namespace {

using Clock = std::chrono::steady_clock;

class SerialLine : public PortTest {
protected:
    void SetUp() override {
        PortTest::SetUp();
        line_ = OpenRawLine();
        ASSERT_NE(line_.port, 0);
    }
    void Open() {
        char name[32];
        snprintf(name, sizeof name, "\\\\.\\COM%d", line_.port);
        PortTest::Open(name);
    }
    void PeerWrite(const std::string& bytes) {
        ASSERT_TRUE(line_.endpoint->Write(reinterpret_cast<const unsigned char*>(bytes.data()),
                                          static_cast<int>(bytes.size())));
    }
    // What the far end receives: until `want` bytes came, or until the line
    // has been quiet for `quietMs`.
    std::string PeerRead(size_t want, int quietMs = 2000) {
        std::string got;
        unsigned char buf[4096];
        while (got.size() < want) {
            int n = line_.endpoint->Read(buf, static_cast<int>(std::min(sizeof buf, want - got.size())), quietMs);
            if (n <= 0) break;
            got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        }
        return got;
    }
    SimPort line_;
};

// A COM port has one user: a second open of an open port is refused
// (under Wine it is not: see RefusedASecondOpen), and the first still works.
TEST_F(SerialLine, ASecondOpenOfAnOpenPortIsRefusedButNotByWine) {
    Open();
    char name[32];
    snprintf(name, sizeof name, "\\\\.\\COM%d", line_.port);
    SetLastError(0);
    HANDLE second = OpenPort(name);
    EXPECT_TRUE(RefusedASecondOpen(second, GetLastError()));
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(port_, "x", 1, &n, &ov_));
    EXPECT_EQ(PeerRead(1), "x");
}

TEST_F(SerialLine, WriteThatFitsCompletesAtOnceAndReachesTheLine) {
    Open();
    const std::string frame = ":V00\r";
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(port_, frame.data(), static_cast<DWORD>(frame.size()), &n, &ov_));
    EXPECT_EQ(n, frame.size());
    EXPECT_EQ(ov_.Internal, 0u);
    EXPECT_EQ(ov_.InternalHigh, frame.size());
    EXPECT_TRUE(EventSet());
    n = 0;
    EXPECT_TRUE(GetOverlappedResult(port_, &ov_, &n, FALSE));
    EXPECT_EQ(n, frame.size());
    EXPECT_EQ(PeerRead(frame.size()), frame);
}

TEST_F(SerialLine, PendingReadCompletesWhenTheRestArrives) {
    Open();
    SetTimeouts(2000, 2000, 2000, 2000, 2000);
    PeerWrite("0123");
    ASSERT_TRUE(InQueueReaches(4, 5000));
    ASSERT_TRUE(SetEvent(event_));  // a start must reset it

    char buf[10] = {};
    DWORD n = 99;
    ASSERT_FALSE(ReadFile(port_, buf, sizeof buf, &n, &ov_));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_FALSE(EventSet());
    EXPECT_FALSE(GetOverlappedResult(port_, &ov_, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        PeerWrite("456789");
    });
    BOOL ok = GetOverlappedResult(port_, &ov_, &n, TRUE);
    late.join();
    ASSERT_TRUE(ok) << "error " << GetLastError();
    EXPECT_EQ(std::string(buf, n), "0123456789");
    EXPECT_TRUE(EventSet());
    EXPECT_EQ(ov_.InternalHigh, 10u);
}

// Windows cancels the transfers a thread started when that thread ends: a
// read left pending by a thread that has ended is over, aborted, and the
// bytes that come after it are the next read's.
TEST_F(SerialLine, AReadLeftPendingByAThreadThatEndsIsCancelled) {
    Open();
    std::thread([this] { StartBlockedRead(); }).join();
    ASSERT_FALSE(HasFailure());
    // Generous, so that a late end tells itself from none.
    ASSERT_EQ(WaitForSingleObject(event_, 10000), WAIT_OBJECT_0) << "the read outlived its thread";
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(port_, &ov_, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(n, 0u);

    PeerWrite("ab");
    SetTimeouts(0, 0, 1000, 0, 0);
    char buf[2];
    BOOL done = ReadFile(port_, buf, sizeof buf, &n, &ov_);
    if (!done && GetLastError() == ERROR_IO_PENDING) done = GetOverlappedResult(port_, &ov_, &n, TRUE);
    ASSERT_TRUE(done) << "error " << GetLastError();
    EXPECT_EQ(std::string(buf, n), "ab");
}

// A hang-up ends a read that waits with no time-out, and from then on the
// port's calls fail at once instead of waiting; the handle stays valid until
// it is closed.
TEST_F(SerialLine, HangUpEndsABlockedReadAndLaterCallsFailPromptly) {
    Open();
    StartBlockedRead();
    BlockedWait wait(port_, &ov_);
    ASSERT_TRUE(HangUpLine(line_));
    WaitOutcome out;
    // Generous, so that a late end tells itself from none.
    ASSERT_TRUE(wait.Finish(&out, 10000)) << "the hang-up did not end the blocked wait";
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.count, 0u);

    auto start = Clock::now();
    COMSTAT stat = {};
    EXPECT_FALSE(ClearCommError(port_, nullptr, &stat));
    EXPECT_TRUE(IsLineGoneError(GetLastError()));
    char buf[10];
    DWORD n = 0;
    BOOL started = ReadFile(port_, buf, sizeof buf, &n, &ov_);
    DWORD error = GetLastError();
    EXPECT_TRUE(FailsAtOnceOnAGoneLine(port_, &ov_, started, error)) << "a read";
    started = WriteFile(port_, "x", 1, &n, &ov_);
    error = GetLastError();
    EXPECT_TRUE(FailsAtOnceOnAGoneLine(port_, &ov_, started, error)) << "a write";
    EXPECT_LE(MsSince(start), 500);
    DWORD mask = 0;
    EXPECT_TRUE(GetCommMask(port_, &mask));  // the handle itself stays valid
}

}  // namespace
