/*
 * Collects the frames and status events of a CAN bus and draws them as lines of text for a live
 * view. Frame updates one row per identifier and a common list of recent bit counts; Render reads
 * both without changing them and works out rates and bus load for the moment it is given. Times
 * come from the caller and must share one clock that does not run backwards, since old entries are
 * dropped from the front of the lists.
 */
#include "bus_view.h"

#include <stdio.h>

#include <algorithm>

#include "frame_bits.h"

namespace cli {

// Terminal sequences for bold red and for back to normal.
const char kHighlightOn[] = "\x1b[1;31m";
const char kHighlightOff[] = "\x1b[0m";

// A time this far in the past keeps a byte from being lit until it has really changed.
BusView::Row::Row() { std::fill(changed, changed + 8, -1e300); }

void BusView::Frame(const STRUCT_CAN_DATA& frame, double at) {
    // The frame format is part of the key, so standard 100 and extended 00000100 have separate
    // rows.
    Row& row = rows_[{frame.Extended ? 1 : 0, frame.Id}];
    if (row.count == 0) {
        row.first = at;
    } else {
        for (int i = 0; i < 8; ++i) {
            bool was = i < row.last.Length && !row.last.Remote;
            bool is = i < frame.Length && !frame.Remote;
            // A byte counts as changed if it is new or differs: 11 22 followed by 11 33 44 marks
            // the second and third. This has to run before row.last is overwritten.
            if (is && (!was || row.last.Data[i] != frame.Data[i])) row.changed[i] = at;
        }
    }
    row.last = frame;
    ++row.count;
    row.recent.push_back(at);
    while (!row.recent.empty() && row.recent.front() < at - kRateWindow) row.recent.pop_front();
    recentBits_.push_back({at, bus::FrameBits(frame)});
    while (!recentBits_.empty() && recentBits_.front().first < at - kRateWindow) recentBits_.pop_front();
    ++frames_;
}

void BusView::Status(int code, double at) {
    ++statuses_;
    lastStatus_ = code;
    lastStatusAt_ = at;
}

void BusView::WriteFailed() { ++writeFailures_; }

std::vector<std::string> BusView::Render(const std::string& title, double now, int rows, bool color) const {
    std::vector<std::string> lines;
    char text[256];
    lines.push_back(title);
    // Rates over the window, or over the time since the first frame while that is shorter.
    double firstAt = now;
    for (const auto& entry : rows_) firstAt = std::min(firstAt, entry.second.first);
    // Less than a second counts as one, so three frames within 0.2 s do not show as 15/s, and a
    // span of zero never divides.
    double span = std::min(kRateWindow, std::max(1.0, now - firstAt));
    size_t lately = 0;
    long bits = 0;
    for (const auto& b : recentBits_) {
        // Frame trims the list only when a frame arrives, so on a bus gone quiet the old entries
        // must be passed over here.
        if (b.first < now - kRateWindow) continue;
        ++lately;
        bits += b.second;
    }
    // Load is the share of the bit rate used: 100 frames of 125 bits in one second at 125000 bit/s
    // make 10%. n is where the optional parts are appended.
    int n = snprintf(text, sizeof text, "frames %llu (%.1f/s, bus load %.1f%% of %ld bit/s)  identifiers %zu  status events %llu",
                     static_cast<unsigned long long>(frames_), lately / span, 100.0 * bits / span / bitrate_, bitrate_,
                     rows_.size(), static_cast<unsigned long long>(statuses_));
    if (lastStatus_ >= 0)
        n += snprintf(text + n, sizeof text - n, " (last: code %d, %.1f s ago)", lastStatus_, now - lastStatusAt_);
    if (writeFailures_)
        snprintf(text + n, sizeof text - n, "  write failures %llu", static_cast<unsigned long long>(writeFailures_));
    lines.push_back(text);
    lines.push_back("ID             COUNT   RATE/s  LEN  DATA");

    // The title, summary and column heads are written even if rows is less than three.
    int room = rows - static_cast<int>(lines.size());
    int shown = 0;
    for (const auto& entry : rows_) {
        int left = static_cast<int>(rows_.size()) - shown;
        if (room <= 0) break;
        // The last free line goes to the note only if several identifiers are left; a single one
        // fits there itself. With rows = 6 and five identifiers, two are shown and the note says
        // 3.
        if (room == 1 && left > 1) {
            snprintf(text, sizeof text, "... and %d more identifiers", left);
            lines.push_back(text);
            break;
        }
        const Row& row = entry.second;
        const STRUCT_CAN_DATA& f = row.last;
        // Arrivals older than the window are dropped on the next frame only.
        size_t recent = static_cast<size_t>(std::count_if(row.recent.begin(), row.recent.end(),
                                                          [&](double t) { return t >= now - kRateWindow; }));
        // Each row has its own span, so an identifier that turned up late is not averaged over
        // time before it.
        double rowSpan = std::min(kRateWindow, std::max(1.0, now - row.first));
        // The standard form is padded to the eight columns of the extended one.
        snprintf(text, sizeof text, f.Extended ? "%08X" : "%03X     ", f.Id);
        std::string line = text;
        snprintf(text, sizeof text, " %12llu %8.1f  %3d  ", static_cast<unsigned long long>(row.count),
                 recent / rowSpan, f.Length);
        line += text;
        if (f.Remote) {
            line += "remote request";
        } else {
            for (int i = 0; i < f.Length && i < 8; ++i) {
                // The highlight fades with now alone; no further frame is needed to end it.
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
