// The frames of a sliding window, and the figures a host asks of them: the
// bus load at a bit rate, frames a second, and per identifier its rate and
// the intervals between its frames. Pure code on times in microseconds;
// the driver keeps one behind a lock (src/worker/bus_stats.h).
//
// Window 1 s from 0; 123#11AB (64 bits) at 0.2, 0.4, 0.6, 0.8 and 1.0 s.
// At 1.0 s, at 125000 bit/s: 5 frames, 320 bits, load 0.256 %, 5 frames a
// second; 0x123: intervals 200000 us, mean, min and max alike. At 1.5 s:
// the frames after 0.5 s, 3 of them.
#ifndef TOVREL_PROTOCOL_BUS_WINDOW_H
#define TOVREL_PROTOCOL_BUS_WINDOW_H

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "tovrel_records.h"
#include "tovrelc.h"

namespace tovrel {

// The window lengths a host may choose, and the bit rates it may count a
// load at.
constexpr uint32_t kMinBusWindowMs = 10;
constexpr uint32_t kMaxBusWindowMs = 60000;
constexpr uint32_t kDefaultBusWindowMs = 1000;
constexpr uint32_t kMinBusBitrate = 1000;
constexpr uint32_t kMaxBusBitrate = 10000000;

class BusWindow {
public:
    // A frame as received; its bits are counted when the figures are made,
    // so that the worker only copies it.
    struct Entry {
        uint64_t us;
        uint32_t id;
        uint8_t extended, remote, length;
        uint8_t data[8];
    };

    BusWindow() = default;
    BusWindow(const BusWindow&) = delete;
    BusWindow& operator=(const BusWindow&) = delete;

    // Forgets every frame: the figures cover the time from now on, reaching
    // back at most windowUs.
    void Restart(uint64_t now, uint64_t windowUs);
    // A frame received at us, no earlier than the one before. The ring grows
    // as the bus needs, up to the frames a bus of 1 Mbit/s can carry in the
    // window; beyond that (no CAN bus is so fast) or without memory the
    // oldest frame goes and the window is cut short at it.
    void Add(const STRUCT_CAN_DATA& frame, uint64_t us);

    // The window that ends at now: it holds the frames after `from`, the
    // last `frames` of the ring.
    struct Span {
        uint64_t from;
        size_t frames;
    };
    Span Within(uint64_t now) const;
    // Copies the newest n frames, oldest first.
    void Copy(Entry* out, size_t n) const;

    size_t Capacity() const { return capacity_; }

private:
    bool Grow();

    std::unique_ptr<Entry[]> ring_;
    size_t capacity_ = 0;
    size_t limit_ = 0;    // the most the ring may grow to for this window
    size_t head_ = 0;     // the oldest frame
    size_t size_ = 0;
    uint64_t window_ = 0;
    uint64_t complete_ = 0;  // every frame after this time is in the ring
};

// The figures of the window's frames (entries, oldest first, which it
// reorders) over its span of span_us up to now, at bitrate: stats (its
// counters left 0) and the first capacity records of ids. Gives the number
// of identifiers.
uint32_t SummarizeBus(BusWindow::Entry* entries, size_t n, uint64_t now, uint64_t span_us, uint32_t bitrate,
                      tovrel_bus_stats* stats, tovrel_id_stats* ids, uint32_t capacity);

}  // namespace tovrel

#endif
