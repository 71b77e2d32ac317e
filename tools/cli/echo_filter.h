// An adapter may send each frame it transmits back as a received one, right
// after its acknowledgement (tovrel-sim --echo does; the protocol has no
// setting that turns it off). serve passes a client's frame to the others
// when the acknowledgement comes, so the echo is for nobody: this tells it
// from the bus's frames. Times are seconds on one steady clock: a frame's
// when its notification came (in the line's order), a request's before it
// went out and after the command returned, the acknowledgement lying
// between. So, for "W" 2A0#63 asked at 1.0 and answered at 1.1:
//   2A0#63 at 1.05 or 1.15      its echo, passed to nobody
//   2A0#63 at 0.9               from the bus: it came before the request
//   2C0#01 at 1.15, then 2A0#63 from the bus: the first frame after the
//                               acknowledgement was no echo, so none comes
#ifndef TOVREL_CLI_ECHO_FILTER_H
#define TOVREL_CLI_ECHO_FILTER_H

#include <deque>

#include "tovrel.h"

namespace cli {

class EchoFilter {
public:
    // An echo comes at once: one later than this after the command returned is none.
    static constexpr double kWithinSeconds = 0.5;
    // What is looked for at most; beyond, the oldest requests are forgotten.
    static const size_t kMaxLooked = 4096;

    // The request for frame goes out at `at`.
    void Asked(const STRUCT_CAN_DATA& frame, double at);
    // The oldest request's command returned at `at`; without an
    // acknowledgement no echo is looked for.
    void Answered(bool acknowledged, double at);
    // A frame from the adapter, come at `at`: true when it is the echo of a
    // frame asked, which is then looked for no more.
    bool Echo(const STRUCT_CAN_DATA& frame, double at);

private:
    struct Sent {
        STRUCT_CAN_DATA frame;
        double asked;
        double answered;  // below 0 while its command runs
    };
    std::deque<Sent> sent_;  // in the order asked
};

}  // namespace cli

#endif
