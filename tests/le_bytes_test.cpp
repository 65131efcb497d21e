#include "engine/format/le_bytes.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

TEST(LeBytes, RoundTripAndOverrun) {
    le::Writer w;
    w.U16(0x0201);
    w.U32(0x06050403);
    w.U64(0x0E0D0C0B0A090807ull);
    ASSERT_EQ(w.size(), 14u);
    for (size_t i = 0; i < w.size(); ++i) EXPECT_EQ(w.data()[i], i + 1);
    le::Reader r(w.data());
    EXPECT_EQ(r.U16(), 0x0201);
    EXPECT_EQ(r.U32(), 0x06050403u);
    EXPECT_EQ(r.U64(), 0x0E0D0C0B0A090807ull);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.U8(), 0);  // past the end: zero, and the reader remembers it failed
    EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace vexa
