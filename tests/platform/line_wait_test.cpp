// Waiting on a COM port without polling it: an overlapped read whose event a
// WaitForMultipleObjects watches beside an event of the host's. Only <windows.h> is used: natively this is the Linux layer over a
// pseudo-terminal, under Wine the real API over a null-modem pair, with the
// simulated adapter's raw bytes at the other end in both.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "sim_port.h"

namespace {

const DWORD kBound = 5000;  // ms: long enough to mean "never" on a loaded machine

HANDLE Spawn(LPTHREAD_START_ROUTINE body, void* param) { return CreateThread(NULL, 0, body, param, 0, NULL); }

struct Delayed {
    HANDLE event;
    DWORD ms;
};

DWORD WINAPI SetLater(LPVOID p) {
    Delayed* d = static_cast<Delayed*>(p);
    Sleep(d->ms);
    SetEvent(d->event);
    return 0;
}

// The driver's end of a line opened for overlapped transfers, as the driver
// opens it; `ov` carries a manual-reset event, `wake` is the host's.
class LineWait : public ::testing::Test {
protected:
    void SetUp() override {
        line = OpenSimPort();
        ASSERT_NE(line.port, 0);
        char name[32];
        snprintf(name, sizeof name, "\\\\.\\COM%d", line.port);
        port = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, NULL);
        ASSERT_NE(port, INVALID_HANDLE_VALUE) << name << ": error " << GetLastError();
        memset(&ov, 0, sizeof ov);
        ov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
        wake = CreateEventA(NULL, FALSE, FALSE, NULL);
        ASSERT_TRUE(ov.hEvent && wake);
    }
    void TearDown() override {
        if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
        if (ov.hEvent) CloseHandle(ov.hEvent);
        if (wake) CloseHandle(wake);
    }

    // Starts a read of `want` bytes into buffer; true when it is pending.
    bool StartRead(DWORD want) {
        DWORD done = 0;
        if (ReadFile(port, buffer, want, &done, &ov)) return false;
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
        return true;
    }

    // Waits for the read's event and the host's event together.
    DWORD WaitBoth(DWORD ms) {
        HANDLE both[2] = {ov.hEvent, wake};
        return WaitForMultipleObjects(2, both, FALSE, ms);
    }

    // What the finished read got; the result of GetOverlappedResult aside (a
    // read ended by its time-out with nothing succeeds on Windows, fails under Wine).
    std::string Got() {
        DWORD done = 0;
        GetOverlappedResult(port, &ov, &done, FALSE);
        return std::string(buffer, done);
    }

    // Bytes the line holds for reading now.
    DWORD Waiting() {
        DWORD errors = 0;
        COMSTAT stat;
        memset(&stat, 0, sizeof stat);
        EXPECT_TRUE(ClearCommError(port, &errors, &stat));
        return stat.cbInQue;
    }

    // Reads what the line holds, waiting up to kBound for `want` bytes in all.
    std::string ReadAll(size_t want) {
        std::string got;
        DWORD start = GetTickCount();
        while (got.size() < want && GetTickCount() - start < kBound) {
            DWORD n = Waiting();
            if (n == 0) {
                Sleep(1);
                continue;
            }
            char buffer[256];
            DWORD done = 0;
            OVERLAPPED rov;
            memset(&rov, 0, sizeof rov);
            rov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
            if (!ReadFile(port, buffer, n < sizeof buffer ? n : sizeof buffer, &done, &rov)) {
                EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
                EXPECT_TRUE(GetOverlappedResult(port, &rov, &done, TRUE));
            }
            CloseHandle(rov.hEvent);
            got.append(buffer, done);
        }
        return got;
    }

    SimPort line;
    HANDLE port = INVALID_HANDLE_VALUE;
    OVERLAPPED ov;
    HANDLE wake = NULL;
    char buffer[64] = {0};
};

TEST_F(LineWait, HostEventWakesTheWaiterAndTheReadStaysPending) {
    ASSERT_TRUE(StartRead(1)) << "nothing was sent, yet the read completed";
    Delayed later = {wake, 30};
    HANDLE t = Spawn(SetLater, &later);
    EXPECT_EQ(WaitBoth(kBound), WAIT_OBJECT_0 + 1);
    WaitForSingleObject(t, kBound);
    CloseHandle(t);
    DWORD n = 0;
    EXPECT_FALSE(GetOverlappedResult(port, &ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    // The same read still sees the line afterwards, and takes only its byte.
    line.sim->SendRaw(":V1234\r");
    ASSERT_EQ(WaitBoth(kBound), WAIT_OBJECT_0);
    EXPECT_EQ(Got(), ":");
    EXPECT_EQ(ReadAll(6), "V1234\r");
}

struct Waiter {
    HANDLE event;
    DWORD result;
};

DWORD WINAPI WaitOn(LPVOID p) {
    Waiter* w = static_cast<Waiter*>(p);
    w->result = WaitForSingleObject(w->event, kBound);
    return 0;
}

TEST_F(LineWait, AThreadWaitingBeforeTheReadBeganSeesItEnd) {
    Waiter waiter = {ov.hEvent, WAIT_FAILED};
    HANDLE t = Spawn(WaitOn, &waiter);
    Sleep(30);  // the other thread is inside its wait, on an event no transfer uses yet
    ASSERT_TRUE(StartRead(1));
    line.sim->SendRaw("z");
    ASSERT_EQ(WaitForSingleObject(t, kBound + 1000), WAIT_OBJECT_0);
    CloseHandle(t);
    EXPECT_EQ(waiter.result, WAIT_OBJECT_0);
    EXPECT_EQ(Got(), "z");
}

// A pending overlapped read signals its own event when it completes, whether
// the bytes come or its time-out ends it, with nobody calling
// GetOverlappedResult meanwhile.
struct ReadCase {
    const char* name;
    const char* sent;      // what the adapter sends after the read began
    DWORD want;            // bytes the read asks for
    COMMTIMEOUTS timeouts;
    const char* got;       // what the read has when its event is set
};

class PendingRead : public LineWait, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(PendingRead, SignalsItsEventWhenItCompletes) {
    const ReadCase& c = GetParam();
    COMMTIMEOUTS t = c.timeouts;
    ASSERT_TRUE(SetCommTimeouts(port, &t));
    ASSERT_TRUE(StartRead(c.want)) << "nothing waited, yet the read completed";
    if (*c.sent) line.sim->SendRaw(c.sent);
    ASSERT_EQ(WaitBoth(kBound), WAIT_OBJECT_0);
    EXPECT_EQ(Got(), c.got);
    size_t rest = strlen(c.sent) - strlen(c.got);
    EXPECT_EQ(ReadAll(rest), std::string(c.sent + strlen(c.got)));
}

// The driver's own time-outs: 2000 ms between bytes, 2000 ms a byte plus 2000.
const COMMTIMEOUTS kDriver = {2000, 2000, 2000, 2000, 2000};

INSTANTIATE_TEST_SUITE_P(Reads, PendingRead,
                         ::testing::Values(ReadCase{"AllBytesCome", "12345", 5, {0, 0, 3000, 0, 0}, "12345"},
                                           ReadCase{"OneByteReadEndsAtTheFirstByte", "abc", 1, kDriver, "a"},
                                           ReadCase{"TimeOutWithSome", "12", 5, {0, 0, 200, 0, 0}, "12"},
                                           ReadCase{"TimeOutWithNone", "", 5, {0, 0, 100, 0, 0}, ""}),
                         [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

}  // namespace
