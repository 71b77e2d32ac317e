// The six commands and the request/reply exchange end to end, against the
// simulated adapter on a real line.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "connected.h"
#include "core/state.h"
#include "stream_frame.h"
#include "test_records.h"
#include "waits.h"
#include "watchdog.h"
#include "worker/line.h"

namespace {

class Commands : public Connected {
protected:
    // The requests the adapter got since the last call.
    std::vector<std::string> Requests() {
        std::vector<std::string> got = line.sim->Requests();
        line.sim->ClearReceived();
        return got;
    }
};

class LowLatencyCommands : public Connected {
protected:
    LowLatencyCommands() : Connected({DriverMode::LowLatency}) {}
};

STRUCT_CAN_DATA Frame(int extended, int remote, int length, unsigned int id) {
    STRUCT_CAN_DATA f{};
    f.Extended = extended;
    f.Remote = remote;
    f.Length = length;
    f.Id = id;
    for (int i = 0; i < 8; ++i) f.Data[i] = static_cast<unsigned char>(0x10 + i);
    return f;
}

// The bytes on the line, written out by hand (checksums included) rather
// than composed by the code under test, so that a fault in the shared
// framing cannot move the expectation along with the result.
TEST_F(Commands, EveryCommandGoesOutAsTheseBytes) {
    STRUCT_CAN_DATA extended = Frame(1, 0, 1, 0x18FF0001);
    extended.Data[0] = 0x5A;
    STRUCT_CAN_DATA twoBytes = Frame(0, 0, 2, 0x123);
    twoBytes.Data[0] = 0x11;
    twoBytes.Data[1] = 0xAB;
    STRUCT_CAN_DATA clamped = Frame(0, 0, 10, 0x123), empty = Frame(0, 0, 0, 0x123), remote = Frame(0, 1, 0, 0x7FF),
                    wide = Frame(0, 0, 1, 0x1234);
    STRUCT_CAN_ENV shortEnv{};
    shortEnv.Mode = 1;
    shortEnv.Param0 = 0x1F4;
    shortEnv.Param1 = 0x7FF;
    STRUCT_CAN_ENV longEnv{};
    longEnv.Extended = 1;
    longEnv.Flag3 = longEnv.Flag0 = 1;
    longEnv.Param0 = 0xDEADBEEF;
    longEnv.Param1 = 0x1FFFFFFF;
    longEnv.Param2 = 0x12345678;
    STRUCT_CAN_ENV env{};
    int state = 0, first = 0, second = 0;
    struct {
        std::function<int()> command;
        const char* wire;
    } cases[] = {
        {[&] { return driver.WriteData(&extended); }, ":W2118FF00015AE6\r"},
        {[&] { return driver.WriteData(&twoBytes); }, ":W02012311AB64\r"},
        {[&] { return driver.WriteData(&clamped); }, ":W0801231011121314151617A9\r"},  // Length above 8 sends 8
        {[&] { return driver.WriteData(&empty); }, ":W0001237D\r"},
        {[&] { return driver.WriteData(&remote); }, ":W1007FFAB\r"},
        {[&] { return driver.WriteData(&wide); }, ":W01123410E3\r"},  // beyond 11 bits, within 4 digits
        {[&] { return driver.WriteEnv(&shortEnv); }, ":Z20000001F407FF00000A\r"},
        {[&] { return driver.WriteEnv(&longEnv); }, ":Z19DEADBEEF1FFFFFFF12345678A3\r"},
        {[&] { return driver.ReadEnv(&env); }, ":Y59\r"},
        {[&] { return driver.RecvEnv(0, &state); }, ":G00A7\r"},
        {[&] { return driver.RecvEnv(1, &state); }, ":G10A8\r"},
        {[&] { return driver.RecvEnv(2, &state); }, ":G11A9\r"},
        {[&] { return driver.Reset(); }, ":R52\r"},
        {[&] { return driver.GetVersion(&first, &second); }, ":V56\r"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.command(), 1) << c.wire;
        EXPECT_EQ(line.sim->ReceivedBytes(), c.wire);
        line.sim->ClearReceived();
    }
}

// Replies and events as the adapter puts them on the line, written out by
// hand, decode as the worked examples say.
TEST_F(Commands, RepliesAndEventsWrittenOutByHandDecode) {
    int first = 0, second = 0, state = 7;
    line.sim->ScriptRawReply(":V23BB\r");
    EXPECT_EQ(driver.GetVersion(&first, &second), 1);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 3);
    line.sim->ScriptRawReply(":V56\r");
    EXPECT_EQ(driver.GetVersion(&first, &second), 1);
    EXPECT_EQ(first, -48);
    EXPECT_EQ(second, -48);
    line.sim->ScriptRawReply(":G11A9\r");
    EXPECT_EQ(driver.RecvEnv(1, &state), 1);
    EXPECT_EQ(state, 1);
    line.sim->ScriptRawReply(":G1xF0\r");
    state = 7;
    EXPECT_EQ(driver.RecvEnv(1, &state), 1);
    EXPECT_EQ(state, 7);
    line.sim->ScriptRawReply(":R52\r");
    EXPECT_EQ(driver.Reset(), 1);
    STRUCT_CAN_ENV env{};
    env.Param1 = 5;
    line.sim->ScriptRawReply(":Y6F000000645F\r");
    EXPECT_EQ(driver.ReadEnv(&env), 1);
    EXPECT_EQ(env.Mode, 3);
    EXPECT_EQ(env.Flag3 + env.Flag2 + env.Flag1 + env.Flag0, 4);
    EXPECT_EQ(env.Param0, 0x64u);
    EXPECT_EQ(env.Param1, 0u);

