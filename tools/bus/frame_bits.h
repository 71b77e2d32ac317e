// A classic CAN frame's bits on the bus as the tools use them: how many bit
// times it takes (the library's count, for the tool's monitor and the pace
// of the simulated bus) and the ones arbitration compares.
#ifndef TOVREL_BUS_FRAME_BITS_H
#define TOVREL_BUS_FRAME_BITS_H

#include <stdint.h>

#include "protocol/frame_bits.h"
#include "tovrel_records.h"

namespace bus {

// One count of a frame's bits for the library and the tools.
using tovrel::FrameBits;

// The arbitration field as one number: of two frames that start together the
// one with the lower key wins (a dominant 0 beats a recessive 1). The base
// identifier's 11 bits, then RTR (standard) or SRR (extended, always 1), IDE,
// the 18 bits of the identifier's extension and its RTR. So 0x100 beats 0x101,
// a standard frame beats an extended one of the same base, and a data frame
// the remote request of its identifier.
uint32_t ArbitrationKey(const STRUCT_CAN_DATA& frame);

}  // namespace bus

#endif
