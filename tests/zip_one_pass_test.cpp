// Archives written in one pass into a stream that cannot seek: the writer's one-pass output
// read back by the engine and the peers, the header rule behind it, and
// `tarnel -Action ZIP -o -` through a pipe as scripts run it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "engine/format/le_bytes.h"
#include "engine/format/zip_header_info.h"
#include "engine/vexa_pack.h"
#include "support/crc32.h"
#include "support/exceptions.h"
#include "testlib/pack_fixtures.h"
#include "testlib/peer_archives.h"
#include "testlib/test_util.h"
#include "testlib/zip_oracle.h"

namespace vexa {
namespace {

using test::HaveTool;
using test::ReadFile;
using test::ReadTree;
using test::RunCommand;
using test::ShellQuote;
using test::SplitLines;
using test::TarnelExe;
using test::TempDir;
using test::WriteFile;

constexpr uint16_t kDescriptorFlag = 0x0008;

// Takes bytes in order and nothing else: a seek, a size or a read fails the run.
class TAppendOnlyStream final : public TStream {
  public:
    int64_t Read(void*, int64_t) override { throw EStreamError("read from a one-pass output"); }
    int64_t Write(const void* buffer, int64_t count) override {
        Bytes.append(static_cast<const char*>(buffer), static_cast<size_t>(count));
        return count;
    }
    int64_t Seek(int64_t, TSeekOrigin) override { throw EStreamError("seek in a one-pass output"); }
    int64_t GetSize() override { throw EStreamError("size of a one-pass output"); }
    void SetSize(int64_t) override { throw EStreamError("resize of a one-pass output"); }
    std::string Bytes;
};

// Files held whole before their header is written are at most this long; longer ones stream.
constexpr size_t kHeldAtMost = 4 << 20;

// Incompressible, compressible, tiny and empty files, one in a folder, and one too long to
// be held in memory.
void MakeTree(const std::string& root) {
    WriteFile(root + "/random.bin", test::RandomBytesString(300000, 7));
    std::string text;
    for (int i = 0; text.size() <= kHeldAtMost; ++i) text += "line " + std::to_string(i) + "\n";
    WriteFile(root + "/sub/long.txt", text);
    WriteFile(root + "/sub/text.txt", text.substr(0, 400000));
    WriteFile(root + "/tiny.txt", "hi");
    WriteFile(root + "/empty.txt", "");
}

struct OnePassCase {
    const char* name;
    int threads;
    int level;
    const char* password;
    TEncryptStrength strength;
};

class OnePassOutputTest : public ::testing::TestWithParam<OnePassCase> {};

std::string PackInOnePass(const std::string& root, const OnePassCase& c) {
    TAppendOnlyStream out;
    TVexaPack pack;
    pack.SetDoProcessMessages(false);
    pack.SetStoreIncompressible(true);
    pack.SetOnePassOutput(&out);
    pack.SetRootDir(root + "/");
    pack.SetRelativePaths(true);
    for (const std::string& name : test::ListFiles(root))
        pack.FilesList().push_back(root + "/" + name);
    pack.SetThreads(c.threads);
    pack.SetPackLevel(c.level);
    pack.SetPassword(c.password);
    pack.SetEncryptStrength(c.strength);
    EXPECT_EQ(pack.Zip(), 5);
    return out.Bytes;
}

// Every entry comes back whole through the engine and the peers. Only a deflated entry too
// long to be held in memory, or encrypted, has a data descriptor: a stored one never has
// (streaming readers could not find where it ends).
TEST_P(OnePassOutputTest, EveryReaderGetsTheTreeBack) {
    const OnePassCase& c = GetParam();
    TempDir dir;
    MakeTree(dir / "src");
    const std::string archive = dir / "one-pass.zip";
    WriteFile(archive, PackInOnePass(dir / "src", c));

    const std::string password = c.password;
    const std::string unzip = ShellQuote(TarnelExe()) + " -ExitCode -Action UNZIP -i " +
                              ShellQuote(archive) + " -o " + ShellQuote(dir / "out") +
                              (password.empty() ? "" : " -Password " + password);
    EXPECT_EQ(RunCommand(unzip).exitCode, 0);
    EXPECT_EQ(ReadTree(dir / "out"), ReadTree(dir / "src"));
    if (HaveTool("7zz")) {
        EXPECT_EQ(
            RunCommand("7zz t -bd -p" + ShellQuote(password) + " " + ShellQuote(archive)).exitCode,
            0);
    }
    if (c.strength != esPKStandard || !test::HavePython()) return;
    const std::vector<test::OracleEntry> entries = test::PythonInfoList(archive);
    ASSERT_EQ(entries.size(), 5u);
    for (const test::OracleEntry& e : entries) {
        const bool streamed = e.method == 8 && (e.size > kHeldAtMost || !password.empty());
        EXPECT_EQ((e.flags & kDescriptorFlag) != 0, streamed) << e.name;
    }
    if (password.empty()) test::ExpectPeersAccept(archive);
}

INSTANTIATE_TEST_SUITE_P(Cases, OnePassOutputTest,
                         ::testing::Values(OnePassCase{"OneThread", 1, 6, "", esPKStandard},
                                           OnePassCase{"Workers", 4, 6, "", esPKStandard},
                                           OnePassCase{"StoredOneThread", 1, 0, "", esPKStandard},
                                           OnePassCase{"ZipCryptoOneThread", 1, 6, "pw",
                                                       esPKStandard},
                                           OnePassCase{"ZipCryptoStored", 1, 0, "pw", esPKStandard},
                                           OnePassCase{"AesOneThread", 1, 6, "pw", esAES256},
                                           OnePassCase{"AesWorkers", 4, 6, "pw", esAES128}),
                         [](const auto& info) { return std::string(info.param.name); });

// What cannot be written without going back is refused before anything is written.
TEST(OnePassOutput, RefusesRunsThatMustGoBack) {
    TempDir dir;
    MakeTree(dir / "src");
    TAppendOnlyStream out;
    TVexaPack pack;
    pack.SetDoProcessMessages(false);
    pack.SetOnePassOutput(&out);
    pack.FilesList() = {dir / "src/tiny.txt"};
    pack.SetMultiMode(mmBlocks);
    pack.MultiZipInfo().SetBlockSize(65536);
    EXPECT_THROW(pack.Zip(), EVexaPackException);
    pack.SetMultiMode(mmNone);
    pack.FilesList() = {"tiny.txt"};
    EXPECT_THROW(pack.DeleteEntries(), EVexaPackException);
    EXPECT_TRUE(out.Bytes.empty());
}

// Reports a position past 4 GiB, as an archive that large would.
class TFarStream final : public TStream {
  public:
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* buffer, int64_t count) override {
        Bytes.append(static_cast<const char*>(buffer), static_cast<size_t>(count));
        return count;
    }
    int64_t Seek(int64_t, TSeekOrigin) override {
        return (5ll << 30) + static_cast<int64_t>(Bytes.size());
    }
    void SetSize(int64_t) override {}
    std::string Bytes;
};

// A header whose sizes follow the data says so with zeros, or with the markers and a local
// Zip64 block of zero sizes when the descriptor's sizes are 64-bit; the offset never goes
// into that block (readers take the block's presence to mean a 64-bit descriptor).
TEST(OnePassOutput, StreamedLocalHeaderAnnouncesTheDescriptorsWidth) {
    for (const bool zip64 : {false, true}) {
        TZipHeaderInfo h;
        h.set_filename("a.txt");
        h.set_general_purpose_bit_flag(kDescriptorFlag);
        h.set_compression_method(8);
        h.set_crc32(0x12345678);
        h.set_uncompressed_size(100);
        h.set_compressed_size(50);
        TFarStream out;
        h.SaveStreamedLocalToStream(out, zip64);
        const auto* b = reinterpret_cast<const uint8_t*>(out.Bytes.data());
        ASSERT_EQ(out.Bytes.size(), 30u + 5u + (zip64 ? 20u : 0u)) << zip64;
        EXPECT_EQ(le::GetU16(b + 4), zip64 ? 45 : 20);
        EXPECT_EQ(le::GetU32(b + 14), 0u);  // CRC
        EXPECT_EQ(le::GetU32(b + 18), zip64 ? 0xFFFFFFFFu : 0u);
        EXPECT_EQ(le::GetU32(b + 22), zip64 ? 0xFFFFFFFFu : 0u);
        if (zip64) {
            EXPECT_EQ(le::GetU16(b + 35), 0x0001);
            EXPECT_EQ(le::GetU16(b + 37), 16);
            EXPECT_EQ(out.Bytes.substr(39), std::string(16, '\0'));
        }
        // The entry keeps its values for its central header.
        EXPECT_EQ(h.crc32(), 0x12345678u);
        EXPECT_EQ(h.uncompressed_size(), 100u);
        EXPECT_EQ(h.relative_offset(), 5ull << 30);
    }
}

// ---- the console: tarnel -Action ZIP -o -

struct PipeRun {
    int exitCode = -1;
    std::string archive;           // what came out of standard output
    std::vector<std::string> err;  // standard error's lines
};

// Standard output goes through a pipe into a file, as `tarnel ... -o - | cat > x.zip` does.
PipeRun ZipToPipe(const TempDir& dir, const std::string& from, const std::string& options) {
    const std::string archive = dir / "piped.zip";
    const std::string err = dir / "stderr.txt";
    const std::string rc = dir / "rc.txt";
    RunCommand("( " + ShellQuote(TarnelExe()) + " -ExitCode -Action ZIP -i " + ShellQuote(from) +
               " -o - " + options + " 2> " + ShellQuote(err) + "; echo $? > " + ShellQuote(rc) +
               " ) | cat > " + ShellQuote(archive));
    PipeRun run;
    run.exitCode = std::stoi("0" + ReadFile(rc));
    run.archive = ReadFile(archive);
    run.err = SplitLines(ReadFile(err));
    return run;
}

// Java's streaming reader: every entry with the size and CRC of the bytes it read.
std::vector<std::string> JavaStreamListing(const TempDir& dir, const std::string& archive) {
    WriteFile(dir / "ReadZipStream.java", R"(import java.io.*;
import java.util.zip.*;
public class ReadZipStream {
    public static void main(String[] a) throws Exception {
        ZipInputStream in = new ZipInputStream(new BufferedInputStream(System.in));
        byte[] buf = new byte[65536];
        for (ZipEntry e; (e = in.getNextEntry()) != null; ) {
            CRC32 crc = new CRC32();
            long n = 0;
            for (int r; (r = in.read(buf)) > 0; n += r) crc.update(buf, 0, r);
            System.out.printf("%s %d %08x%n", e.getName(), n, crc.getValue());
        }
    }
})");
    const auto r = RunCommand("cat " + ShellQuote(archive) + " | java " +
                              ShellQuote(dir / "ReadZipStream.java"));
    EXPECT_EQ(r.exitCode, 0);
    std::vector<std::string> lines = SplitLines(r.out);
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<std::string> ExpectedJavaListing(const std::string& root) {
    std::vector<std::string> listing;
    for (const auto& [name, bytes] : ReadTree(root)) {
        if (name.back() == '/') continue;
        char crc[16];
        std::snprintf(
            crc, sizeof crc, "%08x",
            Crc32Of(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
        listing.push_back(name + " " + std::to_string(bytes.size()) + " " + crc);
    }
    return listing;
}

struct ConsoleCase {
    const char* name;
    const char* options;
};

class ZipToStandardOutputTest : public ::testing::TestWithParam<ConsoleCase> {};

// Standard output holds the archive and nothing else, the percentage lines go to standard
// error, and every peer reads the archive, bsdtar and Java from a pipe.
TEST_P(ZipToStandardOutputTest, PeersReadWhatThePipeCarried) {
    const std::string options = GetParam().options;
    const bool encrypted = options.find("-Password") != std::string::npos;
    TempDir dir;
    MakeTree(dir / "src");
    const PipeRun run = ZipToPipe(dir, dir / "src", options);
    ASSERT_EQ(run.exitCode, 0);
    ASSERT_FALSE(run.err.empty());
    EXPECT_EQ(run.err.back(), "100");
    for (const std::string& line : run.err)
        EXPECT_EQ(line.find_first_not_of("0123456789"), std::string::npos) << line;
    ASSERT_EQ(run.archive.substr(0, 4), "PK\x03\x04");
    const std::string archive = dir / "piped.zip";
    if (!encrypted) test::ExpectPeersAccept(archive);
    if (HaveTool("7zz")) {
        EXPECT_EQ(RunCommand("7zz t -bd -ppw " + ShellQuote(archive)).exitCode, 0);
    }
    // unzip has no AES.
    if (HaveTool("unzip") && (!encrypted || options.find("ZipCrypto") != std::string::npos)) {
        EXPECT_EQ(RunCommand("unzip -tq -P pw " + ShellQuote(archive)).exitCode, 0);
    }
    if (HaveTool("bsdtar")) {
        EXPECT_EQ(
            RunCommand("mkdir " + ShellQuote(dir / "bsdtar") + " && cat " + ShellQuote(archive) +
                       " | bsdtar -xf - --passphrase pw -C " + ShellQuote(dir / "bsdtar"))
                .exitCode,
            0);
        EXPECT_EQ(ReadTree(dir / "bsdtar"), ReadTree(dir / "src"));
    }
    // tarnel's own one-pass reader, from the pipe.
    const std::string pw = encrypted ? " -Password pw" : "";
    EXPECT_EQ(
        RunCommand("cat " + ShellQuote(archive) + " | " + ShellQuote(TarnelExe()) +
                   " -ExitCode -Quiet -Action UNZIP -i - -o " + ShellQuote(dir / "again") + pw)
            .out,
        "Finish:OK\n");
    EXPECT_EQ(ReadTree(dir / "again"), ReadTree(dir / "src"));
    if (!encrypted && HaveTool("java")) {
        EXPECT_EQ(JavaStreamListing(dir, archive), ExpectedJavaListing(dir / "src"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZipToStandardOutputTest,
    ::testing::Values(ConsoleCase{"Default", ""}, ConsoleCase{"OneThread", "-Threads 1"},
                      ConsoleCase{"StoredOneThread", "-Threads 1 -Level 0"},
                      ConsoleCase{"Aes", "-Password pw"},
                      ConsoleCase{"ZipCryptoOneThread",
                                  "-Threads 1 -Password pw -Encrypt ZipCrypto"}),
    [](const auto& info) { return std::string(info.param.name); });

// Outputs a pipe cannot be: a usage error, and nothing on standard output.
TEST(ZipToStandardOutput, RefusesWhatCannotGoToAPipe) {
    TempDir dir;
    MakeTree(dir / "src");
    WriteFile(dir / "a.zip", "");
    for (const std::string& args :
         {"-Action SFX -i " + ShellQuote(dir / "src") + " -o -",
          "-Action ZIP -i " + ShellQuote(dir / "src") + " -o - -Split 100k",
          "-Action UNZIP -i " + ShellQuote(dir / "a.zip") + " -o -"}) {
        const auto r = RunCommand(ShellQuote(TarnelExe()) + " -ExitCode " + args + " 2> " +
                                  ShellQuote(dir / "err.txt"));
        EXPECT_EQ(r.exitCode, 3) << args;
        EXPECT_EQ(r.out, "") << args;
        EXPECT_NE(ReadFile(dir / "err.txt").find("-o -"), std::string::npos) << args;
    }
}

// An archive is not written onto a terminal (script gives the run one of its own).
TEST(ZipToStandardOutput, RefusesATerminal) {
    if (!HaveTool("script")) GTEST_SKIP() << "script is not installed";
    TempDir dir;
    MakeTree(dir / "src");
    const std::string command =
        ShellQuote(TarnelExe()) + " -ExitCode -Action ZIP -i " + ShellQuote(dir / "src") + " -o -";
    const auto r =
        RunCommand("script -qec " + ShellQuote(command) + " " + ShellQuote(dir / "typescript.txt"));
    EXPECT_EQ(r.exitCode, 2);
    const std::string seen = ReadFile(dir / "typescript.txt");
    EXPECT_NE(seen.find("Standard output is a terminal"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("PK\x03\x04"), std::string::npos);
}

// A reader that goes away mid-archive fails the run, with the reason on standard error.
TEST(ZipToStandardOutput, AClosedPipeFailsTheRun) {
    TempDir dir;
    WriteFile(dir / "src/big.bin", test::RandomBytesString(8 << 20, 3));
    const std::string rc = dir / "rc.txt";
    RunCommand("( " + ShellQuote(TarnelExe()) + " -ExitCode -Quiet -Action ZIP -i " +
               ShellQuote(dir / "src") + " -o - 2> " + ShellQuote(dir / "err.txt") +
               "; echo $? > " + ShellQuote(rc) + " ) | head -c 100 > " +
               ShellQuote(dir / "part.bin"));
    EXPECT_EQ(ReadFile(rc), "2\n");
    EXPECT_NE(ReadFile(dir / "err.txt").find("Broken pipe"), std::string::npos)
        << ReadFile(dir / "err.txt");
}

}  // namespace
}  // namespace vexa
