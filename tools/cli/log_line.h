// Lines in the form candump -L writes, which canplayer replays, log2asc and
// log2long convert and python-can's can.LogReader reads:
//   (1712345678.123456) can0 123#11AB
// Those readers take nothing else, so status events go to another stream
// (dump writes them on stderr), in a line of their own form:
//   # (1712345678.123456) status event: code 1
#ifndef TOVREL_CLI_LOG_LINE_H
#define TOVREL_CLI_LOG_LINE_H

#include <stdint.h>

#include <string>

#include "tovrel.h"

namespace cli {

struct WallTime {
    int64_t seconds = 0;  // since 1970
    int micros = 0;       // 0..999999
};

WallTime Now();

// The times candump's -t gives:
//   'a' absolute                 (1712345678.123456)
//   'd' since the previous frame (0000000000.100000), the first one 0
//   'z' since the first frame    (0000000002.500000)
//   'A' absolute, local date     (2024-04-05 19:34:38.123456): for people,
//       since a log reader takes only a number there
class Stamper {
public:
    explicit Stamper(char mode = 'a') : mode_(mode) {}
    // The stamp of a frame; d and z count from the frames stamped before.
    std::string Frame(const WallTime& at);
    // The stamp of an event between frames, which moves no reference.
    std::string Event(const WallTime& at) const;

private:
    std::string Format(const WallTime& at) const;
    char mode_;
    bool started_ = false;
    WallTime first_, previous_;
};

// The name candump -l gives the log it starts at `at`, in local time:
// candump-2024-04-05_193438.log
std::string LogFileName(const WallTime& at);

std::string LogLine(const std::string& stamp, const std::string& iface, const STRUCT_CAN_DATA& frame);
std::string LogLine(const WallTime& at, const std::string& iface, const STRUCT_CAN_DATA& frame);
std::string StatusLine(const std::string& stamp, int code);
std::string WriteFailedLine(const std::string& stamp);
// With --reconnect: "# (...) adapter lost", "# (...) adapter back after 1.3 s".
std::string LineLostLine(const std::string& stamp);
std::string LineBackLine(const std::string& stamp, int goneMs);

}  // namespace cli

#endif
