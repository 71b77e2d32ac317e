// The CAN bus as the tools model it: arbitration order (tools/bus; a
// frame's bit count is the library's, tests/protocol), and the simulated
// bus that several simulated adapters share (tools/sim/bus.h), paced and
// unpaced.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "bus.h"
#include "bus_schedule.h"
#include "frame_bits.h"
#include "test_records.h"

namespace {

STRUCT_CAN_DATA Remote(int extended, unsigned int id) {
    STRUCT_CAN_DATA f = CanFrame(extended, id, {});
    f.Remote = 1;
    return f;
}

TEST(ArbitrationKey, TheFrameThatSendsTheFirstDominantBitWins) {
    struct Case {
        STRUCT_CAN_DATA winner, loser;
        const char* why;
    };
    const Case cases[] = {
        {CanFrame(0, 0x100, {}), CanFrame(0, 0x101, {}), "lower identifier"},
        {CanFrame(0, 0x0FF, {1, 2, 3}), CanFrame(0, 0x100, {}), "identifier before length"},
        {CanFrame(0, 0x123, {}), Remote(0, 0x123), "data frame before its remote request"},
        {CanFrame(0, 0x123, {}), CanFrame(1, 0x123u << 18, {}), "standard before extended of the same base"},
        {Remote(0, 0x123), CanFrame(1, 0x123u << 18, {}), "even a remote request: SRR is recessive"},
        {CanFrame(1, 0x122u << 18 | 0x3FFFF, {}), CanFrame(0, 0x123, {}), "extended with a lower base"},
        {CanFrame(1, 0x18FF0001, {}), CanFrame(1, 0x18FF0002, {}), "extension bits"},
        {CanFrame(1, 0x18FF0001, {}), Remote(1, 0x18FF0001), "extended data before its remote request"},
    };
    for (const Case& c : cases) {
        EXPECT_LT(bus::ArbitrationKey(c.winner), bus::ArbitrationKey(c.loser)) << c.why;
    }
    // Data bytes take no part.
    EXPECT_EQ(bus::ArbitrationKey(CanFrame(0, 0x7FF, {})), bus::ArbitrationKey(CanFrame(0, 0x7FF, {9, 9})));
}

// What each node heard, in order.
struct Heard {
    std::mutex mutex;
    std::vector<std::pair<STRUCT_CAN_DATA, bool>> frames;
    sim::Listener Listener() {
        return [this](const STRUCT_CAN_DATA& f, bool own) {
            std::lock_guard<std::mutex> lock(mutex);
            frames.push_back({f, own});
        };
    }
    size_t Size() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.size();
    }
};

bool Same(const STRUCT_CAN_DATA& a, const STRUCT_CAN_DATA& b) { return memcmp(&a, &b, sizeof a) == 0; }

TEST(LocalBus, EveryNodeHearsEveryFrameItsOwnMarked) {
    sim::LocalBus bus;
    Heard a, b, c;
    auto tapA = bus.Join(a.Listener()), tapB = bus.Join(b.Listener());
    auto tapC = bus.Join(c.Listener());
    tapA->Transmit(CanFrame(0, 0x100, {1}));
    tapB->Transmit(CanFrame(1, 0x18FF0001, {2, 3}));
    for (Heard* h : {&a, &b, &c}) {
        ASSERT_EQ(h->Size(), 2u);
        EXPECT_TRUE(Same(h->frames[0].first, CanFrame(0, 0x100, {1})));
        EXPECT_TRUE(Same(h->frames[1].first, CanFrame(1, 0x18FF0001, {2, 3})));
    }
    EXPECT_TRUE(a.frames[0].second && !a.frames[1].second);
    EXPECT_TRUE(!b.frames[0].second && b.frames[1].second);
    EXPECT_TRUE(!c.frames[0].second && !c.frames[1].second);

    // A node that left hears nothing more, and the others go on.
    tapC.reset();
    tapA->Transmit(CanFrame(0, 0x101, {}));
    EXPECT_EQ(c.Size(), 2u);
    EXPECT_EQ(b.Size(), 3u);
    EXPECT_EQ(bus.Counts().frames, 3u);
}

