// The driver on a real line: port control, the worker and dispatch to a
// host window, against the simulated adapter.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <memory>
#include <string>

#include "connected.h"
#include "stream_frame.h"
#include "test_records.h"
#include "waits.h"
#include "watchdog.h"

namespace {

const int kBaud = 115200;

using DriverOnLine = Connected;

// Keeps the worker inside its notification until released, so that the test
// can act while no pass runs.
struct Gate {
    HANDLE entered = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE release = CreateEventA(NULL, TRUE, FALSE, NULL);
    ~Gate() {
        CloseHandle(entered);
        CloseHandle(release);
    }
    void Hold() {
        SetEvent(entered);
        WaitForSingleObject(release, 10000);
    }
};

TEST(Driver, FreshObjectHasNoPortAndNoWorker) {
    Probe driver;
    EXPECT_EQ(driver.ComPortIsOpened(), 0);
    EXPECT_EQ(driver.m_hThread, nullptr);
    EXPECT_EQ(driver.m_hComm, nullptr);
    EXPECT_EQ(driver.m_osRead.hEvent, nullptr);
    EXPECT_EQ(driver.m_osWrite.hEvent, nullptr);
    driver.ComPortClose();  // safe before anything was opened, and twice
    driver.ComPortClose();
}

TEST(Driver, OpensThePortWithTheFixedSettings) {
    SimPort line = OpenSimPort();
    ASSERT_NE(line.port, 0);
    Probe driver;
    ASSERT_EQ(driver.ComPortInit(line.port, kBaud), 1) << "COM" << line.port;
    EXPECT_EQ(driver.ComPortIsOpened(), 1);
    EXPECT_NE(driver.m_hThread, nullptr);
    EXPECT_NE(driver.m_osRead.hEvent, nullptr);
    EXPECT_NE(driver.m_osWrite.hEvent, nullptr);
    EXPECT_EQ(driver.m_Dcb.BaudRate, static_cast<DWORD>(kBaud));
    EXPECT_EQ(driver.m_Dcb.ByteSize, 8);
    EXPECT_EQ(driver.m_Dcb.Parity, NOPARITY);
    EXPECT_EQ(driver.m_Dcb.StopBits, ONESTOPBIT);
    EXPECT_EQ(driver.m_CommTimeouts.ReadIntervalTimeout, 2000u);
    EXPECT_EQ(driver.m_CommTimeouts.WriteTotalTimeoutMultiplier, 2000u);

    // What the port reports is what was applied.
    DCB now{};
    now.DCBlength = sizeof now;
    ASSERT_TRUE(GetCommState(driver.m_hComm, &now));
    EXPECT_EQ(now.BaudRate, static_cast<DWORD>(kBaud));
    EXPECT_EQ(now.ByteSize, 8);
    EXPECT_EQ(now.Parity, NOPARITY);
    EXPECT_EQ(now.StopBits, ONESTOPBIT);

    driver.ComPortClose();
    EXPECT_EQ(driver.ComPortIsOpened(), 0);
    EXPECT_EQ(driver.m_osRead.hEvent, nullptr);
    EXPECT_EQ(driver.m_osWrite.hEvent, nullptr);
    driver.ComPortClose();
}

TEST(Driver, PortThatNamesNoDeviceFails) {
    Probe driver;
    EXPECT_EQ(driver.ComPortInit(MissingPort(), kBaud), 0);
    EXPECT_EQ(driver.ComPortIsOpened(), 0);
    EXPECT_EQ(driver.m_osRead.hEvent, nullptr);
    EXPECT_EQ(driver.m_osWrite.hEvent, nullptr);
    EXPECT_EQ(driver.m_hThread, nullptr);
}

TEST_F(DriverOnLine, ReopenKeepsTheWorkerAndAFailedReopenLeavesThePortClosed) {
    next = OpenSimPort();
    ASSERT_NE(next.port, 0);
    HANDLE worker = driver.m_hThread;

    ASSERT_EQ(driver.ComPortInit(next.port, kBaud), 1);
    EXPECT_EQ(driver.m_hThread, worker);
    // The new line is the one in use.
    next.sim->SendFrame(CanFrame(0, 0x321, {1, 2}));
    ASSERT_TRUE(host->WaitFrames(1, 5000));
    EXPECT_EQ(host->Frames()[0].Id, 0x321u);

    EXPECT_EQ(driver.ComPortInit(MissingPort(), kBaud), 0);
    EXPECT_EQ(driver.ComPortIsOpened(), 0);
    EXPECT_EQ(driver.m_hThread, worker);
}

TEST_F(DriverOnLine, EventsReachTheHostWindowIntactAndInOrder) {
    std::atomic<int> torn{0};
    host->OnFrame([&](const STRUCT_CAN_DATA& f) {
        if (f.Id == 0x123 && !sim::IsStreamFrame(f, 0x123)) ++torn;
    });

    line.sim->SendFrame(CanFrame(1, 0x18FF0001, {0x5A}));
    line.sim->SendStatus(0x0C);
    line.sim->SendStatus(0xE0);  // no code: no notification
    line.sim->SendStatus(0x11);
    ASSERT_TRUE(host->WaitStatuses(2, 5000));
    ASSERT_TRUE(host->WaitFrames(1, 5000));
    STRUCT_CAN_DATA f = host->Frames()[0];
    EXPECT_EQ(f.Extended, 1);
    EXPECT_EQ(f.Id, 0x18FF0001u);
    EXPECT_EQ(f.Length, 1);
    EXPECT_EQ(f.Data[0], 0x5A);
    EXPECT_EQ(host->Statuses(), (std::vector<int>{1, 0}));

    const uint32_t n = 10000;
    line.sim->StartStream(n, 0, 0x123, 1);
    ASSERT_TRUE(host->WaitFrames(1 + n, 60000)) << "received " << host->Frames().size() - 1 << " of " << n;
    std::vector<STRUCT_CAN_DATA> frames = host->Frames();
    ASSERT_EQ(frames.size(), 1 + n);
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(sim::StreamSequence(frames[1 + i]), i + 1) << "frame " << i;
    EXPECT_EQ(torn.load(), 0);
    EXPECT_TRUE(host->AllOnOwnerThread());
}

TEST_F(DriverOnLine, FrameQueuedWhileThePortIsClosedIsReportedAsAWriteFailure) {
    driver.ComPortClose();
    char payload[] = "V";
    ASSERT_EQ(driver.SendData(payload), 1);
    ASSERT_TRUE(host->WaitWriteFailures(1, 5000));
    EXPECT_EQ(driver.m_TxPending.load(), 0);
    // A second frame is taken on a later pass than any retry of the first
    // would be: once its failure is in, the first was reported once.
    char next[] = "R";
    ASSERT_EQ(driver.SendData(next), 1);
    ASSERT_TRUE(host->WaitWriteFailures(2, 5000));
    EXPECT_EQ(host->WriteFailures(), 2);  // reported once, not retried
}

TEST_F(DriverOnLine, OnlyTheLaterOfTwoFramesQueuedWithinAPassIsWritten) {
    line.sim->SetFault(sim::Fault::NoReply);
    // The handler's own: it may hold the worker until the driver goes.
    auto gate = std::make_shared<Gate>();
    host->OnFrame([gate](const STRUCT_CAN_DATA&) { gate->Hold(); });

    line.sim->SendFrame(CanFrame(0, 1, {}));
    ASSERT_EQ(WaitForSingleObject(gate->entered, 5000), WAIT_OBJECT_0);
    char first[] = "G00", second[] = "G11";
    ASSERT_EQ(driver.SendData(first), 1);
    ASSERT_EQ(driver.SendData(second), 1);
    SetEvent(gate->release);
    ASSERT_TRUE(line.sim->WaitRequests(1, 5000));
    // A marker queued now goes out after anything else the slot still held.
    char marker[] = "R";
    ASSERT_EQ(driver.SendData(marker), 1);
    ASSERT_TRUE(line.sim->WaitRequests(2, 5000));
    EXPECT_EQ(line.sim->Requests(), (std::vector<std::string>{"G11", "R"}));
}

// The frame is longer than a buffer, and its first 12800 characters would
// make a good frame of their own ("U02" "0123" "4455", zeros, checksum "DF"):
// a driver that cut it short instead of dropping it would deliver that.
TEST_F(DriverOnLine, OversizedFrameIsDroppedAndTheFramesAfterItArrive) {
    std::string head = "U0201234455";
    std::string content = head + std::string(TOVREL_BUFFER_SIZE - 2 - head.size(), '0');
    unsigned sum = 0;
    for (char c : content) sum += static_cast<unsigned char>(c);
    ASSERT_EQ(sum & 0xFF, 0xDFu);
    content += "DF";
    ASSERT_EQ(content.size(), static_cast<size_t>(TOVREL_BUFFER_SIZE));
    std::string burst = ":" + content + "00\r";
    line.sim->SendRaw(burst);
    line.sim->SendFrame(CanFrame(0, 0x7FF, {0xEE}));
    // Frames arrive in order: a cut-short frame would be the first.
    ASSERT_TRUE(host->WaitFrames(1, 10000));
    ASSERT_EQ(host->Frames().size(), 1u);
    EXPECT_EQ(host->Frames()[0].Id, 0x7FFu);
    EXPECT_EQ(host->Frames()[0].Data[0], 0xEE);
}

TEST(Driver, NothingIsNotifiedWithoutATargetOrWithoutARecord) {
    SimPort line = OpenSimPort();
    ASSERT_NE(line.port, 0);
    auto host = HostWindow::OnOwnThread();
    Probe driver;
    driver.SetMessage(&host->wnd, kNotifyMsg);  // no receive record yet
    ASSERT_EQ(driver.ComPortInit(line.port, kBaud), 1);
    line.sim->SendFrame(CanFrame(0, 0x100, {1}));
    line.sim->SendStatus(0x01);
    ASSERT_TRUE(host->WaitStatuses(1, 5000));
    EXPECT_TRUE(host->Frames().empty());

    driver.SetBuffer(&host->record);
    line.sim->SendFrame(CanFrame(0, 0x101, {2}));
    ASSERT_TRUE(host->WaitFrames(1, 5000));
    EXPECT_EQ(host->Frames()[0].Id, 0x101u);
}

// No notification target at all: frames are still decoded into the record,
// and events and write failures, which have nowhere to go, are dropped.
TEST(Driver, WithoutATargetFramesAreDecodedAndNothingIsSent) {
    SimPort line = OpenSimPort();
    ASSERT_NE(line.port, 0);
    Probe driver;
    STRUCT_CAN_DATA record{};
    driver.SetBuffer(&record);
    ASSERT_EQ(driver.ComPortInit(line.port, kBaud), 1);
    line.sim->SendStatus(0x01);
    line.sim->SendFrame(CanFrame(0, 0x102, {3}));
    // The reply comes after the frame on the line, so once the command has
    // it the record has been written.
    int first = 0, second = 0;
    EXPECT_EQ(driver.GetVersion(&first, &second), 1);
    EXPECT_EQ(record.Id, 0x102u);
    EXPECT_EQ(record.Data[0], 3);
    // A write failure with no one to tell.
    driver.ComPortClose();
    char request[] = "R";
    ASSERT_EQ(driver.SendData(request), 1);
    EXPECT_TRUE(WaitUntil([&] { return driver.m_TxPending.load() == 0; }, 5000));
    ASSERT_EQ(driver.ComPortInit(line.port, kBaud), 1);
    EXPECT_EQ(driver.GetVersion(&first, &second), 1);
}

TEST(Driver, TheNextNotificationGoesToTheWindowTheVariableNowNames) {
    SimPort line = OpenSimPort();
    ASSERT_NE(line.port, 0);
    auto first = HostWindow::OnOwnThread();
    auto second = HostWindow::OnOwnThread();
    Probe driver;
    HWND target = first->wnd;
    driver.SetMessage(&target, kNotifyMsg);
    driver.SetBuffer(&first->record);
    // The host switches windows inside its handler, while the worker waits.
    first->OnFrame([&](const STRUCT_CAN_DATA&) { target = second->wnd; });
    ASSERT_EQ(driver.ComPortInit(line.port, kBaud), 1);
    line.sim->SendFrame(CanFrame(0, 1, {}));
    ASSERT_TRUE(first->WaitFrames(1, 5000));
    line.sim->SendStatus(0x10);
    ASSERT_TRUE(second->WaitStatuses(1, 5000));
    EXPECT_TRUE(first->Statuses().empty());
}

TEST(Driver, HangUpLeavesTheWorkerIdlingAndTheObjectUsable) {
    SimPort line = OpenSimPort();
    SimPort next = OpenSimPort();
    ASSERT_NE(line.port, 0);
    ASSERT_NE(next.port, 0);
    auto host = HostWindow::OnOwnThread();
    {
        Probe driver;
        host->Attach(driver);
        ASSERT_EQ(driver.ComPortInit(line.port, kBaud), 1);
        line.sim->SendRaw(":U02012");  // cut off mid-frame
        ASSERT_TRUE(HangUpLine(line));
        int first = 0, second = 0;
        EXPECT_EQ(driver.GetVersion(&first, &second), 0);
        driver.ComPortClose();
        ASSERT_EQ(driver.ComPortInit(next.port, kBaud), 1);
        EXPECT_EQ(driver.GetVersion(&first, &second), 1);
    }
    EXPECT_TRUE(host->Frames().empty());
}

// The worker floods the window of the destroying thread, which pumps only
// inside the destructor: neither may wait for the other for ever.
TEST(Driver, DestroyingDuringAFloodAtTheHostsOwnWindowDoesNotDeadlock) {
    SimPort line = OpenSimPort();
    ASSERT_NE(line.port, 0);
    auto host = HostWindow::OnThisThread();
    Watchdog dog(60000, "destroying a driver during a flood deadlocked");
    line.sim->StartStream(100000000, 0);
    for (int round = 0; round < 5; ++round) {
        Probe* driver = new Probe;
        host->Attach(*driver);
        ASSERT_EQ(driver->ComPortInit(line.port, kBaud), 1);
        // Not pumping: the worker is soon stuck sending to this thread.
        Sleep(20);
        delete driver;
    }
    EXPECT_FALSE(host->Frames().empty());
}

TEST_F(DriverOnLine, OneWorkerPerObjectAndANewOneAfterDestroyThread) {
    HANDLE worker = driver.m_hThread;
    EXPECT_EQ(driver.MakeThread(), 1);
    EXPECT_EQ(driver.m_hThread, worker);

    EXPECT_EQ(driver.DestroyThread(), 1);
    EXPECT_EQ(driver.m_hThread, nullptr);
    EXPECT_EQ(driver.DestroyThread(), 1);  // nothing left to end
    int first = 0, second = 0;
    EXPECT_EQ(driver.GetVersion(&first, &second), 0);  // no worker: the request stays queued

    ASSERT_EQ(driver.ComPortInit(line.port, kBaud), 1);
    EXPECT_NE(driver.m_hThread, nullptr);
    EXPECT_EQ(driver.GetVersion(&first, &second), 1);
}

TEST_F(DriverOnLine, AWorkerStartedAfterDestroyThreadWorksThePortStillOpen) {
    EXPECT_EQ(driver.DestroyThread(), 1);
    ASSERT_EQ(driver.ComPortIsOpened(), 1);
    ASSERT_EQ(driver.MakeThread(), 1);
    int first = 0, second = 0;
    EXPECT_EQ(driver.GetVersion(&first, &second), 1);
}

}  // namespace
