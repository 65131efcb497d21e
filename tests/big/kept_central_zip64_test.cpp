// A kept entry that a rewrite moves past 4 GiB: its central header, as Info-ZIP stored it,
// gains the Zip64 offset and nothing else changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/vexa_pack.h"
#include "platform/platform.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

using test::RunCommand;
using test::ShellQuote;

// "extra-hex version-needed offset" of each entry, by Python's reader of the directory.
std::string CentralFacts(const std::string& archive) {
    return RunCommand(
               "python3 -c 'import sys,zipfile\n"
               "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
               "  print(i.filename[:8], i.extra.hex(), i.extract_version, i.header_offset)' " +
               ShellQuote(archive))
        .out;
}

// The facts of the entry whose line starts with `name`, split at the spaces.
std::vector<std::string> Facts(const std::string& facts, const std::string& name) {
    std::vector<std::string> out;
    for (const std::string& line : test::SplitLines(facts)) {
        if (line.rfind(name, 0) != 0) continue;
        for (size_t at = 0; at <= line.size();) {
            const size_t space = std::min(line.find(' ', at), line.size());
            out.push_back(line.substr(at, space - at));
            at = space + 1;
        }
    }
    return out;
}

TEST(KeptCentralZip64, AnEntryMovedPast4GiBGetsItsOffsetInAZip64Block) {
    if (!test::HaveTool("zip") || !test::HaveTool("python3")) GTEST_SKIP() << "zip and python3";
    test::TempDir dir;
    // Stored data ending just below 4 GiB put small.txt's local header there.
    const THandle h = FileCreate(dir / "big.bin");
    ASSERT_NE(h, InvalidHandle);
    ASSERT_TRUE(FileTruncate(h, int64_t{0xFFFFFFFF} - 1000));
    FileClose(h);
    test::WriteFile(dir / "small.txt", "small\n");
    ASSERT_EQ(RunCommand("cd " + ShellQuote(dir.path()) + " && zip -q -0 a.zip big.bin small.txt")
                  .exitCode,
              0);
    const std::string before = CentralFacts(dir / "a.zip");

    TVexaPack z;
    z.SetZipName(dir / "a.zip");
    z.ReadZip();
    ASSERT_EQ(z.Count(), 2);
    const int big = z.Filename(0) == "big.bin" ? 0 : 1;
    z.SetFilename(big, std::string(2000, 'b') + ".bin");  // 2000 more bytes before small.txt
    z.SaveModifiedZipFile();

    const std::string after = CentralFacts(dir / "a.zip");
    // small.txt: the old extra field, then a Zip64 block of its offset; version 45.
    const std::vector<std::string> was = Facts(before, "small.tx");
    const std::vector<std::string> now = Facts(after, "small.tx");
    ASSERT_EQ(was.size(), 4u);
    ASSERT_EQ(now.size(), 4u);
    const uint64_t offset = std::stoull(now[3]);
    EXPECT_GT(offset, 0xFFFFFFFFull);
    std::string zip64 = "01000800";
    for (int i = 0; i < 8; ++i) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned>(offset >> (8 * i)) & 0xFF);
        zip64 += byte;
    }
    EXPECT_EQ(now[1], was[1] + zip64);
    EXPECT_EQ(now[2], "45");
    // The renamed entry keeps its extra field as it was.
    const std::vector<std::string> renamed = Facts(after, "bbbbbbbb");
    ASSERT_EQ(renamed.size(), 4u);
    EXPECT_EQ(renamed[1], Facts(before, "big.bin")[1]);

    EXPECT_EQ(RunCommand("unzip -p " + ShellQuote(dir / "a.zip") + " small.txt").out, "small\n");
    EXPECT_EQ(RunCommand("unzip -tqq " + ShellQuote(dir / "a.zip")).exitCode, 0)
        << RunCommand("unzip -tq " + ShellQuote(dir / "a.zip") + " 2>&1").out;
    EXPECT_EQ(RunCommand("7zz t -bd " + ShellQuote(dir / "a.zip")).exitCode, 0);
}

}  // namespace
}  // namespace vexa
