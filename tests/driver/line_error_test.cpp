// ComPortError: a line that is gone (a pseudo-terminal whose other end hangs
// up, as an unplugged USB adapter does) is reported to the host by a query,
// and the notifications stay what they were.
#include <gtest/gtest.h>

#include <chrono>

#include "connected.h"
#include "test_records.h"
#include "waits.h"

namespace {

const int kBaud = 115200;

TEST(LineError, StaysZeroOnAWorkingLineThroughTrafficCommandsAndReopening) {
    SimPort line = OpenSimPort();
    ASSERT_NE(line.port, 0);
    auto host = HostWindow::OnOwnThread();
    Probe driver;
    EXPECT_EQ(driver.ComPortError(), 0u) << "a fresh object";
    host->Attach(driver);
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(driver.ComPortInit(line.port, kBaud), 1);
        line.sim->StartStream(500, 0);
        // A generous wait for the reply behind the flood: on a loaded machine
        // it may come late, which is not what this test is about.
        char request[] = "V";
        char reply[TOVREL_BUFFER_SIZE] = {};
        ASSERT_EQ(driver.SendData(request), 1);
        EXPECT_EQ(driver.ReadData(reply, 30000), 1) << "round " << round;
        ASSERT_TRUE(line.sim->WaitStreamDone(10000));
        // Closing purges a transfer the worker may be in: an abort, not a loss.
        driver.ComPortClose();
        EXPECT_EQ(driver.ComPortError(), 0u) << "round " << round;
    }
    EXPECT_EQ(host->WriteFailures(), 0);
}

using LineErrorOnLine = Connected;

TEST_F(LineErrorOnLine, AHangUpIsSeenWithinASecondAndANewLineClearsIt) {
    next = OpenSimPort();
    ASSERT_NE(next.port, 0);
    line.sim->SendFrame(CanFrame(0, 0x123, {1, 2}));
    ASSERT_TRUE(host->WaitFrames(1, 5000));

    auto lost = std::chrono::steady_clock::now();
    ASSERT_TRUE(HangUpLine(line));
    // Waits longer than it requires, so that a late report tells itself from a lost one.
    ASSERT_TRUE(WaitUntil([&] { return driver.ComPortError() != 0; }, 10000)) << "the hang-up was never reported";
    long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - lost)
                                    .count());
    EXPECT_LT(ms, 1000) << "the hang-up was reported after " << ms << " ms";
    EXPECT_TRUE(IsLineGoneError(driver.ComPortError()));
    EXPECT_EQ(driver.ComPortIsOpened(), 1) << "the port stays the host's to close";

    // The loss itself sends nothing: no status, no write failure.
    Sleep(100);
    EXPECT_TRUE(host->Statuses().empty());
    EXPECT_EQ(host->WriteFailures(), 0);
    EXPECT_EQ(host->Frames().size(), 1u);

    ASSERT_EQ(driver.ComPortInit(next.port, kBaud), 1);
    EXPECT_EQ(driver.ComPortError(), 0u) << "not cleared by a new ComPortInit";
    int first = 0, second = 0;
    EXPECT_EQ(driver.GetVersion(&first, &second), 1);
    EXPECT_EQ(driver.ComPortError(), 0u);
}

}  // namespace
