#include "protocol/bus_window.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "protocol/frame_bits.h"

namespace tovrel {

namespace {

// The most frames a second a classic CAN bus carries: the shortest frame at
// 1 Mbit/s.
const uint64_t kMaxFramesPerSecond = (1000000 + kMinFrameBits - 1) / kMinFrameBits;
const size_t kFirstCapacity = 256;

}  // namespace

void BusWindow::Restart(uint64_t now, uint64_t windowUs) {
    window_ = windowUs;
    limit_ = static_cast<size_t>(windowUs * kMaxFramesPerSecond / 1000000 + 1);
    if (capacity_ > limit_) {
        ring_.reset();
        capacity_ = 0;
    }
    head_ = 0;
    size_ = 0;
    complete_ = now;
}

bool BusWindow::Grow() {
    size_t capacity = std::min(capacity_ ? capacity_ * 2 : kFirstCapacity, limit_);
    if (capacity <= capacity_) return false;
    std::unique_ptr<Entry[]> ring(new (std::nothrow) Entry[capacity]);
    if (!ring) return false;
    Copy(ring.get(), size_);
    ring_.swap(ring);
    capacity_ = capacity;
    head_ = 0;
    return true;
}

void BusWindow::Add(const STRUCT_CAN_DATA& frame, uint64_t us) {
    // A full ring grows while its oldest frame is still within the window;
    // else that frame goes.
    if (size_ == capacity_ && !((size_ == 0 || us - ring_[head_].us < window_) && Grow())) {
        if (size_ == 0) {
            complete_ = us;  // nowhere to keep it
            return;
        }
        complete_ = std::max(complete_, ring_[head_].us);
        head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
        --size_;
    }
    size_t at = head_ + size_;
    if (at >= capacity_) at -= capacity_;
    Entry& e = ring_[at];
    e.us = us;
    e.id = frame.Id;
    e.extended = frame.Extended ? 1 : 0;
    e.remote = frame.Remote ? 1 : 0;
    e.length = static_cast<uint8_t>(frame.Length < 0 ? 0 : frame.Length > 8 ? 8 : frame.Length);
    memcpy(e.data, frame.Data, sizeof e.data);
    ++size_;
}

BusWindow::Span BusWindow::Within(uint64_t now) const {
    Span span;
    span.from = std::max(now > window_ ? now - window_ : 0, complete_);
    span.frames = 0;
    // Newest first, until the first frame at or before the start.
    while (span.frames < size_) {
        size_t at = head_ + size_ - 1 - span.frames;
        if (at >= capacity_) at -= capacity_;
        if (ring_[at].us <= span.from) break;
        ++span.frames;
    }
    return span;
}

void BusWindow::Copy(Entry* out, size_t n) const {
    size_t at = head_ + size_ - n;
    if (at >= capacity_) at -= capacity_;
    for (size_t i = 0; i < n; ++i) {
        out[i] = ring_[at];
        if (++at == capacity_) at = 0;
    }
}

uint32_t SummarizeBus(BusWindow::Entry* entries, size_t n, uint64_t now, uint64_t span_us, uint32_t bitrate,
                      tovrel_bus_stats* stats, tovrel_id_stats* ids, uint32_t capacity) {
    memset(stats, 0, sizeof *stats);
    stats->end_us = now;
    stats->span_us = span_us;
    stats->bitrate = bitrate;
    stats->frames = n;
    for (size_t i = 0; i < n; ++i) {
        STRUCT_CAN_DATA frame;
        frame.Extended = entries[i].extended;
        frame.Remote = entries[i].remote;
        frame.Length = entries[i].length;
        frame.Id = entries[i].id;
        memcpy(frame.Data, entries[i].data, sizeof frame.Data);
        stats->bits += static_cast<uint64_t>(FrameBits(frame));
    }
    double seconds = span_us / 1e6;
    if (span_us > 0) {
        stats->frames_per_second = n / seconds;
        stats->load_percent = 100.0 * stats->bits / (static_cast<double>(bitrate) * seconds);
    }

    // Standard before extended, each by identifier, each identifier's frames in time order.
    std::sort(entries, entries + n, [](const BusWindow::Entry& a, const BusWindow::Entry& b) {
        if (a.extended != b.extended) return a.extended < b.extended;
        if (a.id != b.id) return a.id < b.id;
        return a.us < b.us;
    });
    uint32_t count = 0;
    for (size_t first = 0, end; first < n; first = end) {
        tovrel_id_stats r;
        memset(&r, 0, sizeof r);
        r.id = entries[first].id;
        r.extended = entries[first].extended;
        for (end = first + 1; end < n && entries[end].id == r.id && entries[end].extended == r.extended; ++end) {
            uint64_t gap = entries[end].us - entries[end - 1].us;
            uint32_t interval = gap > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(gap);
            if (end == first + 1 || interval < r.interval_min_us) r.interval_min_us = interval;
            if (interval > r.interval_max_us) r.interval_max_us = interval;
        }
        r.frames = static_cast<uint32_t>(end - first);
        if (span_us > 0) r.frames_per_second = r.frames / seconds;
        if (r.frames > 1) r.interval_mean_us = static_cast<double>(entries[end - 1].us - entries[first].us) / (r.frames - 1);
        if (count < capacity) ids[count] = r;
        ++count;
    }
    stats->identifiers = count;
    return count;
}

}  // namespace tovrel
