#include "protocol/frame_bits.h"

#include <stdint.h>

namespace tovrel {

namespace {

const int kUnstuffedTail = 1 + 2 + 7 + 3;  // CRC delimiter, ACK, end of frame, intermission
const unsigned int kCrcPolynomial = 0x4599;  // CRC-15 of CAN

// One step of stuffing: a run of five equal bits gets a stuff bit of the
// other value, which starts a run of its own. run 0: no bit yet.
constexpr void StuffStep(int& run, int& last, int bit, int& stuffed) {
    if (run == 0 || bit != last) {
        last = bit;
        run = 1;
    } else if (++run == 5) {
        ++stuffed;
        last = !bit;
        run = 1;
    }
}

// The CRC and the stuffing a byte at a time (the count is made for every
// frame the bus statistics keep, and for every frame the simulated bus
// paces). A stuffing state is run * 2 + last.
struct Tables {
    uint16_t crc[256] = {};
    uint8_t next[10][256] = {};
    uint8_t stuffed[10][256] = {};
    constexpr Tables() {
        for (unsigned int i = 0; i < 256; ++i) {
            unsigned int r = i << 7;
            for (int b = 0; b < 8; ++b) r = ((r << 1) ^ (r & 0x4000 ? kCrcPolynomial : 0)) & 0x7FFF;
            crc[i] = static_cast<uint16_t>(r);
        }
        for (int state = 0; state < 10; ++state) {
            for (unsigned int byte = 0; byte < 256; ++byte) {
                int run = state / 2, last = state % 2, n = 0;
                for (int b = 7; b >= 0; --b) StuffStep(run, last, (byte >> b) & 1, n);
                next[state][byte] = static_cast<uint8_t>(run * 2 + last);
                stuffed[state][byte] = static_cast<uint8_t>(n);
            }
        }
    }
};
constexpr Tables kTables{};

// The frame's bits up to the end of its CRC (at most 118), the first sent
// highest.
struct Bits {
    uint64_t high = 0, low = 0;
    int count = 0;
    void Put(uint64_t value, int width) {  // width 1..32
        high = (high << width) | (low >> (64 - width));
        low = (low << width) | value;
        count += width;
    }
    // The width bits from bit at on, counted from the first.
    unsigned int At(int at, int width) const {
        int shift = count - at - width;
        uint64_t v = shift >= 64 ? high >> (shift - 64) : shift == 0 ? low : low >> shift | high << (64 - shift);
        return static_cast<unsigned int>(v) & ((1u << width) - 1);
    }
};

}  // namespace

int FrameBits(const STRUCT_CAN_DATA& f) {
    int length = f.Length < 0 ? 0 : f.Length > 8 ? 8 : f.Length;
    Bits bits;
    bits.Put(0, 1);  // start of frame
    if (f.Extended) {
        bits.Put((f.Id >> 18) & 0x7FF, 11);
        bits.Put(3, 2);  // SRR, IDE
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

    // The CRC over the bits as sent before stuffing, then sent itself.
    unsigned int crc = 0;
    int at = 0;
    for (; at + 8 <= bits.count; at += 8) crc = ((crc << 8) ^ kTables.crc[((crc >> 7) ^ bits.At(at, 8)) & 0xFF]) & 0x7FFF;
    for (; at < bits.count; ++at)
        crc = ((crc << 1) ^ ((bits.At(at, 1) ^ (crc >> 14)) & 1 ? kCrcPolynomial : 0)) & 0x7FFF;
    bits.Put(crc, 15);

    int state = 0, stuffed = 0;
    for (at = 0; at + 8 <= bits.count; at += 8) {
        unsigned int byte = bits.At(at, 8);
        stuffed += kTables.stuffed[state][byte];
        state = kTables.next[state][byte];
    }
    int run = state / 2, last = state % 2;
    for (; at < bits.count; ++at) StuffStep(run, last, static_cast<int>(bits.At(at, 1)), stuffed);
    return bits.count + stuffed + kUnstuffedTail;
}

}  // namespace tovrel
