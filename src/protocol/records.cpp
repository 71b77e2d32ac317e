#include "protocol/records.h"

#include <stdio.h>

namespace tovrel {

DataFlag EncodeDataFlag(const STRUCT_CAN_DATA& data) {
    // Out-of-range fields would spill into the neighbouring bits (the encoding
    // masks nothing), so such a record has no flag byte and is refused.
    bool fieldsOk = (data.Extended == 0 || data.Extended == 1) &&
                    (data.Remote == 0 || data.Remote == 1) && data.Length >= 0;
    if (!fieldsOk) return DataFlag{false, 0, 0};
    // ComposeWriteData prints this many data bytes, so the digits sent agree with the flag's
    // length.
    int length = data.Length > 8 ? 8 : data.Length;
    // Extended 0, Remote 1, Length 3: 1 << 4 | 3 gives 0x13.
    unsigned char byte = static_cast<unsigned char>(((data.Extended << 1 | data.Remote) << 4) | length);
    return DataFlag{true, byte, length};
}

void DecodeDataFlag(unsigned char byte, STRUCT_CAN_DATA& data) {
    data.Extended = (byte >> 5) & 1;
    data.Remote = (byte >> 4) & 1;
    int length = byte & 0x0F;
    // DecodeCanFrame fills Data up to Length, so this cap bounds its writes.
    data.Length = length > 8 ? 8 : length;
}

unsigned char EncodeEnvFlag(const STRUCT_CAN_ENV& env) {
    // The mask alone would turn Mode 5 into 1; ComposeWriteEnv refuses such a record through
    // EnvFieldsFit first.
    return static_cast<unsigned char>((env.Mode & 3) << 5 | (env.Extended & 1) << 4 |
                                      (env.Flag3 & 1) << 3 | (env.Flag2 & 1) << 2 |
                                      (env.Flag1 & 1) << 1 | (env.Flag0 & 1));
}

void DecodeEnvFlag(unsigned char byte, STRUCT_CAN_ENV& env) {
    env.Mode = static_cast<unsigned char>((byte >> 5) & 3);
    env.Extended = (byte >> 4) & 1;
    env.Flag3 = (byte >> 3) & 1;
    env.Flag2 = (byte >> 2) & 1;
    env.Flag1 = (byte >> 1) & 1;
    env.Flag0 = byte & 1;
}

IdWidth EnvIdWidth(const STRUCT_CAN_ENV& env) {
    switch (env.Mode) {
    case 0:
        if (env.Extended == 0) return IdWidth::Short;
        if (env.Extended == 1) return IdWidth::Long;
        return IdWidth::None;
    case 1: return IdWidth::Short;
    case 2: return IdWidth::Long;
    // A received byte can hold Mode 3; DecodeEnvReply then leaves Param1 and Param2 zero.
    default: return IdWidth::None;
    }
}

bool EnvFieldsFit(const STRUCT_CAN_ENV& env) {
    switch (EnvIdWidth(env)) {
    case IdWidth::Short: return env.Param1 <= kShortFieldMax && env.Param2 <= kShortFieldMax;
    case IdWidth::Long: return true;
    default: return false;
    }
}

FrameCheck CheckCanFrame(const STRUCT_CAN_DATA& data) {
    // Any nonzero Extended selects the 29-bit limit; with Id and Length both out of range, IdRange
    // is reported.
    if (data.Id > (data.Extended ? kExtendedIdMax : kStandardIdMax)) return FrameCheck::IdRange;
    if (data.Length < 0 || data.Length > kMaxDataLength) return FrameCheck::LengthRange;
    return FrameCheck::Ok;
}

int FrameCheckText(char* out, size_t size, const STRUCT_CAN_DATA& data, FrameCheck check) {
    switch (check) {
    case FrameCheck::IdRange:
        return data.Extended
                   ? snprintf(out, size, "frame id 0x%X is out of its range: an extended id is 0..0x1FFFFFFF (29 bits)",
                              data.Id)
                   : snprintf(out, size,
                              "frame id 0x%X is out of its range: a standard id is 0..0x7FF (11 bits); "
                              "set extended for a 29-bit id",
                              data.Id);
    case FrameCheck::LengthRange:
        return snprintf(out, size, "frame length %d is out of its range: 0..8 data bytes", data.Length);
    default: return snprintf(out, size, "%s", "");
    }
}

}  // namespace tovrel
