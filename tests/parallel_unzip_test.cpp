// Extraction with worker threads gives what the one-thread run gives: the same files, the
// same events in the same order, the same failures; a cancel stops it as promptly.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/vexa_exceptions.h"
#include "engine/vexa_unpack.h"
#include "platform/platform.h"
#include "support/exceptions.h"
#include "testlib/pack_fixtures.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

void RunPython(const test::TempDir& dir, const std::string& name, const std::string& script,
               const std::string& archive) {
    test::WriteFile(dir / name, script);
    EXPECT_EQ(test::RunCommand("python3 " + test::ShellQuote(dir / name) + " " +
                               test::ShellQuote(archive))
                  .exitCode,
              0);
}

// Small and large, stored and deflated entries, a folder, an entry encrypted with "pw" (by
// Info-ZIP) and a deflated entry whose data are damaged in the middle ("bad.txt").
std::string MakeMixedArchive(const test::TempDir& dir) {
    const std::string archive = dir / "mixed.zip";
    const std::string script = R"PY(
import random, sys, zipfile
random.seed(5)
words = [''.join(random.choice('abcdefgh') for _ in range(random.randint(2, 8))) for _ in range(400)]
def text(n): return (' '.join(random.choice(words) for _ in range(n // 4 + 1)))[:n].encode()
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('folder/', b'')
    for i in range(12):
        kind = zipfile.ZIP_STORED if i % 3 == 0 else zipfile.ZIP_DEFLATED
        z.writestr(f'folder/f{i:02}.txt', text([10, 5000, 70000, 300000][i % 4]), kind)
    z.writestr('bad.txt', text(200000), zipfile.ZIP_DEFLATED)
    z.writestr('random.bin', random.randbytes(100000), zipfile.ZIP_STORED)
    z.writestr('large.txt', text(3 << 20), zipfile.ZIP_DEFLATED)
    z.writestr('tail.txt', text(9000), zipfile.ZIP_DEFLATED)
)PY";
    RunPython(dir, "make.py", script, archive);
    test::WriteFile(dir / "secret.txt", std::string(20000, 's'));
    EXPECT_EQ(test::RunCommand("cd " + test::ShellQuote(dir.path()) +
                               " && zip -q -P pw mixed.zip secret.txt")
                  .exitCode,
              0);
    const std::string damage = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    info = z.getinfo('bad.txt')
with open(sys.argv[1], 'r+b') as f:
    f.seek(info.header_offset + 26)
    head = f.read(4)
    data = info.header_offset + 30 + head[0] + head[1] * 256 + head[2] + head[3] * 256
    f.seek(data + info.compress_size // 2)
    byte = f.read(1)
    f.seek(-1, 1)
    f.write(bytes([byte[0] ^ 0x5A]))
)PY";
    RunPython(dir, "damage.py", damage, archive);
    return archive;
}

// Every event of a run, in order, as text.
void RecordEvents(TVexaUnpack& unpack, std::vector<std::string>& events) {
    unpack.OnStartUnZip = [&events](TVexaUnpack*, int index, std::string& name, bool&) {
        events.push_back("start " + std::to_string(index) + " " +
                         fs::path(name).filename().string());
    };
    unpack.OnFilePercentDone = [&events](TVexaUnpack*, int percent) {
        events.push_back("file " + std::to_string(percent));
    };
    unpack.OnTotalPercentDone = [&events](TVexaUnpack*, int percent) {
        events.push_back("total " + std::to_string(percent));
    };
    unpack.OnEndUnZip = [&events](TVexaUnpack*, int index, const std::string&) {
        events.push_back("end " + std::to_string(index));
    };
    unpack.OnSkippingFile = [&events](TVexaUnpack*, TSkipReason reason, const std::string& name,
                                      int index, bool&) {
        events.push_back("skip " + std::to_string(index) + " " + std::to_string(reason) + " " +
                         name);
    };
    unpack.OnBadCRC = [&events](TVexaUnpack*, uint32_t computed, uint32_t stored, int index) {
        events.push_back("badcrc " + std::to_string(index) + " " + std::to_string(computed) + " " +
                         std::to_string(stored));
    };
    unpack.OnEntryFailed = [&events](TVexaUnpack*, const TEntryFailure& f) {
        events.push_back("failed " + std::to_string(f.FileIndex) + " " + f.Name + " " + f.Reason);
    };
}

void SetUpFolderRun(TVexaUnpack& unpack, const std::string& archive, const std::string& dest,
                    int threads) {
    unpack.SetZipName(archive);
    unpack.SetDestDir(dest);
    unpack.SetDoAll(true);
    unpack.SetRecreateDirs(true);
    unpack.SetOverwriteMode(Always);
    unpack.SetPassword("pw");
    unpack.SetThreads(threads);
}

std::map<std::string, std::string> TreeOf(const std::string& root) {
    std::map<std::string, std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        tree[rel] = e.is_directory() ? std::string("<folder>") : test::ReadFile(e.path().string());
    }
    return tree;
}

struct TRunResult {
    int Done = 0;
    std::vector<std::string> Events;
    std::map<std::string, std::string> Tree;
    int Failed = 0;
    std::string FirstFailure;
};

TRunResult ExtractWith(const std::string& archive, const std::string& dest, int threads) {
    TRunResult r;
    TVexaUnpack unpack;
    SetUpFolderRun(unpack, archive, dest, threads);
    RecordEvents(unpack, r.Events);
    r.Done = unpack.UnZip();
    r.Tree = TreeOf(dest);
    r.Failed = unpack.FailedEntryCount();
    r.FirstFailure = unpack.FirstFailedEntry().Name + ": " + unpack.FirstFailedEntry().Reason;
    return r;
}

TEST(ParallelUnzip, SameFilesEventsAndFailuresWithOneThreadOrSeveral) {
    if (!test::HaveTool("zip") || !test::HaveTool("python3")) GTEST_SKIP() << "needs zip, python3";
    test::TempDir dir;
    const std::string archive = MakeMixedArchive(dir);
    const TRunResult one = ExtractWith(archive, dir / "one", 1);
    ASSERT_EQ(one.Failed, 1);
    EXPECT_EQ(one.FirstFailure.rfind("bad.txt: ", 0), 0u) << one.FirstFailure;
    EXPECT_EQ(one.Tree.count("bad.txt"), 0u);  // a failed entry leaves no file
    EXPECT_EQ(one.Tree.at("secret.txt"), std::string(20000, 's'));
    EXPECT_EQ(one.Tree.at("large.txt").size(), size_t{3} << 20);
    for (const int threads : {2, 0}) {
        SCOPED_TRACE(threads);
        const TRunResult many =
            ExtractWith(archive, dir / ("t" + std::to_string(threads)), threads);
        EXPECT_EQ(many.Done, one.Done);
        EXPECT_EQ(many.Failed, one.Failed);
        EXPECT_EQ(many.FirstFailure, one.FirstFailure);
        EXPECT_TRUE(many.Events == one.Events);
        EXPECT_TRUE(many.Tree == one.Tree);
    }
}

// An entry the caller skips or renames in OnStartUnZip is still skipped or renamed when it
// was decoded ahead.
// Files dated and given their modes off the caller's thread come out as on one thread; a
// caller told of each file's end finds it finished then.
TEST(ParallelUnzip, FilesGetTheirDatesAndModesAsOnOneThread) {
    test::TempDir dir;
    const std::string archive = dir / "modes.zip";
    const std::string script = R"PY(
import sys, zipfile
modes = [0o600, 0o644, 0o755, 0o444, 0o640]
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for i in range(300):
        info = zipfile.ZipInfo(f'd{i % 3}/f{i:03}.txt', (2001 + i % 20, 1 + i % 12, 1 + i % 28, i % 24, i % 60, 2 * (i % 30)))
        info.create_system = 3
        info.external_attr = (0o100000 | modes[i % 5]) << 16
        z.writestr(info, b'x' * i, zipfile.ZIP_DEFLATED if i % 2 else zipfile.ZIP_STORED)
)PY";
    RunPython(dir, "make.py", script, archive);
    const auto stamps = [](const std::string& root) {
        std::map<std::string, std::pair<int32_t, uint32_t>> out;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            if (!e.is_regular_file()) continue;
            out[fs::relative(e.path(), root).string()] = {FileAge(e.path().string()),
                                                          FileGetMode(e.path().string()) & 07777};
        }
        return out;
    };
    std::map<int, std::map<std::string, std::pair<int32_t, uint32_t>>> byThreads;
    for (const int threads : {1, 2}) {
        const std::string dest = dir / ("t" + std::to_string(threads));
        TVexaUnpack unpack;
        SetUpFolderRun(unpack, archive, dest, threads);
        unpack.SetRetainAttributes(true);
        EXPECT_EQ(unpack.UnZip(), 300);
        byThreads[threads] = stamps(dest);
    }
    ASSERT_EQ(byThreads[1].size(), 300u);
    EXPECT_TRUE(byThreads[1] == byThreads[2]);
    EXPECT_EQ(byThreads[1]["d0/f000.txt"].second, 0600u);
    EXPECT_EQ(byThreads[1]["d0/f003.txt"].second, 0444u);

    // Told of each end, the caller finds the file dated already.
    const std::string dest = dir / "told";
    TVexaUnpack unpack;
    SetUpFolderRun(unpack, archive, dest, 2);
    unpack.SetRetainAttributes(true);
    int undated = 0;
    unpack.OnEndUnZip = [&](TVexaUnpack*, int, const std::string& name) {
        const std::string rel = fs::relative(name, dest).string();
        if (FileAge(name) != byThreads[1][rel].first) ++undated;
    };
    EXPECT_EQ(unpack.UnZip(), 300);
    EXPECT_EQ(undated, 0);
}

