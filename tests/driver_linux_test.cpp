// DestroyThread ends by force a worker that does not stop within its bound.
// Under Wine TerminateThread can bring the process down when it lands inside
// the system's own code, so this runs against the Linux layer, whose
// termination ends a thread at its next call into the layer.
#include <gtest/gtest.h>

#include <atomic>

#include "connected.h"

namespace {

using DriverOnLine = Connected;

// The worker is held in a notification whose handler does not return:
// DestroyThread ends it by force within its bound, the handler's late return
// harms nothing, and a new worker serves the object.
TEST_F(DriverOnLine, DestroyThreadEndsAWorkerHeldByAHandlerByForce) {
    HANDLE release = CreateEventA(NULL, TRUE, FALSE, NULL);
    std::atomic<bool> held{false};
    host->OnFrame([&](const STRUCT_CAN_DATA&) {
        held = true;
        WaitForSingleObject(release, 10000);
    });
    STRUCT_CAN_DATA frame{};
    frame.Id = 0x321;
    frame.Length = 1;
    line.sim->SendFrame(frame);
    ASSERT_TRUE(WaitUntil([&] { return held.load(); }, 2000));

    DWORD start = GetTickCount();
    EXPECT_EQ(driver.DestroyThread(), 1);
    // Ended after 2 s in the handler; the handler would hold it for 10 s.
    EXPECT_LT(GetTickCount() - start, 6000u);
    EXPECT_EQ(driver.m_hThread, nullptr);
    host->OnFrame(nullptr);
    SetEvent(release);

    ASSERT_EQ(driver.MakeThread(), 1);
    int first = 0, second = 0;
    EXPECT_EQ(driver.GetVersion(&first, &second), 1);
    line.sim->SendFrame(frame);
    EXPECT_TRUE(host->WaitFrames(2, 2000));
    CloseHandle(release);
}

}  // namespace
