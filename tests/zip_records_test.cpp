#include "engine/format/zip_records.h"

#include <gtest/gtest.h>

#include <vector>

namespace vexa {
namespace {

// The signed descriptor a kept entry carries: 32-bit sizes while both fit, else both 64-bit.
TEST(ZipRecords, SignedDataDescriptorWidensBothSizesWhenEitherNeedsIt) {
    struct Case {
        uint64_t compressed, uncompressed;
        size_t size;
    } cases[] = {
        {10, 20, 16},
        {0xFFFFFFFEu, 0xFFFFFFFEu, 16},
        {10, 0xFFFFFFFFu, 24},  // the marker value itself needs the wide form
        {0x100000000ull, 5, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.compressed);
        le::Writer out;
        data_descriptor{0x11223344u, c.compressed, c.uncompressed}.EncodeSigned(out);
        ASSERT_EQ(out.size(), c.size);
        le::Reader r(out.data());
        EXPECT_EQ(r.U32(), DATA_DESCRIPTOR_SIGNATURE);
        EXPECT_EQ(r.U32(), 0x11223344u);
        const bool wide = c.size == 24;
        EXPECT_EQ(wide ? r.U64() : r.U32(), c.compressed);
        EXPECT_EQ(wide ? r.U64() : r.U32(), c.uncompressed);
    }
}

// What the local and central Zip64 blocks take for each overflowing field; the local form
// carries both sizes as soon as the uncompressed size needs it.
TEST(ZipRecords, Zip64BlockSizesFollowTheOverflowingFields) {
    constexpr uint64_t big = 0x100000000ull;
    struct Case {
        uint64_t uncompressed, compressed, offset;
        uint32_t disk;
        uint32_t local, central;
    } cases[] = {
        {1, 1, 1, 0, 0, 0},
        {big, 1, 1, 0, 20, 8},
        {1, big, 1, 0, 12, 8},
        {1, 1, big, 0, 12, 8},
        {1, 1, 1, 0xFFFF, 8, 4},
        {1, 1, 1, 0xFFFE, 0, 0},
        {big, big, big, 0x10000, 32, 28},
    };
    for (const Case& c : cases) {
        const Zip64Fields f = Zip64Fields::For(c.uncompressed, c.compressed, c.offset, c.disk);
        EXPECT_EQ(f.LocalBlockSize(), c.local);
        EXPECT_EQ(f.CentralDataSize(), c.central);
    }
}

}  // namespace
}  // namespace vexa
