// Time stamps of the hops of one command, for the benchmark's split of the
// round trip. Only the benchmark's tree (TOVREL_BENCH) builds the library
// with TOVREL_PROBE; everywhere else a mark is no code at all.
#ifndef TOVREL_PROBE_H
#define TOVREL_PROBE_H

#include "tovrel.h"

namespace tovrel {

// In the order a command passes them.
enum ProbeMark {
    kMarkQueued,      // SendData has queued the request
    kMarkTaken,       // the thread that writes it has taken it out of the slot
    kMarkWritten,     // the write has returned
    kMarkReadable,    // the driver has seen reply bytes on the line
    kMarkDispatched,  // dispatch has flagged the reply
    kMarkWoken,       // ReadData's wait has ended
    kProbeMarks
};

#ifdef TOVREL_PROBE
void Mark(ProbeMark mark);
#else
inline void Mark(ProbeMark) {}
#endif

}  // namespace tovrel

#ifdef TOVREL_PROBE
// The benchmark's door: on starts (1) or stops (0) the marks; when marks is
// not null it gets the first of each since the last call (steady-clock
// nanoseconds, 0 for none), and all are cleared.
extern "C" TOVREL_API void tovrel_probe(int on, long long* marks);
#endif

#endif
