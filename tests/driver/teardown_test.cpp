// Ending what the host started, while the adapter keeps sending: once
// ComPortClose or the destructor has returned, the host may free its record,
// and nothing of the driver touches it or notifies it again; close and
// delete work from any thread, also from inside a notification handler;
// DestroyThread leaves an object that a new worker serves.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "connected.h"
#include "protocol/frame.h"
#include "stream_frame.h"
#include "waits.h"
#include "watchdog.h"

namespace {

const int kBaud = 115200;
// Generous against the documented few hundred milliseconds: these checks
// catch a close that waits for a transfer's time-out or for ever, not speed.
const DWORD kCloseBoundMs = 1000;

std::string Framed(const std::string& payload) {
    std::vector<char> frame(payload.size() + 8);
    int n = tovrel::ComposeFrame(frame.data(), frame.size(), payload.c_str());
    return std::string(frame.data(), n > 0 ? n : 0);
}

using TeardownOnLine = Connected;

// A plain CTovrel's mode, whatever the run's.
class PollingOnLine : public Connected {
protected:
    PollingOnLine() : Connected({DriverMode::Polling}) {}
};

// Where the host closes the port while frames stream in.
enum class Closer { AnotherThread, WindowThread, ClosingThreadOwnsTheWindow };

void PrintTo(Closer c, std::ostream* os) { *os << static_cast<int>(c); }

class CloseUnderAFlood : public ::testing::TestWithParam<Closer> {};

// A thousand opens and closes while the adapter floods the line. Each round
// lends the driver a fresh record and frees it right after the close, stamped
// first: a write after the close breaks the stamp (and under ASan is a
// use after free), a notification after it is counted as late.
TEST_P(CloseUnderAFlood, TheRecordIsLeftAloneOnceCloseReturns) {
    const Closer closer = GetParam();
    SimPort line = OpenSimPort();
    ASSERT_NE(line.port, 0);
    const bool ownWindow = closer == Closer::ClosingThreadOwnsTheWindow;
    std::unique_ptr<HostWindow> host = ownWindow ? HostWindow::OnThisThread() : HostWindow::OnOwnThread();
    Watchdog dog(60000, "closing under a flood hung");
    CTovrel driver;
    host->Attach(driver);

    std::atomic<STRUCT_CAN_DATA*> current{nullptr};
    std::atomic<bool> closed{true};
    std::atomic<int> delivered{0}, late{0}, torn{0};
    host->OnNotify([&](WPARAM, LPARAM kind) {
        if (kind != NOTIFY_FRAME) return;
        if (closed) {
            ++late;
            return;
        }
        if (!sim::IsStreamFrame(*current.load(), 0x123)) ++torn;
        ++delivered;
    });
    // Notifications to a window of this thread arrive only while it pumps.
    auto settle = [&](int ms) {
        if (ownWindow)
            HostWindow::Pump(ms);
        else if (ms > 0)
            Sleep(static_cast<DWORD>(ms));
    };
    auto waitDelivered = [&](int above) {
        DWORD start = GetTickCount();
        while (delivered <= above && GetTickCount() - start < 5000) settle(1);
        return delivered > above;
    };

    line.sim->StartStream(100000000, 0);
    const int rounds = 1000;
    int stampsBroken = 0, slowCloses = 0, roundsWithFrames = 0;
    DWORD slowest = 0;
    const unsigned char kStamp = 0xEE;
    for (int round = 0; round < rounds; ++round) {
        STRUCT_CAN_DATA* record = new STRUCT_CAN_DATA();
        current = record;
        driver.SetBuffer(record);
        closed = false;
        ASSERT_EQ(driver.ComPortInit(line.port, kBaud), 1) << "round " << round << ", error " << GetLastError();
        // Mostly in the middle of a burst, sometimes before the first frame.
        if (round % 4 != 0) {
            int before = delivered;
            if (waitDelivered(before)) ++roundsWithFrames;
        }
        DWORD start = GetTickCount();
        if (closer == Closer::WindowThread)
            host->RunOnOwnThread([&] { driver.ComPortClose(); });
        else
            driver.ComPortClose();
        DWORD took = GetTickCount() - start;
        if (took > kCloseBoundMs) ++slowCloses;
        if (took > slowest) slowest = took;
        closed = true;
        memset(record, kStamp, sizeof *record);
        settle(round % 3);
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(record);
        for (size_t i = 0; i < sizeof *record; ++i) {
            if (bytes[i] != kStamp) {
                ++stampsBroken;
                break;
            }
        }
        current = nullptr;
        delete record;
        dog.Progress();
    }
    settle(20);
    EXPECT_EQ(late.load(), 0) << "notifications after ComPortClose returned";
    EXPECT_EQ(stampsBroken, 0) << "records written after ComPortClose returned";
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(slowCloses, 0);
    EXPECT_GT(roundsWithFrames, rounds / 2) << "the flood did not reach the host";
    RecordProperty("slowest_close_ms", static_cast<int>(slowest));
    driver.SetBuffer(NULL);
}

INSTANTIATE_TEST_SUITE_P(Teardown, CloseUnderAFlood,
                         ::testing::Values(Closer::AnotherThread, Closer::WindowThread,
                                           Closer::ClosingThreadOwnsTheWindow),
                         [](const ::testing::TestParamInfo<Closer>& info) {
                             switch (info.param) {
                             case Closer::AnotherThread: return "FromAnotherThread";
                             case Closer::WindowThread: return "OnTheWindowsThread";
                             default: return "ClosingThreadOwnsTheWindow";
                             }
                         });

// The close inside ComPortInit: a host that lends a fresh record and opens
// the port again, a thousand times under a flood, frees the old record as
// soon as ComPortInit has returned; stamped first, it must stay as stamped.
TEST(Teardown, ReopeningWithAFreshRecordLeavesTheOldOneAlone) {
    SimPort line = OpenSimPort();
    ASSERT_NE(line.port, 0);
    auto host = HostWindow::OnOwnThread();
    Watchdog dog(60000, "reopening under a flood hung");
    CTovrel driver;
    host->Attach(driver);
    std::atomic<int> delivered{0};
    host->OnNotify([&](WPARAM, LPARAM kind) {
        if (kind == NOTIFY_FRAME) ++delivered;
    });
    STRUCT_CAN_DATA* old = new STRUCT_CAN_DATA();
    driver.SetBuffer(old);
    ASSERT_EQ(driver.ComPortInit(line.port, kBaud), 1);
    line.sim->StartStream(100000000, 0);
    const unsigned char kStamp = 0xEE;
    int stampsBroken = 0;
    for (int round = 0; round < 1000; ++round) {
        if (round % 4 != 0) {
            int before = delivered;
            WaitUntil([&] { return delivered > before; }, 5000);
        }
        STRUCT_CAN_DATA* fresh = new STRUCT_CAN_DATA();
        driver.SetBuffer(fresh);
        ASSERT_EQ(driver.ComPortInit(line.port, kBaud), 1) << "round " << round << ", error " << GetLastError();
        memset(old, kStamp, sizeof *old);
        Sleep(static_cast<DWORD>(round % 3));
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(old);
        for (size_t i = 0; i < sizeof *old; ++i) {
            if (bytes[i] != kStamp) {
                ++stampsBroken;
                break;
            }
        }
        delete old;
        old = fresh;
        dog.Progress();
    }
    driver.ComPortClose();
    driver.SetBuffer(NULL);
    delete old;
    EXPECT_EQ(stampsBroken, 0) << "old records written after ComPortInit returned";
    EXPECT_GT(delivered.load(), 500) << "the flood did not reach the host";
}

// A host that closes or deletes the driver from inside the handler of one of
// its notifications. The notification in hand is the last: the rest of the
// burst it came in is dropped; the call returns promptly; afterwards the
// record stays as it was and the line serves a driver again.
struct InsideCase {
    const char* what;
    LPARAM kind;
    bool destroy;  // delete, else ComPortClose
};

void PrintTo(const InsideCase& c, std::ostream* os) { *os << c.what; }

class InsideAHandler : public ::testing::TestWithParam<InsideCase> {};

TEST_P(InsideAHandler, TheNotificationInHandIsTheLast) {
    const InsideCase c = GetParam();
    SimPort line = OpenSimPort();
    ASSERT_NE(line.port, 0);
    auto host = HostWindow::OnOwnThread();
    Watchdog dog(60000, "closing or deleting inside a handler hung");

    // A burst of one kind in one write: frames, status events, or (for a
    // write failure) nothing from the line.
    std::string burst;
    for (int i = 0; i < 50; ++i) burst += Framed(c.kind == NOTIFY_FRAME ? "U08012311223344A5A5A5A5" : "I08");

    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        CTovrel* driver = new CTovrel;
        host->Attach(*driver);
        ASSERT_EQ(driver->ComPortInit(line.port, kBaud), 1);
        std::atomic<int> seen{0};
        std::atomic<bool> acted{false};
        std::atomic<DWORD> took{0};
        host->OnNotify([&](WPARAM, LPARAM kind) {
            if (kind != c.kind || seen++ != 0) return;
            DWORD start = GetTickCount();
            if (c.destroy)
                delete driver;
            else
                driver->ComPortClose();
            took = GetTickCount() - start;
            acted = true;
        });
        if (c.kind == NOTIFY_WRITE_FAILED) {
            // A frame queued on a closed port fails on the worker's next pass.
            driver->ComPortClose();
            char request[] = "R";
            ASSERT_EQ(driver->SendData(request), 1);
        } else {
            line.sim->SendRaw(burst);
        }
        ASSERT_TRUE(WaitUntil([&] { return acted.load(); }, 5000)) << c.what << " never ran";
        EXPECT_LE(took.load(), kCloseBoundMs);
        memset(&host->record, 0xEE, sizeof host->record);
        const STRUCT_CAN_DATA stamped = host->record;
        Sleep(20);
        EXPECT_EQ(seen.load(), 1) << "notifications after the one in hand";
        EXPECT_EQ(memcmp(&host->record, &stamped, sizeof stamped), 0) << "the record was written afterwards";
        host->OnNotify(nullptr);

        // The port is free again and the line serves whoever opens it.
        CTovrel* next = c.destroy ? new CTovrel : driver;
        host->Attach(*next);
        ASSERT_EQ(next->ComPortInit(line.port, kBaud), 1);
        int first = 0, second = 0;
        EXPECT_EQ(next->GetVersion(&first, &second), 1);
        delete next;
    }
}

