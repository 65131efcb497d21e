// Where extraction may write: folders and files made below a chosen folder without following
// links, and the output file that leaves nothing behind unless the entry proved good.
#include "engine/reader/entry_output_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <span>

#include "engine/reader/entry_target.h"
#include "platform/platform.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    TSearchRec rec;
    for (int r = FindFirst(folder + "/*", faAnyFile, rec); r == 0; r = FindNext(rec)) {
        if (rec.Name != "." && rec.Name != "..") names.push_back(rec.Name);
    }
    FindClose(rec);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(OpenFolderBelow, NeverGoesThroughALink) {
    TempDir dir;
    ASSERT_TRUE(ForceDirectories(dir / "outside"));
    ASSERT_TRUE(ForceDirectories(dir / "real/sub"));
    ASSERT_EQ(::symlink("../outside", (dir / "real/link").c_str()), 0);
    WriteFile(dir / "real/file", "x");
    ASSERT_EQ(::symlink("real", (dir / "rootlink").c_str()), 0);
    struct Case {
        std::string root, below;
        bool create;
        int error;  // 0: opens
    } cases[] = {
        {dir / "real", "sub", false, 0},          {dir / "real", "new/deeper/", true, 0},
        {dir / "real", "missing", false, ENOENT}, {dir / "real", "link", false, ELOOP},
        {dir / "real", "link/x/", true, ELOOP},   {dir / "real", "file/x", true, ENOTDIR},
        {dir / "rootlink", "sub", false, 0},  // the chosen folder itself may be a link
    };
    for (const auto& c : cases) {
        const TFolderHandle h = OpenFolderBelow(c.root, c.below, c.create);
        EXPECT_EQ(h.Valid(), c.error == 0) << c.below;
        if (c.error != 0) {
            EXPECT_EQ(GetLastOSError(), c.error) << c.below;
        }
        // The handle keeps its own reason whatever fails after it.
        EXPECT_EQ(FileOpen(dir / "none", fmOpenRead), InvalidHandle);
        EXPECT_EQ(h.Error(), c.error) << c.below;
    }
    EXPECT_TRUE(DirectoryExists(dir / "real/new/deeper"));
    EXPECT_TRUE(Names(dir / "outside").empty());
}

TEST(OpenFolderBelow, ThousandsOfLevelsAreLinear) {
    // Deep trees are slow to remove on disk file systems; memory is enough here.
    TempDir dir(DirectoryExists("/dev/shm") ? "/dev/shm" : "");
    std::string below;
    for (int i = 0; i < 2100; ++i) below += "a/";
    ASSERT_TRUE(OpenFolderBelow(dir.path(), below, true).Valid());
    // By name such a path is past what the system takes in one call.
    EXPECT_FALSE(ForceDirectories(dir / below + "b"));
    EXPECT_EQ(GetLastOSError(), ENAMETOOLONG);
    EXPECT_TRUE(ForceDirectories(dir / "x/y/z"));
    // The test folder's own removal must cope with the depth: take it down by hand.
    ASSERT_EQ(test::RunCommand("rm -rf " + test::ShellQuote(dir / "a")).exitCode, 0);
}

TEST(EntryOutputFile, NewFilesAndReplacementsLeaveNothingUnlessCommitted) {
    TempDir dir;
    WriteFile(dir / "d/old.txt", "old");
    for (const bool commit : {false, true}) {
        for (const std::string name : {"new.txt", "old.txt"}) {
            TOpenedOutputFile opened = TEntryOutputFile::Open(dir.path(), "d/", name, {});
            ASSERT_TRUE(opened.File) << opened.Refusal;
            auto& out = opened.File;
            out->Stream().WriteBuffer("fresh", 5);
            out->Close();
            if (commit) {
                ASSERT_TRUE(out->Commit(TFileTime{}, 0640u, std::nullopt));
            } else {
                out->Discard();
            }
        }
        if (!commit) {
            EXPECT_EQ(Names(dir / "d"), std::vector<std::string>{"old.txt"});
            EXPECT_EQ(ReadFile(dir / "d/old.txt"), "old");
        }
    }
    EXPECT_EQ(Names(dir / "d"), (std::vector<std::string>{"new.txt", "old.txt"}));
    EXPECT_EQ(ReadFile(dir / "d/old.txt"), "fresh");
    EXPECT_EQ(FileGetMode(dir / "d/new.txt") & 0777, 0640u);
}

