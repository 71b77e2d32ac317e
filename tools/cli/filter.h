// candump's receive filters, one a word:
//   123:7FF            passes a frame whose identifier & 7FF is 123 & 7FF
//   123~7FF            passes a frame for which that does not hold
//   18FF0001:1FFFFFFF  an identifier of 8 digits means an extended frame
// As in SocketCAN the identifier compared carries two flag bits, 80000000 for
// an extended frame and 40000000 for a remote request: a mask without them
// passes either kind ("123:7FF" also passes the extended frame 00000123),
// "123:C00007FF" passes only the standard data frame 123. No filter passes
// every frame; several pass what any one of them passes.
#ifndef TOVREL_CLI_FILTER_H
#define TOVREL_CLI_FILTER_H

#include <stdint.h>

#include <string>
#include <vector>

#include "tovrel.h"

namespace cli {

const uint32_t kExtendedFlag = 0x80000000u;
const uint32_t kRemoteFlag = 0x40000000u;

struct Filter {
    uint32_t id = 0;
    uint32_t mask = 0;
    bool invert = false;
};

// Whether text has a filter's shape at all (hex, then ':' or '~', then hex).
bool LooksLikeFilter(const std::string& text);
// false with the reason in *why.
bool ParseFilter(const std::string& text, Filter* out, std::string* why);
bool Passes(const std::vector<Filter>& filters, const STRUCT_CAN_DATA& frame);

}  // namespace cli

#endif