INSTANTIATE_TEST_SUITE_P(Teardown, InsideAHandler,
                         ::testing::Values(InsideCase{"close in a frame handler", NOTIFY_FRAME, false},
                                           InsideCase{"delete in a frame handler", NOTIFY_FRAME, true},
                                           InsideCase{"close in a status handler", NOTIFY_STATUS, false},
                                           InsideCase{"delete in a status handler", NOTIFY_STATUS, true},
                                           InsideCase{"close in a write-failure handler", NOTIFY_WRITE_FAILED, false},
                                           InsideCase{"delete in a write-failure handler", NOTIFY_WRITE_FAILED, true}),
                         [](const ::testing::TestParamInfo<InsideCase>& info) {
                             std::string name = info.param.destroy ? "Delete" : "Close";
                             name += info.param.kind == NOTIFY_FRAME    ? "InFrameHandler"
                                     : info.param.kind == NOTIFY_STATUS ? "InStatusHandler"
                                                                        : "InWriteFailureHandler";
                             return name;
                         });

// DestroyThread while a stream keeps the worker reading and dispatching,
// then a new worker and a command, a thousand times: every command works,
// and the frames that reach the host come in the order sent (two workers
// reading one port side by side would mix them up).
TEST_F(TeardownOnLine, DestroyThreadThenMakeThreadThenACommandThousandTimes) {
    Watchdog dog(60000, "DestroyThread and MakeThread hung");
    // The handler's own, so that they outlive the driver's last frame.
    struct Order {
        std::atomic<uint32_t> last{0};
        std::atomic<int> frames{0}, disorder{0};
    };
    auto order = std::make_shared<Order>();
    host->OnFrame([order](const STRUCT_CAN_DATA& f) {
        uint32_t seq = sim::StreamSequence(f);
        if (order->frames++ > 0 && seq <= order->last) ++order->disorder;
        order->last = seq;
    });
    line.sim->StartStream(100000000, 2000);
    int failed = 0, leftHandles = 0;
    for (int round = 0; round < 1000; ++round) {
        EXPECT_EQ(driver.DestroyThread(), 1);
        if (driver.m_hThread) ++leftHandles;
        ASSERT_EQ(driver.MakeThread(), 1);
        // The command's own exchange with a generous wait: on a loaded
        // machine a reply behind the flowing events may come late, and only
        // one that never comes shows a worker that cannot work.
        char request[] = "V";
        char reply[TOVREL_BUFFER_SIZE] = {};
        if (driver.SendData(request) != 1 || driver.ReadData(reply, 30000) != 1 || reply[0] != 'V') ++failed;
        dog.Progress();
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(leftHandles, 0);
    EXPECT_EQ(order->disorder.load(), 0);
    EXPECT_GT(order->frames.load(), 0);
}

// A handler that is slow but returns holds the worker only for a while:
// DestroyThread waits for it rather than end the worker inside it, which
// under Wine can leave the system's locks held and the next CreateThread
// never returning. So DestroyThread returns only after the handler has.
TEST_F(TeardownOnLine, DestroyThreadWaitsForASlowHandlerThatReturns) {
    Watchdog dog(60000, "DestroyThread with a slow handler hung");
    // The handler's own, so that they outlive the driver's last frame.
    struct Passes {
        std::atomic<bool> entered{false}, returned{false};
    };
    auto passes = std::make_shared<Passes>();
    host->OnFrame([passes](const STRUCT_CAN_DATA&) {
        if (passes->entered.exchange(true)) return;
        Sleep(700);
        passes->returned = true;
    });
    STRUCT_CAN_DATA frame{};
    frame.Id = 0x321;
    frame.Length = 1;
    line.sim->SendFrame(frame);
    ASSERT_TRUE(WaitUntil([&] { return passes->entered.load(); }, 10000)) << "the frame never reached the handler";

    EXPECT_EQ(driver.DestroyThread(), 1);
    EXPECT_TRUE(passes->returned.load()) << "DestroyThread returned while the handler still held the worker";
    EXPECT_EQ(driver.m_hThread, nullptr);

    // The object is whole: a new worker serves a command and the next frame.
    ASSERT_EQ(driver.MakeThread(), 1);
    int first = 0, second = 0;
    EXPECT_EQ(driver.GetVersion(&first, &second), 1);
    line.sim->SendFrame(frame);
    EXPECT_TRUE(host->WaitFrames(2, 10000));
}

// A worker ended by force between taking the frame out of the slot and
// handing the slot back leaves it marked as being copied; a new worker
// starts from a slot that the host owns, so the next command neither hangs
// in SendData nor fails.
TEST_F(TeardownOnLine, ANewWorkerStartsFromASlotLeftHalfTaken) {
    Watchdog dog(20000, "SendData after a worker ended mid-copy hung");
    EXPECT_EQ(driver.DestroyThread(), 1);
    driver.m_TxPending.store(2);  // as a worker ended inside the copy leaves it
    ASSERT_EQ(driver.MakeThread(), 1);
    int first = 0, second = 0;
    EXPECT_EQ(driver.GetVersion(&first, &second), 1);
}

// The host purges right after the adapter sent a frame, at varying moments
// of the worker's pass. A purge between the worker's look at the input queue
// and its read leaves that read waiting for bytes that are gone, where a
// purge does not abort reads (Wine), until its 2000 ms time-outs end it, and
// no request goes out meanwhile: the purge cancels that read instead, so the
// command after each purge works. Every fifth purge is followed by a close
// instead, which must not wait for such a read either.
TEST_F(PollingOnLine, APurgeLeavesNoReadWaitingForWhatItThrewAway) {
    Watchdog dog(60000, "purging while the worker reads hung");
    const std::string frame = Framed("U08012311223344A5A5A5A5");
    int failed = 0, slowCloses = 0;
    for (int round = 0; round < 500; ++round) {
        line.sim->SendRaw(frame);
        if (round % 3) Sleep(static_cast<DWORD>(round % 3 - 1));
        for (volatile int spin = 0; spin < (round % 16) * 2000; ++spin) {
        }
        driver.ComPortPurge();
        if (round % 5 == 4) {
            DWORD start = GetTickCount();
            driver.ComPortClose();
            if (GetTickCount() - start > kCloseBoundMs) ++slowCloses;
            ASSERT_EQ(driver.ComPortInit(line.port, kBaud), 1);
            dog.Progress();
            continue;
        }
        int first = 0, second = 0;
        if (driver.GetVersion(&first, &second) != 1) ++failed;
        dog.Progress();
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(slowCloses, 0);
}

// A read that the line holds (nothing arrives) is ended at once by the
// standard cancellation calls, where a purge may leave it waiting (Wine's
// serial driver does): CancelIoEx from any thread, for the one record or for
// all, and CancelIo from the thread that started it, but not from another.
TEST(Cancel, AReadTheLineHoldsEndsWhenCancelled) {
    SimPort line = OpenSimPort();
    ASSERT_NE(line.port, 0);
    Watchdog dog(30000, "a cancelled read did not end");
    char name[32];
    snprintf(name, sizeof name, "\\\\.\\COM%d", line.port);
    HANDLE port = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, NULL);
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << name;
    // The driver's time-outs: a held read of 10 bytes would last 22 s.
    COMMTIMEOUTS t = {2000, 2000, 2000, 2000, 2000};
    ASSERT_TRUE(SetCommTimeouts(port, &t));
    OVERLAPPED ov;
    memset(&ov, 0, sizeof ov);
    ov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);

    // With nothing pending Windows fails CancelIoEx with ERROR_NOT_FOUND and
    // Wine succeeds; the driver does not look at the result.
    enum How { ExForTheRecord, ExForAll, OwnThread };
    const struct {
        const char* what;
        How how;
    } cases[] = {
        {"CancelIoEx for the record, from another thread", ExForTheRecord},
        {"CancelIoEx for all, from another thread", ExForAll},
        {"CancelIo from the thread that started it", OwnThread},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char buffer[16];
        ASSERT_FALSE(ReadFile(port, buffer, 10, NULL, &ov));
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        BOOL cancelled = FALSE;
        std::thread other([&] {
            CancelIo(port);  // not this thread's read: it goes on
            if (c.how == ExForTheRecord) cancelled = CancelIoEx(port, &ov);
            if (c.how == ExForAll) cancelled = CancelIoEx(port, NULL);
        });
        other.join();
        if (c.how == OwnThread) {
            EXPECT_EQ(WaitForSingleObject(ov.hEvent, 100), static_cast<DWORD>(WAIT_TIMEOUT))
                << "CancelIo from another thread ended the read";
            cancelled = CancelIo(port);
        }
        EXPECT_TRUE(cancelled);
        DWORD start = GetTickCount();
        DWORD n = 99;
        EXPECT_FALSE(GetOverlappedResult(port, &ov, &n, TRUE));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
        EXPECT_EQ(n, 0u);
        EXPECT_LT(GetTickCount() - start, kCloseBoundMs);
    }
    CloseHandle(ov.hEvent);
    CloseHandle(port);
}

}  // namespace
