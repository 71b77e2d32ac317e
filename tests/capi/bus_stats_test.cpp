// The bus statistics through the C interface (and the class's face of them):
// the simulated adapter on a real line, in each receive mode, and a paced
// simulated bus whose own count of bit times the load must match.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bus.h"
#include "host.h"
#include "protocol/frame_bits.h"
#include "sim_port.h"
#include "test_records.h"
#include "tovrelc.h"
#include "waits.h"

namespace {

const int kBaud = 115200;

tovrel_bus_stats BusStats(tovrel_handle* h, uint32_t bitrate, std::vector<tovrel_id_stats>* ids = nullptr) {
    tovrel_bus_stats s;
    memset(&s, 0x55, sizeof s);
    std::vector<tovrel_id_stats> room(64);
    uint32_t count = 0;
    EXPECT_EQ(tovrel_get_bus_stats(h, bitrate, &s, room.data(), static_cast<uint32_t>(room.size()), &count), TOVREL_OK)
        << tovrel_last_error_message();
    room.resize(count);
    if (ids) *ids = room;
    return s;
}

uint64_t BitsOf(const std::vector<STRUCT_CAN_DATA>& frames) {
    uint64_t bits = 0;
    for (const auto& f : frames) bits += static_cast<uint64_t>(tovrel::FrameBits(f));
    return bits;
}

class CApiBusStats : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(tovrel_create(&h), TOVREL_OK); }
    void TearDown() override { EXPECT_EQ(tovrel_destroy(h), TOVREL_OK); }
    tovrel_handle* h = nullptr;
};

