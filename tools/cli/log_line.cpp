#include "log_line.h"

#include <stdio.h>
#include <time.h>

#include <chrono>

#include "frame_syntax.h"

namespace cli {

namespace {

int64_t Micros(const WallTime& t) { return t.seconds * 1000000 + t.micros; }

std::string Plain(int64_t micros) {
    char text[40];
    // A difference turns negative when the wall clock is set back between two frames; it prints as
    // zero, since a negative remainder would put a minus sign after the point.
    if (micros < 0) micros = 0;
    // candump pads the seconds to ten digits.
    snprintf(text, sizeof text, "(%010lld.%06d)", static_cast<long long>(micros / 1000000),
             static_cast<int>(micros % 1000000));
    return text;
}

}  // namespace

WallTime Now() {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    WallTime t;
    t.seconds = us / 1000000;
    t.micros = static_cast<int>(us % 1000000);
    return t;
}

std::string Stamper::Format(const WallTime& at) const {
    // Before the first frame there is no reference, so the result is 0; frames at 5.0 s and 5.1 s
    // then give (0000000000.000000) and (0000000000.100000).
    if (mode_ == 'd') return Plain(started_ ? Micros(at) - Micros(previous_) : 0);
    if (mode_ == 'z') return Plain(started_ ? Micros(at) - Micros(first_) : 0);
    if (mode_ == 'A') {
        time_t seconds = static_cast<time_t>(at.seconds);
        const tm* local = localtime(&seconds);  // the tool stamps on one thread
        char date[32] = "?", text[48];
        if (local) strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", local);
        snprintf(text, sizeof text, "(%s.%06d)", date, at.micros);
        return text;
    }
    // Mode 'a' ends here, and so does a letter not tested above.
    return Plain(Micros(at));
}

std::string Stamper::Frame(const WallTime& at) {
    // Formatted before previous_ moves, or mode 'd' would measure the frame against itself and
    // print 0.
    std::string stamp = Format(at);
    if (!started_) first_ = at;
    started_ = true;
    previous_ = at;
    return stamp;
}

std::string Stamper::Event(const WallTime& at) const { return Format(at); }

std::string LogFileName(const WallTime& at) {
    time_t seconds = static_cast<time_t>(at.seconds);
    const tm* local = localtime(&seconds);
    char text[48] = "candump.log";
    if (local) strftime(text, sizeof text, "candump-%Y-%m-%d_%H%M%S.log", local);
    return text;
}

std::string LogLine(const std::string& stamp, const std::string& iface, const STRUCT_CAN_DATA& frame) {
    return stamp + " " + iface + " " + FormatFrame(frame);
}

std::string LogLine(const WallTime& at, const std::string& iface, const STRUCT_CAN_DATA& frame) {
    return LogLine(Plain(Micros(at)), iface, frame);
}

std::string StatusLine(const std::string& stamp, int code) {
    return "# " + stamp + " status event: code " + std::to_string(code);
}

std::string WriteFailedLine(const std::string& stamp) { return "# " + stamp + " a frame could not be written to the port"; }

std::string LineLostLine(const std::string& stamp) { return "# " + stamp + " adapter lost"; }

std::string LineBackLine(const std::string& stamp, int goneMs) {
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%.1f", goneMs / 1000.0);
    return "# " + stamp + " adapter back after " + seconds + " s";
}

}  // namespace cli