// A file filled through a view holds only what was placed there: the view grows the file as
// bytes arrive, a room given back leaves it empty for the stream, and an entry that stops
// short keeps no tail of the room.
TEST(EntryOutputFile, AViewKeepsOnlyThePlacedBytes) {
    TempDir dir;
    TWorkerPool workers(1);
    const std::string bytes = test::RandomBytesString(20000, 3);
    const auto span = [&bytes](size_t from, size_t n) {
        return std::span(reinterpret_cast<const uint8_t*>(bytes.data()) + from, n);
    };
    struct Case {
        const char* Name;
        size_t Grow;    // the room made usable
        size_t Placed;  // bytes placed in it
        bool GiveBack;  // then written through the stream instead
    } cases[] = {
        {"whole", 20000, 20000, false},
        {"cut short", 20000, 12345, false},
        {"given back", 8192, 8192, true},
    };
    // Pages made ready on the caller's thread or by a worker while the caller writes.
    for (const bool onWorker : {false, true})
        for (const Case& c : cases) {
            const std::string name = std::string(c.Name) + (onWorker ? " (worker)" : "");
            SCOPED_TRACE(name);
            TOutputFileOptions options;
            options.PrefaultOn = onWorker ? &workers : nullptr;
            TOpenedOutputFile opened = TEntryOutputFile::Open(dir.path(), "", name, options);
            ASSERT_TRUE(opened.File) << opened.Refusal;
            auto& out = opened.File;
            const std::span<uint8_t> room = out->MapWhole(bytes.size());
            ASSERT_EQ(room.size(), bytes.size());
            EXPECT_EQ(FileFactsOf(dir / name).Size, 0);  // nothing from the declared size
            EXPECT_FALSE(out->PlaceInView(span(0, 1)));  // nothing usable yet
            ASSERT_TRUE(out->GrowView(c.Grow));
            std::memcpy(room.data(), bytes.data(), c.Placed);
            EXPECT_TRUE(out->PlaceInView(std::span<const uint8_t>(room.first(c.Placed))));
            EXPECT_FALSE(out->PlaceInView(span(0, c.Grow - c.Placed + 1)));  // past the room
            if (c.GiveBack) {
                out->DropWhole();
                EXPECT_FALSE(out->HasView());
                out->Stream().WriteBuffer(bytes.data(), 100);
            }
            out->Close();
            ASSERT_TRUE(out->Commit(TFileTime{}, 0640u, std::nullopt));
            EXPECT_EQ(ReadFile(dir / name), bytes.substr(0, c.GiveBack ? 100 : c.Placed));
        }
}

// A view may stand at the declared size before its last bytes are in: until the entry is
// judged the name holds an empty file and the bytes a hidden temporary, so a run killed
// meanwhile leaves no file that looks whole.
TEST(EntryOutputFile, AFileWrittenThroughAViewTakesItsNameOnlyOnCommit) {
    TempDir dir;
    const std::string bytes = test::RandomBytesString(50000, 5);
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "committed" : "discarded");
        const std::string name = commit ? "kept.bin" : "dropped.bin";
        TOpenedOutputFile opened = TEntryOutputFile::Open(dir.path(), "", name, {});
        ASSERT_TRUE(opened.File) << opened.Refusal;
        auto& out = opened.File;
        const std::span<uint8_t> room = out->MapWhole(bytes.size());
        ASSERT_EQ(room.size(), bytes.size());
        ASSERT_TRUE(out->GrowView(bytes.size()));  // the whole size at once, as a tail first
        std::memcpy(room.data(), bytes.data(), bytes.size());
        ASSERT_TRUE(out->PlaceInView(room));
        out->Close();
        EXPECT_EQ(FileFactsOf(dir / name).Size, 0);
        const std::vector<std::string> names = Names(dir.path());
        const auto temp = std::find_if(names.begin(), names.end(), [](const std::string& n) {
            return n.rfind(".QVZ", 0) == 0;
        });
        ASSERT_NE(temp, names.end());
        EXPECT_EQ(FileFactsOf(dir / *temp).Size, static_cast<int64_t>(bytes.size()));
        if (commit) {
            ASSERT_TRUE(out->Commit(TFileTime{}, 0640u, std::nullopt));
        } else {
            out->Discard();
        }
    }
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"kept.bin"});
    EXPECT_EQ(ReadFile(dir / "kept.bin"), bytes);
}

