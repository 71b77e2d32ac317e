// The records' images on the wire: the two flag bytes and the identifier
// width of a configuration. Pure functions, no I/O.
#ifndef TOVREL_PROTOCOL_RECORDS_H
#define TOVREL_PROTOCOL_RECORDS_H

#include <stddef.h>

#include "tovrel_records.h"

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

// The largest param1/param2 of the short width: the field has 4 hex digits,
// and a fifth would run into the next field.
constexpr unsigned int kShortFieldMax = 0xFFFF;
// Whether param1 and param2 fit the width that Mode and Extended select;
// width none fits nothing.
bool EnvFieldsFit(const STRUCT_CAN_ENV& env);

// What CAN allows in a frame: an identifier of 11 bits (standard) or 29
// (extended), and 8 data bytes. The class sends whatever its fields can
// print; the C interface and the tool refuse the rest with this.
constexpr unsigned int kStandardIdMax = 0x7FF;
constexpr unsigned int kExtendedIdMax = 0x1FFFFFFF;
constexpr int kMaxDataLength = 8;
enum class FrameCheck { Ok, IdRange, LengthRange };
// Extended 0, Id 0x800 -> IdRange; Extended 1, Id 0x800 -> Ok; Length 9 -> LengthRange.
FrameCheck CheckCanFrame(const STRUCT_CAN_DATA& data);
// The sentence every host gives for a frame that check refuses, written into
// out as snprintf writes: "frame id 0x800 is out of its range: a standard id
// is 0..0x7FF (11 bits); set extended for a 29-bit id". Empty for Ok.
int FrameCheckText(char* out, size_t size, const STRUCT_CAN_DATA& data, FrameCheck check);

}  // namespace tovrel

#endif
