#include "protocol/frame_bits.h"

namespace tovrel {

namespace {

const int kUnstuffedTail = 1 + 2 + 7 + 3;  // CRC delimiter, ACK, end of frame, intermission
// An extended frame with 8 data bytes: 103 bits up to its CRC, 118 with it.
const int kMaxStuffed = 1 + 11 + 1 + 1 + 18 + 1 + 2 + 4 + 64 + 15;

// The frame's bits up to the end of its CRC, one a byte: no allocation, as
// this runs on the worker for every frame received.
struct Bits {
    unsigned char bit[kMaxStuffed];
    int count = 0;
    void Put(unsigned int value, int width) {
        for (int i = width - 1; i >= 0; --i) bit[count++] = (value >> i) & 1;
    }
};

// CRC-15 of CAN, polynomial 0x4599, over the bits as sent before stuffing.
unsigned int Crc15(const Bits& bits) {
    unsigned int crc = 0;
    for (int i = 0; i < bits.count; ++i) {
        unsigned int next = bits.bit[i] ^ ((crc >> 14) & 1);
        crc = (crc << 1) & 0x7FFF;
        if (next) crc ^= 0x4599;
    }
    return crc;
}

}  // namespace

int FrameBits(const STRUCT_CAN_DATA& f) {
    int length = f.Length < 0 ? 0 : f.Length > 8 ? 8 : f.Length;
    Bits bits;
    bits.Put(0, 1);  // start of frame
    if (f.Extended) {
        bits.Put((f.Id >> 18) & 0x7FF, 11);
        bits.Put(1, 1);  // SRR
        bits.Put(1, 1);  // IDE
        bits.Put(f.Id & 0x3FFFF, 18);
        bits.Put(f.Remote ? 1 : 0, 1);
        bits.Put(0, 2);  // r1, r0
    } else {
        bits.Put(f.Id & 0x7FF, 11);
        bits.Put(f.Remote ? 1 : 0, 1);
        bits.Put(0, 2);  // IDE, r0
    }
    bits.Put(static_cast<unsigned int>(length), 4);
    if (!f.Remote)
        for (int i = 0; i < length; ++i) bits.Put(f.Data[i], 8);
    bits.Put(Crc15(bits), 15);

    int stuffed = 0, run = 0, last = -1;
    for (int i = 0; i < bits.count; ++i) {
        int bit = bits.bit[i];
        run = bit == last ? run + 1 : 1;
        last = bit;
        if (run == 5) {
            // The stuff bit is the other value and starts a run of its own.
            ++stuffed;
            last = !bit;
            run = 1;
        }
    }
    return bits.count + stuffed + kUnstuffedTail;
}

}  // namespace tovrel
