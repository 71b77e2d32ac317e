#include "log_reader.h"

#include <stdlib.h>

#include <sstream>

#include "frame_syntax.h"

namespace cli {

namespace {

const uint32_t kErrorFlag = 0x20000000u;

// Lets a check return its verdict and reason in one statement; why may be null.
LogLineKind Say(std::string* why, LogLineKind kind, const std::string& text) {
    if (why) *why = text;
    return kind;
}

// "(1712345678.123456)" to microseconds; up to six digits after the point.
bool ReadStamp(const std::string& text, int64_t* out) {
    if (text.size() < 3 || text.front() != '(' || text.back() != ')') return false;
    std::string inner = text.substr(1, text.size() - 2);
    size_t dot = inner.find('.');
    std::string whole = inner.substr(0, dot), part = dot == std::string::npos ? "" : inner.substr(dot + 1);
    // Twelve digits of seconds at most keep the product with 1000000 below 10^18, inside int64_t.
    // Without a point, part is empty and the fraction is 0.
    if (whole.empty() || whole.size() > 12 || part.size() > 6) return false;
    int64_t v = 0;
    for (char c : whole) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    int64_t micros = 0;
    for (size_t i = 0; i < 6; ++i) {
        // Missing digits count as zeros on the right, so "5.25" gives 250000 micros and not 25.
        char c = i < part.size() ? part[i] : '0';
        if (c < '0' || c > '9') return false;
        micros = micros * 10 + (c - '0');
    }
    *out = v * 1000000 + micros;
    return true;
}

}  // namespace

LogLineKind ReadLogLine(const std::string& line, LogEntry* out, std::string* why) {
    std::istringstream words(line);
    std::string stamp, iface, frame, direction, more;
    if (!(words >> stamp)) return LogLineKind::Nothing;
    if (stamp[0] == '#') return LogLineKind::Nothing;
    if (!(words >> iface >> frame))
        return Say(why, LogLineKind::Bad, "not a candump log line \"(SECONDS.MICROS) IFACE ID#DATA\"");
    if (words >> direction && direction != "R" && direction != "T" && direction != "r" && direction != "t")
        return Say(why, LogLineKind::Bad, "more than a time, an interface and a frame");
    if (words >> more) return Say(why, LogLineKind::Bad, "more than a time, an interface and a frame");
    LogEntry entry;
    entry.iface = iface;
    if (!ReadStamp(stamp, &entry.micros)) return Say(why, LogLineKind::Bad, "the time " + stamp + " is not (SECONDS.MICROS)");
    size_t hash = frame.find('#');
    if (hash != std::string::npos && frame.compare(hash, 2, "##") == 0)
        return Say(why, LogLineKind::NotForAdapter, "a CAN FD frame");
    if (hash == 8) {
        unsigned long id = strtoul(frame.substr(0, 8).c_str(), nullptr, 16);
        if (id & kErrorFlag) return Say(why, LogLineKind::NotForAdapter, "an error frame");
    }
    std::string bad;
    if (!ParseFrame(frame, &entry.frame, &bad)) return Say(why, LogLineKind::Bad, "bad frame \"" + frame + "\": " + bad);
    *out = entry;
    return LogLineKind::Frame;
}

}  // namespace cli
