/*
 * Compares the packing of CAN data and environment records into one flag byte each, and the checks
 * on their fields, with tables of fixed values. Each flag byte is tested in both directions
 * against literal bytes and then as a round trip, so an encoder and a decoder that agree on a
 * wrong layout still fail. Most loops set a SCOPED_TRACE, which puts the failing row into the
 * message. The later tests cover the identifier width, the range of the parameters and the check
 * of a whole frame.
 */
#include "protocol/records.h"
#include "test_records.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

namespace {

using tovrel::DataFlag;
using tovrel::IdWidth;

// Starts from zeros, so Id and the data bytes are defined in rows that set only these three
// fields. The values go in unchecked, which lets the tests build records that must be refused.
STRUCT_CAN_DATA Data(int extended, int remote, int length) {
    STRUCT_CAN_DATA d;
    std::memset(&d, 0, sizeof d);
    d.Extended = extended;
    d.Remote = remote;
    d.Length = length;
    return d;
}

// The byte holds Extended in bit 5, Remote in bit 4 and the length in the low four bits: {1, 1, 3}
// gives 0x20 + 0x10 + 3 = 0x33. The last member is the length the encoder must report beside the
// byte, after the limit of 8.
struct EncodeCase {
    int extended, remote, length;
    unsigned char byte;
    int clamped;
};

TEST(DataFlagTest, EncodesValidRecords) {
    const EncodeCase cases[] = {
        {1, 0, 8, 0x28, 8},
        {0, 1, 0, 0x10, 0},
        {0, 0, 12, 0x08, 8},  // above 8 counts as 8
        {0, 0, 9, 0x08, 8},
        {1, 1, INT_MAX, 0x38, 8},
        {0, 0, 7, 0x07, 7},
        {1, 1, 3, 0x33, 3},
        {0, 0, 0, 0x00, 0},
    };
    for (const auto& c : cases) {
        DataFlag f = tovrel::EncodeDataFlag(Data(c.extended, c.remote, c.length));
        SCOPED_TRACE(testing::Message() << c.extended << "/" << c.remote << "/" << c.length);
        EXPECT_TRUE(f.valid);
        EXPECT_EQ(f.byte, c.byte);
        EXPECT_EQ(f.length, c.clamped);
    }
}

// Remote is shifted by four bits, so an unchecked 2 would become 0x20 and read as Extended.
// Negative lengths are refused too, whereas lengths above 8 are accepted and lowered to 8.
TEST(DataFlagTest, RefusesFieldsThatWouldSpillIntoOtherBits) {
    const STRUCT_CAN_DATA cases[] = {
        Data(2, 0, 1), Data(0, 2, 1), Data(-1, 0, 0), Data(0, -1, 0),
        Data(0, 0, -1), Data(0, 0, INT_MIN), Data(INT_MAX, 0, 0),
    };
    for (const auto& d : cases) {
        SCOPED_TRACE(testing::Message() << d.Extended << "/" << d.Remote << "/" << d.Length);
        EXPECT_FALSE(tovrel::EncodeDataFlag(d).valid);
    }
}

TEST(DataFlagTest, DecodesReceivedBytes) {
    struct Case {
        unsigned char byte;
        int extended, remote, length;
    };
    // Taking 0x55 as an example: bit 6 is ignored, bit 5 is clear, bit 4 makes it remote and the
    // low four bits give length 5.
    const Case cases[] = {
        {0xEF, 1, 0, 8},  // bits 7..6 ignored, 15 stored as 8
        {0x28, 1, 0, 8}, {0x10, 0, 1, 0}, {0x09, 0, 0, 8}, {0x08, 0, 0, 8},
        {0xC7, 0, 0, 7}, {0x3F, 1, 1, 8}, {0x55, 0, 1, 5}, {0x00, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.byte));
        // Filled with values that no row expects in those fields, so a decoder that leaves one of
        // them unwritten fails.
        STRUCT_CAN_DATA d = Data(7, 7, 77);
        d.Id = 0xDEADBEEF;
        d.Data[0] = 0x5A;
        tovrel::DecodeDataFlag(c.byte, d);
        EXPECT_EQ(d.Extended, c.extended);
        EXPECT_EQ(d.Remote, c.remote);
        EXPECT_EQ(d.Length, c.length);
        // Only the three packed fields are the decoder's.
        EXPECT_EQ(d.Id, 0xDEADBEEFu);
        EXPECT_EQ(d.Data[0], 0x5A);
    }
}

