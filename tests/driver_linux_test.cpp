// DestroyThread ends the worker with TerminateThread. Under Wine that call
// can bring the process down when it lands inside the system's own code, so
// this runs against the Linux layer, whose termination ends a thread at its
// next call into the layer.
#include <gtest/gtest.h>

#include "connected.h"

namespace {

const int kBaud = 115200;
using DriverOnLine = Connected;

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
