// Many threads sharing one adapter: how the call lock shares it out.
#ifndef TOVREL_BENCH_TURNS_H
#define TOVREL_BENCH_TURNS_H

#include <string>

namespace bench {

struct Turns {
    bool ok = false;
    std::string error;
    unsigned long total = 0;     // commands answered in all
    unsigned long fewest = 0;    // by the thread that got the fewest
    unsigned long wrong = 0;     // failed, or answered with another's reply
    double longestWaitMs = 0;    // the longest single call
};

// threads threads call GetVersion on one object (capi: tovrel_adapter_version
// on one handle) for ms milliseconds.
Turns MeasureTurns(bool lowLatency, bool capi, int threads, int ms);

}  // namespace bench

#endif
