// The lines of a candump log that play sends, as canplayer reads them:
//   (1712345678.123456) can0 123#11AB
//   (1712345678.223456) can0 18FF0001#R  R      candump -x adds a direction
// Blank lines and lines beginning with '#' are skipped; CAN FD frames (##)
// and error frames (identifier with 20000000 set) have no place on this
// adapter and are counted as skipped.
#ifndef TOVREL_CLI_LOG_READER_H
#define TOVREL_CLI_LOG_READER_H

#include <stdint.h>

#include <string>

#include "tovrel.h"

namespace cli {

struct LogEntry {
    int64_t micros = 0;  // the line's time stamp
    std::string iface;   // "can0"
    STRUCT_CAN_DATA frame{};
};

enum class LogLineKind { Frame, Nothing, NotForAdapter, Bad };

// Frame: *out filled. NotForAdapter and Bad: *why says what the line holds.
LogLineKind ReadLogLine(const std::string& line, LogEntry* out, std::string* why);

}  // namespace cli

#endif
