// What monitor shows: the frames a second and the bus load, then one row per
// identifier with its count, rate and latest data, bytes that changed lately
// highlighted. Fed with frames and events and their arrival times; drawn to
// lines of text with the rates and the load the library counted.
#ifndef TOVREL_CLI_BUS_VIEW_H
#define TOVREL_CLI_BUS_VIEW_H

#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tovrel.h"
#include "tovrelc.h"

namespace cli {

// The library's bus statistics (CTovrel::GetBusStats): the totals, and the
// records of the identifiers in the window.
struct BusFigures {
    tovrel_bus_stats stats{};
    std::vector<tovrel_id_stats> ids;
};

// The library's figures now; room is a first guess of the identifiers,
// and what did not fit is asked again with room for all.
BusFigures ReadBus(CTovrel& driver, unsigned long bitrate, size_t room);

// Changed bytes are drawn between these two.
extern const char kHighlightOn[];
extern const char kHighlightOff[];

class BusView {
public:
    // Times are seconds on a steady clock.
    void Frame(const STRUCT_CAN_DATA& frame, double at);
    void Status(int code, double at);
    void WriteFailed();

    // At most `rows` lines, the header first, with the rates and the load
    // of bus; an identifier it has no record of shows a rate of 0. Without
    // color no escapes at all.
    std::vector<std::string> Render(const std::string& title, double now, int rows, bool color,
                                    const BusFigures& bus) const;

    uint64_t Frames() const { return frames_; }

private:
    static constexpr double kHighlightSeconds = 1.0;

    struct Row {
        Row();
        STRUCT_CAN_DATA last{};
        uint64_t count = 0;
        double changed[8];           // when each byte last changed
    };
    // Standard identifiers sort before extended ones, as the library's records do.
    std::map<std::pair<int, unsigned int>, Row> rows_;
    uint64_t frames_ = 0;
    uint64_t statuses_ = 0;
    int lastStatus_ = -1;
    double lastStatusAt_ = 0;
    uint64_t writeFailures_ = 0;
};

}  // namespace cli

#endif
