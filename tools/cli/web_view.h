// What web's page shows, kept by the server: a row per identifier (count,
// latest data, when each byte last changed, and the library's rate and
// intervals for it), the bus load over the last minutes, and the status
// events and line states as they came. Each browser is sent, at every tick,
// what changed since the tick it last got: counts are totals, so one that
// reads slowly misses redraws, never frames.
//   {"tick":12,"time":1712345678.1,"frames":340,"fps":16.0,"load":0.4,...,
//    "rows":[{"id":"100","ext":0,"count":120,"rate":10.0,"mean":100.0,
//             "jitter":0.2,"len":8,"remote":0,"data":"0102030405060708",
//             "age":[-1,-1,-1,-1,-1,-1,-1,40]}],
//    "events":[{"seq":1,"time":1712345678.0,"kind":"status","text":"status event: code 1"}]}
// (age: milliseconds since that byte last changed, -1 long ago or never.)
#ifndef TOVREL_CLI_WEB_VIEW_H
#define TOVREL_CLI_WEB_VIEW_H

#include <stdint.h>

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bus_view.h"
#include "filter.h"
#include "log_line.h"
#include "tovrel.h"

namespace cli {

// "text" as a JSON string, quotes included.
std::string JsonString(const std::string& text);

class WebView {
public:
    // Bounds: identifiers beyond kMaxRows are counted, not listed; the
    // oldest events and load samples go first.
    static constexpr size_t kMaxRows = 4096;
    static constexpr size_t kMaxEvents = 200;
    static constexpr size_t kMaxHistory = 3000;

    // Times: steady seconds for the byte changes, the wall clock for what
    // the page shows.
    void Frame(const STRUCT_CAN_DATA& frame, double at);
    void Status(int code, const WallTime& at);
    void WriteFailed(const WallTime& at);
    // The line's state: "lost", "reconnecting", "back", with the cause.
    void Line(const std::string& state, const std::string& text, const WallTime& at);
    void Note(const std::string& text, const WallTime& at);  // anything else the page should list
    void Dropped(uint64_t frames) { dropped_ += frames; }

    // Takes the library's figures; from here the changes belong to this tick.
    void Tick(const BusFigures& bus, double now, const WallTime& wall);

    // What a browser has been sent; a new one starts from nothing.
    struct Cursor {
        uint64_t tick = 0;
        uint64_t event = 0;
    };
    // The update since the cursor (moved on), with the rows that pass filters
    // (all when there are none); extra is more members, "" or "\"a\":1,...".
    std::string Update(Cursor* cursor, const std::vector<Filter>& filters, const std::string& extra) const;

    uint64_t Frames() const { return frames_; }
    uint64_t Ticks() const { return tick_; }

private:
    struct Row {
        Row();
        STRUCT_CAN_DATA last{};
        uint64_t count = 0;
        uint64_t countAtTick = 0;
        double changed[8];  // steady seconds
        bool counted = false;  // the library has a record of it
        double rate = 0, mean = 0, jitter = 0;  // frames/s; milliseconds
        uint64_t seq = 0;   // the tick at which what it shows last changed
    };
    struct Item {
        uint64_t seq;
        double time;
        std::string kind, text;
    };
    void Add(const std::string& kind, const std::string& text, const WallTime& at);
    std::string RowJson(const Row& row) const;

    std::map<std::pair<int, unsigned int>, Row> rows_;  // standard before extended, as the library's records
    uint64_t frames_ = 0, untracked_ = 0, dropped_ = 0, statuses_ = 0, writeFailures_ = 0;
    std::deque<Item> events_;
    uint64_t lastEvent_ = 0;
    std::deque<std::pair<double, double>> history_;  // wall seconds, load %
    uint64_t tick_ = 0;
    double now_ = 0, wall_ = 0;
    tovrel_bus_stats bus_{};
};

}  // namespace cli

#endif