// The name of a file written through a view may be taken by a folder before the entry is
// judged: the commit fails with the rename's reason, which the entry's target reports, and
// nothing of the extraction stays.
TEST(EntryOutputFile, ACommitThatCannotTakeTheNameSaysWhy) {
    TempDir dir;
    TOpenedOutputFile opened = TEntryOutputFile::Open(dir.path(), "", "taken", {});
    ASSERT_TRUE(opened.File) << opened.Refusal;
    const std::span<uint8_t> room = opened.File->MapWhole(5);
    ASSERT_TRUE(opened.File->GrowView(5));
    std::memcpy(room.data(), "bytes", 5);
    ASSERT_TRUE(opened.File->PlaceInView(room));
    ASSERT_EQ(::unlink((dir / "taken").c_str()), 0);
    WriteFile(dir / "taken/inside", "theirs");
    TFileTarget target(std::move(opened.File), TFileStamp{}, dir / "taken");
    target.Finish();
    EXPECT_FALSE(target.Commit());
    EXPECT_EQ(target.CommitFailure(), "cannot create file: " + SysErrorMessage(EISDIR));
    target.Abandon();
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"taken"});
    EXPECT_EQ(ReadFile(dir / "taken/inside"), "theirs");
}

TEST(EntryOutputFile, RefusesWhatItMustNotTouch) {
    TempDir dir;
    ASSERT_TRUE(ForceDirectories(dir / "outside"));
    WriteFile(dir / "outside/f.txt", "outside");
    WriteFile(dir / "out/archive.zip", "archive");
    WriteFile(dir / "out/locked.txt", "locked");
    ASSERT_EQ(::chmod((dir / "out/locked.txt").c_str(), 0444), 0);
    ASSERT_TRUE(ForceDirectories(dir / "out/folder"));
    ASSERT_EQ(::symlink("../outside", (dir / "out/link").c_str()), 0);
    ASSERT_EQ(::symlink("../outside/f.txt", (dir / "out/f.txt").c_str()), 0);
    TOutputFileOptions options;
    TFileId archive;
    ASSERT_TRUE(FileIdOf(dir / "out/archive.zip", archive));
    options.Archive = archive;
    struct Case {
        std::string rel, name, reason;
    } cases[] = {
        {"link/", "pwn.txt", "symbolic link in the way"},
        {"", "f.txt", "symbolic link in the way"},
        {"", "archive.zip", "would overwrite the archive being read"},
        {"", "locked.txt", "read-only file kept"},
        {"", "folder", "cannot create file: Is a directory"},
        {"", std::string(300, 'n'), "name too long"},
        {std::string(PATH_MAX, 'd') + "/", "x", "name too long"},
    };
    for (const auto& c : cases) {
        const TOpenedOutputFile opened =
            TEntryOutputFile::Open(dir / "out", c.rel, c.name, options);
        EXPECT_FALSE(opened.File) << c.name;
        EXPECT_EQ(opened.Refusal, c.reason) << c.name;
    }
    EXPECT_EQ(ReadFile(dir / "outside/f.txt"), "outside");
    EXPECT_EQ(Names(dir / "outside"), std::vector<std::string>{"f.txt"});
    EXPECT_EQ(ReadFile(dir / "out/archive.zip"), "archive");
    EXPECT_EQ(ReadFile(dir / "out/locked.txt"), "locked");
    options.ReplaceReadOnly = true;
    const TOpenedOutputFile replaced =
        TEntryOutputFile::Open(dir / "out", "", "locked.txt", options);
    EXPECT_TRUE(replaced.File) << replaced.Refusal;
}

}  // namespace
}  // namespace vexa
