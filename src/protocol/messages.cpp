#include "protocol/messages.h"

#include "protocol/records.h"
#include "protocol/frame.h"

#include <stdio.h>
#include <string.h>

namespace tovrel {

namespace {

// Message letters: the first character of a content decides its kind.
constexpr char kFrameLetter = 'U';
constexpr char kStatusLetter = 'I';

// Transmit CAN frame: flag byte, Id, data text.
// Extended 0, Length 2, Id 0x123, 11 AB -> "W02012311AB".
constexpr const char* kWriteDataShort = "W%02X%04X%s";
// Extended 1, Length 1, Id 0x18FF0001, 5A -> "W2118FF00015A".
constexpr const char* kWriteDataLong = "W%02X%08X%s";
constexpr const char* kDataByte = "%02X";

// Write configuration: flag byte, Param0, Param1, Param2.
// Mode 1, flags 0, 0x1F4, 0x7FF, 0 -> "Z20000001F407FF0000".
constexpr const char* kWriteEnvShort = "Z%02X%08X%04X%04X";
// Mode 2, flags 0, 1, 0x18FF0001, 0x1FFFFFFF -> "Z400000000118FF00011FFFFFFF".
constexpr const char* kWriteEnvLong = "Z%02X%08X%08X%08X";

// The longest payload: "W" flag, eight Id digits, sixteen data digits.
constexpr int kDataTextSize = 2 * 8 + 1;
constexpr int kPayloadScratch = 64;

struct Field {
    int pos;
    int width;
};

// 'U' content: "U" flag id data, e.g. "U02" "0123" "11AB" or "U28" "18FF0001" ...
constexpr Field kFrameFlag{1, 2};
constexpr Field kFrameIdShort{3, 4};
constexpr Field kFrameIdLong{3, 8};
constexpr int kFrameDataShort = 7;
constexpr int kFrameDataLong = 11;
// A long frame's last data digit sits at 11 + 16 - 1 = 26.
constexpr int kFrameCopy = 32;

// 'I' content: "I" status, e.g. "I0C" -> code 1.
constexpr Field kStatusField{1, 2};

// "Y" reply: "Y" flag Param0 Param1 Param2, e.g. "Y20" "000001F4" "07FF" "0000";
// the long width has eight digits each, Param2 ending at 26.
constexpr Field kEnvFlag{1, 2};
constexpr Field kEnvParam0{3, 8};
constexpr Field kEnvParam1Short{11, 4};
constexpr Field kEnvParam2Short{15, 4};
constexpr Field kEnvParam1Long{11, 8};
constexpr Field kEnvParam2Long{19, 8};

uint32_t Read(const char* text, Field f) { return ReadHex(text + f.pos, f.width); }
unsigned char ReadByte(const char* text, Field f) { return static_cast<unsigned char>(Read(text, f) & 0xFF); }

// Copies a content into a zero-filled buffer so that the fixed positions
// past its end read zero characters rather than whatever follows it.
void CopyPadded(char* buf, int size, const char* content, int count) {
    memset(buf, 0, static_cast<size_t>(size));
    if (count > 0) memcpy(buf, content, static_cast<size_t>(count < size ? count : size));
}

int Deliver(char* out, size_t outSize, const char* text, int n) {
    if (n < 0 || static_cast<size_t>(n) + 1 > outSize) return -1;
    memcpy(out, text, static_cast<size_t>(n) + 1);
    return n;
}

}  // namespace

const char kReadEnvPayload[] = "Y";
const char kResetPayload[] = "R";
const char kVersionPayload[] = "V";

FrameKind ClassifyFrame(const char* content, int count) {
    if (count < 1) return FrameKind::Reply;
    if (content[0] == kFrameLetter) return FrameKind::Frame;
    if (content[0] == kStatusLetter) return FrameKind::Status;
    return FrameKind::Reply;
}

void DecodeCanFrame(const char* content, int count, STRUCT_CAN_DATA& data) {
    char buf[kFrameCopy];
    CopyPadded(buf, kFrameCopy, content, count);
    memset(&data, 0, sizeof data);
    DecodeDataFlag(ReadByte(buf, kFrameFlag), data);
    int pos;
    if (data.Extended) {
        data.Id = Read(buf, kFrameIdLong);
        pos = kFrameDataLong;
    } else {
        data.Id = Read(buf, kFrameIdShort);
        pos = kFrameDataShort;
    }
    // Read for Length whatever the Remote bit says.
    for (int i = 0; i < data.Length; ++i) data.Data[i] = ReadByte(buf, Field{pos + 2 * i, 2});
}

int StatusCode(unsigned char status) {
    for (int bit = 4; bit >= 0; --bit) {
        if (status & (1u << bit)) return 4 - bit;
    }
    return -1;
}

unsigned char StatusByte(const char* content, int count) {
    char buf[kStatusField.pos + kStatusField.width];
    CopyPadded(buf, sizeof buf, content, count);
    return ReadByte(buf, kStatusField);
}

int ComposeWriteData(char* out, size_t outSize, const STRUCT_CAN_DATA& data) {
    DataFlag flag = EncodeDataFlag(data);
    if (!flag.valid) return -1;
    if (!data.Extended && data.Id > kShortFieldMax) return -1;
    char text[kDataTextSize] = "";
    for (int i = 0; i < flag.length; ++i) snprintf(text + 2 * i, sizeof text - 2 * i, kDataByte, data.Data[i]);
    char payload[kPayloadScratch];
    int n = snprintf(payload, sizeof payload, data.Extended ? kWriteDataLong : kWriteDataShort,
                     static_cast<unsigned>(flag.byte), data.Id, text);
    return Deliver(out, outSize, payload, n);
}

int ComposeWriteEnv(char* out, size_t outSize, const STRUCT_CAN_ENV& env) {
    IdWidth width = EnvIdWidth(env);
    if (!EnvFieldsFit(env)) return -1;
    char payload[kPayloadScratch];
    int n = snprintf(payload, sizeof payload, width == IdWidth::Long ? kWriteEnvLong : kWriteEnvShort,
                     static_cast<unsigned>(EncodeEnvFlag(env)), env.Param0, env.Param1, env.Param2);
    return Deliver(out, outSize, payload, n);
}

const char* StatePayload(int type) {
    switch (type) {
    case 0: return "G00";
    case 1: return "G10";
    case 2: return "G11";
    default: return "";
    }
}

int ReplyFrameLength(const char* request) {
    // ':' and the checksum digits and CR around each payload.
    const int framing = 4;
    switch (request[0]) {
    case 'V': return framing + 3;  // "V" and the two version digits
    case 'G': return framing + 3;  // "G", the type digit, the state
    case 'W':
    case 'Z':
    case 'R': return framing + 1;
    default: return framing + kEnvParam2Long.pos + kEnvParam2Long.width;  // "Y", long
    }
}

VersionAnswer ClassifyVersionReply(const char* reply) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (reply[0] == kVersionPayload[0] && digit(reply[1]) && digit(reply[2])) return VersionAnswer::Adapter;
    if (strcmp(reply, kVersionPayload) == 0) return VersionAnswer::Echo;
    return VersionAnswer::NotAdapter;
}

void DecodeEnvReply(const char* reply, STRUCT_CAN_ENV& env) {
    memset(&env, 0, sizeof env);
    DecodeEnvFlag(ReadByte(reply, kEnvFlag), env);
    env.Param0 = Read(reply, kEnvParam0);
    switch (EnvIdWidth(env)) {
    case IdWidth::Short:
        env.Param1 = Read(reply, kEnvParam1Short);
        env.Param2 = Read(reply, kEnvParam2Short);
        break;
    case IdWidth::Long:
        env.Param1 = Read(reply, kEnvParam1Long);
        env.Param2 = Read(reply, kEnvParam2Long);
        break;
    case IdWidth::None:
        break;
    }
}

}  // namespace tovrel
