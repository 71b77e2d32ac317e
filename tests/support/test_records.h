// Records built from the fields a test names; every other byte is zero, padding
// too, so that records can be compared whole.
#ifndef TOVREL_TEST_RECORDS_H
#define TOVREL_TEST_RECORDS_H

#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

#include <initializer_list>

#include "tovrel.h"

inline STRUCT_CAN_DATA CanFrame(int extended, unsigned int id, std::initializer_list<unsigned char> data) {
    STRUCT_CAN_DATA f;
    memset(&f, 0, sizeof f);
    f.Extended = extended;
    f.Id = id;
    f.Length = static_cast<int>(data.size());
    int i = 0;
    for (unsigned char b : data) f.Data[i++] = b;
    return f;
}

inline STRUCT_CAN_ENV CanEnv(int mode, int extended, int f3 = 0, int f2 = 0, int f1 = 0, int f0 = 0, uint32_t p0 = 0,
                             uint32_t p1 = 0, uint32_t p2 = 0) {
    STRUCT_CAN_ENV e;
    memset(&e, 0, sizeof e);
    e.Mode = static_cast<unsigned char>(mode);
    e.Extended = extended;
    e.Flag3 = f3;
    e.Flag2 = f2;
    e.Flag1 = f1;
    e.Flag0 = f0;
    e.Param0 = p0;
    e.Param1 = p1;
    e.Param2 = p2;
    return e;
}

// Each field of a configuration record, padding left out.
inline void ExpectEnv(const STRUCT_CAN_ENV& got, const STRUCT_CAN_ENV& want) {
    EXPECT_EQ(got.Mode, want.Mode);
    EXPECT_EQ(got.Extended, want.Extended);
    EXPECT_EQ(got.Flag3, want.Flag3);
    EXPECT_EQ(got.Flag2, want.Flag2);
    EXPECT_EQ(got.Flag1, want.Flag1);
    EXPECT_EQ(got.Flag0, want.Flag0);
    EXPECT_EQ(got.Param0, want.Param0);
    EXPECT_EQ(got.Param1, want.Param1);
    EXPECT_EQ(got.Param2, want.Param2);
}

#endif
