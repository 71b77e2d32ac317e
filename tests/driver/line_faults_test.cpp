// Faults of the line itself, which the harness puts in (natively on the
// pseudo-terminal, under Wine through the null-modem relay): an adapter that
// hangs up, and a line that stops draining so that the driver's writes back up.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connected.h"
#include "stream_frame.h"
#include "waits.h"
#include "watchdog.h"

namespace {

const int kBaud = 115200;
// Frames of the adapter that mark the worker's passes in these tests,
// numbered as stream frames are.
const unsigned int kMarkerId = 0x700;

STRUCT_CAN_DATA Marker(uint32_t seq) {
    STRUCT_CAN_DATA f{};
    f.Id = kMarkerId;
    f.Length = 4;
    for (int b = 0; b < 4; ++b) f.Data[b] = static_cast<unsigned char>(seq >> (8 * b));
    return f;
}


// Where the adapter hangs up: cut off in the middle of an event, while a
// command waits for its reply, and in the middle of that reply.
struct HangUpCase {
    const char* what;
    std::function<void(sim::Simulator&)> arrange;  // before the command
    bool duringCommand;  // else before it, so that its request cannot go out
};

// After the hang-up the worker idles: the command fails by its time-out, the
// line's error says the line is gone, a request queued afterwards is reported as a write failure at once, and the
// object is closed, reopened on a new line that works, and destroyed.
TEST(LineFaults, HangUpMidFrameOrMidCommandLeavesTheObjectUsable) {
    const HangUpCase cases[] = {
        {"mid-frame", [](sim::Simulator& s) { s.SendRaw(":U0801230000"); }, false},
        {"mid-command", [](sim::Simulator& s) { s.SetFault(sim::Fault::NoReply); }, true},
        {"mid-reply", [](sim::Simulator& s) { s.ScriptRawReply(":V1"); }, true},
    };
    for (const HangUpCase& c : cases) {
        SCOPED_TRACE(c.what);
        SimPort line = OpenSimPort();
        SimPort next = OpenSimPort();
        ASSERT_NE(line.port, 0);
        ASSERT_NE(next.port, 0);
        auto host = HostWindow::OnOwnThread();
        Watchdog dog(30000, "a hang-up of the line left the driver hanging");
        Probe* driver = new Probe;
        host->Attach(*driver);
        ASSERT_EQ(driver->ComPortInit(line.port, kBaud), 1);

        c.arrange(*line.sim);
        std::thread cable;
        if (c.duringCommand) {
            cable = std::thread([&] {
                line.sim->WaitRequests(1, 2000);
                Sleep(20);
                EXPECT_TRUE(HangUpLine(line));
            });
        } else {
            Sleep(20);
            ASSERT_TRUE(HangUpLine(line));
        }
        int first = 0, second = 0;
        // The driver's own clock: under Wine GetTickCount runs behind it by a tick.
        DWORD start = timeGetTime();
        EXPECT_EQ(driver->GetVersion(&first, &second), 0);
        DWORD took = timeGetTime() - start;
        EXPECT_GE(took, 1000u);
        EXPECT_LT(took, 2000u);
        if (cable.joinable()) cable.join();
        // Also where the command had the line to itself (the low-latency
        // mode), the loss is the object's to report by the time it failed.
        EXPECT_TRUE(IsLineGoneError(driver->ComPortError()));

        const int failures = c.duringCommand ? 0 : 1;
        EXPECT_EQ(host->WriteFailures(), failures);
        char request[] = "R";
        ASSERT_EQ(driver->SendData(request), 1);
        EXPECT_TRUE(host->WaitWriteFailures(failures + 1, 1000)) << "a write to the hung-up line did not fail at once";
        EXPECT_EQ(driver->ComPortIsOpened(), 1);

        driver->ComPortClose();
        EXPECT_EQ(driver->ComPortIsOpened(), 0);
        ASSERT_EQ(driver->ComPortInit(next.port, kBaud), 1);
        EXPECT_EQ(driver->GetVersion(&first, &second), 1);
        next.sim->SendFrame(Marker(7));
        ASSERT_TRUE(host->WaitFrames(1, 2000));
        delete driver;
        // The half frame of the dead line never became a frame.
        ASSERT_EQ(host->Frames().size(), 1u);
        EXPECT_EQ(host->Frames()[0].Id, kMarkerId);
        EXPECT_EQ(sim::StreamSequence(host->Frames()[0]), 7u);
        EXPECT_EQ(host->WriteFailures(), failures + 1);
    }
}

// An adapter unplugged right after a command that went well: in the
// low-latency mode no one reads the line then (the command left it
// unwatched), yet the loss is reported without another command.
using LineFaultsOnLine = Connected;

TEST_F(LineFaultsOnLine, AHangUpRightAfterACommandIsReportedWithoutAnother) {
    int first = 0, second = 0;
    ASSERT_EQ(driver.GetVersion(&first, &second), 1);
    DWORD lost = timeGetTime();
    ASSERT_TRUE(HangUpLine(line));
    // Waits longer than it requires, so that a late report tells itself from none.
    ASSERT_TRUE(WaitUntil([&] { return driver.ComPortError() != 0; }, 10000)) << "the hang-up was never reported";
    EXPECT_LT(timeGetTime() - lost, 1000u);
    EXPECT_TRUE(IsLineGoneError(driver.ComPortError()));
}

// A line whose output the test can stop, as flow control stops a UART.
class HeldLine : public Connected {
protected:
    void BeforeOpen() override { output.reset(new HeldOutput(line)); }
    std::unique_ptr<HeldOutput> output;
};

// The line stops draining as a UART stops when flow control holds it, so
// not a byte of a write goes out. A
// request then ends by the write time-out, within 2000 ms a byte and 2000
// more, and is reported as NOTIFY_WRITE_FAILED. What the adapter sent
// meanwhile waits in the line and arrives afterwards, in order; once the line
// drains again the next command works.
TEST_F(HeldLine, AWriteTheLineHoldsBackEndsWithinItsBound) {
    Watchdog dog(60000, "a write the line held back hung the driver");

    ASSERT_TRUE(output->Hold(true));
    DWORD start = GetTickCount();
    EXPECT_EQ(driver.Reset(), 0);
    const uint32_t waiting = 100;
    for (uint32_t i = 0; i < waiting; ++i) line.sim->SendFrame(Marker(i));
    ASSERT_TRUE(host->WaitWriteFailures(1, 15000)) << "the held write never ended";
    DWORD took = GetTickCount() - start;
    // 2000 ms a byte and 2000 more: a time-out that left out the per-byte
    // part would end the write after 2000 ms.
    const DWORD bound = 2000 * (5 + 1);
    EXPECT_LE(took, bound + 3000) << "the 5-byte write outlived its time-out";
    EXPECT_GE(took, bound - 50) << "the write gave up before its time-out";
    ASSERT_TRUE(host->WaitFrames(waiting, 2000));
    std::vector<STRUCT_CAN_DATA> frames = host->Frames();
    ASSERT_EQ(frames.size(), waiting);
    for (uint32_t i = 0; i < waiting; ++i) ASSERT_EQ(sim::StreamSequence(frames[i]), i) << "event " << i;
    EXPECT_EQ(host->WriteFailures(), 1);

    ASSERT_TRUE(output->Hold(false));
    int first = 0, second = 0;
    EXPECT_EQ(driver.GetVersion(&first, &second), 1);
    EXPECT_EQ(driver.Reset(), 1);
    // The held request never reached the adapter; the two after it did.
    EXPECT_EQ(line.sim->Requests(), (std::vector<std::string>{"V", "R"}));
    EXPECT_EQ(host->WriteFailures(), 1);
}

// The line's output is stopped, as above, and the worker waits inside the
// write of a full-size frame, whose time-out would take hours (2000 ms a
// byte). ComPortClose, or ComPortInit on the open port, ends that transfer
// and returns at once; since not a byte went out, each is reported as a
// write failure; the port opens again and, once the line drains, works.
TEST_F(HeldLine, ClosingOrReopeningEndsAWriteTheLineHoldsBack) {
    Watchdog dog(60000, "closing a port with a write held back hung");
    ASSERT_TRUE(output->Hold(true));
    std::string big(TOVREL_BUFFER_SIZE - 5, 'F');
    uint32_t markers = 0;
    const int rounds = 10;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(driver.SendData(&big[0]), 1);
        ASSERT_TRUE(WaitUntil([&] { return driver.m_TxPending.load() == 0; }, 1000));
        // A marker sent now is read only once the write is over.
        size_t had = host->Frames().size();
        line.sim->SendFrame(Marker(markers++));
        ASSERT_FALSE(host->WaitFrames(had + 1, 50)) << "the write was not held";

        DWORD start = GetTickCount();
        if (round % 2) {
            driver.ComPortClose();
            EXPECT_EQ(driver.ComPortIsOpened(), 0);
            EXPECT_LT(GetTickCount() - start, 1000u);
            ASSERT_EQ(driver.ComPortInit(line.port, kBaud), 1);
        } else {
            ASSERT_EQ(driver.ComPortInit(line.port, kBaud), 1);
            EXPECT_LT(GetTickCount() - start, 1000u);
        }
        EXPECT_TRUE(host->WaitWriteFailures(round + 1, 1000));
        // The worker is out of the write and reads the new port. (The marker
        // that waited on the old one went with the open's purge.)
        had = host->Frames().size();
        line.sim->SendFrame(Marker(markers++));
        ASSERT_TRUE(host->WaitFrames(had + 1, 1000));
    }
    EXPECT_EQ(host->WriteFailures(), rounds);

    ASSERT_TRUE(output->Hold(false));
    int first = 0, second = 0;
    EXPECT_EQ(driver.GetVersion(&first, &second), 1);
    EXPECT_EQ(line.sim->Requests(), std::vector<std::string>{"V"}) << "a held frame went out after all";
}

}  // namespace
