// The bus statistics of one driver object: dispatch puts every CAN frame it
// decodes into a window (src/protocol/bus_window.h), which hosts read from
// any thread. The window is lock_'s: the worker holds it for one frame, a
// reader while it copies the window out, and the figures are made from the
// copy outside it.
#ifndef TOVREL_WORKER_BUS_STATS_H
#define TOVREL_WORKER_BUS_STATS_H

#include <stdint.h>

#include <mutex>

#include "protocol/bus_window.h"

namespace tovrel {

class BusStats {
public:
    BusStats();  // the default window, from now on

    // The worker, for each frame, with the time it was decoded.
    void Add(const STRUCT_CAN_DATA& frame);
    // Starts the figures afresh, with a window of windowMs (0: the window kept).
    void Restart(uint32_t windowMs = 0);

    enum Result { Ok, TooSmall, NoMemory };
    // stats (its counters left 0) and the first capacity records of ids, as
    // tovrel_get_bus_stats gives them; *count the records written. TooSmall:
    // more identifiers than capacity, all written that fit; never without ids.
    Result Read(uint32_t bitrate, tovrel_bus_stats* stats, tovrel_id_stats* ids, uint32_t capacity, uint32_t* count);

    // Microseconds on the steady clock, which the C interface's time stamps read too.
    static uint64_t Now();

private:
    std::mutex lock_;
    BusWindow window_;
    uint32_t windowMs_ = kDefaultBusWindowMs;
};

}  // namespace tovrel

#endif
