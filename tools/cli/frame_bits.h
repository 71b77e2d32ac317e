// How many bit times a classic CAN frame takes on the bus, for the load that
// monitor shows. The bits from the start of frame to the end of the CRC are
// stuffed (after five equal bits the sender inserts one of the other value);
// the CRC delimiter, the acknowledge slot and delimiter, the end of frame and
// the intermission between frames add 13 unstuffed bits. A standard data
// frame without data and without a stuff bit is 47 bits, an extended one 67;
// identifier 000 with no data is all zeros up to its CRC and so takes 6 stuff
// bits: 53.
#ifndef TOVREL_CLI_FRAME_BITS_H
#define TOVREL_CLI_FRAME_BITS_H

#include "tovrel.h"

namespace cli {

int FrameBits(const STRUCT_CAN_DATA& frame);

}  // namespace cli

#endif