    line.sim->SendRaw(":U02012311AB62\r:U10B6\r:U55\r:I11AB\r:I00A9\r:I0CBC\r");
    ASSERT_TRUE(host->WaitFramesFlowing(3, 10000));
    ASSERT_TRUE(host->WaitStatuses(2, 10000));
    std::vector<STRUCT_CAN_DATA> frames = host->Frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].Extended, 0);
    EXPECT_EQ(frames[0].Remote, 0);
    EXPECT_EQ(frames[0].Length, 2);
    EXPECT_EQ(frames[0].Id, 0x123u);
    EXPECT_EQ(frames[0].Data[0], 0x11);
    EXPECT_EQ(frames[0].Data[1], 0xAB);
    // "U10": the identifier is read from the frame's own checksum characters.
    EXPECT_EQ(frames[1].Remote, 1);
    EXPECT_EQ(frames[1].Length, 0);
    EXPECT_EQ(frames[1].Id, 0xB6u);
    // "U": the checksum characters "55" are its flag byte.
    EXPECT_EQ(frames[2].Extended, 0);
    EXPECT_EQ(frames[2].Remote, 1);
    EXPECT_EQ(frames[2].Length, 5);
    EXPECT_EQ(frames[2].Id, 0u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(frames[2].Data[i], 0) << i;
    EXPECT_EQ(host->Statuses(), (std::vector<int>{0, 1}));
}

TEST_F(Commands, RecordsWithNoPayloadFormNeverReachTheLine) {
    // The last two: a standard Id wider than its 4 digits would run into the data.
    STRUCT_CAN_DATA bad[] = {Frame(2, 0, 1, 1), Frame(0, 2, 1, 1), Frame(0, 0, -1, 1), Frame(0, 0, 1, 0x12345),
                             Frame(0, 1, 0, 0x10000)};
    for (auto& f : bad) EXPECT_EQ(driver.WriteData(&f), 0) << f.Id;
    STRUCT_CAN_ENV none{};
    none.Mode = 3;
    EXPECT_EQ(driver.WriteEnv(&none), 0);
    none.Mode = 0;
    none.Extended = 2;
    EXPECT_EQ(driver.WriteEnv(&none), 0);
    // Short-width Param1/Param2 of five digits would run into the next field.
    STRUCT_CAN_ENV wide[3] = {};
    wide[0].Mode = 1;
    wide[0].Param1 = 0x12345;
    wide[1].Mode = 0;
    wide[1].Param2 = 0x10000;
    wide[2].Mode = 1;
    wide[2].Extended = 1;
    wide[2].Param1 = 0xFFFFFFFF;
    for (auto& e : wide) EXPECT_EQ(driver.WriteEnv(&e), 0) << int(e.Mode) << " " << e.Param1 << " " << e.Param2;
    // Whatever they queued is written once the worker has taken it, and a
    // command behind them must not replace it in the slot; once that command
    // is answered, anything they sent has reached the line before it.
    ASSERT_TRUE(WaitUntil([&] { return driver.m_TxPending.load() == 0; }, 10000));
    int first = 0, second = 0;
    EXPECT_EQ(driver.GetVersion(&first, &second), 1);
    EXPECT_EQ(line.sim->ReceivedBytes(), ":V56\r");
}

