// Choosing between the polling and the low-latency mode. What each mode
// does is the business of the whole driver suite, which runs in both; here:
// the choice is taken only while the port is closed, and the one worker of
// an object takes up whichever mode the next open brings.
#include <gtest/gtest.h>

#include <string.h>

#include "connected.h"
#include "watchdog.h"

namespace {

const int kBaud = 115200;

// A command, a frame from the bus and an acknowledged transmit all work.
void ExpectWorking(Probe& driver, SimPort& line, HostWindow& host, size_t framesBefore) {
    int first = 0, second = 0;
    EXPECT_EQ(driver.GetVersion(&first, &second), 1);
    STRUCT_CAN_DATA frame{};
    frame.Id = 0x2A5;
    frame.Length = 2;
    frame.Data[0] = 0x11;
    frame.Data[1] = 0x22;
    line.sim->SendFrame(frame);
    ASSERT_TRUE(host.WaitFrames(framesBefore + 1, 5000)) << "the bus frame did not reach the host";
    EXPECT_EQ(host.Frames().back().Id, 0x2A5u);
    EXPECT_EQ(driver.WriteData(&frame), 1);
}

struct Switch {
    const char* name;
    int first;   // the mode of the first open
    int second;  // the mode of the reopen
};

// The first open in the mode c.first, whatever the run's.
class ModeSwitch : public Connected, public ::testing::WithParamInterface<Switch> {
protected:
    ModeSwitch() : Connected({GetParam().first ? DriverMode::LowLatency : DriverMode::Polling}) {}
};

TEST_P(ModeSwitch, TakenOnlyWhileClosedAndTheSameWorkerServesTheNext) {
    const Switch& c = GetParam();
    Watchdog dog(60000, "switching the driver's mode hung");
    ExpectWorking(driver, line, *host, 0);
    HANDLE worker = driver.m_hThread;

    // While open neither choice is taken, and the driver goes on working.
    EXPECT_EQ(driver.SetLowLatency(c.second), 0);
    EXPECT_EQ(driver.SetLowLatency(!c.second), 0);
    ExpectWorking(driver, line, *host, 1);

    driver.ComPortClose();
    ASSERT_EQ(driver.SetLowLatency(c.second), 1);
    // The idle worker, in whichever mode it was, sees a frame queued now.
    char request[] = "V";
    ASSERT_EQ(driver.SendData(request), 1);
    EXPECT_TRUE(host->WaitWriteFailures(1, 5000)) << "a frame queued while closed was not reported";

    ASSERT_EQ(driver.ComPortInit(line.port, kBaud), 1);
    EXPECT_EQ(driver.m_hThread, worker) << "a second worker was started";
    ExpectWorking(driver, line, *host, 2);
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeSwitch,
                         ::testing::Values(Switch{"PollingThenLowLatency", 0, 1},
                                           Switch{"LowLatencyThenPolling", 1, 0},
                                           Switch{"LowLatencyBothTimes", 1, 1}),
                         [](const ::testing::TestParamInfo<Switch>& info) { return std::string(info.param.name); });

// The worker of a low-latency driver whose port is closed sleeps until the
// host brings work; the destructor is such work.
TEST(LowLatency, DestroyingWithThePortClosedEndsTheSleepingWorker) {
    SimPort line = OpenSimPort();
    ASSERT_NE(line.port, 0);
    Watchdog dog(30000, "destroying an idle low-latency driver hung");
    for (int round = 0; round < 20; ++round) {
        auto driver = std::unique_ptr<Probe>(new Probe);
        ASSERT_EQ(driver->SetLowLatency(1), 1);
        ASSERT_EQ(driver->ComPortInit(line.port, kBaud), 1);
        driver->ComPortClose();
        if (round % 2) Sleep(2);  // the worker may be asleep, or on its way there
        driver.reset();
    }
}

}  // namespace