// Covers 2 * 2 * 9 = 36 records. Lengths stop at 8 because a longer one is lowered on encoding and
// could not come back as it was.
TEST(DataFlagTest, EveryValidRecordSurvivesTheWire) {
    for (int ext = 0; ext <= 1; ++ext)
        for (int rem = 0; rem <= 1; ++rem)
            for (int len = 0; len <= 8; ++len) {
                DataFlag f = tovrel::EncodeDataFlag(Data(ext, rem, len));
                ASSERT_TRUE(f.valid);
                // The round trip alone would not notice stray bits here, since the decoder ignores
                // bits 7 and 6.
                EXPECT_EQ(f.byte & 0xC0, 0);
                STRUCT_CAN_DATA back = Data(9, 9, 99);
                tovrel::DecodeDataFlag(f.byte, back);
                EXPECT_EQ(back.Extended, ext);
                EXPECT_EQ(back.Remote, rem);
                EXPECT_EQ(back.Length, len);
            }
}

// The mode takes bits 6..5, Extended bit 4 and the four flags bits 3..0: {1, 0, 0, 1, 0, 1} gives
// 0x20 + 4 + 1 = 0x25. Nothing is refused here, unlike in the data flag. Each field is cut to its
// low bits, so Extended 3 counts as 1 and a flag of 2 counts as 0.
TEST(EnvFlagTest, EncodesLowBitsOfEachField) {
    struct Case {
        STRUCT_CAN_ENV env;
        unsigned char byte;
    };
    const Case cases[] = {
        {CanEnv(2, 0, 1, 1, 1, 1), 0x4F},
        {CanEnv(5, 0), 0x20},  // the byte carries mode 1
        {CanEnv(3, 1, 1, 1, 1, 1), 0x7F},
        {CanEnv(0xFF, 0), 0x60},
        {CanEnv(0, 3), 0x10},
        {CanEnv(0, 2, 2, 2, 2, 2), 0x00},
        {CanEnv(1, 0, 0, 1, 0, 1), 0x25},
        {CanEnv(0, 0), 0x00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.env.Mode) << " ext " << c.env.Extended);
        EXPECT_EQ(tovrel::EncodeEnvFlag(c.env), c.byte);
    }
}

TEST(EnvFlagTest, DecodesReceivedBytes) {
    struct Case {
        unsigned char byte;
        int mode, extended, f3, f2, f1, f0;
    };
    const Case cases[] = {
        {0xFF, 3, 1, 1, 1, 1, 1}, {0x80, 0, 0, 0, 0, 0, 0}, {0x4F, 2, 0, 1, 1, 1, 1},
        {0x15, 0, 1, 0, 1, 0, 1}, {0x6F, 3, 0, 1, 1, 1, 1}, {0x2A, 1, 0, 1, 0, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.byte));
        STRUCT_CAN_ENV e = CanEnv(9, 9, 9, 9, 9, 9);
        // Not part of the flag byte, so it has to come through the decoding unchanged.
        e.Param0 = 0x1234;
        tovrel::DecodeEnvFlag(c.byte, e);
        ExpectEnv(e, CanEnv(c.mode, c.extended, c.f3, c.f2, c.f1, c.f0, 0x1234));
    }
}

// Bit 7 is left out because decoding drops it: 0x80 would come back as 0x00.
TEST(EnvFlagTest, EveryByteWithBit7ClearSurvivesTheWire) {
    for (int b = 0; b < 0x80; ++b) {
        STRUCT_CAN_ENV e = CanEnv(0, 0);
        tovrel::DecodeEnvFlag(static_cast<unsigned char>(b), e);
        EXPECT_EQ(tovrel::EncodeEnvFlag(e), b);
    }
}

