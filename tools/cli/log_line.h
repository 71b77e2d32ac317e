// Lines in the form candump -L writes, which canplayer replays and log2asc
// converts:
//   (1712345678.123456) can0 123#11AB
// Status events become comment lines: both tools skip every line that does
// not begin with '('.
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

std::string LogLine(const WallTime& at, const std::string& iface, const STRUCT_CAN_DATA& frame);
std::string StatusLine(const WallTime& at, int code);
std::string WriteFailedLine(const WallTime& at);

}  // namespace cli

#endif