TEST_F(Commands, ConfigurationRoundTripsInBothWidths) {
    STRUCT_CAN_ENV shortEnv{};
    shortEnv.Mode = 1;
    shortEnv.Param0 = 0x1F4;
    shortEnv.Param1 = 0x7FF;
    EXPECT_EQ(driver.WriteEnv(&shortEnv), 1);
    EXPECT_EQ(Requests(), std::vector<std::string>{"Z20000001F407FF0000"});

    STRUCT_CAN_ENV got{};
    got.Param2 = 99;
    EXPECT_EQ(driver.ReadEnv(&got), 1);
    EXPECT_EQ(Requests(), std::vector<std::string>{"Y"});
    EXPECT_EQ(got.Mode, 1);
    EXPECT_EQ(got.Param0, 0x1F4u);
    EXPECT_EQ(got.Param1, 0x7FFu);
    EXPECT_EQ(got.Param2, 0u);

    STRUCT_CAN_ENV longEnv{};
    longEnv.Mode = 0;
    longEnv.Extended = 1;
    longEnv.Flag3 = longEnv.Flag0 = 1;
    longEnv.Param0 = 0xDEADBEEF;
    longEnv.Param1 = 0x1FFFFFFF;
    longEnv.Param2 = 0x12345678;
    EXPECT_EQ(driver.WriteEnv(&longEnv), 1);
    EXPECT_EQ(Requests(), std::vector<std::string>{"Z19DEADBEEF1FFFFFFF12345678"});
    EXPECT_EQ(driver.ReadEnv(&got), 1);
    EXPECT_EQ(got.Extended, 1);
    EXPECT_EQ(got.Flag3, 1);
    EXPECT_EQ(got.Flag2, 0);
    EXPECT_EQ(got.Flag0, 1);
    EXPECT_EQ(got.Param1, 0x1FFFFFFFu);
    EXPECT_EQ(got.Param2, 0x12345678u);
}

TEST_F(Commands, RepliesAreCheckedAndOutputsWrittenOnlyOnSuccess) {
    int state = 7;
    EXPECT_EQ(driver.RecvEnv(1, &state), 1);
    EXPECT_EQ(state, 0);
    line.sim->SetState(2, '1');
    EXPECT_EQ(driver.RecvEnv(2, &state), 1);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(Requests(), (std::vector<std::string>{"G10", "G11"}));

    line.sim->ScriptReply("G1x");
    state = 7;
    EXPECT_EQ(driver.RecvEnv(1, &state), 1);
    EXPECT_EQ(state, 7);
    line.sim->ScriptReply("X11");
    EXPECT_EQ(driver.RecvEnv(0, &state), 0);
    EXPECT_EQ(state, 7);
    EXPECT_EQ(driver.RecvEnv(5, &state), 0);  // unknown type: the empty payload, which the adapter refuses
    EXPECT_EQ(line.sim->ReceivedBytes().substr(line.sim->ReceivedBytes().size() - 4), ":00\r");
    Requests();

    line.sim->ScriptReply("r");
    EXPECT_EQ(driver.Reset(), 0);
    EXPECT_EQ(driver.Reset(), 1);
    EXPECT_EQ(Requests(), (std::vector<std::string>{"R", "R"}));

    int first = 0, second = 0;
    line.sim->SetVersion('2', '3');
    EXPECT_EQ(driver.GetVersion(&first, &second), 1);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 3);
    line.sim->ScriptReply("V");
    EXPECT_EQ(driver.GetVersion(&first, &second), 1);
    EXPECT_EQ(first, -48);
    EXPECT_EQ(second, -48);
    line.sim->ScriptReply("W23");
    first = second = 5;
    EXPECT_EQ(driver.GetVersion(&first, &second), 0);
    EXPECT_EQ(first, 5);

    STRUCT_CAN_ENV env{};
    line.sim->ScriptReply("Y6F00000064");
    env.Param1 = 1;
    EXPECT_EQ(driver.ReadEnv(&env), 1);
    EXPECT_EQ(env.Mode, 3);
    EXPECT_EQ(env.Extended, 0);
    EXPECT_EQ(env.Flag3 + env.Flag2 + env.Flag1 + env.Flag0, 4);
    EXPECT_EQ(env.Param0, 0x64u);
    EXPECT_EQ(env.Param1, 0u);
    EXPECT_EQ(env.Param2, 0u);
    line.sim->ScriptReply("Z");
    env.Param0 = 42;
    EXPECT_EQ(driver.ReadEnv(&env), 0);
    EXPECT_EQ(env.Param0, 42u);

    // WriteData and WriteEnv take any reply as the acknowledgement.
    line.sim->ScriptReply("anything");
    STRUCT_CAN_DATA frame = Frame(0, 0, 0, 1);
    EXPECT_EQ(driver.WriteData(&frame), 1);
}