// Extended matters in mode 0 only, and there just 0 and 1 give a width. Modes 1 and 2 settle it
// alone, and the mode is compared whole, not cut to two bits.
TEST(EnvIdWidthTest, FollowsModeThenExtended) {
    struct Case {
        int mode, extended;
        IdWidth width;
    };
    const Case cases[] = {
        {0, 0, IdWidth::Short}, {0, 1, IdWidth::Long}, {0, 2, IdWidth::None},
        {0, -1, IdWidth::None}, {1, 0, IdWidth::Short}, {1, 1, IdWidth::Short},
        {1, 7, IdWidth::Short}, {2, 0, IdWidth::Long}, {2, 5, IdWidth::Long},
        {3, 0, IdWidth::None}, {3, 1, IdWidth::None}, {4, 0, IdWidth::None},
        {5, 0, IdWidth::None},  // its flag byte says mode 1; the width still says none
        {255, 1, IdWidth::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " ext " << c.extended);
        EXPECT_EQ(tovrel::EnvIdWidth(CanEnv(c.mode, c.extended)), c.width);
    }
    EXPECT_EQ(tovrel::EnvIdWidth(CanEnv(2, 0, 1, 1, 1, 1)), IdWidth::Long);
}

// The limit of a short field is 0xFFFF, as 0x10000 needs a fifth hex digit, and it holds for each
// of the two parameters. Where the width is None nothing fits, not even zeros.
TEST(EnvFieldsFitTest, ShortFieldsHoldFourDigitsAndLongOnesAnyValue) {
    struct Case {
        int mode, extended;
        uint32_t param1, param2;
        bool fits;
    };
    const Case cases[] = {
        {1, 0, 0xFFFF, 0xFFFF, true},        {1, 0, 0x10000, 0, false},          {1, 1, 0, 0x10000, false},
        {0, 0, 0x12345, 0, false},           {0, 0, 0, 0xFFFFFFFF, false},       {0, 1, 0x12345, 0xFFFFFFFF, true},
        {2, 0, 0xFFFFFFFF, 0x1FFFFFFF, true}, {3, 0, 0, 0, false},                {0, 2, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " ext " << c.extended << " " << std::hex << c.param1
                                        << " " << c.param2);
        // Param0 is at its maximum in each row, so a check that wrongly limited it would fail the
        // rows that expect true.
        EXPECT_EQ(tovrel::EnvFieldsFit(CanEnv(c.mode, c.extended, 0, 0, 0, 0, 0xFFFFFFFF, c.param1, c.param2)), c.fits);
    }
}

// 0x800 is one past the 11-bit range, so it fails as a standard identifier and passes as an
// extended one. A length of 9 is an error here, although EncodeDataFlag accepts it as 8.
TEST(CheckCanFrameTest, IdentifiersOfElevenAndTwentyNineBitsAndEightBytes) {
    using tovrel::FrameCheck;
    struct Case {
        int extended;
        unsigned int id;
        int length;
        FrameCheck check;
    };
    const Case cases[] = {
        {0, 0x7FF, 8, FrameCheck::Ok},          {0, 0x800, 0, FrameCheck::IdRange},
        {0, 0xFFFF, 0, FrameCheck::IdRange},    {1, 0x800, 0, FrameCheck::Ok},
        {1, 0x1FFFFFFF, 0, FrameCheck::Ok},     {1, 0x20000000, 0, FrameCheck::IdRange},
        {0, 0, 9, FrameCheck::LengthRange},     {1, 0, -1, FrameCheck::LengthRange},
        {0, 0x800, 9, FrameCheck::IdRange},  // the identifier is told first
    };
    for (const auto& c : cases) {
        STRUCT_CAN_DATA d = Data(c.extended, 0, c.length);
        d.Id = c.id;
        EXPECT_EQ(tovrel::CheckCanFrame(d), c.check) << c.extended << " " << std::hex << c.id << " " << c.length;
    }
}

}  // namespace
