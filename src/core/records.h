// The records' images on the wire: the two flag bytes and the identifier
// width of a configuration. Pure functions, no I/O.
#ifndef TOVREL_CORE_RECORDS_H
#define TOVREL_CORE_RECORDS_H

#include "tovrel.h"

namespace tovrel {

// Data flag byte of a frame to send: bits 5 Extended, 4 Remote, 3..0 length.
// Example: Extended 1, Remote 0, Length 8 -> 0x28; Length 12 counts as 8.
struct DataFlag {
    bool valid;            // false for Extended or Remote other than 0/1, or a negative Length
    unsigned char byte;
    int length;            // Length clamped to 8
};
DataFlag EncodeDataFlag(const STRUCT_CAN_DATA& data);

// Sets Extended, Remote and Length from a received byte; bits 7..6 are not
// read and a length of 9..15 is stored as 8 (0xEF -> 1, 0, 8).
void DecodeDataFlag(unsigned char byte, STRUCT_CAN_DATA& data);

// Configuration flag byte: bits 6..5 Mode, 4 Extended, 3..0 Flag3..Flag0,
// each cut to its bits (Mode 2, Extended 0, all flags 1 -> 0x4F).
unsigned char EncodeEnvFlag(const STRUCT_CAN_ENV& env);
void DecodeEnvFlag(unsigned char byte, STRUCT_CAN_ENV& env);

enum class IdWidth { Short, Long, None };
// Decided from the whole Mode and Extended values: Mode 1 short, Mode 2 long,
// Mode 0 by Extended (0 short, 1 long), anything else none (Mode 5 is none).
IdWidth EnvIdWidth(const STRUCT_CAN_ENV& env);

}  // namespace tovrel

#endif
