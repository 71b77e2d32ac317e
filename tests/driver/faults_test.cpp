// What real lines and hosts do to the driver: noise, corrupt frames, a host
// that stalls, and a host that opens, closes and destroys while the worker is
// busy. Every frame the adapter sends is accounted for: it reaches the host,
// or the design drops it (here: it fails its checksum), and the tests say which.
#include <gtest/gtest.h>

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connected.h"
#include "protocol/frame.h"
#include "protocol/messages.h"
#include "sim_port.h"
#include "stream_frame.h"
#include "waits.h"
#include "watchdog.h"

namespace {

const int kBaud = 115200;

std::string Framed(const std::string& payload) {
    std::vector<char> frame(payload.size() + 8);
    int n = tovrel::ComposeFrame(frame.data(), frame.size(), payload.c_str());
    return std::string(frame.data(), n > 0 ? n : 0);
}

// The payload of a stream frame, as the simulator's streams make it.
std::string StreamPayload(uint32_t seq, unsigned int id = 0x123) {
    char head[16];
    snprintf(head, sizeof head, "U08%04X", id);
    return head + sim::StreamDataHex(seq);
}

std::vector<uint32_t> Sequences(const std::vector<STRUCT_CAN_DATA>& frames) {
    std::vector<uint32_t> out;
    for (const STRUCT_CAN_DATA& f : frames) out.push_back(sim::StreamSequence(f));
    return out;
}


using Faults = Connected;

// What the frame layer accepts out of bytes as they went out, decoded: the
// host must get exactly these, however the line cut the bytes into reads.
std::vector<STRUCT_CAN_DATA> Accepted(const std::string& wire) {
    std::unique_ptr<tovrel::FrameAssembler> assembler(new tovrel::FrameAssembler);
    std::vector<STRUCT_CAN_DATA> out;
    assembler->Feed(reinterpret_cast<const unsigned char*>(wire.data()), wire.size(), [&](const char* c, int n) {
        if (!tovrel::VerifyFrame(c, n) || tovrel::ClassifyFrame(c, n) != tovrel::FrameKind::Frame) return;
        STRUCT_CAN_DATA d;
        tovrel::DecodeCanFrame(c, n, d);
        out.push_back(d);
    });
    return out;
}

bool SameRecord(const STRUCT_CAN_DATA& a, const STRUCT_CAN_DATA& b) {
    return a.Extended == b.Extended && a.Remote == b.Remote && a.Length == b.Length && a.Id == b.Id &&
           memcmp(a.Data, b.Data, sizeof a.Data) == 0;
}

// A stream frame that came through whole.
bool Intact(const STRUCT_CAN_DATA& f) { return sim::IsStreamFrame(f, 0x123); }

// Noise is put at every position of a frame, from just before its ':' to
// just after its CR, with the line's writes cut where the noise begins and
// ends. Between frames it is skipped; inside one it breaks that frame, which
// then fails its checksum: the only frame lost. A stray CR that leaves two
// characters of content ("U0") makes a frame that passes, since a checksum
// field without digits reads 0, the sum of an empty payload: the design lets
// that one through, and the test counts it apart.
TEST_F(Faults, NoiseAnywhereLosesOnlyTheFrameItBreaks) {
    const std::string noises[] = {
        std::string("\x01#zz\n\x7f\xfe", 7),  // control and high bytes, no ':' or CR
        ":",                                  // a stray start
        "\r",                                 // a stray end
        ":\r",                                // an empty frame
        std::string(300, '~'),                // a long run
    };
    const size_t length = Framed(StreamPayload(0)).size();
    std::vector<uint32_t> expected;
    std::string wire;
    uint32_t seq = 0;
    size_t dropped = 0;
    for (const std::string& noise : noises) {
        for (size_t at = 0; at <= length; ++at) {
            std::string before = Framed(StreamPayload(seq));
            expected.push_back(seq++);
            std::string hit = Framed(StreamPayload(seq));
            std::string noisy = hit.substr(0, at) + noise + hit.substr(at);
            // The frame survives exactly when its bytes still stand together
            // (so a ':' right after its ':', or a CR right before its CR, spares it).
            if (noisy.find(hit) != std::string::npos) {
                expected.push_back(seq);
            } else {
                ++dropped;
            }
            ++seq;
            line.sim->SendRaw(before + hit.substr(0, at));
            Sleep(1);
            line.sim->SendRaw(noise);
            Sleep(1);
            line.sim->SendRaw(hit.substr(at));
            wire += before + noisy;
        }
    }
    line.sim->SendRaw(Framed(StreamPayload(seq)));
    wire += Framed(StreamPayload(seq));
    expected.push_back(seq++);
    const uint32_t sent = seq;

    std::vector<STRUCT_CAN_DATA> accepted = Accepted(wire);
    ASSERT_TRUE(host->WaitFramesFlowing(accepted.size(), 20000))
        << "received " << host->Frames().size() << " of " << accepted.size();
    Sleep(100);  // nothing more may come
    std::vector<STRUCT_CAN_DATA> frames = host->Frames();
    ASSERT_EQ(frames.size(), accepted.size());
    for (size_t i = 0; i < frames.size(); ++i) ASSERT_TRUE(SameRecord(frames[i], accepted[i])) << "frame " << i;

    std::vector<uint32_t> whole;
    size_t phantoms = 0;
    for (const STRUCT_CAN_DATA& f : frames) {
        if (Intact(f)) {
            whole.push_back(sim::StreamSequence(f));
        } else {
            ++phantoms;
        }
    }
    EXPECT_EQ(whole, expected);
    EXPECT_EQ(whole.size(), sent - dropped);
    // The one stray CR three bytes in: ":U0" CR.
    EXPECT_EQ(phantoms, 1u);
}

// Corruptions of the checksum and of the content, applied in turn to a stream
// of CAN frames and status events: exactly the corrupt ones are dropped.
TEST_F(Faults, FramesFailingTheirChecksumAreDroppedAndCounted) {
    struct Mutation {
        const char* what;
        bool kept;
        std::string (*apply)(const std::string& frame);
    };
    // frame: ':' payload, two checksum digits, CR
    static const Mutation mutations[] = {
        {"intact", true, [](const std::string& f) { return f; }},
        {"checksum in lower case", true,
         [](const std::string& f) {
             std::string out = f;
             for (size_t i = out.size() - 3; i < out.size() - 1; ++i) out[i] = static_cast<char>(tolower(out[i]));
             return out;
         }},
        {"checksum one too high", false,
         [](const std::string& f) {
             unsigned sum = tovrel::ReadHex(f.c_str() + f.size() - 3, 2);
             char digits[3];
             snprintf(digits, sizeof digits, "%02X", (sum + 1) & 0xFF);
             return f.substr(0, f.size() - 3) + digits + "\r";
         }},
        {"checksum high digit changed", false,
         [](const std::string& f) {
             std::string out = f;
             char& high = out[out.size() - 3];
             high = high == '0' ? '8' : '0';
             return out;
         }},
        {"a payload character changed", false,
         [](const std::string& f) {
             std::string out = f;
             out[out.size() - 4] = out[out.size() - 4] == '5' ? '4' : '5';
             return out;
         }},
        {"a payload character lost", false, [](const std::string& f) { return f.substr(0, 5) + f.substr(6); }},
        {"content of one character", false, [](const std::string& f) { return f.substr(0, 2) + "\r"; }},
    };
    const size_t kinds = sizeof mutations / sizeof mutations[0];

    std::vector<uint32_t> expectedFrames;
    std::vector<int> expectedStatuses;
    size_t sent = 0;
    size_t droppedFrames = 0, droppedStatuses = 0;
    std::string batch;
    for (uint32_t seq = 0; seq < 600; ++seq) {
        const Mutation& m = mutations[seq % kinds];
        batch += m.apply(Framed(StreamPayload(seq)));
        ++sent;
        if (m.kept) {
            expectedFrames.push_back(seq);
        } else {
            ++droppedFrames;
        }
        // A status event after each frame: bit 4 - code maps to the code.
        int code = static_cast<int>(seq % 5);
        char status[8];
        snprintf(status, sizeof status, "I%02X", 0x10 >> code);
        const Mutation& sm = mutations[(seq / 2) % kinds];
        batch += sm.apply(Framed(status));
        ++sent;
        if (sm.kept) {
            expectedStatuses.push_back(code);
        } else {
            ++droppedStatuses;
        }
        if (seq % 16 == 15) {
            line.sim->SendRaw(batch);
            batch.clear();
        }
    }
    line.sim->SendRaw(batch);

    ASSERT_TRUE(host->WaitFramesFlowing(expectedFrames.size(), 20000));
    ASSERT_TRUE(host->WaitStatuses(expectedStatuses.size(), 20000));
    Sleep(100);
    std::vector<STRUCT_CAN_DATA> frames = host->Frames();
    EXPECT_EQ(Sequences(frames), expectedFrames);
    EXPECT_EQ(host->Statuses(), expectedStatuses);
    EXPECT_EQ(frames.size() + host->Statuses().size(), sent - droppedFrames - droppedStatuses);
}

// A reply that fails its checksum is dropped like an event; the wait goes on
// and takes the good reply behind it.
TEST_F(Faults, ACorruptReplyIsSkippedAndTheGoodOneBehindItCounts) {
    std::string good = Framed("V23");
    std::string wrongSum = Framed("V99");
    wrongSum[wrongSum.size() - 2] = wrongSum[wrongSum.size() - 2] == '0' ? '1' : '0';
    std::string wrongHigh = ":V99" "48\r";  // "C8" with the high digit wrong
    std::string cut = Framed("V77");
    cut.insert(3, ":");  // the tail left after the ':' fails its checksum
    for (const std::string& bad : {wrongSum, wrongHigh, cut}) {
        line.sim->ScriptRawReply(bad + good);
        int first = 0, second = 0;
        EXPECT_EQ(driver.GetVersion(&first, &second), 1);
        EXPECT_EQ(first, 2);
        EXPECT_EQ(second, 3);
    }
    // The corrupt one alone ends the wait by its time-out; the next command works.
    line.sim->ScriptRawReply(wrongSum);
    int first = 0, second = 0;
    EXPECT_EQ(driver.GetVersion(&first, &second), 0);
    EXPECT_EQ(driver.GetVersion(&first, &second), 1);
    EXPECT_EQ(first, 1);
}

// The host's handler stalls on a frame ahead of a stream paced at 2000 frames
// a second, until the adapter has sent 100 more frames, which the line buffers
// meanwhile; and it sleeps 200 ms on one frame of a stream that runs as fast as
// the line takes it, which the full line holds back. Afterwards everything the
// line held arrives, in order, and nothing is lost: the host gets exactly what
// the adapter sent. The waits end on what the adapter did, not on a clock, so
// a loaded machine makes the test slower, never wrong.
TEST_F(Faults, AStalledHostIsServedAfterwardsInOrderAndLosesNothing) {
    const uint32_t paced = 2000, flood = 20000, n = paced + flood;
    const uint32_t floodStall = paced + 300;
    const unsigned int kMarker = 0x321;
    std::atomic<uint64_t> sentDuring[2] = {{0}, {0}};
    std::atomic<int> stalls{0};
    std::atomic<bool> pacedKeptComing{false};
    host->OnFrame([&](const STRUCT_CAN_DATA& f) {
        if (f.Id == kMarker) {
            uint64_t before = line.sim->FramesSent();
            pacedKeptComing = WaitUntil([&] { return line.sim->FramesSent() - before >= 100; }, 30000);
            sentDuring[0] = line.sim->FramesSent() - before;
            ++stalls;
        } else if (sim::StreamSequence(f) == floodStall) {
            uint64_t before = line.sim->FramesSent();
            Sleep(200);
            sentDuring[1] = line.sim->FramesSent() - before;
            ++stalls;
        }
    });
    line.sim->StartStream(1, 0, kMarker, 0);
    line.sim->StartStream(paced, paced, 0x123, 0);
    line.sim->StartStream(flood, 0, 0x123, paced);
    ASSERT_TRUE(host->WaitFramesFlowing(n + 1, 30000)) << "received " << host->Frames().size() << " of " << n + 1;
    ASSERT_TRUE(line.sim->WaitStreamDone(30000));

    EXPECT_EQ(stalls.load(), 2);
    EXPECT_EQ(line.sim->FramesSent(), n + 1);
    std::vector<STRUCT_CAN_DATA> frames = host->Frames();
    ASSERT_EQ(frames.size(), n + 1);
    EXPECT_EQ(frames[0].Id, kMarker);
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(sim::StreamSequence(frames[i + 1]), i) << "frame " << i;
    // Paced: frames kept coming while the host was stalled.
    EXPECT_TRUE(pacedKeptComing.load()) << "the adapter sent only " << sentDuring[0] << " frames during the stall";
    // Flood: the adapter could not run on to the end of its stream; the full
    // line held it back rather than losing frames.
    EXPECT_LT(sentDuring[1].load(), n - floodStall - 1);
    RecordProperty("sent_during_paced_stall", static_cast<int>(sentDuring[0].load()));
    RecordProperty("sent_during_flood_stall", static_cast<int>(sentDuring[1].load()));
}

// ComPortInit and ComPortClose from the host while a flood keeps the worker
// reading and queued requests keep it writing: every open works, nothing
// hangs or is used after release, and afterwards the object serves a new
// line completely.
TEST_F(Faults, OpeningAndClosingWhileTheWorkerTransfers) {
    Watchdog dog(120000, "opening and closing while the worker transfers hung");
    // Counts the frames of the second line, which come after the loop.
    std::atomic<uint32_t> fresh{0};
    std::atomic<uint32_t> outOfOrder{0};
    host->OnFrame([&](const STRUCT_CAN_DATA& f) {
        if (f.Id != 0x456) return;
        if (sim::StreamSequence(f) != fresh) ++outOfOrder;
        ++fresh;
    });
    line.sim->StartStream(100000000, 0);
    ASSERT_TRUE(host->WaitFrames(1, 5000));
    char request[] = "G00";
    int failedOpens = 0;
    for (int i = 0; i < 1000; ++i) {
        driver.SendData(request);
        if (i % 2) Sleep(1);
        if (i % 4 == 3) {
            driver.ComPortClose();
            if (driver.ComPortIsOpened()) ++failedOpens;
        }
        // On an open port this closes it first, while the worker may be inside it.
        if (driver.ComPortInit(line.port, kBaud) != 1) ++failedOpens;
    }
    EXPECT_EQ(failedOpens, 0);
    EXPECT_GT(host->Frames().size(), 1u) << "the worker was not reading";
    EXPECT_GT(line.sim->Requests().size(), 0u) << "the worker was not writing";

    SimPort next = OpenSimPort();
    ASSERT_NE(next.port, 0);
    ASSERT_EQ(driver.ComPortInit(next.port, kBaud), 1);
    const uint32_t n = 2000;
    next.sim->StartStream(n, 0, 0x456);
    EXPECT_TRUE(WaitFlowing([&] { return static_cast<size_t>(fresh.load()); }, n, 20000))
        << "received " << fresh << " of " << n;
    Sleep(50);
    EXPECT_EQ(fresh.load(), n);
    EXPECT_EQ(outOfOrder.load(), 0u);
    int first = 0, second = 0;
    EXPECT_EQ(driver.GetVersion(&first, &second), 1);
}

// Destruction while a flood of events goes to the host: with the host window
// on a thread of its own (the worker waits for that thread's handler) and on
// the destroying thread itself (the worker waits for the destructor to pump),
// at varying moments after the open.
class DestroyDuringFlood : public ::testing::TestWithParam<bool> {};

TEST_P(DestroyDuringFlood, ThousandTimes) {
    SimPort line = OpenSimPort();
    ASSERT_NE(line.port, 0);
    std::unique_ptr<HostWindow> host = GetParam() ? HostWindow::OnOwnThread() : HostWindow::OnThisThread();
    Watchdog dog(300000, "destroying a driver during a flood hung");
    line.sim->StartStream(100000000, 0);
    for (int round = 0; round < 1000; ++round) {
        Probe* driver = new Probe;
        host->Attach(*driver);
        ASSERT_EQ(driver->ComPortInit(line.port, kBaud), 1) << "round " << round;
        for (int k = 0; k < round % 3; ++k) Sleep(1);
        delete driver;
    }
    EXPECT_FALSE(host->Frames().empty()) << "the flood never reached the host";
}

INSTANTIATE_TEST_SUITE_P(Destruction, DestroyDuringFlood, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "HostOnItsOwnThread" : "HostOnTheDestroyingThread";
                         });

