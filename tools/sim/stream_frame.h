// The frames of the simulator's streams (Simulator::StartStream), written by
// the simulator and read back by the tests, the benchmarks and the soak run:
// eight data bytes, the frame's sequence number little-endian, then four
// 0xA5; extended above identifier 0x7FF. Frame 0x1D of a stream on 321:
// 321#1D000000A5A5A5A5, on the line ":U0803211D000000A5A5A5A5" and a checksum.
#ifndef TOVREL_SIM_STREAM_FRAME_H
#define TOVREL_SIM_STREAM_FRAME_H

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "tovrel.h"

namespace sim {

const int kStreamLength = 8;
const unsigned char kStreamFill = 0xA5;

inline bool StreamIsExtended(unsigned int id) { return id > 0x7FF; }

inline void StreamData(uint32_t seq, unsigned char data[kStreamLength]) {
    for (int b = 0; b < 4; ++b) data[b] = static_cast<unsigned char>(seq >> (8 * b));
    for (int b = 4; b < kStreamLength; ++b) data[b] = kStreamFill;
}

// The sequence number in data bytes 0..3.
inline uint32_t StreamSequence(const STRUCT_CAN_DATA& frame) {
    return static_cast<uint32_t>(frame.Data[0]) | static_cast<uint32_t>(frame.Data[1]) << 8 |
           static_cast<uint32_t>(frame.Data[2]) << 16 | static_cast<uint32_t>(frame.Data[3]) << 24;
}

// Whether a record is a whole frame of a stream on id.
inline bool IsStreamFrame(const STRUCT_CAN_DATA& frame, unsigned int id) {
    if (frame.Extended != (StreamIsExtended(id) ? 1 : 0) || frame.Remote != 0 || frame.Length != kStreamLength ||
        frame.Id != id)
        return false;
    for (int b = 4; b < kStreamLength; ++b)
        if (frame.Data[b] != kStreamFill) return false;
    return true;
}

// The data bytes in hex, as the line, the logs and socketcand write them.
inline std::string StreamDataHex(uint32_t seq) {
    unsigned char data[kStreamLength];
    StreamData(seq, data);
    char hex[2 * kStreamLength + 1];
    for (int b = 0; b < kStreamLength; ++b) snprintf(hex + 2 * b, 3, "%02X", data[b]);
    return hex;
}

// The sequence number of data in that form; false when it is no stream
// frame's data.
inline bool ParseStreamDataHex(const std::string& hex, uint32_t* seq) {
    if (hex.size() != 2 * kStreamLength) return false;
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    STRUCT_CAN_DATA frame{};
    for (int b = 0; b < kStreamLength; ++b) {
        int high = digit(hex[2 * b]), low = digit(hex[2 * b + 1]);
        if (high < 0 || low < 0) return false;
        frame.Data[b] = static_cast<unsigned char>(high << 4 | low);
    }
    for (int b = 4; b < kStreamLength; ++b)
        if (frame.Data[b] != kStreamFill) return false;
    *seq = StreamSequence(frame);
    return true;
}

}  // namespace sim

#endif
