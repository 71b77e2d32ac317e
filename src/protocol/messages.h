// The message catalogue: letters, payload formats, field positions and the
// status codes. Pure code; reading never goes past the given content.
#ifndef TOVREL_PROTOCOL_MESSAGES_H
#define TOVREL_PROTOCOL_MESSAGES_H

#include "tovrel_records.h"

#include <stddef.h>

namespace tovrel {

// What a received frame content is, by its first character.
enum class FrameKind { Frame /* 'U' */, Status /* 'I' */, Reply };
FrameKind ClassifyFrame(const char* content, int count);

// Decodes a 'U' content (checksum included) into data, cleared first.
// Positions past the payload read the checksum characters and then zeros:
// "U02012311AB" -> Extended 0, Remote 0, Length 2, Id 0x123, data 11 AB;
// ":U10B6" -> Remote 1, Length 0, Id 0xB6.
void DecodeCanFrame(const char* content, int count, STRUCT_CAN_DATA& data);

// Status byte of an 'I' content mapped to a code 0..4 (highest of bits 4..0),
// or -1 when none of them is set: 0x0C -> 1, 0xE0 -> -1.
int StatusCode(unsigned char status);
unsigned char StatusByte(const char* content, int count);

// Payloads of the commands, zero-terminated into out; each returns the length
// or -1 when the record has no defined payload form or out is too small.
// "W%02X%04X%s" / "W%02X%08X%s": Extended 1, Length 1, Id 0x18FF0001, 5A
// -> "W2118FF00015A". -1 for Extended or Remote not 0/1, a negative Length,
// or a standard Id above 0xFFFF, which would run into the data.
int ComposeWriteData(char* out, size_t outSize, const STRUCT_CAN_DATA& data);
// "Z%02X%08X%04X%04X" (short) / "Z%02X%08X%08X%08X" (long): Mode 1, all 0,
// Param0 0x1F4, Param1 0x7FF -> "Z20000001F407FF0000". -1 for width none, or
// a short Param1/Param2 above 0xFFFF, which would run into the next field.
int ComposeWriteEnv(char* out, size_t outSize, const STRUCT_CAN_ENV& env);

extern const char kReadEnvPayload[];     // "Y"
extern const char kResetPayload[];       // "R"
extern const char kVersionPayload[];     // "V"
// "G00", "G10", "G11" for types 0..2; "" for any other type.
const char* StatePayload(int type);

// The length on the line of the longest reply the adapter gives a request
// payload, framed (':', payload, two checksum digits, CR), by its letter:
// "V" and "G00" -> "V12", "G01": 7; "Y" -> the long configuration, 31;
// "W...", "Z...", "R" -> the letter alone, 5; any other -> 31.
int ReplyFrameLength(const char* request);

// Who answered the version request, from its reply payload (zero-terminated):
// "V12" (and "V12x") an adapter; "V" the request sent back by an echo or a
// loopback; anything else ("V1", "VAB", "Y00") not this adapter.
enum class VersionAnswer { Adapter, Echo, NotAdapter };
VersionAnswer ClassifyVersionReply(const char* reply);

// Decodes a "Y" reply payload (zero characters past its end) into env,
// cleared first: "Y6F00000064" -> Mode 3, Extended 0, flags 1, Param0 0x64.
void DecodeEnvReply(const char* reply, STRUCT_CAN_ENV& env);

}  // namespace tovrel

#endif
