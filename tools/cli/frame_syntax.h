// The frame text of can-utils' cansend and candump -L.
//   123#11AB        standard identifier (3 hex digits), data bytes 11 AB
//   18FF0001#5A     extended identifier (8 hex digits)
//   123#11.22.33    one dot may stand between two data bytes
//   123#            no data
//   123#R  123#R3   remote request, with an optional length 0..8
#ifndef TOVREL_CLI_FRAME_SYNTAX_H
#define TOVREL_CLI_FRAME_SYNTAX_H

#include <string>

#include "tovrel.h"

namespace cli {

// Fills *out (Extended, Remote, Length, Id, Data) from text; on a bad text
// returns false and says in *why what is wrong with it.
bool ParseFrame(const std::string& text, STRUCT_CAN_DATA* out, std::string* why);

// The text ParseFrame reads: "123#11AB", "0000007F#R", "7FF#R3".
std::string FormatFrame(const STRUCT_CAN_DATA& frame);

}  // namespace cli

#endif
