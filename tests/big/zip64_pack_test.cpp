// The writer past the 32-bit limits of the format: entries larger than 4 GiB (also AES
// encrypted), an entry whose deflated data reach 4 GiB although its source is smaller, and
// more than 65535 entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/vexa_pack.h"
#include "engine/vexa_unpack.h"
#include "platform/platform.h"
#include "support/crc32.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

using test::RunCommand;
using test::ShellQuote;

constexpr int64_t kBig = (int64_t{9} << 29);  // 4.5 GiB

// Writes blocks of data at the given offsets of a sparse file of the given size.
void MakeSparseFile(const std::string& path, int64_t size, const std::vector<int64_t>& marks) {
    const THandle h = FileCreate(path);
    ASSERT_NE(h, InvalidHandle);
    ASSERT_TRUE(FileTruncate(h, size));
    for (size_t i = 0; i < marks.size(); ++i) {
        const std::string data = test::RandomBytesString(65536, static_cast<uint32_t>(i + 11));
        ASSERT_EQ(FileSeek(h, marks[i], 0), marks[i]);
        ASSERT_EQ(FileWrite(h, data.data(), 65536), 65536);
    }
    FileClose(h);
}

// "size crc" of what a command writes to its standard output (or of a file, by cat).
std::string SizeAndCrcOf(const std::string& command) {
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return "popen failed";
    std::vector<uint8_t> buffer(1 << 22);
    uint64_t size = 0;
    uint32_t crc = CrcSeed;
    for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), p)) > 0;) {
        size += n;
        crc = CrcUpdate(crc, buffer.data(), n);
    }
    const int status = ::pclose(p);
    return std::to_string(size) + " " + std::to_string(~crc) + (status == 0 ? "" : " (failed)");
}

void ExpectPeersTestAndUnpack(const std::string& archive, const std::string& name,
                              const std::string& expected) {
    const std::string a = ShellQuote(archive);
    EXPECT_EQ(RunCommand("unzip -tqq " + a).exitCode, 0) << "unzip -t";
    EXPECT_EQ(RunCommand("7zz t -bd " + a).exitCode, 0) << "7zz t";
    EXPECT_EQ(SizeAndCrcOf("7zz x -so " + a + " " + ShellQuote(name) + " 2>/dev/null"), expected)
        << "7zz x";
}

class Zip64Pack : public testing::TestWithParam<int> {};

TEST_P(Zip64Pack, AnEntryLargerThan4GiB) {
    const int level = GetParam();
    test::TempDir dir;
    const std::string source = dir / "big.bin";
    MakeSparseFile(source, kBig,
                   {0, (int64_t{1} << 32) - 4096, (int64_t{1} << 32) + 8192, kBig - 65536});
    test::WriteFile(dir / "small.txt", "after the big one");
    const std::string expected = SizeAndCrcOf("cat " + ShellQuote(source));

    TVexaPack z;
    z.SetZipName(dir / "out.zip");
    z.SetPackLevel(level);
    z.FilesList() = {source, dir / "small.txt"};
    ASSERT_EQ(z.Zip(), 2);
    ASSERT_EQ(z.Count(), 2);
    EXPECT_EQ(z.UnCompressedSize(0), kBig);
    ExpectPeersTestAndUnpack(dir / "out.zip", "big.bin", expected);
    if (level == 0) {
        // The second entry lies past 4 GiB: its offset needs the Zip64 field too.
        EXPECT_EQ(RunCommand("unzip -p " + ShellQuote(dir / "out.zip") + " small.txt").out,
                  "after the big one");
    }
}

// AES-256 over more than 4 GiB: the counter, the authentication and the Zip64 sizes, which
// count the salt, the verifier and the code.
TEST_P(Zip64Pack, AnAesEntryLargerThan4GiB) {
    const int level = GetParam();
    test::TempDir dir;
    const std::string source = dir / "big.bin";
    MakeSparseFile(source, kBig, {0, (int64_t{1} << 32) + 8192, kBig - 65536});
    const std::string expected = SizeAndCrcOf("cat " + ShellQuote(source));

    TVexaPack z;
    z.SetZipName(dir / "out.zip");
    z.SetPackLevel(level);
    z.SetPassword("pw");
    z.SetEncryptStrength(esAES256);
    z.FilesList() = {source};
    ASSERT_EQ(z.Zip(), 1);
    if (level == 0) {
        EXPECT_EQ(z.CompressedSize(0), kBig + 16 + 2 + 10);
    }
    const std::string a = ShellQuote(dir / "out.zip");
    EXPECT_EQ(RunCommand("7zz t -bd -ppw " + a).exitCode, 0) << "7zz t";
    EXPECT_EQ(SizeAndCrcOf("7zz x -so -ppw " + a + " big.bin 2>/dev/null"), expected) << "7zz x";

    TVexaUnpack reader;
    reader.SetZipName(dir / "out.zip");
    reader.ReadZip();
    reader.SetPassword("pw");
    EXPECT_TRUE(reader.GetFileIsOK(0));
}