TEST_F(Commands, MissingOrCorruptRepliesTimeOutAndTheNextCommandWorks) {
    int first = 0, second = 0;
    for (sim::Fault fault : {sim::Fault::NoReply, sim::Fault::BadChecksum}) {
        line.sim->SetFault(fault);
        DWORD start = timeGetTime();
        EXPECT_EQ(driver.GetVersion(&first, &second), 0);
        DWORD elapsed = timeGetTime() - start;
        EXPECT_GE(elapsed, 1000u);
        EXPECT_LT(elapsed, 5000u);
        line.sim->SetFault(sim::Fault::None);
        EXPECT_EQ(driver.GetVersion(&first, &second), 1);
    }
}

TEST_F(Commands, ALateReplyDoesNotEndTheNextWait) {
    int first = 0, second = 0;
    line.sim->SetReplyDelay(1300);
    EXPECT_EQ(driver.GetVersion(&first, &second), 0);
    ASSERT_TRUE(line.sim->WaitRequests(1, 10000));
    // The late reply arrives and is flagged.
    EXPECT_TRUE(WaitUntil([&] { return driver.m_ReplyArrived.load() == 1; }, 10000));
    line.sim->SetReplyDelay(0);
    line.sim->SetFault(sim::Fault::NoReply);
    EXPECT_EQ(driver.Reset(), 0);
    line.sim->SetFault(sim::Fault::None);
    EXPECT_EQ(driver.Reset(), 1);
}

// Two good replies back to back: the command gets the first, whole; the
// second, and an event frame behind it, find the first held aside for the wait.
TEST_F(Commands, TheFirstOfTwoRepliesBackToBackIsTheOneTheCommandGets) {
    line.sim->ScriptRawReply(":V23BB\r:V45BF\r:U0801231122334455667788CB\r");
    int first = 0, second = 0;
    EXPECT_EQ(driver.GetVersion(&first, &second), 1);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 3);
    ASSERT_TRUE(host->WaitFramesFlowing(1, 10000));
    // The second reply came in while no command waited; the next command's own
    // reply is the one it gets.
    EXPECT_EQ(driver.GetVersion(&first, &second), 1);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
}

