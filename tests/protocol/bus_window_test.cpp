// A frame's bit count on the bus and the sliding window of the bus
// statistics, on frames with given times: pure code, no line and no clock.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <vector>

#include "protocol/bus_window.h"
#include "protocol/frame_bits.h"
#include "test_records.h"

namespace {

STRUCT_CAN_DATA Remote(int extended, unsigned int id, int length) {
    STRUCT_CAN_DATA f = CanFrame(extended, id, {});
    f.Remote = 1;
    f.Length = length;
    return f;
}

// The count the plain way: the frame as a list of bits, its CRC a bit at a
// time, then a stuff bit after each run of five.
int PlainFrameBits(const STRUCT_CAN_DATA& f) {
    std::vector<int> bits;
    auto put = [&](unsigned int value, int width) {
        for (int i = width - 1; i >= 0; --i) bits.push_back((value >> i) & 1);
    };
    int length = f.Length < 0 ? 0 : f.Length > 8 ? 8 : f.Length;
    put(0, 1);
    if (f.Extended) {
        put(f.Id >> 18 & 0x7FF, 11);
        put(3, 2);
        put(f.Id & 0x3FFFF, 18);
        put(f.Remote, 1);
        put(0, 2);
    } else {
        put(f.Id & 0x7FF, 11);
        put(f.Remote, 1);
        put(0, 2);
    }
    put(static_cast<unsigned int>(length), 4);
    for (int i = 0; i < length && !f.Remote; ++i) put(f.Data[i], 8);
    unsigned int crc = 0;
    for (int bit : bits) {
        bool top = ((crc >> 14) & 1) != static_cast<unsigned int>(bit);
        crc = (crc << 1) & 0x7FFF;
        if (top) crc ^= 0x4599;
    }
    put(crc, 15);
    int stuffed = 0, run = 0, last = -1;
    for (int bit : bits) {
        run = bit == last ? run + 1 : 1;
        last = bit;
        if (run == 5) {
            ++stuffed;
            last = !bit;
            run = 1;
        }
    }
    return static_cast<int>(bits.size()) + stuffed + 13;
}

TEST(FrameBits, CountsTheFrameWithItsStuffBits) {
    // Counted apart from this code, from each frame's bit string: the
    // fields, a CRC-15 by polynomial division, a stuff bit after each five
    // equal bits, and 13 bits of tail.
    const struct {
        STRUCT_CAN_DATA frame;
        int bits;
        const char* why;
    } cases[] = {
        {CanFrame(0, 0x000, {}), 53, "all zeros up to a CRC of 0: 6 stuff bits"},
        {CanFrame(0, 0x7FF, {}), 50, "eleven ones, then the zeros of RTR, IDE, r0 and the length"},
        {CanFrame(0, 0x123, {0x11, 0xAB}), 64, "the README's frame"},
        {CanFrame(0, 0x555, {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}), 112, "alternating bits: one stuff bit"},
        {CanFrame(0, 0x100, {0, 0, 0, 0, 0, 0, 0, 0}), 126, "eight zero bytes"},
        {CanFrame(0, 0x100, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 126, "eight 0xFF bytes"},
        {CanFrame(1, 0x18FF0001, {1, 2, 3, 4, 5, 6, 7, 8}), 144, "extended, eight bytes"},
        {CanFrame(1, 0x00000000, {}), 74, "extended identifier 0"},
        {CanFrame(1, 0x1FFFFFFF, {}), 74, "the highest extended identifier"},
        {Remote(0, 0x7DF, 2), 49, "a remote request carries no data, whatever its length"},
        {Remote(1, 0x18DAF110, 8), 67, "an extended remote request"},
        {CanFrame(0, 0x2A5, {0x12, 0x5A, 0x00}), 75, "three bytes"},
    };
    for (const auto& c : cases) EXPECT_EQ(tovrel::FrameBits(c.frame), c.bits) << c.why;

    // Without stuffing a frame takes 47 (standard) or 67 (extended) bits and 8
    // a data byte; stuffing adds at most one bit for every four after the first.
    for (int extended = 0; extended < 2; ++extended) {
        for (unsigned int id : {0x000u, 0x555u, 0x7FFu, 0x2AAu, 0x123u}) {
            for (int length = 0; length <= 8; ++length) {
                STRUCT_CAN_DATA f = CanFrame(extended, extended ? id << 18 | 0x2AAAA : id, {});
                f.Length = length;
                for (int i = 0; i < length; ++i) f.Data[i] = static_cast<unsigned char>(i * 37 + id);
                int plain = (extended ? 67 : 47) + 8 * length;
                int stuffable = (extended ? 54 : 34) + 8 * length;
                int bits = tovrel::FrameBits(f);
                EXPECT_GE(bits, plain) << extended << " " << id << " " << length;
                EXPECT_LE(bits, plain + (stuffable - 1) / 4) << extended << " " << id << " " << length;
            }
        }
    }
    // The byte-wise count against the plain one, over frames of every kind
    // with data rich in runs.
    uint32_t seed = 12345;
    auto random = [&seed] { return seed = seed * 1103515245 + 12345, seed >> 8; };
    for (int i = 0; i < 20000; ++i) {
        STRUCT_CAN_DATA f = CanFrame(random() % 2, 0, {});
        f.Id = random() & (f.Extended ? 0x1FFFFFFF : 0x7FF);
        f.Remote = random() % 8 == 0;
        f.Length = static_cast<int>(random() % 9);
        for (int b = 0; b < 8; ++b) f.Data[b] = static_cast<unsigned char>(random() % 3 ? (random() % 2 ? 0 : 0xFF) : random());
        ASSERT_EQ(tovrel::FrameBits(f), PlainFrameBits(f)) << "frame " << i << ": id " << std::hex << f.Id;
    }

    // A length beyond 8 counts as 8, a negative one as 0, as the wire's flag byte has it.
    STRUCT_CAN_DATA twelve = CanFrame(0, 0x100, {0, 0, 0, 0, 0, 0, 0, 0});
    twelve.Length = 12;
    EXPECT_EQ(tovrel::FrameBits(twelve), 126);
    STRUCT_CAN_DATA negative = CanFrame(0, 0x000, {});
    negative.Length = -1;
    EXPECT_EQ(tovrel::FrameBits(negative), 53);
}

// What a host gets for the window at now.
struct Figures {
    tovrel_bus_stats bus;
    std::vector<tovrel_id_stats> ids;  // all of them
    uint32_t identifiers = 0;
};

Figures Read(const tovrel::BusWindow& w, uint64_t now, uint32_t bitrate = 125000, uint32_t capacity = 64) {
    tovrel::BusWindow::Span span = w.Within(now);
    std::vector<tovrel::BusWindow::Entry> entries(span.frames);
    w.Copy(entries.data(), entries.size());
    Figures f;
    memset(&f.bus, 0x55, sizeof f.bus);
    f.ids.assign(capacity, tovrel_id_stats{});
    f.identifiers = tovrel::SummarizeBus(entries.data(), entries.size(), now, now - span.from, bitrate, &f.bus,
                                         f.ids.data(), capacity);
    f.ids.resize(f.identifiers < capacity ? f.identifiers : capacity);
    return f;
}

const uint64_t kSecond = 1000000;

TEST(BusWindow, TheHeadersExample) {
    tovrel::BusWindow w;
    w.Restart(0, kSecond);
    for (int i = 1; i <= 5; ++i) w.Add(CanFrame(0, 0x123, {0x11, 0xAB}), i * 200000);
    Figures f = Read(w, kSecond);
    EXPECT_EQ(f.bus.end_us, kSecond);
    EXPECT_EQ(f.bus.span_us, kSecond);
    EXPECT_EQ(f.bus.frames, 5u);
    EXPECT_EQ(f.bus.bits, 320u);
    EXPECT_DOUBLE_EQ(f.bus.load_percent, 0.256);
    EXPECT_DOUBLE_EQ(f.bus.frames_per_second, 5.0);
    EXPECT_EQ(f.bus.bitrate, 125000u);
    EXPECT_EQ(f.bus.identifiers, 1u);
    EXPECT_EQ(f.bus.counters.frames_delivered, 0u) << "the counters are the faces' to fill";
    ASSERT_EQ(f.ids.size(), 1u);
    EXPECT_EQ(f.ids[0].id, 0x123u);
    EXPECT_EQ(f.ids[0].extended, 0);
    EXPECT_EQ(f.ids[0].frames, 5u);
    EXPECT_DOUBLE_EQ(f.ids[0].frames_per_second, 5.0);
    EXPECT_DOUBLE_EQ(f.ids[0].interval_mean_us, 200000.0);
    EXPECT_EQ(f.ids[0].interval_min_us, 200000u);
    EXPECT_EQ(f.ids[0].interval_max_us, 200000u);

    f = Read(w, kSecond * 3 / 2);
    EXPECT_EQ(f.bus.frames, 3u) << "0.6, 0.8 and 1.0 s";
    EXPECT_EQ(f.bus.span_us, kSecond);
    EXPECT_DOUBLE_EQ(f.bus.load_percent, 100.0 * 192 / 125000);
    f = Read(w, kSecond * 3);
    EXPECT_EQ(f.bus.frames, 0u);
    EXPECT_EQ(f.bus.identifiers, 0u);
    EXPECT_EQ(f.bus.load_percent, 0.0);
}

TEST(BusWindow, RatesAndIntervalsFollowTheSchedule) {
    // Over 0..2 s: 0x100 every 10 ms; extended 0x100 (another identifier)
    // every 25 ms; 0x7DF with intervals of 40, 60, 40, 60, ... ms; one lone
    // frame of 0x1FFFFFFF. The window is the last second.
    tovrel::BusWindow w;
    w.Restart(0, kSecond);
    struct Sent {
        uint64_t us;
        STRUCT_CAN_DATA frame;
    };
    std::vector<Sent> sent;
    for (uint64_t t = 10000; t <= 2 * kSecond; t += 10000) sent.push_back({t, CanFrame(0, 0x100, {1})});
    for (uint64_t t = 25000; t < 2 * kSecond; t += 25000) sent.push_back({t + 1, CanFrame(1, 0x100, {2})});
    uint64_t t = 0;
    for (int i = 0; t + 60000 < 2 * kSecond; ++i) {
        t += i % 2 ? 60000 : 40000;
        sent.push_back({t + 2, Remote(0, 0x7DF, 0)});
    }
    sent.push_back({1500003, CanFrame(1, 0x1FFFFFFF, {})});
    std::sort(sent.begin(), sent.end(), [](const Sent& a, const Sent& b) { return a.us < b.us; });
    for (const Sent& s : sent) w.Add(s.frame, s.us);

    Figures f = Read(w, 2 * kSecond);
    EXPECT_EQ(f.bus.span_us, kSecond);
    ASSERT_EQ(f.ids.size(), 4u);
    // Standard identifiers first, then extended ones, each by identifier.
    EXPECT_EQ(f.ids[0].id, 0x100u);
    EXPECT_EQ(f.ids[0].extended, 0);
    EXPECT_EQ(f.ids[1].id, 0x7DFu);
    EXPECT_EQ(f.ids[2].id, 0x100u);
    EXPECT_EQ(f.ids[2].extended, 1);
    EXPECT_EQ(f.ids[3].id, 0x1FFFFFFFu);

    // After 1.0 s: 0x100 at 1.01 .. 2.00 s.
    EXPECT_EQ(f.ids[0].frames, 100u);
    EXPECT_DOUBLE_EQ(f.ids[0].frames_per_second, 100.0);
    EXPECT_DOUBLE_EQ(f.ids[0].interval_mean_us, 10000.0);
    EXPECT_EQ(f.ids[0].interval_min_us, 10000u);
    EXPECT_EQ(f.ids[0].interval_max_us, 10000u);
    EXPECT_EQ(f.ids[2].frames, 40u);
    EXPECT_DOUBLE_EQ(f.ids[2].interval_mean_us, 25000.0);
    // 0x7DF at 1.000002, 1.040002, 1.100002, ... 1.940002 s: 20 frames,
    // intervals of 40 and 60 ms.
    EXPECT_EQ(f.ids[1].frames, 20u);
    EXPECT_EQ(f.ids[1].interval_min_us, 40000u);
    EXPECT_EQ(f.ids[1].interval_max_us, 60000u);
    EXPECT_DOUBLE_EQ(f.ids[1].interval_mean_us, (1940002.0 - 1000002.0) / 19);
    // One frame has no interval.
    EXPECT_EQ(f.ids[3].frames, 1u);
    EXPECT_EQ(f.ids[3].interval_mean_us, 0.0);
    EXPECT_EQ(f.ids[3].interval_min_us, 0u);
    EXPECT_EQ(f.ids[3].interval_max_us, 0u);

    uint64_t bits = 100 * tovrel::FrameBits(CanFrame(0, 0x100, {1})) + 40 * tovrel::FrameBits(CanFrame(1, 0x100, {2})) +
                    20 * tovrel::FrameBits(Remote(0, 0x7DF, 0)) + tovrel::FrameBits(CanFrame(1, 0x1FFFFFFF, {}));
    EXPECT_EQ(f.bus.frames, 161u);
    EXPECT_EQ(f.bus.bits, bits);
    EXPECT_DOUBLE_EQ(f.bus.load_percent, 100.0 * bits / 125000);
    EXPECT_DOUBLE_EQ(Read(w, 2 * kSecond, 500000).bus.load_percent, 100.0 * bits / 500000);

    // Room for two records: the first two, and the count of all.
    f = Read(w, 2 * kSecond, 125000, 2);
    EXPECT_EQ(f.identifiers, 4u);
    EXPECT_EQ(f.bus.identifiers, 4u);
    ASSERT_EQ(f.ids.size(), 2u);
    EXPECT_EQ(f.ids[1].id, 0x7DFu);
}

TEST(BusWindow, AfterARestartTheSpanIsTheTimeSince) {
    tovrel::BusWindow w;
    w.Restart(0, kSecond);
    w.Add(CanFrame(0, 0x100, {}), 100000);
    w.Restart(5 * kSecond, kSecond);  // an open, or a new window
    EXPECT_EQ(Read(w, 5 * kSecond).bus.span_us, 0u);
    EXPECT_EQ(Read(w, 5 * kSecond).bus.frames_per_second, 0.0) << "no span, no rate";
    w.Add(CanFrame(0, 0x100, {}), 5100000);
    w.Add(CanFrame(0, 0x100, {}), 5200000);
    Figures f = Read(w, 5250000);
    EXPECT_EQ(f.bus.span_us, 250000u);
    EXPECT_EQ(f.bus.frames, 2u);
    EXPECT_DOUBLE_EQ(f.bus.frames_per_second, 8.0);
    EXPECT_EQ(Read(w, 7 * kSecond).bus.span_us, kSecond);
    // A window of 10 s reaches back to the restart, never before it.
    w.Restart(10 * kSecond, 10 * kSecond);
    w.Add(CanFrame(0, 0x100, {}), 11 * kSecond);
    f = Read(w, 12 * kSecond);
    EXPECT_EQ(f.bus.span_us, 2 * kSecond);
    EXPECT_EQ(f.bus.frames, 1u);
}

TEST(BusWindow, TheRingKeepsWhatTheWindowHoldsAndNoMore) {
    // 2000 frames a second for 10 s in a window of 1 s: the ring grows to
    // hold a second's frames, and the old ones make room.
    tovrel::BusWindow w;
    w.Restart(0, kSecond);
    for (uint64_t t = 500; t <= 10 * kSecond; t += 500) w.Add(CanFrame(0, 0x123, {}), t);
    EXPECT_GE(w.Capacity(), 2000u);
    EXPECT_LE(w.Capacity(), 4096u);
    Figures f = Read(w, 10 * kSecond);
    EXPECT_EQ(f.bus.frames, 2000u);
    EXPECT_EQ(f.bus.span_us, kSecond);
    EXPECT_EQ(f.ids[0].interval_max_us, 500u);

    // Faster than any CAN bus (a frame a microsecond, in a window of 10 ms):
    // the ring stops at what 1 Mbit/s carries in the window, and the window
    // is cut at the last frame it let go.
    w.Restart(20 * kSecond, 10000);
    for (uint64_t t = 1; t <= 5000; ++t) w.Add(CanFrame(0, 0x123, {}), 20 * kSecond + t);
    size_t limit = 10000 * 21277 / 1000000 + 1;
    EXPECT_EQ(w.Capacity(), limit);
    f = Read(w, 20 * kSecond + 5000);
    EXPECT_EQ(f.bus.frames, limit);
    EXPECT_EQ(f.bus.span_us, limit) << "from the frame it let go: one frame a microsecond";
    EXPECT_DOUBLE_EQ(f.bus.frames_per_second, 1e6);
}

}  // namespace
