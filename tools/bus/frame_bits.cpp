/*
 * Packs a frame's arbitration bits from bit 31 down in sending order, so keys compare as integers.
 */
#include "frame_bits.h"

namespace bus {

uint32_t ArbitrationKey(const STRUCT_CAN_DATA& f) {
    uint32_t rtr = f.Remote ? 1 : 0;
    if (!f.Extended) return (f.Id & 0x7FF) << 21 | rtr << 20;
    uint32_t base = (f.Id >> 18) & 0x7FF;
    return base << 21 | 1u << 20 | 1u << 19 | (f.Id & 0x3FFFF) << 1 | rtr;
}

}  // namespace bus