// What the line brings between the request and its reply: the command still
// gets its reply, and an event ahead of it reaches the host, not lost nor
// taken for the reply. (A low-latency command that reads the reply itself
// hands such bytes back to the worker.)
TEST_F(Commands, WhatComesBeforeTheReplyLeavesItTheCommands) {
    struct Case {
        const char* what;
        std::string before;
        size_t frames, statuses;  // what the host gets of it
    };
    const Case cases[] = {
        {"noise", std::string("\x01\x7fzz ", 5), 0, 0},
        {"an event frame", ":U0801231122334455667788CB\r", 1, 0},
        {"a status frame", ":I10AA\r", 0, 1},
        {"half a frame", ":U08012", 0, 0},
    };
    size_t frames = 0, statuses = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        line.sim->ScriptRawReply(c.before + ":V23BB\r");
        int first = 0, second = 0;
        EXPECT_EQ(driver.GetVersion(&first, &second), 1);
        EXPECT_EQ(first, 2);
        EXPECT_EQ(second, 3);
        frames += c.frames;
        statuses += c.statuses;
        EXPECT_TRUE(host->WaitFramesFlowing(frames, 10000));
        EXPECT_TRUE(host->WaitStatuses(statuses, 10000));
    }
    EXPECT_EQ(host->Frames().size(), frames);
    ASSERT_EQ(host->Statuses().size(), statuses);
    EXPECT_EQ(host->Statuses()[0], 0);

    // A reply that trickles in a byte a write.
    line.sim->SetFault(sim::Fault::SplitBytes);
    int first = 0, second = 0;
    EXPECT_EQ(driver.GetVersion(&first, &second), 1);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
}

// Frames that come right after a command, with no command behind it (in the
// low-latency mode the command leaves the line unwatched, and the worker
// takes it back a tick later), and after each of a run of commands: all
// reach the host, in order.
TEST_F(Commands, FramesAfterTheLastCommandReachTheHostWithoutAnother) {
    int first = 0, second = 0;
    uint32_t sent = 0;
    for (int run : {1, 20}) {
        SCOPED_TRACE(run);
        for (int i = 0; i < run; ++i) {
            ASSERT_EQ(driver.GetVersion(&first, &second), 1);
            line.sim->StartStream(1, 0, 0x55, sent++);
        }
        ASSERT_TRUE(host->WaitFramesFlowing(sent, 10000)) << "received " << host->Frames().size() << " of " << sent;
    }
    std::vector<STRUCT_CAN_DATA> got = host->Frames();
    ASSERT_EQ(got.size(), sent);
    for (uint32_t i = 0; i < sent; ++i) EXPECT_EQ(sim::StreamSequence(got[i]), i);
}

// A command that comes alone, not right after another, gives the line back
// to the worker, which watches it at once for what follows (left unwatched,
// the line would wait for the worker's tick, 1 to 4 ms, and so would the
// frame): the line is never unwatched after such a command, and the frame
// that follows reaches the host.
TEST_F(LowLatencyCommands, ACommandThatComesAloneLeavesTheLineWatched) {
    tovrel::Line* state = TovrelState::Of(driver)->line.load();
    ASSERT_NE(state, nullptr);
    for (uint32_t round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Sleep(5);  // longer than any run's gap
        int first = 0, second = 0;
        ASSERT_EQ(driver.GetVersion(&first, &second), 1);
        EXPECT_NE(state->state.load(), tovrel::Line::kUnwatched);
        line.sim->StartStream(1, 0, 0x55, round);
        ASSERT_TRUE(host->WaitFramesFlowing(round + 1, 10000)) << "received " << host->Frames().size();
    }
}

// Replies that come sooner than the line's rate allows (a pseudo-terminal is
// as fast at any rate) and later: at a rate whose time for the request and
// the reply ends before the pseudo-terminal brings it, and at slow ones that
// cover it, with the adapter answering at once and 5 ms late. A low-latency
// command looks at the queue only while its reply can be due and sleeps in a
// read beyond that; every command gets its reply either way.
TEST_F(Commands, RepliesReachTheCommandAtAnyRateAndDelay) {
    for (int baud : {3000000, 115200, 9600}) {
        driver.ComPortClose();
        ASSERT_EQ(driver.ComPortInit(line.port, baud), 1) << baud;
        for (int delay : {0, 5}) {
            line.sim->SetReplyDelay(delay);
            for (int i = 0; i < 5; ++i) {
                int first = 0, second = 0;
                EXPECT_EQ(driver.GetVersion(&first, &second), 1) << baud << " baud, " << delay << " ms late";
                EXPECT_EQ(first * 10 + second, 10);
            }
        }
    }
}