// Destruction while a command is under way. The object may not be destroyed
// while another thread is inside one of its methods, so the thread that
// issued the request destroys it: with the request still queued or being
// written, once the adapter has it and its reply is on the line, or right
// after a wait that the reply may or may not have ended.
TEST(Destruction, DuringACommandExchangeThousandTimes) {
    SimPort line = OpenSimPort();
    ASSERT_NE(line.port, 0);
    auto host = HostWindow::OnOwnThread();
    Watchdog dog(180000, "destroying a driver during a command exchange hung");
    std::vector<char> reply(TOVREL_BUFFER_SIZE);
    int received = 0;
    for (int round = 0; round < 1000; ++round) {
        Probe* driver = new Probe;
        host->Attach(*driver);
        ASSERT_EQ(driver->ComPortInit(line.port, kBaud), 1) << "round " << round;
        char request[] = "V";
        ASSERT_EQ(driver->SendData(request), 1);
        switch (round % 3) {
        case 0:
            break;
        case 1:
            EXPECT_TRUE(line.sim->WaitRequests(static_cast<size_t>(received) + 1, 20000)) << "round " << round;
            break;
        case 2:
            driver->ReadData(reply.data(), 1 + round % 4);
            break;
        }
        delete driver;
        received = static_cast<int>(line.sim->Requests().size());
    }
    EXPECT_GE(received, 333);
    EXPECT_GT(line.sim->FramesSent(), 0u);

    // The line is left fit for the next object.
    Probe driver;
    host->Attach(driver);
    ASSERT_EQ(driver.ComPortInit(line.port, kBaud), 1);
    int first = 0, second = 0;
    EXPECT_EQ(driver.GetVersion(&first, &second), 1);
}

}  // namespace
