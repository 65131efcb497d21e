// What a large entry leaves on disk before and after its verdict: the file under its name
// never stands at the declared size before its bytes are in and checked, a bad entry
// leaves nothing, and a write the system refuses names the file and the system's reason.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/vexa_unpack.h"
#include "testlib/bounded_child.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

using test::ReadFile;
using test::RunCommand;
using test::ShellQuote;
using test::TempDir;
using test::WriteFile;

// Past the size the reader inflates in memory, so the file is written through a view.
constexpr size_t kLargeEntry = 72u << 20;

// Compresses about 5:1, quickly: 64-byte pieces drawn from 256 random ones.
std::string CompressibleBytes(size_t n) {
    const std::string pieces = test::RandomBytesString(256 * 64, 11);
    std::string out;
    out.reserve(n);
    uint32_t state = 12345;
    while (out.size() < n) {
        state = state * 1103515245u + 12345u;
        out.append(pieces, ((state >> 16) & 255) * 64, 64);
    }
    out.resize(n);
    return out;
}

// The CRC in the local and the central header of a one-entry archive, changed.
void SpoilCrc(const std::string& archive) {
    std::string bytes = ReadFile(archive);
    bytes[14] = static_cast<char>(bytes[14] ^ 0x5A);
    const size_t central = bytes.rfind(std::string("PK\x01\x02", 4));
    ASSERT_NE(central, std::string::npos);
    bytes[central + 16] = static_cast<char>(bytes[central + 16] ^ 0x5A);
    WriteFile(archive, bytes);
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Names of the folder's own temporaries (a replacement's or a view's).
std::string Temporaries(const std::string& folder) {
    return RunCommand("find " + ShellQuote(folder) + " -name '.QVZ*'").out;
}

class LargeEntry : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!test::HaveTool("zip")) return;
        Dir = new TempDir();
        WriteFile(*Dir / "src/big.bin", CompressibleBytes(kLargeEntry));
        RunCommand("cd " + ShellQuote(*Dir / "src") + " && zip -q -1 ../big.zip big.bin");
    }
    static void TearDownTestSuite() {
        delete Dir;
        Dir = nullptr;
    }
    void SetUp() override {
        if (Dir == nullptr) GTEST_SKIP() << "no zip";
    }
    static TempDir* Dir;
};
TempDir* LargeEntry::Dir = nullptr;

TEST_F(LargeEntry, NeverStandsWholeUnderItsNameBeforeItsVerdictAndABadOneLeavesNothing) {
    const std::string spoiled = *Dir / "spoiled.zip";
    ASSERT_EQ(RunCommand("cp " + ShellQuote(*Dir / "big.zip") + " " + ShellQuote(spoiled)).exitCode,
              0);
    SpoilCrc(spoiled);
    for (const bool good : {true, false})
        for (const int threads : {1, 0}) {
            SCOPED_TRACE((good ? "good, " : "bad CRC, ") + std::to_string(threads) + " threads");
            const std::string out =
                *Dir / ("out-" + std::to_string(good) + std::to_string(threads));
            const std::string file = out + "/big.bin";
            TVexaUnpack unpack;
            unpack.SetDoProcessMessages(false);
            unpack.SetThreads(threads);
            // Every block handed on after decoding, the verdict still to come.
            int64_t largestSeen = -1;
            unpack.OnFilePercentDone = [&](TVexaUnpack*, int) {
                struct stat st {};
                if (::stat(file.c_str(), &st) == 0)
                    largestSeen = std::max<int64_t>(largestSeen, st.st_size);
            };
            unpack.SetZipName(good ? *Dir / "big.zip" : spoiled);
            unpack.SetDoAll(true);
            unpack.SetOverwriteMode(Always);
            unpack.SetDestDir(out);
            EXPECT_EQ(unpack.UnZip(), good ? 1 : 0);
            EXPECT_LT(largestSeen, static_cast<int64_t>(kLargeEntry));
            if (good) {
                EXPECT_EQ(test::ReadFile(file).size(), kLargeEntry);
            } else {
                EXPECT_EQ(unpack.FirstFailedEntry().Reason, "CRC error");
                EXPECT_FALSE(Exists(file));
            }
            EXPECT_EQ(Temporaries(out), "");
            test::RunCommand("rm -rf " + ShellQuote(out));
        }
}

// A file size limit stands for a full disk: EFBIG where ENOSPC would come.
TEST_F(LargeEntry, AWriteTheSystemRefusesNamesTheFileAndTheReason) {
    WriteFile(*Dir / "small/r.bin", test::RandomBytesString(2u << 20, 3));
    ASSERT_EQ(
        RunCommand("cd " + ShellQuote(*Dir / "small") + " && zip -q ../small.zip r.bin").exitCode,
        0);
    struct Case {
        const char* archive;
        const char* name;
    } cases[] = {{"small.zip", "r.bin"}, {"big.zip", "big.bin"}};  // a stream, then a view
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        const std::string out = *Dir / (std::string("limited-") + c.name);
        const test::ChildResult child = test::RunBoundedProgram(
            {test::TarnelExe(), "-Action", "UNZIP", "-Quiet", "-i", *Dir / c.archive, "-o", out},
            {.seconds = 60, .maxFileBytes = 1u << 20});
        ASSERT_TRUE(child.Exited()) << child.Describe();
        const auto lines = test::SplitLines(child.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Failed:Cant write uncompressed file \"" + out + "/" + c.name +
                                    "\": " + SysErrorMessage(EFBIG));
        EXPECT_FALSE(Exists(out + "/" + c.name));
        EXPECT_EQ(Temporaries(out), "");
    }
}

}  // namespace
}  // namespace vexa