// Windows cancels what a thread left pending on the port when the thread
// ends; a low-latency command makes its transfers on its own thread, and one
// that comes after a pause starts the worker's next wait read there. The
// line stays sound: events keep coming, commands keep working, and no line
// error is reported.
TEST_F(Commands, CommandsFromThreadsThatEndLeaveTheLineWorking) {
    for (unsigned round = 1; round <= 4; ++round) {
        SCOPED_TRACE(round);
        std::thread([this, round] {
            if (round % 2) Sleep(5);  // not right after the last command
            int first = 0, second = 0;
            EXPECT_EQ(driver.GetVersion(&first, &second), 1);
        }).join();
        line.sim->SendFrame(CanFrame(0, 0x123, {static_cast<unsigned char>(round)}));
        EXPECT_TRUE(host->WaitFramesFlowing(round, 10000));
        int first = 0, second = 0;
        EXPECT_EQ(driver.GetVersion(&first, &second), 1);
    }
    EXPECT_EQ(driver.ComPortError(), 0u);
    ASSERT_EQ(host->Frames().size(), 4u);
    EXPECT_EQ(host->Frames()[3].Data[0], 4);
}

TEST_F(Commands, AReplyTakenBeforeTheWaitBeginsCounts) {
    char payload[] = "V";
    ASSERT_EQ(driver.SendData(payload), 1);
    ASSERT_TRUE(line.sim->WaitRequests(1, 10000));
    // The worker takes the reply in before the wait begins.
    ASSERT_TRUE(WaitUntil([&] { return driver.m_ReplyArrived.load() == 1; }, 10000));
    char reply[TOVREL_BUFFER_SIZE] = {};
    EXPECT_EQ(driver.ReadData(reply, 1000), 1);
    EXPECT_EQ(std::string(reply), "V10");
}

TEST_F(Commands, EmptyReplySucceedsAndCopiesNothing) {
    line.sim->ScriptRawReply(":00\r");
    char payload[] = "R";
    ASSERT_EQ(driver.SendData(payload), 1);
    char reply[TOVREL_BUFFER_SIZE];
    memset(reply, 0x55, sizeof reply);
    EXPECT_EQ(driver.ReadData(reply, 1000), 1);
    EXPECT_EQ(reply[0], 0x55);
}

TEST_F(Commands, NegativeTimeoutWaitsLong) {
    line.sim->SetReplyDelay(1500);
    char payload[] = "V";
    ASSERT_EQ(driver.SendData(payload), 1);
    char reply[TOVREL_BUFFER_SIZE] = {};
    EXPECT_EQ(driver.ReadData(reply, -1), 1);
    EXPECT_EQ(reply[0], 'V');
}

TEST_F(Commands, AWaitAcrossTheClockWrapEndsOnTime) {
    if (!PlaceClock(0xFFFFFFFFu - 400)) GTEST_SKIP() << "the system clock cannot be placed on this platform";
    line.sim->SetFault(sim::Fault::NoReply);
    int first = 0, second = 0;
    DWORD start = GetTickCount();
    EXPECT_EQ(driver.GetVersion(&first, &second), 0);
    DWORD elapsed = GetTickCount() - start;
    EXPECT_GE(elapsed, 990u);
    EXPECT_LT(elapsed, 5000u);
    EXPECT_LT(timeGetTime(), 0x10000000u);  // the wait did cross the wrap
}

// Commands from the thread that owns the notification window: a notification
// that falls into the wait holds the worker, so the wait times out; nothing
// deadlocks, and once the thread pumps everything is delivered.
class CommandsFromWindowThread : public Connected {
protected:
    CommandsFromWindowThread() : Connected({DriverMode::OfTheRun, true}) {}
};

TEST_F(CommandsFromWindowThread, WaitEndsByTimeOutWhileEventsArrive) {
    Watchdog dog(30000, "a command from the window's thread deadlocked");
    line.sim->StartStream(50, 0, 0x55, 0);
    HostWindow::Pump(0);
    // The whole stream is on the line ahead of any reply: the worker takes
    // the first frame and is held delivering it.
    ASSERT_TRUE(WaitUntil([&] { return line.sim->FramesSent() >= 50; }, 10000));
    int first = 0, second = 0;
    EXPECT_EQ(driver.GetVersion(&first, &second), 0);
    ASSERT_TRUE(host->WaitFrames(50, 10000));
    EXPECT_EQ(driver.GetVersion(&first, &second), 1);
}

