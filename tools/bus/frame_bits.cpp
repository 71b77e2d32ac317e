#include "frame_bits.h"

#include <vector>

namespace bus {

namespace {

const int kUnstuffedTail = 1 + 2 + 7 + 3;  // CRC delimiter, ACK, end of frame, intermission

void Put(std::vector<int>& bits, unsigned int value, int count) {
    for (int i = count - 1; i >= 0; --i) bits.push_back((value >> i) & 1);
}

// CRC-15 of CAN, polynomial 0x4599, over the bits as sent before stuffing.
unsigned int Crc15(const std::vector<int>& bits) {
    unsigned int crc = 0;
    for (int bit : bits) {
        int next = bit ^ ((crc >> 14) & 1);
        crc = (crc << 1) & 0x7FFF;
        if (next) crc ^= 0x4599;
    }
    return crc;
}

}  // namespace

int FrameBits(const STRUCT_CAN_DATA& f) {
    int length = f.Length < 0 ? 0 : f.Length > 8 ? 8 : f.Length;
    std::vector<int> bits;
    bits.push_back(0);  // start of frame
    if (f.Extended) {
        Put(bits, (f.Id >> 18) & 0x7FF, 11);
        bits.push_back(1);  // SRR
        bits.push_back(1);  // IDE
        Put(bits, f.Id & 0x3FFFF, 18);
        bits.push_back(f.Remote ? 1 : 0);
        Put(bits, 0, 2);  // r1, r0
    } else {
        Put(bits, f.Id & 0x7FF, 11);
        bits.push_back(f.Remote ? 1 : 0);
        Put(bits, 0, 2);  // IDE, r0
    }
    Put(bits, static_cast<unsigned int>(length), 4);
    if (!f.Remote)
        for (int i = 0; i < length; ++i) Put(bits, f.Data[i], 8);
    Put(bits, Crc15(bits), 15);

    int stuffed = 0, run = 0, last = -1;
    for (int bit : bits) {
        run = bit == last ? run + 1 : 1;
        last = bit;
        if (run == 5) {
            // The stuff bit is the other value and starts a run of its own.
            ++stuffed;
            last = !bit;
            run = 1;
        }
    }
    return static_cast<int>(bits.size()) + stuffed + kUnstuffedTail;
}

}  // namespace bus

namespace bus {

uint32_t ArbitrationKey(const STRUCT_CAN_DATA& f) {
    uint32_t rtr = f.Remote ? 1 : 0;
    if (!f.Extended) return (f.Id & 0x7FF) << 21 | rtr << 20;
    uint32_t base = (f.Id >> 18) & 0x7FF;
    return base << 21 | 1u << 20 | 1u << 19 | (f.Id & 0x3FFFF) << 1 | rtr;
}

}  // namespace bus
