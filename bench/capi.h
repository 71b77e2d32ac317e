// The C interface's receive modes, measured one at a time on a line of
// their own.
#ifndef TOVREL_BENCH_CAPI_H
#define TOVREL_BENCH_CAPI_H

#include <stdint.h>

#include <string>
#include <vector>

#include "paced_line.h"

namespace bench {

struct CApiCost {
    bool ok = false;
    std::string error;
    uint32_t frames = 0;   // delivered
    uint32_t lost = 0;     // streamed but not delivered
    uint64_t dropped = 0;  // of those, counted by the handle (queue full, checksum)
    double workerUs = 0;   // CPU per delivered frame: the worker
    double hostUs = 0;     // and the window's or the queue reader's thread
    std::vector<double> trialUs;  // worker and host together, each trial's
    // tovrel_get_bus_stats right after the stream: the median time of a call,
    // and the frames its window held.
    double busStatsUs = 0;
    uint64_t busStatsFrames = 0;
};

// Streams count frames at rate frames/s to a handle in mode
// (TOVREL_RECEIVE_WINDOW, _CALLBACK or _QUEUE) and takes them all, with the
// driver in its polling mode or in the low-latency one, trials times on one
// handle, on a line paced as pace says.
CApiCost MeasureCApi(int mode, double rate, uint32_t count, bool lowLatency = false,
                     const sim::LinePace& pace = sim::LinePace(), int trials = 1);

}  // namespace bench

#endif