// Every reply is told from the events around it and reaches its waiting
// command, in order; the wait is generous, since on a loaded machine a reply
// may come late, and only a lost one fails. How fast replies come is the
// benchmark's business.
// Commands and requests of the host's own (SendData, ReadData) in turn, each
// right after the other: every request goes out and gets its own reply.
TEST_F(Commands, CommandsAndOwnRequestsInTurnEachGetTheirReply) {
    const char* scripted[] = {"V10", "V23", "V45", "V67"};
    for (int i = 0; i < 200; ++i) {
        int first = 0, second = 0;
        line.sim->ScriptReply(scripted[i % 4]);
        ASSERT_EQ(driver.GetVersion(&first, &second), 1) << "command " << i;
        EXPECT_EQ(first * 10 + second, atoi(scripted[i % 4] + 1)) << "command " << i;
        line.sim->ScriptReply(scripted[(i + 1) % 4]);
        char payload[] = "V";
        ASSERT_EQ(driver.SendData(payload), 1);
        char reply[TOVREL_BUFFER_SIZE] = {};
        ASSERT_EQ(driver.ReadData(reply, 5000), 1) << "request " << i << " got no reply: was it written?";
        EXPECT_STREQ(reply, scripted[(i + 1) % 4]) << "request " << i;
    }
    EXPECT_EQ(Requests(), std::vector<std::string>(400, "V"));
}

TEST_F(Commands, FromAnotherThreadEveryReplyArrivesWhileEventsFlow) {
    const uint32_t frames = 2000;
    line.sim->StartStream(frames, 2000, 0x55, 0);
    const char* scripted[] = {"V10", "V23", "V45"};
    for (int i = 0; i < 100; ++i) {
        line.sim->ScriptReply(scripted[i % 3]);
        char payload[] = "V";
        ASSERT_EQ(driver.SendData(payload), 1);
        char reply[TOVREL_BUFFER_SIZE] = {};
        ASSERT_EQ(driver.ReadData(reply, 60000), 1) << "the reply to request " << i << " was lost";
        EXPECT_STREQ(reply, scripted[i % 3]) << "request " << i;
    }
    EXPECT_EQ(Requests(), std::vector<std::string>(100, "V"));
    ASSERT_TRUE(host->WaitFramesFlowing(frames, 20000)) << "received " << host->Frames().size() << " of " << frames;
    std::vector<STRUCT_CAN_DATA> got = host->Frames();
    for (uint32_t i = 0; i < frames; ++i) ASSERT_EQ(sim::StreamSequence(got[i]), i);
}

// Several threads on one object take turns: every command returns what its
// own request got, and every request reaches the adapter once.
TEST_F(Commands, ThreadsSharingTheObjectEachGetTheirOwnReply) {
    const int writers = 8, frames = 125, askers = 2, asks = 125;
    line.sim->SetVersion('4', '2');
    std::atomic<int> written{0}, answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < frames; ++i) {
                STRUCT_CAN_DATA f = CanFrame(0, 0x100 + t, {static_cast<unsigned char>(i)});
                if (driver.WriteData(&f) == 1) ++written;
            }
        });
    for (int t = 0; t < askers; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < asks; ++i) {
                int first = -1, second = -1;
                if (driver.GetVersion(&first, &second) == 1 && first == 4 && second == 2) ++answered;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(written.load(), writers * frames);
    EXPECT_EQ(answered.load(), askers * asks);
    std::vector<std::string> got = Requests();
    std::set<std::string> frameRequests;
    size_t versions = 0;
    for (const std::string& r : got) {
        if (r == "V") ++versions;
        else frameRequests.insert(r);
    }
    EXPECT_EQ(got.size(), static_cast<size_t>(writers * frames + askers * asks));
    EXPECT_EQ(frameRequests.size(), static_cast<size_t>(writers * frames)) << "a frame went out twice or not at all";
    EXPECT_EQ(versions, static_cast<size_t>(askers * asks));
}

