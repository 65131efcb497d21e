// One large source packed with one thread and with several: the archive, the events, cancel
// and a failing read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/codec/encoders.h"
#include "engine/vexa_exceptions.h"
#include "engine/vexa_pack.h"
#include "platform/platform.h"
#include "support/exceptions.h"
#include "support/stream.h"
#include "testlib/pack_fixtures.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

using test::ReadFile;
using test::RunCommand;
using test::ShellQuote;
using test::TempDir;
using test::WriteFile;

// Past the size that is deflated in parallel: text-like runs and random stretches.
std::string LargeSource(size_t n) {
    std::string s;
    for (uint32_t i = 0; s.size() < n; ++i) {
        s += test::RandomBytesString(50000, i);
        for (int k = 0; k < 2000; ++k) s += "line " + std::to_string(k * i) + " of the text\n";
    }
    // The last round usually overshoots; the cut gives exactly n bytes.
    s.resize(n);
    return s;
}

const std::string& Large() {
    // Built once and shared by the tests. The odd 12345 bytes keep the length off a round number
    // of MiB.
    static const std::string data = LargeSource(kParallelDeflateFrom + (2 << 20) + 12345);
    return data;
}

// Every event of a run that tells the caller how far it got, in order.
struct Recorded {
    // The handlers hold a pointer to this object, so it must stay in place while the writer can
    // still raise events.
    std::vector<std::string> Events;
    void Attach(TVexaPack& z) {
        z.OnFilePercentDone = [this](TVexaUnpack*, int p) {
            Events.push_back("file " + std::to_string(p));
        };
        z.OnTotalPercentDone = [this](TVexaUnpack*, int p) {
            Events.push_back("total " + std::to_string(p));
        };
        z.OnEndZip = [this](TVexaPack*, const std::string& name, int64_t size, int64_t, int64_t) {
            Events.push_back("end " + name + " " + std::to_string(size));
        };
    }
};

TEST(LargeSource, PeersAndTarnelReadItPackedWithOneThreadAndWithTwo) {
    TempDir dir;
    WriteFile(dir / "src/big.bin", Large());
    WriteFile(dir / "src/small.txt", "a small file beside it\n");
    std::vector<std::string> oneThread;
    for (const int threads : {1, 2}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        const std::string archive = dir / ("t" + std::to_string(threads) + ".zip");
        TVexaPack z;
        z.SetThreads(threads);
        z.SetZipName(archive);
        z.FilesList() = {dir / "src/big.bin", dir / "src/small.txt"};
        Recorded recorded;
        recorded.Attach(z);
        ASSERT_EQ(z.Zip(), 2);

        if (threads == 1) oneThread = recorded.Events;
        // On the first pass this compares the list with itself; only the second pass tests
        // anything here.
        EXPECT_EQ(recorded.Events, oneThread) << "the same events in the same order";
        test::ExpectPeersAccept(archive);
        // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of data.
        EXPECT_TRUE(test::PythonRead(archive, "big.bin") == Large());
        // A folder for each thread count, so the second pass cannot read back what the first one
        // extracted.
        const std::string out = dir / ("x" + std::to_string(threads));
        const auto lines =
            test::SplitLines(RunCommand(ShellQuote(test::TarnelExe()) + " -Action UNZIP -i " +
                                        ShellQuote(archive) + " -o " + ShellQuote(out))
                                 .out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Finish:OK");
        EXPECT_TRUE(ReadFile(out + "/big.bin") == Large());
        // Within 1 % of what one libdeflate call over the whole source gives.
        if (threads == 2) {
            // Both archives also hold small.txt and their headers, so the 1 % is taken of whole
            // archive sizes.
            const auto whole = static_cast<double>(ReadFile(dir / "t1.zip").size());
            EXPECT_LT(static_cast<double>(ReadFile(archive).size()), whole * 1.01);
        }
    }
}

TEST(LargeSource, CancelFromAProgressEventStopsTheRunAndLeavesNothing) {
    TempDir dir;
    // Sparse past its first MiB: cheap to make, 1024 blocks of 64 KiB to read.
    constexpr int64_t kSize = 64ll << 20;
    WriteFile(dir / "src/big.bin", LargeSource(1 << 20));
    // Growing the file by truncate makes the rest read as zeros.
    ASSERT_EQ(::truncate((dir / "src/big.bin").c_str(), kSize), 0);
    TVexaPack z;
    z.SetThreads(2);
    z.SetZipName(dir / "out.zip");
    z.FilesList() = {dir / "src/big.bin"};
    // Starts at -1 so that the report that cancels brings it to 0; from then on it counts only the
    // later reports.
    int reportsAfterCancel = -1;
    z.OnFilePercentDone = [&](TVexaUnpack* sender, int) {
        if (reportsAfterCancel < 0) sender->CancelTheOperation();
        ++reportsAfterCancel;
    };
    try {
        z.Zip();
        ADD_FAILURE() << "no cancel";
    } catch (const EUserCanceled& e) {
        EXPECT_EQ(e.Message(), "User Aborted Operation");
    }
    // Cancel is seen at the first write, a few chunks in: far from the end of the source.
    EXPECT_LT(reportsAfterCancel, kSize / 65535 / 4);
    EXPECT_FALSE(FileExists(dir / "out.zip"));
    EXPECT_TRUE(test::TemporaryFilesIn(dir.path()).empty());
}

// Gives its bytes until failAt, then fails as a disk would.
class FailingStream : public TMemoryStream {
  public:
    explicit FailingStream(int64_t failAt) : FFailAt(failAt) {}
    int64_t Read(void* buffer, int64_t count) override {
        // The position is tested only before a read, so one that starts just below FFailAt still
        // delivers all its bytes; the next one throws.
        if (Position() >= FFailAt) throw EReadError("Read error on the source");
        return TMemoryStream::Read(buffer, count);
    }

  private:
    int64_t FFailAt;
};

TEST(LargeSource, AReadErrorPartWayEndsTheRunWithThatErrorAndKeepsTheOldArchive) {
    TempDir dir;
    const std::string archive = dir / "out.zip";
    {
        TVexaPack z;
        z.SetZipName(archive);
        const std::string text = "kept";
        ASSERT_EQ(z.ZipFromBuffer(reinterpret_cast<const uint8_t*>(text.data()), 4, "kept.txt"), 1);
    }
    const std::string before = ReadFile(archive);
    for (const int threads : {1, 2}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        // The source is 2109497 bytes longer than kParallelDeflateFrom, so the failure comes past
        // that size with about 2 MB still unread.
        auto source = std::make_unique<FailingStream>(kParallelDeflateFrom + 100000);
        source->WriteBuffer(Large().data(), static_cast<int64_t>(Large().size()));
        TVexaPack z;
        z.SetThreads(threads);
        z.SetZipName(archive);
        try {
            z.ZipFromStream(std::move(source), "big.bin");
            ADD_FAILURE() << "no error";
        } catch (const EReadError& e) {
            EXPECT_EQ(e.Message(), "Read error on the source");
        }
        // The second pass starts from the archive the first one left, so both must keep it
        // unchanged.
        EXPECT_TRUE(ReadFile(archive) == before);
        EXPECT_TRUE(test::TemporaryFilesIn(dir.path()).empty());
    }
}

}  // namespace
}  // namespace vexa
