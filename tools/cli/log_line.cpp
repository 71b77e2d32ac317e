#include "log_line.h"

#include <stdio.h>

#include <chrono>

#include "frame_syntax.h"

namespace cli {

namespace {

std::string Stamp(const WallTime& at) {
    char text[40];
    // candump pads the seconds to ten digits.
    snprintf(text, sizeof text, "(%010lld.%06d)", static_cast<long long>(at.seconds), at.micros);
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

std::string LogLine(const WallTime& at, const std::string& iface, const STRUCT_CAN_DATA& frame) {
    return Stamp(at) + " " + iface + " " + FormatFrame(frame);
}

std::string StatusLine(const WallTime& at, int code) {
    return "# " + Stamp(at) + " status event: code " + std::to_string(code);
}

std::string WriteFailedLine(const WallTime& at) {
    return "# " + Stamp(at) + " a frame could not be written to the port";
}

}  // namespace cli
