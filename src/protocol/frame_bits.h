// A classic CAN frame's length on the bus in bit times: what the bus load
// is counted in, by the library's statistics, the tool's monitor and the
// simulated bus's pacing alike.
#ifndef TOVREL_PROTOCOL_FRAME_BITS_H
#define TOVREL_PROTOCOL_FRAME_BITS_H

#include "tovrel_records.h"

namespace tovrel {

// The bits from the start of frame to the end of the CRC are stuffed (after
// five equal bits the sender inserts one of the other value); the CRC
// delimiter, the acknowledge slot and delimiter, the end of frame and the
// intermission between frames add 13 unstuffed bits. A standard data frame
// without data and without a stuff bit is 47 bits, an extended one 67, and
// each data byte adds 8; identifier 000 with no data is all zeros up to its
// CRC, which is 0 too, and so takes 6 stuff bits: 53. A remote request
// carries no data whatever its Length; a Length beyond 0..8 counts as 0 or 8.
int FrameBits(const STRUCT_CAN_DATA& frame);

// The fewest bits a frame can take (standard, no data, no stuff bit).
constexpr int kMinFrameBits = 47;

}  // namespace tovrel

#endif
