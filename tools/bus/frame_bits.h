// A classic CAN frame's bits on the bus: how many bit times it takes (the
// load that the tool's monitor shows, the pace of the simulated bus) and the
// ones arbitration compares.
#ifndef TOVREL_BUS_FRAME_BITS_H
#define TOVREL_BUS_FRAME_BITS_H

#include <stdint.h>

#include "tovrel_records.h"

namespace bus {

// The bits from the start of frame to the end of the CRC are stuffed (after
// five equal bits the sender inserts one of the other value); the CRC
// delimiter, the acknowledge slot and delimiter, the end of frame and the
// intermission between frames add 13 unstuffed bits. A standard data frame
// without data and without a stuff bit is 47 bits, an extended one 67;
// identifier 000 with no data is all zeros up to its CRC and so takes 6 stuff
// bits: 53.
int FrameBits(const STRUCT_CAN_DATA& frame);

// The arbitration field as one number: of two frames that start together the
// one with the lower key wins (a dominant 0 beats a recessive 1). The base
// identifier's 11 bits, then RTR (standard) or SRR (extended, always 1), IDE,
// the 18 bits of the identifier's extension and its RTR. So 0x100 beats 0x101,
// a standard frame beats an extended one of the same base, and a data frame
// the remote request of its identifier.
uint32_t ArbitrationKey(const STRUCT_CAN_DATA& frame);

}  // namespace bus

#endif
