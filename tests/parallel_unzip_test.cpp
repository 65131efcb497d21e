// Extraction with worker threads gives what the one-thread run gives: the same files, the
// same events in the same order, the same failures; a cancel stops it as promptly.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/vexa_exceptions.h"
#include "engine/vexa_unpack.h"
#include "platform/platform.h"
#include "support/exceptions.h"
#include "testlib/pack_fixtures.h"
#include "testlib/peer_archives.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

// Args: already quoted for the shell.
void RunPython(const test::TempDir& dir, const std::string& name, const std::string& script,
               const std::string& args) {
    test::WriteFile(dir / name, script);
    EXPECT_EQ(test::RunCommand("python3 " + test::ShellQuote(dir / name) + " " + args).exitCode, 0);
}

// Flips a byte of the stored data of entry `name`: in the middle, or `fromEnd` bytes before
// their end.
void DamageEntry(const test::TempDir& dir, const std::string& archive, const std::string& name,
                 int fromEnd = 0) {
    const std::string damage = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    info = z.getinfo(sys.argv[2])
with open(sys.argv[1], 'r+b') as f:
    f.seek(info.header_offset + 26)
    head = f.read(4)
    data = info.header_offset + 30 + head[0] + head[1] * 256 + head[2] + head[3] * 256
    f.seek(data + (info.compress_size - int(sys.argv[3]) if int(sys.argv[3]) else info.compress_size // 2))
    byte = f.read(1)
    f.seek(-1, 1)
    f.write(bytes([byte[0] ^ 0x5A]))
)PY";
    RunPython(
        dir, "damage.py", damage,
        test::ShellQuote(archive) + " " + test::ShellQuote(name) + " " + std::to_string(fromEnd));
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
    RunPython(dir, "make.py", script, test::ShellQuote(archive));
    test::WriteFile(dir / "secret.txt", std::string(20000, 's'));
    EXPECT_EQ(test::RunCommand("cd " + test::ShellQuote(dir.path()) +
                               " && zip -q -P pw mixed.zip secret.txt")
                  .exitCode,
              0);
    DamageEntry(dir, archive, "bad.txt");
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

// Adjust: what a test sets up beyond the usual run.
TRunResult ExtractWith(const std::string& archive, const std::string& dest, int threads,
                       const std::function<void(TVexaUnpack&, TRunResult&)>& Adjust = {}) {
    TRunResult r;
    TVexaUnpack unpack;
    SetUpFolderRun(unpack, archive, dest, threads);
    RecordEvents(unpack, r.Events);
    if (Adjust) Adjust(unpack, r);
    r.Done = unpack.UnZip();
    r.Tree = TreeOf(dest);
    r.Failed = unpack.FailedEntryCount();
    r.FirstFailure = unpack.FirstFailedEntry().Name + ": " + unpack.FirstFailedEntry().Reason;
    return r;
}

void ExpectSameRun(const TRunResult& many, const TRunResult& one) {
    EXPECT_EQ(many.Done, one.Done);
    EXPECT_EQ(many.Failed, one.Failed);
    EXPECT_EQ(many.FirstFailure, one.FirstFailure);
    EXPECT_TRUE(many.Events == one.Events);
    EXPECT_TRUE(many.Tree == one.Tree);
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
        ExpectSameRun(ExtractWith(archive, dir / ("t" + std::to_string(threads)), threads), one);
    }
}

// Text files of a few sizes (tiny to larger than a block), random bytes, and "bad.txt".
void WriteSourceFiles(const std::string& folder) {
    std::string text;
    for (int i = 0; text.size() < 400000; ++i) text += "row " + std::to_string(i) + " of text\n";
    for (const size_t size : {100, 5000, 70000, 400000})
        test::WriteFile(folder + "/t" + std::to_string(size) + ".txt", text.substr(0, size));
    test::WriteFile(folder + "/bad.txt", text.substr(1000, 150000));
    test::WriteFile(folder + "/random.bin", test::RandomBytesString(50000, 3));
}

// Entries decoded by a library, one of them damaged: what a worker decodes ahead by default
// comes out as on one thread, and the damaged entry fails the same way.
TEST(ParallelUnzip, LibraryMethodEntriesGiveTheSameWithOneThreadOrTheDefault) {
    for (const auto& kind : test::kMethodArchives) {
        SCOPED_TRACE(kind.method);
        if (!test::HaveTool(kind.needs) || !test::HaveTool("python3")) {
            ADD_FAILURE() << kind.needs << " missing (scripts/setup.sh --peers installs it)";
            continue;
        }
        test::TempDir dir;
        const std::string archive = dir / "a.zip";
        WriteSourceFiles(dir / "src");
        ASSERT_TRUE(test::PackWithMethod(dir / "src", archive, kind.method));
        DamageEntry(dir, archive, "bad.txt");
        const TRunResult one = ExtractWith(archive, dir / "one", 1);
        EXPECT_EQ(one.Failed, 1);
        EXPECT_EQ(one.FirstFailure.rfind("bad.txt: ", 0), 0u) << one.FirstFailure;
        EXPECT_EQ(one.Tree.count("bad.txt"), 0u);
        EXPECT_EQ(one.Tree.at("t400000.txt").size(), 400000u);
        for (const int threads : {0, 2}) {
            SCOPED_TRACE(threads);
            ExpectSameRun(ExtractWith(archive, dir / ("t" + std::to_string(threads)), threads),
                          one);
        }
    }
}

// AES-256 entries (deflated and LZMA): with the right password, with a wrong one that
// OnBadPassword replaces (asked in the same order; the entries opened ahead with the wrong one
// open again with the right one), with a data byte altered (the authentication fails the
// entry, which leaves no file), and with the password changed by an event during the run (the
// entries opened ahead with the first one fail as they do on one thread).
TEST(ParallelUnzip, AesEntriesGiveTheSameWithOneThreadOrTheDefault) {
    if (!test::HaveTool("7zz") || !test::HaveTool("python3")) GTEST_SKIP() << "needs 7zz, python3";
    test::TempDir dir;
    const std::string archive = dir / "aes.zip";
    WriteSourceFiles(dir / "deflated");
    test::WriteFile(dir / "lzma/l5000.txt", std::string(5000, 'l'));
    test::WriteFile(dir / "lzma/l90000.txt", test::RandomBytesString(90000, 8));
    ASSERT_TRUE(test::PackWithMethod(dir / "deflated", archive, "Deflate", "-ppw -mem=AES256"));
    ASSERT_TRUE(test::PackWithMethod(dir / "lzma", archive, "LZMA", "-ppw -mem=AES256"));
    const std::string altered = dir / "altered.zip";
    fs::copy_file(archive, altered);
    DamageEntry(dir, altered, "t70000.txt");
    DamageEntry(dir, altered, "random.bin");  // stored, AE-2: only the code tells

    const struct {
        const char* what;
        std::string archive;
        std::string password;
        std::vector<std::string> answers;  // OnBadPassword's, in turn; then none
        std::string fromThird;             // the password OnStartUnZip sets at the third entry
        int failed;
    } cases[] = {
        {"right password", archive, "pw", {}, "", 0},
        {"wrong, then right", archive, "nope", {"still wrong", "pw"}, "", 0},
        {"altered data", altered, "pw", {}, "", 2},
        {"changed by an event", archive, "pw", {}, "other", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto setUp = [&c](TVexaUnpack& unpack, TRunResult& r) {
            unpack.SetPassword(c.password);
            if (!c.fromThird.empty()) {
                unpack.OnStartUnZip = [&c, record = unpack.OnStartUnZip, started = 0](
                                          TVexaUnpack* sender, int index, std::string& name,
                                          bool& skip) mutable {
                    record(sender, index, name, skip);
                    if (++started == 3) sender->SetPassword(c.fromThird);
                };
            }
            unpack.OnBadPassword = [&c, &r, asked = size_t{0}](TVexaUnpack*, int index,
                                                               std::string& password) mutable {
                r.Events.push_back("bad password " + std::to_string(index) + " " + password);
                if (asked < c.answers.size()) password = c.answers[asked++];
            };
        };
        const std::string stem = dir / std::to_string(&c - cases);
        const TRunResult one = ExtractWith(c.archive, stem + "one", 1, setUp);
        EXPECT_EQ(one.Failed, c.failed) << one.FirstFailure;
        if (c.fromThird.empty()) {
            EXPECT_EQ(one.Tree.count("t70000.txt"), c.failed == 0 ? 1u : 0u);
            EXPECT_EQ(one.Tree.count("random.bin"), c.failed == 0 ? 1u : 0u);
            EXPECT_EQ(one.Tree.count("l90000.txt"), 1u);
        }
        ExpectSameRun(ExtractWith(c.archive, stem + "default", 0, setUp), one);
    }
}

// AES-256 entries too large to be decoded ahead, stored (AE-2: only the code tells an altered
// byte) and deflated, whose stored bytes a worker authenticates while the caller's thread
// decrypts them, and a small one after them.
std::string MakeLargeAesArchive(const test::TempDir& dir) {
    const std::string archive = dir / "large-aes.zip";
    test::WriteFile(dir / "stored/stored.bin", test::RandomBytesString(17 << 20, 6));
    std::string text;
    for (int i = 0; text.size() < (15u << 20); ++i) text += "line " + std::to_string(i) + "\n";
    test::WriteFile(dir / "deflated/deflated.bin", test::RandomBytesString(5 << 20, 7) + text);
    test::WriteFile(dir / "deflated/tail.txt", std::string(3000, 't'));
    EXPECT_TRUE(test::PackWithMethod(dir / "stored", archive, "Copy", "-ppw -mem=AES256"));
    EXPECT_TRUE(test::PackWithMethod(dir / "deflated", archive, "Deflate", "-ppw -mem=AES256"));
    return archive;
}

// The same bytes, events and verdicts with one thread, two and the default: the right
// password, and a byte altered near the end of each large entry (the authentication fails
// both; neither leaves a file; the small entry after them is unaffected).
TEST(ParallelUnzip, LargeAesEntriesGiveTheSameWithOneThreadOrSeveral) {
    if (!test::HaveTool("7zz") || !test::HaveTool("python3")) GTEST_SKIP() << "needs 7zz, python3";
    test::TempDir dir;
    const std::string archive = MakeLargeAesArchive(dir);
    const std::string altered = dir / "altered.zip";
    fs::copy_file(archive, altered);
    DamageEntry(dir, altered, "stored.bin", 20);
    DamageEntry(dir, altered, "deflated.bin", 20);

    const TRunResult right = ExtractWith(archive, dir / "right1", 1);
    EXPECT_EQ(right.Failed, 0) << right.FirstFailure;
    EXPECT_TRUE(right.Tree.at("stored.bin") == test::ReadFile(dir / "stored/stored.bin"));
    EXPECT_TRUE(right.Tree.at("deflated.bin") == test::ReadFile(dir / "deflated/deflated.bin"));
    const TRunResult bad = ExtractWith(altered, dir / "bad1", 1);
    EXPECT_EQ(bad.Failed, 2);
    EXPECT_EQ(bad.Tree.count("stored.bin"), 0u);
    EXPECT_EQ(bad.Tree.count("deflated.bin"), 0u);
    EXPECT_EQ(bad.Tree.count("tail.txt"), 1u);
    for (const int threads : {2, 0}) {
        SCOPED_TRACE(threads);
        const std::string t = std::to_string(threads);
        ExpectSameRun(ExtractWith(archive, dir / ("right" + t), threads), right);
        ExpectSameRun(ExtractWith(altered, dir / ("bad" + t), threads), bad);
    }
}

// A cancel in the middle of the large stored AES entry ends the run there, as on one thread:
// the worker stops, the entry leaves no file and no temporary.
TEST(ParallelUnzip, CancelInTheMiddleOfALargeAesEntryLeavesNothing) {
    if (!test::HaveTool("7zz") || !test::HaveTool("python3")) GTEST_SKIP() << "needs 7zz, python3";
    test::TempDir dir;
    const std::string archive = MakeLargeAesArchive(dir);
    std::map<int, std::vector<std::string>> events;
    for (const int threads : {1, 2}) {
        SCOPED_TRACE(threads);
        const std::string dest = dir / ("out" + std::to_string(threads));
        TVexaUnpack unpack;
        SetUpFolderRun(unpack, archive, dest, threads);
        std::vector<std::string>& seen = events[threads];
        RecordEvents(unpack, seen);
        std::string entry;
        unpack.OnStartUnZip = [&entry, record = unpack.OnStartUnZip](
                                  TVexaUnpack* sender, int index, std::string& name, bool& skip) {
            record(sender, index, name, skip);
            entry = fs::path(name).filename().string();
        };
        unpack.OnFilePercentDone = [&seen, &entry](TVexaUnpack* sender, int percent) {
            seen.push_back("file " + std::to_string(percent));
            if (percent == 50 && entry == "stored.bin") sender->CancelTheOperation();
        };
        EXPECT_THROW(unpack.UnZip(), EUserCanceled);
        const auto tree = TreeOf(dest);
        EXPECT_EQ(tree.count("stored.bin"), 0u);
        EXPECT_TRUE(test::TemporaryFilesIn(dest).empty());
    }
    EXPECT_TRUE(events[1] == events[2]);
    ASSERT_GE(events[1].size(), 2u);  // not one block further
    EXPECT_EQ(events[1][events[1].size() - 2], "file 50");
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
