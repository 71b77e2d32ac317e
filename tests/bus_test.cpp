// The CAN bus as the tools model it: a frame's bit count and arbitration order.
#include <gtest/gtest.h>


#include "frame_bits.h"
#include "test_records.h"

namespace {

TEST(FrameBits, CountsStuffBitsOnTopOfTheFrameLayout) {
    // Identifier 000 and no data: all zeros up to the CRC, which is 0 too.
    EXPECT_EQ(bus::FrameBits(CanFrame(0, 0x000, {})), 53);
    // Without stuffing a frame takes 47 (standard) or 67 (extended) bits and 8
    // a data byte; stuffing adds at most one bit for every four after the first.
    for (int extended = 0; extended < 2; ++extended) {
        for (unsigned int id : {0x000u, 0x555u, 0x7FFu, 0x2AAu, 0x123u}) {
            for (int length = 0; length <= 8; ++length) {
                STRUCT_CAN_DATA f = CanFrame(extended, extended ? id << 18 | 0x2AAAA : id, {});
                f.Length = length;
                for (int i = 0; i < length; ++i) f.Data[i] = static_cast<unsigned char>(i * 37 + id);
                int plain = (extended ? 67 : 47) + 8 * length;
                int stuffable = (extended ? 54 : 34) + 8 * length;
                int bits = bus::FrameBits(f);
                EXPECT_GE(bits, plain) << extended << " " << id << " " << length;
                EXPECT_LE(bits, plain + (stuffable - 1) / 4) << extended << " " << id << " " << length;
            }
        }
    }
    // A remote request carries no data, whatever its length says.
    STRUCT_CAN_DATA remote = CanFrame(0, 0x555, {});
    remote.Remote = 1;
    remote.Length = 8;
    EXPECT_LE(bus::FrameBits(remote), 47 + 34 / 4);
}

STRUCT_CAN_DATA Remote(int extended, unsigned int id) {
    STRUCT_CAN_DATA f = CanFrame(extended, id, {});
    f.Remote = 1;
    return f;
}

TEST(ArbitrationKey, TheFrameThatSendsTheFirstDominantBitWins) {
    struct Case {
        STRUCT_CAN_DATA winner, loser;
        const char* why;
    };
    const Case cases[] = {
        {CanFrame(0, 0x100, {}), CanFrame(0, 0x101, {}), "lower identifier"},
        {CanFrame(0, 0x0FF, {1, 2, 3}), CanFrame(0, 0x100, {}), "identifier before length"},
        {CanFrame(0, 0x123, {}), Remote(0, 0x123), "data frame before its remote request"},
        {CanFrame(0, 0x123, {}), CanFrame(1, 0x123u << 18, {}), "standard before extended of the same base"},
        {Remote(0, 0x123), CanFrame(1, 0x123u << 18, {}), "even a remote request: SRR is recessive"},
        {CanFrame(1, 0x122u << 18 | 0x3FFFF, {}), CanFrame(0, 0x123, {}), "extended with a lower base"},
        {CanFrame(1, 0x18FF0001, {}), CanFrame(1, 0x18FF0002, {}), "extension bits"},
        {CanFrame(1, 0x18FF0001, {}), Remote(1, 0x18FF0001), "extended data before its remote request"},
    };
    for (const Case& c : cases) {
        EXPECT_LT(bus::ArbitrationKey(c.winner), bus::ArbitrationKey(c.loser)) << c.why;
    }
    // Data bytes take no part.
    EXPECT_EQ(bus::ArbitrationKey(CanFrame(0, 0x7FF, {})), bus::ArbitrationKey(CanFrame(0, 0x7FF, {9, 9})));
}

}  // namespace
