// The bus statistics through the C interface: the driver's window
// (src/worker/bus_stats.h) and the handle's counters in one call.
#include "capi/error.h"
#include "capi/handle.h"

using namespace tovrel::capi;

extern "C" {

int32_t TOVREL_CALL tovrel_bus_stats_window(tovrel_handle* h, uint32_t window_ms) {
    if (!h) return NullArgument("handle");
    if (window_ms < tovrel::kMinBusWindowMs || window_ms > tovrel::kMaxBusWindowMs)
        return OutOfRange("window_ms", window_ms, "10..60000 milliseconds");
    StateOf(h).busStats.Restart(window_ms);
    return TOVREL_OK;
}

int32_t TOVREL_CALL tovrel_get_bus_stats(tovrel_handle* h, uint32_t bitrate, tovrel_bus_stats* stats,
                                         tovrel_id_stats* ids, uint32_t capacity, uint32_t* count) {
    if (!h) return NullArgument("handle");
    if (bitrate < tovrel::kMinBusBitrate || bitrate > tovrel::kMaxBusBitrate)
        return OutOfRange("bitrate", bitrate, "1000..10000000 bit/s, the bus's own rate");
    if (!stats) return NullArgument("stats");
    if (!ids && capacity > 0)
        return Failed(TOVREL_ERROR_ARGUMENT, "ids is NULL with capacity %u: give capacity 0 for the totals alone",
                      static_cast<unsigned>(capacity));
    uint32_t written = 0;
    tovrel::BusStats::Result r = StateOf(h).busStats.Read(bitrate, stats, ids, capacity, &written);
    if (r == tovrel::BusStats::NoMemory)
        return Failed(TOVREL_ERROR_NO_MEMORY, "no memory for a copy of the bus statistics' window");
    if (count) *count = written;
    tovrel_get_stats(h, &stats->counters);
    if (r == tovrel::BusStats::TooSmall)
        return Failed(TOVREL_ERROR_BUFFER_TOO_SMALL,
                      "ids has room for %u records, and the window holds %u identifiers: the first %u are written",
                      static_cast<unsigned>(capacity), static_cast<unsigned>(stats->identifiers),
                      static_cast<unsigned>(capacity));
    return TOVREL_OK;
}

}  // extern "C"