TEST_F(CApiBusStats, EachWrongArgumentHasItsOwnResultAndText) {
    tovrel_bus_stats s;
    tovrel_id_stats ids[2];
    uint32_t count = 7;
    const struct {
        int32_t result, expected;
        const char* text;
    } cases[] = {
        {tovrel_get_bus_stats(NULL, 500000, &s, ids, 2, &count), TOVREL_ERROR_ARGUMENT, "handle is NULL"},
        {tovrel_get_bus_stats(h, 999, &s, ids, 2, &count), TOVREL_ERROR_ARGUMENT,
         "bitrate 999 is out of its range: 1000..10000000 bit/s"},
        {tovrel_get_bus_stats(h, 10000001, &s, ids, 2, &count), TOVREL_ERROR_ARGUMENT, "bitrate 10000001"},
        {tovrel_get_bus_stats(h, 500000, NULL, ids, 2, &count), TOVREL_ERROR_ARGUMENT, "stats is NULL"},
        {tovrel_get_bus_stats(h, 500000, &s, NULL, 2, &count), TOVREL_ERROR_ARGUMENT,
         "ids is NULL with capacity 2: give capacity 0 for the totals alone"},
        {tovrel_bus_stats_window(NULL, 1000), TOVREL_ERROR_ARGUMENT, "handle is NULL"},
        {tovrel_bus_stats_window(h, 9), TOVREL_ERROR_ARGUMENT, "window_ms 9 is out of its range: 10..60000 milliseconds"},
        {tovrel_bus_stats_window(h, 60001), TOVREL_ERROR_ARGUMENT, "window_ms 60001"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, c.expected) << c.text;
    }
    // The texts, each checked right after its own call.
    EXPECT_EQ(tovrel_get_bus_stats(h, 999, &s, ids, 2, &count), TOVREL_ERROR_ARGUMENT);
    EXPECT_STREQ(tovrel_last_error_message(), "bitrate 999 is out of its range: 1000..10000000 bit/s, the bus's own rate");
    EXPECT_EQ(tovrel_get_bus_stats(h, 500000, &s, NULL, 2, &count), TOVREL_ERROR_ARGUMENT);
    EXPECT_STREQ(tovrel_last_error_message(), "ids is NULL with capacity 2: give capacity 0 for the totals alone");
    EXPECT_EQ(tovrel_bus_stats_window(h, 9), TOVREL_ERROR_ARGUMENT);
    EXPECT_STREQ(tovrel_last_error_message(), "window_ms 9 is out of its range: 10..60000 milliseconds");
    EXPECT_EQ(count, 7u) << "a refused call writes nothing";

    // A closed handle has a quiet bus, and the edges of the ranges are taken.
    EXPECT_EQ(tovrel_bus_stats_window(h, 10), TOVREL_OK);
    EXPECT_EQ(tovrel_bus_stats_window(h, 60000), TOVREL_OK);
    EXPECT_EQ(tovrel_get_bus_stats(h, 1000, &s, NULL, 0, NULL), TOVREL_OK);
    EXPECT_EQ(tovrel_get_bus_stats(h, 10000000, &s, ids, 2, &count), TOVREL_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(s.frames, 0u);
    EXPECT_EQ(s.identifiers, 0u);
    EXPECT_EQ(s.bitrate, 10000000u);
    EXPECT_LE(s.span_us, 60000000u);
}

// A handle open on a line to the simulated adapter.
class CApiBusStatsOnLine : public CApiBusStats {
protected:
    void SetUp() override {
        CApiBusStats::SetUp();
        line = OpenSimPort();
        ASSERT_NE(line.port, 0);
    }
    void Open() { ASSERT_EQ(tovrel_open(h, line.port, kBaud), TOVREL_OK) << "COM" << line.port; }
    // Sends the frames and waits until the statistics hold `total`.
    void SendAndCount(const std::vector<STRUCT_CAN_DATA>& frames, size_t total) {
        for (const auto& f : frames) line.sim->SendFrame(f);
        tovrel_bus_stats s;
        bool all = WaitFlowing(
            [&] {
                tovrel_get_bus_stats(h, 500000, &s, NULL, 0, NULL);
                return static_cast<size_t>(s.frames);
            },
            total, 3000);
        EXPECT_TRUE(all) << s.frames << " of " << total << " counted";
    }
    SimPort line;
};

const std::vector<STRUCT_CAN_DATA> kSent = {
    CanFrame(0, 0x123, {0x11, 0xAB}), CanFrame(1, 0x123, {1}),        CanFrame(0, 0x123, {0x11, 0xAC}),
    CanFrame(1, 0x18FF0001, {1, 2, 3, 4, 5, 6, 7, 8}), CanFrame(0, 0x7FF, {}), CanFrame(0, 0x123, {}),
};

// What kSent gives: 0x123 three times, 0x7FF, then extended 0x123 and 0x18FF0001.
void ExpectTheSentFrames(const tovrel_bus_stats& s, const std::vector<tovrel_id_stats>& ids) {
    EXPECT_EQ(s.frames, kSent.size());
    EXPECT_EQ(s.bits, BitsOf(kSent));
    EXPECT_EQ(s.identifiers, 4u);
    ASSERT_EQ(ids.size(), 4u);
    const struct {
        uint32_t id;
        uint8_t extended;
        uint32_t frames;
    } expected[] = {{0x123, 0, 3}, {0x7FF, 0, 1}, {0x123, 1, 1}, {0x18FF0001, 1, 1}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(ids[i].id, expected[i].id) << i;
        EXPECT_EQ(ids[i].extended, expected[i].extended) << i;
        EXPECT_EQ(ids[i].frames, expected[i].frames) << i;
    }
    EXPECT_LE(ids[0].interval_min_us, ids[0].interval_mean_us);
    EXPECT_LE(ids[0].interval_mean_us, ids[0].interval_max_us);
}

// A callback that reads the statistics, which hold the frame it is given.
struct Seen {
    tovrel_handle* h = nullptr;
    std::atomic<int> frames{0};
    std::atomic<int> failed{0};
};

void TOVREL_CALL OnMessage(void* user, const tovrel_message* message) {
    Seen* seen = static_cast<Seen*>(user);
    tovrel_bus_stats inside;
    if (tovrel_get_bus_stats(seen->h, 500000, &inside, NULL, 0, NULL) != TOVREL_OK || inside.frames == 0)
        seen->failed.fetch_add(1);
    if (message->kind == TOVREL_KIND_FRAME) seen->frames.fetch_add(1);
}

TEST_F(CApiBusStatsOnLine, EveryReceiveModeCountsTheFramesWithTheHandlesCounters) {
    // Queue mode: counted as decoded, before the host takes them.
    ASSERT_EQ(tovrel_receive_queue(h, 64), TOVREL_OK);
    Open();
    SendAndCount(kSent, kSent.size());
    std::vector<tovrel_id_stats> ids;
    tovrel_bus_stats s = BusStats(h, 500000, &ids);
    ExpectTheSentFrames(s, ids);
    EXPECT_EQ(s.counters.frames_delivered, 0u) << "none taken from the queue yet";
    tovrel_message m;
    while (tovrel_receive(h, &m, 0) == TOVREL_OK) {
    }
    tovrel_stats counters;
    ASSERT_EQ(tovrel_get_stats(h, &counters), TOVREL_OK);
    s = BusStats(h, 500000);
    EXPECT_EQ(memcmp(&s.counters, &counters, sizeof counters), 0) << "the counters are tovrel_get_stats's";
    EXPECT_EQ(s.counters.frames_delivered, kSent.size());

    // Too little room: the first records, the totals, and its own result.
    tovrel_id_stats two[2];
    uint32_t count = 0;
    EXPECT_EQ(tovrel_get_bus_stats(h, 500000, &s, two, 2, &count), TOVREL_ERROR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(tovrel_last_error_message(),
                 "ids has room for 2 records, and the window holds 4 identifiers: the first 2 are written");
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(s.identifiers, 4u);
    EXPECT_EQ(s.frames, kSent.size());
    EXPECT_EQ(two[1].id, 0x7FFu);
    EXPECT_EQ(tovrel_get_bus_stats(h, 500000, &s, NULL, 0, &count), TOVREL_OK) << "no records asked for";
    EXPECT_EQ(count, 0u);

    // Callback mode; the statistics may be read inside the callback. The
    // open starts the figures afresh.
    ASSERT_EQ(tovrel_close(h), TOVREL_OK);
    Seen seen;
    seen.h = h;
    ASSERT_EQ(tovrel_receive_callback(h, OnMessage, &seen), TOVREL_OK);
    Open();
    EXPECT_EQ(BusStats(h, 500000).frames, 0u) << "the open starts afresh";
    SendAndCount(kSent, kSent.size());
    ExpectTheSentFrames(BusStats(h, 500000, &ids), ids);
    EXPECT_TRUE(WaitUntil([&] { return seen.frames.load() == static_cast<int>(kSent.size()); }, 3000));
    EXPECT_EQ(seen.failed.load(), 0);

    // Window mode.
    ASSERT_EQ(tovrel_close(h), TOVREL_OK);
    std::unique_ptr<HostWindow> host = HostWindow::OnOwnThread();
    ASSERT_EQ(tovrel_receive_window(h, host->wnd, kNotifyMsg), TOVREL_OK);
    Open();
    SendAndCount(kSent, kSent.size());
    ExpectTheSentFrames(BusStats(h, 500000, &ids), ids);
    ASSERT_EQ(tovrel_close(h), TOVREL_OK);
}

TEST_F(CApiBusStatsOnLine, FramesLeaveTheWindowAsItSlides) {
    ASSERT_EQ(tovrel_bus_stats_window(h, 400), TOVREL_OK);
    Open();
    SendAndCount({CanFrame(0, 0x100, {1})}, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    SendAndCount({CanFrame(0, 0x100, {1}), CanFrame(0, 0x100, {1})}, 3);
    // The first frame leaves 400 ms after it came; the two others 100 ms later.
    tovrel_bus_stats s;
    ASSERT_TRUE(WaitUntil(
        [&] {
            tovrel_get_bus_stats(h, 500000, &s, NULL, 0, NULL);
            return s.frames < 3;
        },
        3000))
        << "the window never slid";
    EXPECT_EQ(s.frames, 2u);
    EXPECT_EQ(s.span_us, 400000u);
    ASSERT_TRUE(WaitUntil(
        [&] {
            tovrel_get_bus_stats(h, 500000, &s, NULL, 0, NULL);
            return s.frames == 0;
        },
        3000));
    EXPECT_EQ(s.load_percent, 0.0);
}

TEST_F(CApiBusStatsOnLine, TheClassCountsFramesNoHostTakes) {
    // No window and no receive record: the frames reach nobody, and count.
    CTovrel driver;
    ASSERT_EQ(driver.SetBusWindow(9), 0);
    ASSERT_EQ(driver.SetBusWindow(5000), 1);
    ASSERT_EQ(driver.ComPortInit(line.port, kBaud), 1);
    for (const auto& f : kSent) line.sim->SendFrame(f);
    tovrel_bus_stats s;
    std::vector<tovrel_id_stats> ids(4);
    unsigned int count = 0;
    ASSERT_TRUE(WaitFlowing(
        [&] {
            driver.GetBusStats(500000, &s, ids.data(), 4, &count);
            return static_cast<size_t>(s.frames);
        },
        kSent.size(), 3000));
    EXPECT_EQ(driver.GetBusStats(500000, &s, ids.data(), 4, &count), 1);
    ids.resize(count);
    ExpectTheSentFrames(s, ids);
    EXPECT_EQ(s.counters.frames_delivered, 0u) << "the class keeps no delivery count";
    EXPECT_EQ(driver.GetBusStats(500000, &s, ids.data(), 3, &count), 0) << "room for 3 of 4";
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(driver.GetBusStats(500000, &s, nullptr, 0, nullptr), 1) << "the totals alone";
    EXPECT_EQ(driver.GetBusStats(999, &s, nullptr, 0, nullptr), 0);
    EXPECT_EQ(driver.GetBusStats(500000, &s, nullptr, 1, nullptr), 0);
}

// An adapter on a paced simulated bus, a handle open on it, and a node of
// the test's own that transmits onto the bus.
class CApiBusStatsOnBus : public CApiBusStats {
protected:
    static constexpr double kBitrate = 125000;
    void SetUp() override {
        CApiBusStats::SetUp();
        bus.reset(new sim::LocalBus(kBitrate));
        line = OpenSimPort();
        ASSERT_NE(line.port, 0);
        ASSERT_TRUE(line.sim->Join(*bus));
        node = bus->Join([](const STRUCT_CAN_DATA&, bool) {});
        ASSERT_TRUE(node);
        ASSERT_EQ(tovrel_receive_queue(h, 65536), TOVREL_OK);
    }
    void TearDown() override {
        CApiBusStats::TearDown();
        node.reset();
        line = SimPort();
        bus.reset();
    }
    // Takes n frames from the queue, waiting while they keep coming.
    size_t Take(size_t n) {
        size_t got = 0;
        tovrel_message m;
        while (got < n && tovrel_receive(h, &m, 3000) == TOVREL_OK)
            if (m.kind == TOVREL_KIND_FRAME) ++got;
        return got;
    }
    std::unique_ptr<sim::LocalBus> bus;
    SimPort line;
    std::unique_ptr<sim::Tap> node;
};

TEST_F(CApiBusStatsOnBus, TheLoadIsTheBusOwnCountOfBitTimes) {
    ASSERT_EQ(tovrel_bus_stats_window(h, 10000), TOVREL_OK);
    ASSERT_EQ(tovrel_open(h, line.port, kBaud), TOVREL_OK);
    // Every kind of frame, with data that stuffs and data that does not.
    std::vector<STRUCT_CAN_DATA> frames;
    for (unsigned i = 0; i < 60; ++i) {
        STRUCT_CAN_DATA f = CanFrame(i % 3 == 2, i % 3 == 2 ? 0x18FF0000 + i : 0x100 + i % 7, {});
        f.Length = static_cast<int>(i % 9);
        for (int b = 0; b < f.Length; ++b) f.Data[b] = static_cast<unsigned char>(i % 2 ? 0 : i * 31 + b);
        f.Remote = i % 11 == 10;
        frames.push_back(f);
        node->Transmit(f);
    }
    ASSERT_EQ(Take(frames.size()), frames.size());
    std::vector<tovrel_id_stats> ids;
    tovrel_bus_stats s = BusStats(h, static_cast<uint32_t>(kBitrate), &ids);
    sim::LocalBus::Totals carried = bus->Counts();
    EXPECT_EQ(s.frames, carried.frames);
    EXPECT_EQ(s.bits, carried.bits) << "the bus's own count of bit times";
    EXPECT_EQ(s.bits, BitsOf(frames));
    double expected = 100.0 * carried.bits / (kBitrate * s.span_us / 1e6);
    EXPECT_NEAR(s.load_percent, expected, expected * 1e-9);
    EXPECT_DOUBLE_EQ(s.frames_per_second, s.frames / (s.span_us / 1e6));
    EXPECT_EQ(s.identifiers, 7u + 20u);
}

TEST_F(CApiBusStatsOnBus, ABusNeverIdleIsLoadedAHundredPercent) {
    // Frames queued faster than the bus carries them keep it busy; over a
    // window of a second within that, the load is 100 %, to within the
    // difference of the driver's delays at the window's two ends.
    ASSERT_EQ(tovrel_open(h, line.port, kBaud), TOVREL_OK);
    const int kFrames = 1700;  // about 1.6 s of the bus at 125 kbit/s
    for (int i = 0; i < kFrames; ++i) node->Transmit(CanFrame(i % 4 == 3, 0x100 + i % 4, {0xA5, static_cast<unsigned char>(i), 0x5A, 0, 1, 2, 3, 4}));
    ASSERT_EQ(Take(1), 1u);
    auto first = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(first + std::chrono::milliseconds(1200));
    tovrel_bus_stats s = BusStats(h, static_cast<uint32_t>(kBitrate));
    sim::LocalBus::Totals carried = bus->Counts();
    size_t taken = 1 + Take(static_cast<size_t>(carried.frames) - 1);
    ASSERT_LT(carried.frames, static_cast<uint64_t>(kFrames)) << "the bus was idle before the figures were taken";
    EXPECT_EQ(s.span_us, 1000000u);
    EXPECT_NEAR(s.load_percent, 100.0, 1.0) << s.frames << " frames, " << s.bits << " bits in " << s.span_us
                                            << " us; the bus had carried " << carried.frames << ", the host took "
                                            << taken;
}

TEST_F(CApiBusStatsOnBus, RatesAndIntervalsFollowTheSchedule) {
    // 0x100 every 10 ms, extended 0x100 every 20 ms, 0x7DF every 50 ms but
    // for one it leaves out: intervals of 50 ms and one of 100 ms.
    ASSERT_EQ(tovrel_open(h, line.port, kBaud), TOVREL_OK);
    std::atomic<bool> stop{false};
    auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    std::thread schedule([&] {
        for (int tick = 0; !stop; ++tick) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * tick));
            if (stop) break;
            node->Transmit(CanFrame(0, 0x100, {1, 2}));
            if (tick % 2 == 0) node->Transmit(CanFrame(1, 0x100, {3}));
            if (tick % 5 == 0 && tick != 90) node->Transmit(CanFrame(0, 0x7DF, {}));
        }
    });
    // The window of the last second holds ticks 21 to 120: 0x7DF at 25 to
    // 120 but 90, 19 frames over 950 ms.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(1205));
    std::vector<tovrel_id_stats> ids;
    BusStats(h, static_cast<uint32_t>(kBitrate), &ids);
    stop = true;
    schedule.join();

    ASSERT_EQ(ids.size(), 3u);
    const struct {
        uint32_t id;
        uint8_t extended;
        double rate, mean;
    } expected[] = {{0x100, 0, 100, 10000}, {0x7DF, 0, 19, 950000.0 / 18}, {0x100, 1, 50, 20000}};
    for (size_t i = 0; i < 3; ++i) {
        const tovrel_id_stats& r = ids[i];
        EXPECT_EQ(r.id, expected[i].id) << i;
        EXPECT_EQ(r.extended, expected[i].extended) << i;
        // A frame more or less at each end of the window.
        EXPECT_NEAR(r.frames_per_second, expected[i].rate, 2.0) << i;
        EXPECT_NEAR(r.interval_mean_us, expected[i].mean, expected[i].mean * 0.03) << i;
        EXPECT_LE(r.interval_min_us, r.interval_mean_us) << i;
        EXPECT_GE(r.interval_max_us, r.interval_mean_us) << i;
    }
    // The frame left out makes a gap of 100 ms, give or take the delays of the
    // two frames around it.
    EXPECT_GE(ids[1].interval_max_us, 90000u);
    EXPECT_LE(ids[1].interval_max_us, 130000u);
}

}  // namespace
