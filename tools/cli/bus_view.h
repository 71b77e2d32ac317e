// What monitor shows: the frames a second and the bus load over the last two
// seconds, then one row per identifier with its count, rate and latest data,
// bytes that changed lately highlighted. Fed with frames and events and their
// arrival times; drawn to lines of text.
#ifndef TOVREL_CLI_BUS_VIEW_H
#define TOVREL_CLI_BUS_VIEW_H

#include <stdint.h>

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tovrel.h"

namespace cli {

// Changed bytes are drawn between these two.
extern const char kHighlightOn[];
extern const char kHighlightOff[];

class BusView {
public:
    // The bus's bit rate, which the load is a share of.
    explicit BusView(long bitrate = 500000) : bitrate_(bitrate) {}

    // Times are seconds on a steady clock.
    void Frame(const STRUCT_CAN_DATA& frame, double at);
    void Status(int code, double at);
    void WriteFailed();

    // At most `rows` lines, the header first. Without color no escapes at all.
    std::vector<std::string> Render(const std::string& title, double now, int rows, bool color) const;

    uint64_t Frames() const { return frames_; }

private:
    static constexpr double kHighlightSeconds = 1.0;
    static constexpr double kRateWindow = 2.0;

    struct Row {
        Row();
        STRUCT_CAN_DATA last{};
        uint64_t count = 0;
        double first = 0;
        std::deque<double> recent;   // arrivals within the rate window
        double changed[8];           // when each byte last changed
    };
    // Standard identifiers sort before extended ones.
    std::map<std::pair<int, unsigned int>, Row> rows_;
    long bitrate_;
    std::deque<std::pair<double, int>> recentBits_;  // arrival and bit count, within the rate window
    uint64_t frames_ = 0;
    uint64_t statuses_ = 0;
    int lastStatus_ = -1;
    double lastStatusAt_ = 0;
    uint64_t writeFailures_ = 0;
};

}  // namespace cli

#endif
