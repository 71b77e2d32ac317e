/*
 * Keeps what monitor has seen and draws it as text. Frame, Status and WriteFailed update the rows
 * and totals; Render changes nothing and joins them with a BusFigures, so counts and bytes come
 * from the frames fed in while rates and load come from the library. The times given to Frame,
 * Status and Render have to be from one clock, because Render subtracts them.
 */
#include "bus_view.h"

#include <stdio.h>

#include <algorithm>

namespace cli {

// Bold and red as a terminal escape; the other one resets all attributes.
const char kHighlightOn[] = "\x1b[1;31m";
const char kHighlightOff[] = "\x1b[0m";

BusFigures ReadBus(CTovrel& driver, unsigned long bitrate, size_t room) {
    BusFigures bus;
    bus.ids.resize(room);
    unsigned int count = 0;
    // Asks again only when the call failed and there are more identifiers than room; another
    // failure ends the loop. Doubling leaves space for identifiers that appear between calls: 25
    // found gives room for 50.
    while (!driver.GetBusStats(bitrate, &bus.stats, bus.ids.data(), static_cast<unsigned int>(bus.ids.size()), &count) &&
           bus.stats.identifiers > bus.ids.size())
        bus.ids.resize(2 * bus.stats.identifiers);
    bus.ids.resize(count);
    return bus;
}

// So far in the past that a byte which never changed is not highlighted, even when the clock
// starts near 0.
BusView::Row::Row() { std::fill(changed, changed + 8, -1e300); }

void BusView::Frame(const STRUCT_CAN_DATA& frame, double at) {
    // The format is part of the key, so standard 100 and extended 00000100 have separate rows.
    Row& row = rows_[{frame.Extended ? 1 : 0, frame.Id}];
    // An identifier's first frame has nothing to be compared with and marks no byte.
    if (row.count > 0) {
        for (int i = 0; i < 8; ++i) {
            // Remote requests carry no data, so the data frame after one marks all its bytes, as a
            // longer frame marks its added ones.
            bool was = i < row.last.Length && !row.last.Remote;
            bool is = i < frame.Length && !frame.Remote;
            if (is && (!was || row.last.Data[i] != frame.Data[i])) row.changed[i] = at;
        }
    }
    row.last = frame;
    ++row.count;
    ++frames_;
}

void BusView::Status(int code, double at) {
    ++statuses_;
    lastStatus_ = code;
    lastStatusAt_ = at;
}

void BusView::WriteFailed() { ++writeFailures_; }

std::vector<std::string> BusView::Render(const std::string& title, double now, int rows, bool color,
                                         const BusFigures& bus) const {
    std::vector<std::string> lines;
    char text[256];
    lines.push_back(title);
    int n = snprintf(text, sizeof text, "frames %llu (%.1f/s, bus load %.1f%% of %lu bit/s)  identifiers %zu  status events %llu",
                     static_cast<unsigned long long>(frames_), bus.stats.frames_per_second, bus.stats.load_percent,
                     static_cast<unsigned long>(bus.stats.bitrate), rows_.size(),
                     static_cast<unsigned long long>(statuses_));
    if (lastStatus_ >= 0)
        n += snprintf(text + n, sizeof text - n, " (last: code %d, %.1f s ago)", lastStatus_, now - lastStatusAt_);
    if (writeFailures_)
        snprintf(text + n, sizeof text - n, "  write failures %llu", static_cast<unsigned long long>(writeFailures_));
    lines.push_back(text);
    lines.push_back("ID             COUNT   RATE/s  LEN  DATA");

    int room = rows - static_cast<int>(lines.size());
    int shown = 0;
    for (const auto& entry : rows_) {
        int left = static_cast<int>(rows_.size()) - shown;
        if (room <= 0) break;
        // The last free line goes to the remainder unless a single identifier is left, which fits
        // there itself. With rows = 6 and 5 identifiers, two are drawn and then "... and 3 more
        // identifiers".
        if (room == 1 && left > 1) {
            snprintf(text, sizeof text, "... and %d more identifiers", left);
            lines.push_back(text);
            break;
        }
        const Row& row = entry.second;
        const STRUCT_CAN_DATA& f = row.last;
        // The library's records are in the rows' order.
        auto record = std::lower_bound(bus.ids.begin(), bus.ids.end(), entry.first,
                                       [](const tovrel_id_stats& r, const std::pair<int, unsigned int>& key) {
                                           return std::make_pair(static_cast<int>(r.extended), r.id) < key;
                                       });
        // lower_bound gives the first record not below the key, which may be another identifier's,
        // so both parts are compared before its rate is used.
        bool counted = record != bus.ids.end() && record->extended == entry.first.first && record->id == f.Id;
        // Both forms fill eight columns, which keeps the counts aligned.
        snprintf(text, sizeof text, f.Extended ? "%08X" : "%03X     ", f.Id);
        std::string line = text;
        snprintf(text, sizeof text, " %12llu %8.1f  %3d  ", static_cast<unsigned long long>(row.count),
                 counted ? record->frames_per_second : 0.0, f.Length);
        line += text;
        if (f.Remote) {
            line += "remote request";
        } else {
            for (int i = 0; i < f.Length && i < 8; ++i) {
                bool lit = color && now - row.changed[i] < kHighlightSeconds;
                snprintf(text, sizeof text, "%02X", f.Data[i]);
                if (i) line += ' ';
                line += lit ? std::string(kHighlightOn) + text + kHighlightOff : std::string(text);
            }
        }
        lines.push_back(line);
        --room;
        ++shown;
    }
    return lines;
}

}  // namespace cli
