// A COM port another program holds, and DestroyThread ending by force a worker that does not stop within its bound.
// Under Wine TerminateThread can bring the process down when it lands inside
// the system's own code, so this runs against the Linux layer, whose
// termination ends a thread at its next call into the layer. And a driver
// whose state cannot be allocated: only here does the program's operator new
// serve the library (the DLL carries its own runtime), and only outside the
// sanitizers' trees, whose runtimes define it themselves.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <new>

#include "connected.h"
#include "core/state.h"
#include "tovrelc.h"
#include "tty_holder.h"
#include "waits.h"

#if defined(__has_feature)
#  if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#    define TOVREL_TEST_SANITIZED 1
#  endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#  define TOVREL_TEST_SANITIZED 1
#endif

#if !defined(TOVREL_TEST_SANITIZED)
namespace {
// While set, this thread's allocations of a driver's state fail.
thread_local bool failStateAllocation = false;
}  // namespace

void* operator new(size_t size, const std::nothrow_t&) noexcept {
    if (failStateAllocation && size == sizeof(TovrelState)) return nullptr;
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

namespace {

// Every call fails as on a port that cannot be opened, and the port is left
// free; the C interface says it has no memory.
TEST(StateAllocation, ADriverWithoutItsStateFailsEveryCallAndTheHandleSaysNoMemory) {
    SimPort line = OpenSimPort();
    ASSERT_NE(line.port, 0);
    failStateAllocation = true;
    std::unique_ptr<CTovrel> driver(new CTovrel);
    tovrel_handle* h = nullptr;
    int32_t created = tovrel_create(&h);
    failStateAllocation = false;
    EXPECT_EQ(created, TOVREL_ERROR_NO_MEMORY);
    EXPECT_EQ(h, nullptr);

    EXPECT_EQ(driver->ComPortInit(line.port, 115200), 0);
    EXPECT_EQ(driver->ComPortIsOpened(), 0);
    EXPECT_EQ(driver->SetLowLatency(1), 0);
    char payload[] = "V";
    EXPECT_EQ(driver->SendData(payload), 0);
    char reply[TOVREL_BUFFER_SIZE];
    EXPECT_EQ(driver->ReadData(reply, 10), 0);
    int first = 0, second = 0;
    EXPECT_EQ(driver->GetVersion(&first, &second), 0);
    EXPECT_EQ(driver->ComPortError(), 0ul);
    driver->ComPortPurge();
    driver->ComPortClose();
    driver.reset();

    CTovrel sound;
    EXPECT_EQ(sound.ComPortInit(line.port, 115200), 1);
    EXPECT_EQ(sound.GetVersion(&first, &second), 1);
}

}  // namespace
#endif

namespace {

using DriverOnLine = Connected;

// The class says no as it does for any port that does not open, and
// GetLastError tells why; once the holder has gone the port opens.
TEST(Driver, APortAnotherProgramHoldsDoesNotOpenUntilItEnds) {
    SimPort line = OpenSimPort();
    ASSERT_NE(line.port, 0);
    TtyHolder holder(line.sim->Peer());
    CTovrel driver;
    SetLastError(0);
    EXPECT_EQ(driver.ComPortInit(line.port, 115200), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(driver.ComPortIsOpened(), 0);
    holder.End();
    ASSERT_EQ(driver.ComPortInit(line.port, 115200), 1) << "error " << GetLastError();
    int first = 0, second = 0;
    EXPECT_EQ(driver.GetVersion(&first, &second), 1);
}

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
