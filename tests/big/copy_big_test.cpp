// COPYFILE of a source past every 32-bit limit: a 5 GiB sparse file with data written at the
// edges that matter, copied whole through the built tarnel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

// 5368709120 bytes, 1 GiB more than 32 bits can count. The cast comes before the shift because 5
// << 30 would overflow an int.
constexpr int64_t kSize = int64_t{5} << 30;

// Trims the result to the bytes really read, so it is shorter at the end of the file and empty
// when the seek fails.
std::string ReadAt(THandle h, int64_t offset, int64_t count) {
    std::string out(static_cast<size_t>(count), '\0');
    if (FileSeek(h, offset, 0) != offset) return {};
    out.resize(static_cast<size_t>(std::max<int64_t>(0, FileRead(h, out.data(), count))));
    return out;
}

TEST(TarnelCopyBig, CopiesAFiveGigabyteFileWhole) {
    test::TempDir dir;
    const std::string source = dir / "big.bin";
    const std::string dest = dir / "copy.bin";

    // Data around 2 GiB, 4 GiB and the end, where 32-bit sizes and counts would break.
    const std::vector<int64_t> marks = {0, (int64_t{1} << 31) - 4096, (int64_t{1} << 32) - 4096,
                                        kSize - 65536};
    {
        const THandle h = FileCreate(source);
        ASSERT_NE(h, InvalidHandle);
        ASSERT_TRUE(FileTruncate(h, kSize));
        // A block at 2 GiB - 4096 puts 4096 bytes below the boundary and 61440 above it; the last
        // one ends exactly at kSize.
        for (size_t i = 0; i < marks.size(); ++i) {
            // A seed per mark makes the blocks differ, so data copied to the wrong mark shows.
            const std::string data = test::RandomBytesString(65536, static_cast<uint32_t>(i + 1));
            ASSERT_EQ(FileSeek(h, marks[i], 0), marks[i]);
            ASSERT_EQ(FileWrite(h, data.data(), 65536), 65536);
        }
        FileClose(h);
    }

    const test::CommandResult r =
        test::RunCommand(test::ShellQuote(test::TarnelExe()) + " -Action COPYFILE -i " +
                         test::ShellQuote(source) + " -o " + test::ShellQuote(dest));
    EXPECT_EQ(r.exitCode, 0);
    const std::vector<std::string> lines = test::SplitLines(r.out);
    // One line per 8194 bytes, rounded up: 655200 full blocks and a last one of 320 bytes give
    // 655201 lines.
    EXPECT_EQ(static_cast<int64_t>(lines.size()), (kSize + 8193) / 8194);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "100");
    EXPECT_EQ(lines[lines.size() / 2], "50");

    const THandle a = FileOpen(source, fmOpenRead);
    const THandle b = FileOpen(dest, fmOpenRead);
    ASSERT_NE(a, InvalidHandle);
    ASSERT_NE(b, InvalidHandle);
    EXPECT_EQ(FileSizeOf(b), kSize);
    std::vector<int64_t> samples = marks;
    // Adds 61 offsets, about 88 MB apart.
    for (int64_t off = 12345; off < kSize; off += kSize / 61) samples.push_back(off);  // and holes
    for (const int64_t off : samples) {
        const int64_t count = std::min<int64_t>(65536, kSize - off);
        // Comparing inside EXPECT_TRUE keeps 64 KiB of binary data out of a failure message.
        EXPECT_TRUE(ReadAt(a, off, count) == ReadAt(b, off, count)) << "differs at " << off;
    }
    FileClose(a);
    FileClose(b);
}

}  // namespace
}  // namespace vexa
