// An entry past 4 GiB read in one pass from a pipe: Info-ZIP, and tarnel itself, write it to
// standard output with a Zip64 local block and a Zip64 data descriptor, tarnel reads it from
// standard input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "testlib/remove_tree.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

using test::ShellQuote;

constexpr int64_t kSize = int64_t{4300} << 20;

TEST(OnePassBig, AnEntryPast4GiBFromAPipeComesOutWhole) {
    if (!test::HaveTool("zip")) GTEST_SKIP() << "zip not installed";
    test::TempDir dir;
    const std::string source = dir / "tree/big.bin";
    test::WriteFile(dir / "tree/small.txt", "small\n");
    // Data near 4 GiB and at the end, where 32-bit sizes would break; holes between.
    const std::vector<int64_t> marks = {0, (int64_t{1} << 32) - 4096, kSize - 65536};
    const THandle h = FileCreate(source);
    ASSERT_NE(h, InvalidHandle);
    ASSERT_TRUE(FileTruncate(h, kSize));
    for (size_t i = 0; i < marks.size(); ++i) {
        const std::string data = test::RandomBytesString(65536, static_cast<uint32_t>(i + 1));
        ASSERT_EQ(FileSeek(h, marks[i], 0), marks[i]);
        ASSERT_EQ(FileWrite(h, data.data(), 65536), 65536);
    }
    FileClose(h);

    const std::string tree = ShellQuote(dir / "tree");
    const std::vector<std::string> writers = {
        "cd " + tree + " && zip -q -1 -r - big.bin small.txt",
        ShellQuote(test::TarnelExe()) + " -Action ZIP -i " + tree + " -o - -Level 1",
    };
    for (const std::string& writer : writers) {
        SCOPED_TRACE(writer);
        const std::string out = dir / "out";
        test::RemoveTree(out);
        const test::CommandResult r =
            test::RunCommand(writer + " | " + ShellQuote(test::TarnelExe()) +
                             " -Action UNZIP -i - -o " + ShellQuote(out) + " -ExitCode");
        EXPECT_EQ(r.exitCode, 0) << r.out;
        const std::vector<std::string> lines = test::SplitLines(r.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Finish:OK");
        EXPECT_EQ(test::ReadFile(out + "/small.txt"), "small\n");
        EXPECT_EQ(test::RunCommand("cmp " + ShellQuote(source) + " " + ShellQuote(out + "/big.bin"))
                      .exitCode,
                  0);
    }
}

}  // namespace
}  // namespace vexa
