#include <gtest/gtest.h>

#include <string>

#include "engine/codec/methods.h"

namespace vexa {
namespace {

// The names LIST prints, as they were before the table held them.
TEST(MethodTable, NamesEveryKnownMethodAndUnknOtherwise) {
    const char* const legacy[] = {"STOR", "SHR", "RED1", "RED2", "RED3",
                                  "RED4", "IMP", "TOK",  "DEF"};
    for (uint16_t m = 0; m < std::size(legacy); ++m)
        EXPECT_EQ(std::string(MethodName(m)), legacy[m]);
    EXPECT_EQ(std::string(MethodName(METHOD_BZIP2)), "BZIP2");
    EXPECT_EQ(std::string(MethodName(METHOD_LZMA)), "LZMA");
    EXPECT_EQ(std::string(MethodName(METHOD_ZSTD)), "ZSTD");
    EXPECT_EQ(std::string(MethodName(METHOD_XZ)), "XZ");
    for (const uint16_t m : {9, 10, 98, 99, 0xFFFF}) EXPECT_EQ(std::string(MethodName(m)), "UNKN");
}

TEST(MethodTable, DecodesAllButTokenizedAndTheUnknown) {
    for (const uint16_t m : {0, 1, 2, 3, 4, 5, 6, 8, 12, 14, 93, 95}) {
        SCOPED_TRACE(m);
        EXPECT_TRUE(CanDecodeMethod(m));
        EXPECT_EQ(FindMethod(m)->Number, m);
    }
    for (const uint16_t m : {7, 9, 98, 99}) EXPECT_FALSE(CanDecodeMethod(m));
}

// Workers decode ahead what costs more than reading by default, the light methods only when
// asked, and never a method without a whole-buffer decoder (stored data need none).
TEST(MethodTable, CostClassesDecideDecodingAhead) {
    for (const uint16_t m : {METHOD_STORED, METHOD_DEFLATED, METHOD_ZSTD})
        EXPECT_EQ(DecodeCostOf(m), TDecodeCost::Light) << m;
    for (const uint16_t m : {METHOD_BZIP2, METHOD_LZMA, METHOD_XZ})
        EXPECT_EQ(DecodeCostOf(m), TDecodeCost::Heavy) << m;
    for (const uint16_t m : {1, 2, 5, 6, 7, 9, 99})
        EXPECT_EQ(DecodeCostOf(m), TDecodeCost::Streamed) << m;
    for (const uint16_t m : {METHOD_DEFLATED, METHOD_BZIP2, METHOD_LZMA, METHOD_ZSTD, METHOD_XZ})
        EXPECT_NE(FindMethod(m)->DecodeWhole, nullptr) << m;
}

TEST(MethodTable, TheWriterMakesStoredAndDeflatedEntries) {
    for (uint16_t m = 0; m < 100; ++m) {
        const TMethod* row = FindMethod(m);
        EXPECT_EQ(row != nullptr && row->Encode != nullptr,
                  m == METHOD_STORED || m == METHOD_DEFLATED)
            << m;
    }
}

}  // namespace
}  // namespace vexa
