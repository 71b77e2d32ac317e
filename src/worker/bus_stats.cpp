#include "worker/bus_stats.h"

#include <chrono>
#include <new>
#include <vector>

#include "core/state.h"

namespace tovrel {

uint64_t BusStats::Now() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

BusStats::BusStats() { window_.Restart(Now(), windowMs_ * 1000ull); }

void BusStats::Add(const STRUCT_CAN_DATA& frame) {
    uint64_t now = Now();
    std::lock_guard<std::mutex> hold(lock_);
    window_.Add(frame, now);
}

void BusStats::Restart(uint32_t windowMs) {
    std::lock_guard<std::mutex> hold(lock_);
    if (windowMs) windowMs_ = windowMs;
    window_.Restart(Now(), windowMs_ * 1000ull);
}

BusStats::Result BusStats::Read(uint32_t bitrate, tovrel_bus_stats* stats, tovrel_id_stats* ids, uint32_t capacity,
                                uint32_t* count) {
    std::vector<BusWindow::Entry> frames;
    uint64_t now;
    BusWindow::Span span;
    {
        std::lock_guard<std::mutex> hold(lock_);
        now = Now();
        span = window_.Within(now);
        try {
            frames.resize(span.frames);
        } catch (const std::bad_alloc&) {
            return NoMemory;
        }
        window_.Copy(frames.data(), frames.size());
    }
    uint32_t identifiers = SummarizeBus(frames.data(), frames.size(), now, now - span.from, bitrate, stats, ids, capacity);
    uint32_t written = identifiers < capacity ? identifiers : capacity;
    if (count) *count = written;
    return ids && written < identifiers ? TooSmall : Ok;
}

}  // namespace tovrel

// The class's face: the same figures, with the driver's own drops as counters.
int CTovrel::SetBusWindow(int windowMs) {
    State* s = m_pState;
    if (!s || windowMs < static_cast<int>(tovrel::kMinBusWindowMs) || windowMs > static_cast<int>(tovrel::kMaxBusWindowMs))
        return 0;
    s->busStats.Restart(static_cast<uint32_t>(windowMs));
    return 1;
}

int CTovrel::GetBusStats(unsigned long bitrate, tovrel_bus_stats* stats, tovrel_id_stats* ids, unsigned int capacity,
                         unsigned int* count) {
    State* s = m_pState;
    if (!s || !stats || (!ids && capacity) || bitrate < tovrel::kMinBusBitrate || bitrate > tovrel::kMaxBusBitrate)
        return 0;
    uint32_t written = 0;
    tovrel::BusStats::Result r = s->busStats.Read(static_cast<uint32_t>(bitrate), stats, ids, capacity, &written);
    if (count) *count = written;
    if (r == tovrel::BusStats::NoMemory) return 0;
    const std::memory_order relaxed = std::memory_order_relaxed;
    stats->counters.dropped_checksum = s->droppedChecksum.load(relaxed);
    stats->counters.dropped_overlong = s->droppedOverlong.load(relaxed);
    stats->counters.dropped_purge = s->droppedBehind.load(relaxed);
    stats->counters.dropped_close = s->droppedClosing.load(relaxed);
    return r == tovrel::BusStats::Ok;
}