// The same through a pipe, in one pass: deflated, the entry streams with a local Zip64 block
// and a 64-bit data descriptor, by which bsdtar finds its end reading from a pipe; stored, it
// is read twice and its header has its sizes. The entry after it lies past 4 GiB.
TEST_P(Zip64Pack, AnEntryLargerThan4GiBThroughAPipe) {
    const int level = GetParam();
    test::TempDir dir;
    const std::string source = dir / "src/big.bin";
    test::WriteFile(dir / "src/small.txt", "after the big one");
    MakeSparseFile(source, kBig, {0, (int64_t{1} << 32) + 8192, kBig - 65536});
    const std::string expected = SizeAndCrcOf("cat " + ShellQuote(source));
    const std::string archive = ShellQuote(dir / "out.zip");
    RunCommand("( " + ShellQuote(test::TarnelExe()) + " -ExitCode -Quiet -Level " +
               std::to_string(level) + " -Action ZIP -i " + ShellQuote(dir / "src") + " -o - 2> " +
               ShellQuote(dir / "err.txt") + "; echo $? > " + ShellQuote(dir / "rc.txt") +
               " ) | cat > " + archive);
    ASSERT_EQ(test::ReadFile(dir / "rc.txt"), "0\n") << test::ReadFile(dir / "err.txt");
    ExpectPeersTestAndUnpack(dir / "out.zip", "big.bin", expected);
    EXPECT_EQ(SizeAndCrcOf("cat " + archive + " | bsdtar -xOf - big.bin"), expected)
        << "bsdtar from a pipe";
    EXPECT_EQ(RunCommand("cat " + archive + " | bsdtar -xOf - small.txt").out, "after the big one");
}

INSTANTIATE_TEST_SUITE_P(StoredAndDeflated, Zip64Pack, testing::Values(0, 1));

TEST(Zip64PackBig, DeflatedDataThatReach4GiBFromASmallerSource) {
    // Random data do not shrink: deflated, they grow a little, past the 32-bit limit that
    // the source stays below. The local header must have kept room for the Zip64 sizes.
    test::TempDir dir;
    const std::string source = dir / "noise.bin";
    const int64_t size = int64_t{0xFFFFFFFF} - 200000;
    {
        const THandle h = FileCreate(source);
        ASSERT_NE(h, InvalidHandle);
        // One random mebibyte, repeated: deflate's 32 KiB window never sees the repeats.
        std::string block = test::RandomBytesString(1 << 20, 5);
        for (int64_t done = 0; done < size;) {
            const int64_t n = std::min<int64_t>(static_cast<int64_t>(block.size()), size - done);
            block[static_cast<size_t>(done >> 20) % block.size()] ^= 0x5A;
            ASSERT_EQ(FileWrite(h, block.data(), n), n);
            done += n;
        }
        FileClose(h);
    }
    const std::string expected = SizeAndCrcOf("cat " + ShellQuote(source));

    TVexaPack z;
    z.SetZipName(dir / "out.zip");
    z.SetPackLevel(1);
    z.FilesList() = {source};
    ASSERT_EQ(z.Zip(), 1);
    EXPECT_EQ(z.UnCompressedSize(0), size);
    EXPECT_GE(z.CompressedSize(0), int64_t{0xFFFFFFFF});
    ExpectPeersTestAndUnpack(dir / "out.zip", "noise.bin", expected);
}

TEST(Zip64PackBig, SeventyThousandEntriesGetTheZip64EndRecords) {
    test::TempDir dir;
    constexpr int kFiles = 70000;
    for (int i = 0; i < kFiles; ++i)
        test::WriteFile(
            dir / "tree/d" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".txt",
            "file " + std::to_string(i));
    const std::string archive = dir / "out.zip";
    const auto zip = [&] {
        return RunCommand(ShellQuote(test::TarnelExe()) + " -Action ZIP -i " +
                          ShellQuote(dir / "tree") + " -o " + ShellQuote(archive) + " | tail -1")
            .out;
    };
    ASSERT_EQ(zip(), "100\n");
    // An update of the big archive: every entry is kept, one is added.
    test::WriteFile(dir / "tree/d0/extra.txt", "one more");
    ASSERT_EQ(zip(), "100\n");

    const std::string a = ShellQuote(archive);
    EXPECT_EQ(RunCommand("python3 -c 'import sys,zipfile\n"
                         "z=zipfile.ZipFile(sys.argv[1])\n"
                         "print(len(z.infolist()), z.read(\"d69/f69999.txt\").decode(), "
                         "z.read(\"d0/extra.txt\").decode())' " +
                         a)
                  .out,
              "70001 file 69999 one more\n");
    EXPECT_EQ(RunCommand("unzip -tqq " + a).exitCode, 0);
    EXPECT_EQ(RunCommand("7zz t -bd " + a).exitCode, 0);
    // The classic end record holds the marker; the Zip64 end record and locator precede it.
    const std::string bytes = test::ReadFile(archive);
    const size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(bytes.substr(end + 8, 4), std::string("\xFF\xFF\xFF\xFF", 4));
    EXPECT_EQ(bytes.substr(end - 20, 4), std::string("PK\x06\x07", 4));
    EXPECT_EQ(bytes.substr(end - 20 - 56, 4), std::string("PK\x06\x06", 4));
}

}  // namespace
}  // namespace vexa