TEST(ParallelUnzip, EventsThatChangeAnEntrysFateKeepTheirEffect) {
    if (!test::HaveTool("zip") || !test::HaveTool("python3")) GTEST_SKIP() << "needs zip, python3";
    test::TempDir dir;
    const std::string archive = MakeMixedArchive(dir);
    for (const int threads : {1, 2}) {
        SCOPED_TRACE(threads);
        const std::string dest = dir / ("out" + std::to_string(threads));
        TVexaUnpack unpack;
        SetUpFolderRun(unpack, archive, dest, threads);
        unpack.OnStartUnZip = [&dest](TVexaUnpack*, int, std::string& name, bool& skip) {
            const std::string file = fs::path(name).filename().string();
            skip = file == "f02.txt";
            if (file == "f03.txt") name = dest + "/renamed.txt";
        };
        unpack.UnZip();
        EXPECT_FALSE(FileExists(dest + "/folder/f02.txt"));
        EXPECT_FALSE(FileExists(dest + "/folder/f03.txt"));
        EXPECT_EQ(test::ReadFile(dest + "/renamed.txt").size(), 300000u);
    }
}

// A cancel from an event ends the run at the next entry's data, whatever ran ahead: nothing
// half-written stays, no temporary is left, and the run can be made again.
TEST(ParallelUnzip, CancelFromAnEventStopsPromptlyAndLeavesNothingHalfWritten) {
    if (!test::HaveTool("zip") || !test::HaveTool("python3")) GTEST_SKIP() << "needs zip, python3";
    test::TempDir dir;
    const std::string archive = MakeMixedArchive(dir);
    std::map<int, std::map<std::string, std::string>> trees;
    for (const int threads : {1, 2}) {
        SCOPED_TRACE(threads);
        const std::string dest = dir / ("out" + std::to_string(threads));
        TVexaUnpack unpack;
        SetUpFolderRun(unpack, archive, dest, threads);
        int started = 0;
        unpack.OnStartUnZip = [&started](TVexaUnpack* sender, int, std::string&, bool&) {
            if (++started == 6) sender->CancelTheOperation();
        };
        EXPECT_THROW(unpack.UnZip(), EUserCanceled);
        EXPECT_EQ(started, 6);
        trees[threads] = TreeOf(dest);
        EXPECT_TRUE(test::TemporaryFilesIn(dest + "/folder").empty());
        // Done again without the cancel, the run is whole.
        unpack.OnStartUnZip = nullptr;
        EXPECT_GT(unpack.UnZip(), 10);
    }
    EXPECT_TRUE(trees[1] == trees[2]);
}

}  // namespace
}  // namespace vexa