TEST(LocalBus, PacedFloodFromTwoNodesGoesByArbitrationAndLosesNothing) {
    const double bitrate = 500000;
    sim::LocalBus bus(bitrate);
    bus.Record(true);
    Heard a, b, watcher;
    auto tapA = bus.Join(a.Listener()), tapB = bus.Join(b.Listener()), tapW = bus.Join(watcher.Listener());
    // Two nodes send bursts of frames on interleaved identifiers, each faster
    // than the bus carries them, so that frames of both are pending at once.
    const int kBursts = 6, kBurst = 40;
    auto flood = [&](sim::Tap* tap, unsigned int base) {
        for (int burst = 0; burst < kBursts; ++burst) {
            for (int i = 0; i < kBurst; ++i) {
                unsigned int id = base + 0x10 * static_cast<unsigned int>(i % 4);
                tap->Transmit(CanFrame(0, id, {static_cast<unsigned char>(burst), static_cast<unsigned char>(i)}));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    };
    std::thread ta(flood, tapA.get(), 0x200), tb(flood, tapB.get(), 0x205);
    ta.join();
    tb.join();
    const size_t total = 2 * kBursts * kBurst;
    for (int i = 0; i < 1000 && watcher.Size() < total; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(watcher.Size(), total) << "frames lost or the bus stalled";

    std::vector<sim::LocalBus::Carried> carried = bus.History();
    ASSERT_EQ(carried.size(), total);
    EXPECT_TRUE(FollowsArbitration(carried, bitrate));
    // Every node heard the bus's order; a node's frames of one identifier keep their order.
    for (Heard* h : {&a, &b, &watcher}) {
        ASSERT_EQ(h->Size(), total);
        for (size_t i = 0; i < total; ++i) ASSERT_TRUE(Same(h->frames[i].first, carried[i].frame)) << i;
    }
    std::map<unsigned int, int> last;
    for (const auto& f : carried) {
        int n = f.frame.Data[0] * kBurst + f.frame.Data[1];
        auto it = last.find(f.frame.Id);
        if (it != last.end()) {
            EXPECT_GT(n, it->second) << std::hex << f.frame.Id;
        }
        last[f.frame.Id] = n;
    }
    // The bus's clock: while frames waited it was never idle, so the bits over
    // the busy stretch are exactly the bitrate.
    double busy = 0;
    for (const auto& f : carried) busy += f.end - f.start;
    EXPECT_EQ(bus.Counts().bits, [&] {
        uint64_t bits = 0;
        for (const auto& f : carried) bits += static_cast<uint64_t>(bus::FrameBits(f.frame));
        return bits;
    }());
    EXPECT_NEAR(bus.Counts().bits / busy, bitrate, 1e-6 * bitrate);
}

TEST(LocalBus, TheLowestIdentifierWaitingGoesNextButOvertakesNeitherTheBusNorItsOwnNode) {
    // Slow enough that the test thread queues everything while the first frame is on the bus.
    const double bitrate = 2000;
    sim::LocalBus bus(bitrate);
    bus.Record(true);
    Heard watcher;
    auto tapA = bus.Join([](const STRUCT_CAN_DATA&, bool) {}), tapB = bus.Join(watcher.Listener());
    auto tapC = bus.Join([](const STRUCT_CAN_DATA&, bool) {});
    tapA->Transmit(CanFrame(0, 0x700, {}));  // takes the idle bus at once
    tapA->Transmit(CanFrame(0, 0x600, {}));
    tapB->Transmit(CanFrame(0, 0x500, {1}));
    tapA->Transmit(CanFrame(0, 0x050, {}));  // behind its node's 0x600
    tapC->Transmit(CanFrame(0, 0x100, {}));
    tapB->Transmit(CanFrame(0, 0x500, {2}));
    for (int i = 0; i < 400 && watcher.Size() < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(watcher.Size(), 6u);
    std::vector<unsigned int> ids;
    for (const auto& f : bus.History()) ids.push_back(f.frame.Id << 8 | (f.frame.Length ? f.frame.Data[0] : 0));
    EXPECT_EQ(ids, (std::vector<unsigned int>{0x70000, 0x10000, 0x50001, 0x50002, 0x60000, 0x05000}));
    EXPECT_TRUE(FollowsArbitration(bus.History(), bitrate));
}

TEST(LocalBus, ANodeThatLeavesTakesItsPendingFramesAlong) {
    sim::LocalBus bus(2000);
    Heard watcher;
    auto tapA = bus.Join([](const STRUCT_CAN_DATA&, bool) {}), tapB = bus.Join(watcher.Listener());
    auto tapC = bus.Join([](const STRUCT_CAN_DATA&, bool) {});
    tapC->Transmit(CanFrame(0, 0x100, {}));
    tapA->Transmit(CanFrame(0, 0x200, {}));
    tapA->Transmit(CanFrame(0, 0x201, {}));
    tapA.reset();  // while 0x100 is on the bus; 0x200 and 0x201 never go
    tapC->Transmit(CanFrame(0, 0x300, {}));
    for (int i = 0; i < 400 && watcher.Size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(watcher.Size(), 2u);
    EXPECT_EQ(watcher.frames[0].first.Id, 0x100u);
    EXPECT_EQ(watcher.frames[1].first.Id, 0x300u);
}

}  // namespace
