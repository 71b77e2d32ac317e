#include "web_view.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>

namespace cli {

namespace {

double Seconds(const WallTime& t) { return static_cast<double>(t.seconds) + t.micros / 1e6; }

std::string Number(double v, const char* format = "%.3f") {
    char text[64];
    snprintf(text, sizeof text, format, v);
    return text;
}

std::string Whole(uint64_t v) { return std::to_string(static_cast<unsigned long long>(v)); }

// A byte lit this long ago is no longer worth telling.
const double kAgeSeconds = 10.0;

}  // namespace

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

WebView::Row::Row() { std::fill(changed, changed + 8, -1e300); }

void WebView::Frame(const STRUCT_CAN_DATA& frame, double at) {
    ++frames_;
    std::pair<int, unsigned int> key(frame.Extended ? 1 : 0, frame.Id);
    auto it = rows_.find(key);
    if (it == rows_.end()) {
        if (rows_.size() >= kMaxRows) {
            ++untracked_;
            return;
        }
        it = rows_.emplace(key, Row()).first;
    }
    Row& row = it->second;
    if (row.count > 0) {
        for (int i = 0; i < 8; ++i) {
            bool was = i < row.last.Length && !row.last.Remote;
            bool is = i < frame.Length && !frame.Remote;
            if (is && (!was || row.last.Data[i] != frame.Data[i])) row.changed[i] = at;
        }
    }
    row.last = frame;
    ++row.count;
}

void WebView::Add(const std::string& kind, const std::string& text, const WallTime& at) {
    events_.push_back(Item{++lastEvent_, Seconds(at), kind, text});
    if (events_.size() > kMaxEvents) events_.pop_front();
}

void WebView::Status(int code, const WallTime& at) {
    ++statuses_;
    Add("status", "status event: code " + std::to_string(code), at);
}

void WebView::WriteFailed(const WallTime& at) {
    ++writeFailures_;
    Add("write", "a frame could not be written to the port", at);
}

void WebView::Line(const std::string& state, const std::string& text, const WallTime& at) {
    Add("line", state + (text.empty() ? "" : ": " + text), at);
}

void WebView::Note(const std::string& text, const WallTime& at) { Add("note", text, at); }

void WebView::Tick(const BusFigures& bus, double now, const WallTime& wall) {
    ++tick_;
    now_ = now;
    wall_ = Seconds(wall);
    bus_ = bus.stats;
    history_.emplace_back(wall_, bus.stats.load_percent);
    if (history_.size() > kMaxHistory) history_.pop_front();
    // The library's records come in the rows' order: one walk joins them.
    auto record = bus.ids.begin();
    for (auto& entry : rows_) {
        Row& row = entry.second;
        while (record != bus.ids.end() &&
               std::make_pair(static_cast<int>(record->extended), record->id) < entry.first)
            ++record;
        bool counted = record != bus.ids.end() && record->extended == entry.first.first && record->id == entry.first.second;
        double rate = counted ? record->frames_per_second : 0;
        double mean = counted ? record->interval_mean_us / 1000.0 : 0;
        double jitter = 0;
        if (counted && record->frames >= 2)
            jitter = std::max(record->interval_mean_us - record->interval_min_us,
                              record->interval_max_us - record->interval_mean_us) / 1000.0;
        if (row.count != row.countAtTick || counted != row.counted || rate != row.rate || mean != row.mean ||
            jitter != row.jitter)
            row.seq = tick_;
        row.countAtTick = row.count;
        row.counted = counted;
        row.rate = rate;
        row.mean = mean;
        row.jitter = jitter;
    }
}

std::string WebView::RowJson(const Row& row) const {
    const STRUCT_CAN_DATA& f = row.last;
    char id[16];
    snprintf(id, sizeof id, f.Extended ? "%08X" : "%03X", f.Id);
    std::string data, ages;
    for (int i = 0; i < f.Length && i < 8 && !f.Remote; ++i) {
        char hex[4];
        snprintf(hex, sizeof hex, "%02X", f.Data[i]);
        data += hex;
    }
    for (int i = 0; i < 8; ++i) {
        double age = now_ - row.changed[i];
        ages += (i ? "," : "") + (age >= 0 && age < kAgeSeconds ? std::to_string(lround(age * 1000)) : "-1");
    }
    return "{\"id\":\"" + std::string(id) + "\",\"ext\":" + (f.Extended ? "1" : "0") + ",\"count\":" + Whole(row.count) +
           ",\"rate\":" + Number(row.rate, "%.2f") + ",\"mean\":" + Number(row.mean) + ",\"jitter\":" +
           Number(row.jitter) + ",\"len\":" + std::to_string(f.Length) + ",\"remote\":" + (f.Remote ? "1" : "0") +
           ",\"data\":\"" + data + "\",\"age\":[" + ages + "]}";
}

std::string WebView::Update(Cursor* cursor, const std::vector<Filter>& filters, const std::string& extra) const {
    std::string out = "{\"tick\":" + Whole(tick_) + ",\"time\":" + Number(wall_) + ",\"frames\":" + Whole(frames_) +
                      ",\"fps\":" + Number(bus_.frames_per_second, "%.1f") + ",\"load\":" +
                      Number(bus_.load_percent, "%.2f") + ",\"bitrate\":" + Whole(bus_.bitrate) +
                      ",\"identifiers\":" + Whole(rows_.size()) + ",\"untracked\":" + Whole(untracked_) +
                      ",\"dropped\":" + Whole(dropped_) + ",\"statuses\":" + Whole(statuses_) +
                      ",\"writeFailures\":" + Whole(writeFailures_) + "," + extra + "\"rows\":[";
    bool first = true;
    for (const auto& entry : rows_) {
        const Row& row = entry.second;
        if (row.seq <= cursor->tick && cursor->tick != 0) continue;
        if (!filters.empty() && !Passes(filters, row.last)) continue;
        out += (first ? "" : ",") + RowJson(row);
        first = false;
    }
    out += "],\"events\":[";
    first = true;
    for (const Item& e : events_) {
        if (e.seq <= cursor->event) continue;
        out += std::string(first ? "" : ",") + "{\"seq\":" + Whole(e.seq) + ",\"time\":" + Number(e.time) +
               ",\"kind\":" + JsonString(e.kind) + ",\"text\":" + JsonString(e.text) + "}";
        first = false;
    }
    out += "]";
    // A new page draws the load of the minutes before it came.
    if (cursor->tick == 0) {
        out += ",\"history\":[";
        for (size_t i = 0; i < history_.size(); ++i)
            out += (i ? "," : "") + std::string("[") + Number(history_[i].first) + "," + Number(history_[i].second, "%.2f") + "]";
        out += "]";
    }
    cursor->tick = tick_;
    cursor->event = lastEvent_;
    return out + "}";
}

}  // namespace cli