// A thread that keeps calling goes behind one that came while it held its
// turn: the newcomer waits for one command, not for the other's whole run.
TEST_F(Commands, ACallerIsServedBeforeOneThatKeepsCalling) {
    line.sim->SetReplyDelay(15);
    std::atomic<int> done{0};
    std::atomic<bool> stop{false};
    std::thread hog([&] {
        int first = 0, second = 0;
        for (int i = 0; i < 40 && !stop.load(); ++i) {
            EXPECT_EQ(driver.GetVersion(&first, &second), 1);
            ++done;
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return done.load() >= 1; }, 10000));
    int before = done.load();
    int first = 0, second = 0;
    EXPECT_EQ(driver.GetVersion(&first, &second), 1);
    int behind = done.load() - before;
    stop = true;
    hog.join();
    EXPECT_LE(behind, 2) << "the other thread made " << behind << " commands while this one waited its turn";
}

TEST(Exchange, SendDataQueuesOneFrameAndRefusesWhatDoesNotFit) {
    Probe driver;
    char v[] = "V";
    EXPECT_EQ(driver.SendData(v), 1);
    EXPECT_STREQ(driver.m_TxFrame, ":V56\r");
    EXPECT_EQ(driver.m_TxLength, 5);
    EXPECT_EQ(driver.m_TxPending.load(), 1);

    std::string fits(TOVREL_BUFFER_SIZE - 5, 'A');
    EXPECT_EQ(driver.SendData(&fits[0]), 1);
    EXPECT_EQ(driver.m_TxLength, TOVREL_BUFFER_SIZE - 1);
    std::string tooLong(TOVREL_BUFFER_SIZE - 4, 'A');
    driver.m_TxPending.store(0);
    EXPECT_EQ(driver.SendData(&tooLong[0]), 0);
    EXPECT_EQ(driver.m_TxPending.load(), 0);
    EXPECT_EQ(driver.m_TxLength, TOVREL_BUFFER_SIZE - 1);

    // A shorter frame leaves no trace of the longer one behind it.
    EXPECT_EQ(driver.SendData(v), 1);
    EXPECT_EQ(driver.m_TxFrame[5], 0);
    EXPECT_EQ(driver.m_TxFrame[TOVREL_BUFFER_SIZE - 2], 0);
}

// The same without a line: the frames dispatch sees after the reply, each a
// later reply or an event, leave the held reply as it came.
TEST(Exchange, LaterFramesLeaveTheHeldReplyWhole) {
    Probe driver;
    STRUCT_CAN_DATA record{};
    driver.SetBuffer(&record);
    char v[] = "V";
    ASSERT_EQ(driver.SendData(v), 1);
    // What the worker does when it takes the request.
    driver.m_TxPending.store(0);
    driver.m_ReplyArrived.store(0);
    driver.Dispatch("V23BB", 5);
    driver.Dispatch("V4567890CD", 10);
    driver.Dispatch("U0801231122334455667788CB", 25);
    driver.Dispatch("R52", 3);
    EXPECT_EQ(record.Id, 0x123u);  // the event went through meanwhile
    char reply[TOVREL_BUFFER_SIZE] = {};
    EXPECT_EQ(driver.ReadData(reply, 0), 1);
    EXPECT_STREQ(reply, "V23");
}

TEST(Exchange, ReadDataWithoutAWorkerTimesOut) {
    Probe driver;
    char reply[TOVREL_BUFFER_SIZE] = {};
    driver.Dispatch("R52", 3);  // a reply flagged before the wait began
    EXPECT_EQ(driver.m_ReplyArrived.load(), 1);
    EXPECT_EQ(driver.ReadData(reply, 0), 0);
    EXPECT_EQ(driver.ReadData(reply, 20), 0);
    char v[] = "V";
    EXPECT_EQ(driver.SendData(v), 1);  // queued, never written: no worker
    driver.Dispatch("R52", 3);
    EXPECT_EQ(driver.ReadData(reply, 20), 0);
}

}  // namespace
