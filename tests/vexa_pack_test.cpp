/*
 * Tests the archive writer through whole runs on temporary folders. A typical test writes source
 * files, sets their times where the update rules compare them, fills FilesList, calls Zip, and
 * then judges the result by Python's zip reader and other outside tools as well as by the writer's
 * own view. A run empties FilesList, so a writer that is used again needs its list filled again.
 * Handlers set on the writer record what a run reports, or make it skip, rename, stop or wait. The
 * tests near the end break runs off by a size limit or a kill and check that an existing archive
 * keeps its bytes.
 */
#include "engine/vexa_pack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "engine/message_box.h"
#include "engine/messages.h"
#include "support/crc32.h"
#include "testlib/bounded_child.h"
#include "testlib/pack_fixtures.h"
#include "testlib/reader_fixtures.h"
#include "testlib/test_util.h"
#include "testlib/zip_oracle.h"

namespace vexa {
namespace {

using test::ExpectPeersAccept;
using test::PythonInfoList;
using test::PythonRead;
using test::RandomBytesString;
using test::ReadFile;
using test::SetModified;
using test::TempDir;
using test::TemporaryFilesIn;
using test::WriteFile;

// ZIP's DOS timestamps count in steps of two seconds, so an odd second would not come back from
// the archive unchanged and the "same time" cases would no longer compare equal. The offsets added
// to it below, 60 and 3600, keep it even.
constexpr int64_t kT0 = 1577872800;  // 2020-01-01 10:00:00 UTC, an even second

// The writer with its inner state reachable from tests.
class TestPack : public TVexaPack {
  public:
    using TVexaPack::FSearchAttribute;
};

// Keeps the order in which Python lists the entries, and keeps duplicates, so callers can compare
// both the order and the exact set of names.
std::vector<std::string> EntryNames(const std::string& archive) {
    std::vector<std::string> names;
    for (const auto& e : PythonInfoList(archive)) names.push_back(e.name);
    return names;
}

// Returns a pointer into the caller's list, so the list has to outlive it; never pass a temporary.
// The comparison is exact, case included, and a missing name gives null, which the tests use as
// "not packed".
const test::OracleEntry* FindEntry(const std::vector<test::OracleEntry>& list,
                                   const std::string& name) {
    for (const auto& e : list)
        if (e.name == name) return &e;
    return nullptr;
}

// ---- the component

TEST(VexaPackComponent, DefaultsAndTheSettersSideEffects) {
    TestPack z;
    EXPECT_EQ(z.PackLevel(), 6);
    EXPECT_EQ(z.ZipAction(), zaUpdate);
    EXPECT_EQ(z.FSearchAttribute, 0x1F9);
    EXPECT_TRUE(z.IncludeReadOnlyFiles());
    EXPECT_TRUE(z.IncludeArchiveFiles());
    EXPECT_FALSE(z.IncludeHiddenFiles());
    EXPECT_FALSE(z.IncludeSysFiles());
    EXPECT_EQ(z.FileOpenMode(), 64);
    EXPECT_EQ(z.EncryptStrength(), esPKStandard);
    EXPECT_EQ(z.MultiZipInfo().BlockSize(), 1457600);
    EXPECT_TRUE(z.MultiZipInfo().CheckDiskLabels());
    EXPECT_TRUE(z.MultiZipInfo().WriteDiskLabels());
    EXPECT_FALSE(z.StorePaths() || z.RelativePaths() || z.StoreVolumes() || z.Recurse() ||
                 z.Dispose());

    // Switching relative paths on pulls StorePaths and Recurse up with it; both were false just
    // above.
    z.SetRelativePaths(true);
    EXPECT_TRUE(z.StorePaths());
    EXPECT_TRUE(z.Recurse());
    z.SetStoreVolumes(true);
    // Switching StorePaths off takes RelativePaths and StoreVolumes down with it, as neither makes
    // sense without stored paths. Recurse is not tied back: it was switched on by SetRelativePaths
    // and stays on.
    z.SetStorePaths(false);
    EXPECT_FALSE(z.RelativePaths());
    EXPECT_FALSE(z.StoreVolumes());
    EXPECT_TRUE(z.Recurse());
    z.SetStoreVolumes(false);  // its current value: nothing happens
    EXPECT_FALSE(z.StorePaths());

    // The mode is readable in two places, on the writer and on its MultiZipInfo, and setting it on
    // the writer must change both.
    z.SetMultiMode(mmBlocks);
    EXPECT_EQ(z.MultiMode(), mmBlocks);
    EXPECT_EQ(z.MultiZipInfo().MultiMode(), mmBlocks);
    // Including hidden files adds the single bit 0x02 to the search mask: 0x1F9 becomes 0x1FB. The
    // other bits must stay as they were.
    z.SetIncludeHiddenFiles(true);
    EXPECT_EQ(z.FSearchAttribute, 0x1FB);
    // A level above the range is brought down to 9 instead of being refused.
    z.SetPackLevel(42);
    EXPECT_EQ(z.PackLevel(), 9);
}

// The source gets a value other than the default for each setting checked here. So a default found
// in the copy afterwards shows that the setting was not carried over, and any other value shows
// that it was.
TEST(VexaPackComponent, AssignCopiesTheWritersSettingsByValueButNotAll) {
    TVexaPack source;
    source.SetPackLevel(2);
    source.SetRelativePaths(true);
    source.SetZipAction(zaFreshen);
    source.ExcludeList() = {"*.tmp"};
    source.SetIncludeHiddenFiles(true);
    source.SetFileOpenMode(0);
    source.SetEncryptStrength(esAES256);
    source.MultiZipInfo().SetBlockSize(1000);
    int completions = 0;
    source.OnZipComplete = [&](TVexaPack*, int) { ++completions; };
    source.OnRecursingFile = [](TVexaPack*, const std::string&) {};

    TVexaPack copy;
    copy.Assign(source);
    // Changing the source after Assign shows that the copy has a list of its own: it must still
    // hold "*.tmp" alone.
    source.ExcludeList().push_back("*.bak");
    EXPECT_EQ(copy.PackLevel(), 2);
    EXPECT_TRUE(copy.RelativePaths() && copy.StorePaths() && copy.Recurse());
    EXPECT_EQ(copy.ZipAction(), zaFreshen);
    EXPECT_EQ(copy.ExcludeList(), std::vector<std::string>{"*.tmp"});
    EXPECT_EQ(copy.MultiZipInfo().BlockSize(), 1000);
    EXPECT_TRUE(static_cast<bool>(copy.OnZipComplete));
    // From here on the settings that Assign leaves out: the copy still has the defaults although
    // the source had hidden files included, open mode 0, AES-256 and a recursing handler.
    EXPECT_FALSE(copy.IncludeHiddenFiles());
    EXPECT_EQ(copy.FileOpenMode(), 64);
    EXPECT_EQ(copy.EncryptStrength(), esPKStandard);
    EXPECT_FALSE(static_cast<bool>(copy.OnRecursingFile));
}

// ---- writing

TEST(VexaPackWrite, ATreeByPatternIsWhatThePeersAndTheReaderSee) {
    TempDir dir;
    test::MakeSourceTree(dir / "src");
    WriteFile(dir / "src/.hidden", "h");
    TVexaPack z;
    z.SetZipName(dir / "out.zip");
    z.SetRootDir(dir / "src");
    z.SetRelativePaths(true);
    z.SetAddDirEntriesOnRecurse(true);
    z.FilesList() = {dir / "src/*.*"};
    std::vector<int> percents;
    z.OnTotalPercentDone = [&](TVexaUnpack*, int p) { percents.push_back(p); };
    const int count = z.Zip();
    EXPECT_EQ(count, 8);  // six files and two folder entries, the hidden file left out
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100);
    // Progress may repeat a value but must not go back, and its last report is 100.
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    // The run consumes the list. Code that calls Zip twice on one writer has to assign FilesList
    // again, or the second run has nothing to add.
    EXPECT_TRUE(z.FilesList().empty());
    EXPECT_EQ(z.Count(), 8);

    ExpectPeersAccept(dir / "out.zip");
    test::TestUnpack reader;
    reader.SetZipName(dir / "out.zip");
    reader.ReadZip();
    test::ExpectMatchesOracle(reader, dir / "out.zip");
    const auto names = EntryNames(dir / "out.zip");
    // Folder entries are stored with a trailing slash, relative to the root folder.
    EXPECT_NE(std::find(names.begin(), names.end(), "sub/deeper/"), names.end());
    EXPECT_EQ(PythonRead(dir / "out.zip", "sub/b.bin"), ReadFile(dir / "src/sub/b.bin"));
    // The writer's own view of the new archive is what was written.
    EXPECT_EQ(z.Count(), reader.Count());

    // The reader unpacks the tree again, byte for byte.
    reader.SetDestDir(dir / "x");
    reader.SetRecreateDirs(true);
    // DoAll makes the reader take the whole archive without a list of names. The result of 8
    // counts the two folder entries along with the six files.
    reader.SetDoAll(true);
    reader.SetOverwriteMode(Always);
    EXPECT_EQ(reader.UnZip(), 8);
    // The hidden file was never packed, so it has to leave the source folder before the two trees
    // can be compared as equal.
    DeleteFile(dir / "src/.hidden");
    const auto files = test::ListFiles(dir / "src");
    EXPECT_EQ(test::ListFiles(dir / "x"), files);
    for (const auto& f : files)
        EXPECT_EQ(ReadFile(dir / "x/" + f), ReadFile(dir / "src/" + f)) << f;
}

TEST(VexaPackWrite, PatternPrefixesMissingFoldersAndTheArchiveItself) {
    TempDir dir;
    WriteFile(dir / "a.txt", "a");
    WriteFile(dir / "sub/b.txt", "b");
    WriteFile(dir / "old.zip", "");  // replaced by the archive below
    std::vector<std::string> missing;
    // Runs the same list twice on one writer and returns the number of entries. The first Zip
    // creates old.zip inside the searched folder, so the second meets the archive among the files
    // that "*.*" matches. If it packed itself, the counts below would be one higher.
    const auto run = [&](const std::vector<std::string>& list, bool recurse) {
        // Each call starts without an archive; otherwise entries of the call before would be kept
        // and would add to the count.
        DeleteFile(dir / "old.zip");
        TVexaPack z;
        z.SetZipName(dir / "old.zip");
        z.SetStorePaths(true);
        z.SetRecurse(recurse);
        z.FilesList() = list;
        z.OnNoSuchFile = [&](TVexaPack*, const std::string& n) { missing.push_back(n); };
        z.Zip();
        z.FilesList() = list;  // a second run finds the archive in the searched folder
        z.Zip();
        return z.Count();
    };
    // The division operator binds tighter than the plus, so the prefix lands in front of the whole
    // path. With "|" only a.txt is found although Recurse is on; with ">" a.txt and sub/b.txt are
    // found although it is off.
    EXPECT_EQ(run({"|" + dir / "*.*"}, true), 1);     // never descends
    EXPECT_EQ(run({">" + dir / "*.txt"}, false), 2);  // always descends
    EXPECT_EQ(run({dir / "*.*"}, false), 1);
    EXPECT_EQ(run({dir / "nothere/*.txt", dir / "a.txt"}, false), 1);
    // The pattern is reported once per Zip, and run calls Zip twice, hence two equal names. The
    // missing folder does not stop the run: a.txt from the same list is still packed.
    EXPECT_EQ(missing, (std::vector<std::string>{dir / "nothere/*.txt", dir / "nothere/*.txt"}));
}

TEST(VexaPackWrite, LevelsMethodsAndFlags) {
    struct Case {
        int level;
        // An empty string means that no pattern is set and the level alone decides the method.
        const char* noCompress;
        int method;
        uint64_t compressed;  // of an empty file
        uint16_t flags;
    };
    // An empty source makes the sizes exact: 0 bytes when stored, 2 when deflated. The flags
    // follow the level even when a pattern forces storing, so level 9 gives 2 with method 0 and
    // with method 8 alike. "*.TXT" must match empty.txt, which shows that case is ignored here
    // too.
    const Case cases[] = {
        {6, "", 8, 2, 0},       // the two-byte empty deflate stream
        {0, "", 0, 0, 4},       // stored, and level 0 marks "fast"
        {9, "*.txt", 0, 0, 2},  // stored by pattern, flagged by the level
        {1, "*.TXT", 0, 0, 4}, {9, "", 8, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " pattern " << c.noCompress);
        TempDir dir;
        WriteFile(dir / "empty.txt", "");
        TVexaPack z;
        z.SetZipName(dir / "out.zip");
        z.SetPackLevel(c.level);
        if (*c.noCompress) z.NoCompressList() = {c.noCompress};
        z.FilesList() = {dir / "empty.txt"};
        ASSERT_EQ(z.Zip(), 1);
        const auto list = PythonInfoList(dir / "out.zip");
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].method, c.method);
        EXPECT_EQ(list[0].compressedSize, c.compressed);
        // The mask keeps the four lowest flag bits. Besides the two level bits it therefore also
        // checks that the bits for encryption and for a trailing data descriptor are clear.
        EXPECT_EQ(list[0].flags & 0x0F, c.flags);
        ExpectPeersAccept(dir / "out.zip");
    }
}

// One table serves both lists, as they share the matching rule: without a separator the pattern is
// held against the file name alone, with one against the name with its folders. A hit in
// ExcludeList removes the entry; a hit in NoCompressList leaves it in but stored.
TEST(VexaPackWrite, ExcludeAndNoCompressPatternsWithAndWithoutASeparator) {
    struct Case {
        bool exclude;  // else NoCompressList
        const char* pattern;
        const char* file;
        bool hit;
    };
    const Case cases[] = {
        {true, "*.tmp", "x.tmp", true},
        {true, "*.tmp", "deep/er/X.TMP", true},  // both sides lower-cased, any folder
        {true, "*.TMP", "y.tmp", true},
        {true, "*.tmp", "x.txt", false},
        {true, "*/logs/*", "logs/a.txt", true},  // a separator: the whole name
        {true, "*/logs/*", "a.logs", false},
        {true, "logs*", "logs/a.txt", false},  // no separator: the file name alone
        {false, "*.bin", "r.bin", true},
        {false, "*/raw/*", "raw/r.dat", true},
        {false, "*/raw/*", "r.dat", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pattern << " on " << c.file);
        TempDir dir;
        WriteFile(dir / "src" + "/" + c.file, std::string(1000, 'z'));
        WriteFile(dir / "src/keep.txt", "k");
        TVexaPack z;
        z.SetZipName(dir / "out.zip");
        z.SetRootDir(dir / "src");
        z.SetRelativePaths(true);
        (c.exclude ? z.ExcludeList() : z.NoCompressList()) = {c.pattern};
        std::vector<std::string> excluded;
        z.OnSkippingFile = [&](TVexaUnpack*, TSkipReason r, const std::string& n, int index,
                               bool&) {
            EXPECT_EQ(r, srExcludeList);
            // An excluded file is not tied to any entry, so the handler gets -1 where other skips
            // can carry a position.
            EXPECT_EQ(index, -1);
            excluded.push_back(n);
        };
        z.FilesList() = {dir / "src/*.*"};
        z.Zip();
        const auto list = PythonInfoList(dir / "out.zip");
        const auto* e = FindEntry(list, c.file);
        if (c.exclude) {
            // Hit and entry are opposites: the file is missing exactly when the pattern matched.
            // The next check wants one skip report for a hit and none otherwise, so a file cannot
            // vanish silently.
            EXPECT_EQ(e == nullptr, c.hit);
            EXPECT_EQ(excluded.size(), c.hit ? 1u : 0u);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->method, c.hit ? 0 : 8);
        }
        // The control file matches none of the patterns and has to be packed in every case;
        // without it an archive that lost too much could pass.
        EXPECT_NE(FindEntry(list, "keep.txt"), nullptr);
    }
}

TEST(VexaPackWrite, OnStartZipSkipsAndAFileListedTwiceGivesOneEntry) {
    TempDir dir;
    WriteFile(dir / "a.txt", "a");
    WriteFile(dir / "b.txt", "b");
    WriteFile(dir / "c.txt", "c");
    WriteFile(dir / ".h.txt", "h");
    TVexaPack z;
    z.SetZipName(dir / "out.zip");
    // Six names give two entries. The hidden file and gone.txt drop out before packing, b.txt is
    // refused by the handler, and the second a.txt finds its name already packed. That leaves
    // a.txt and c.txt, the latter under its new name.
    z.FilesList() = {dir / "a.txt", dir / "b.txt",  dir / "a.txt",
                     dir / "c.txt", dir / ".h.txt", dir / "gone.txt"};
    std::vector<std::string> events;
    z.OnStartZip = [&](TVexaPack*, const std::string& n, TZipHeaderInfo& h, bool& skip) {
        skip = ExtractFileName(n) == "b.txt";
        // Changing the header renames only the entry; the data still come from c.txt.
        if (ExtractFileName(n) == "c.txt") h.set_filename("renamed.txt");
    };
    z.OnSkippingFile = [&](TVexaUnpack*, TSkipReason r, const std::string& n, int, bool&) {
        events.push_back(std::to_string(r) + " " + ExtractFileName(n));
    };
    z.OnNoSuchFile = [&](TVexaPack*, const std::string& n) {
        events.push_back("none " + ExtractFileName(n));
    };
    EXPECT_EQ(z.Zip(), 2);
    EXPECT_EQ(EntryNames(dir / "out.zip"), (std::vector<std::string>{"a.txt", "renamed.txt"}));
    // Hidden and missing files are gone before packing; the rest are skipped while packing.
    EXPECT_EQ(events, (std::vector<std::string>{"none .h.txt", "none gone.txt",
                                                std::to_string(srSkippedInStartZip) + " b.txt",
                                                std::to_string(srNoOverwrite) + " a.txt"}));
}

// A header renamed onto a name already packed would make the archive ambiguous: the run
// fails naming both, and leaves nothing.
TEST(VexaPackWrite, ARenameOntoAPackedNameFailsTheRunNamingIt) {
    TempDir dir;
    WriteFile(dir / "a.txt", "a");
    WriteFile(dir / "c.txt", "c");
    TVexaPack z;
    z.SetZipName(dir / "out.zip");
    // The order matters: a.txt is packed first, so the clash appears only when c.txt takes its
    // name in the middle of the run.
    z.FilesList() = {dir / "a.txt", dir / "c.txt"};
    z.OnStartZip = [](TVexaPack*, const std::string& n, TZipHeaderInfo& h, bool&) {
        if (ExtractFileName(n) == "c.txt") h.set_filename("a.txt");
    };
    try {
        z.Zip();
        ADD_FAILURE() << "two entries named a.txt were written";
    } catch (const EListError& e) {
        EXPECT_EQ(e.Message(), "Two entries would be named \"a.txt\" in \"" + dir / "out.zip" +
                                   "\"; nothing was changed");
    }
    // Neither the archive nor a temporary file may remain, although a.txt had already been
    // accepted when the run failed.
    EXPECT_FALSE(FileExists(dir / "out.zip"));
    EXPECT_TRUE(TemporaryFilesIn(dir.path()).empty());
}

// ---- updating

struct UpdateCase {
    const char* label;
    TZipAction action;
    int64_t aTime;      // of the changed a.txt
    bool readFirst;     // ReadZip before the run
    // Counts the files packed in this run, not the entries in the archive: kept entries are not
    // included.
    int zipped;         // the run's result
    const char* names;  // the archive afterwards
    const char* aData;
    const char* updates;  // OnUpdate: K keeping, R replacing, with the old index
};

// The old archive holds a.txt as 0 and b.txt as 1, both dated kT0, and c.txt is new. Update always
// adds c.txt, so a newer a.txt makes 2 and an equal or older one leaves 1. Replace ignores the
// dates and makes 3. Freshen never adds c.txt, and it compares only with entries loaded before the
// run: without ReadZip even the newer a.txt is kept and the result is 0.
const UpdateCase kUpdateCases[] = {
    {"update, same time: kept", zaUpdate, kT0, false, 1, "a.txt b.txt c.txt", "old a", "K0 K1"},
    {"update, newer: replaced in place", zaUpdate, kT0 + 3600, false, 2, "a.txt b.txt c.txt",
     "new a", "R0 K1"},
    {"update, older: kept", zaUpdate, kT0 - 3600, false, 1, "a.txt b.txt c.txt", "old a", "K0 K1"},
    {"replace, same time", zaReplace, kT0, false, 3, "a.txt b.txt c.txt", "new a", "R0 R1"},
    {"freshen, nothing loaded", zaFreshen, kT0 + 3600, false, 0, "a.txt b.txt", "old a", "K0 K1"},
    {"freshen, loaded", zaFreshen, kT0 + 3600, true, 1, "a.txt b.txt", "new a", "R0 K1"},
};

// GoogleTest finds this overload through the namespace of UpdateCase and prints the label when a
// case fails; without it the parameter would appear as raw bytes.
void PrintTo(const UpdateCase& c, std::ostream* os) {
    *os << c.label;
}

// Serves only the TEST_P below. The plain tests that share its name do not derive from it, and
// GoogleTest runs the parameterised ones under the prefix "Rules/", so the two groups stay
// separate suites.
class VexaPackUpdate : public testing::TestWithParam<UpdateCase> {};

TEST_P(VexaPackUpdate, ListedFilesMeetTheOldEntries) {
    const UpdateCase& c = GetParam();
    TempDir dir;
    WriteFile(dir / "a.txt", "old a");
    WriteFile(dir / "b.txt", "old b");
    SetModified(dir / "a.txt", kT0);
    SetModified(dir / "b.txt", kT0);
    {
        TVexaPack first;
        first.SetZipName(dir / "out.zip");
        first.FilesList() = {dir / "a.txt", dir / "b.txt"};
        ASSERT_EQ(first.Zip(), 2);
    }
    WriteFile(dir / "a.txt", "new a");
    // Has to follow WriteFile, since writing sets the file's time to the present and would make
    // a.txt newer than its entry in every case.
    SetModified(dir / "a.txt", c.aTime);
    WriteFile(dir / "c.txt", "c");

    TVexaPack z;
    z.SetZipName(dir / "out.zip");
    if (c.readFirst) z.ReadZip();
    z.SetZipAction(c.action);
    std::string updates;
    // Builds a string such as "R0 K1": one letter for the action and the entry's position in the
    // old archive, in the order of the calls. This also checks that each old entry is reported
    // once.
    z.OnUpdate = [&](TVexaPack*, TUpdateAction a, int index) {
        updates += (updates.empty() ? "" : " ") + std::string(a == uaKeeping ? "K" : "R") +
                   std::to_string(index);
    };
    z.FilesList() = {dir / "a.txt", dir / "b.txt", dir / "c.txt"};
    EXPECT_EQ(z.Zip(), c.zipped);
    std::string names;
    for (const auto& n : EntryNames(dir / "out.zip")) names += (names.empty() ? "" : " ") + n;
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(PythonRead(dir / "out.zip", "a.txt"), c.aData);
    EXPECT_EQ(updates, c.updates);
    ExpectPeersAccept(dir / "out.zip");
    EXPECT_TRUE(TemporaryFilesIn(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Rules, VexaPackUpdate, testing::ValuesIn(kUpdateCases),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and they must be unique. "update, same time: kept" becomes
                             // "update__same_time__kept". The cast matters because std::isalnum is
                             // undefined for negative char values.
                             std::string s;
                             for (const char* p = info.param.label; *p; ++p)
                                 s += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return s;
                         });

// While a run lasts its events' indexes are positions in archive order, whatever the sort
// mode; afterwards the view is sorted as before, after a failed run too.
TEST(VexaPackUpdate, IndexesFollowTheArchiveOrderDuringARunAndTheSortedViewComesBack) {
    TempDir dir;
    for (const char* n : {"b.txt", "a.txt", "c.txt"}) {
        WriteFile(dir / n, n);
        SetModified(dir / n, kT0);
    }
    {
        TVexaPack first;
        first.SetZipName(dir / "out.zip");
        // Packed as b, a on purpose, so that archive order and name order differ and the two kinds
        // of index can be told apart.
        first.FilesList() = {dir / "b.txt", dir / "a.txt"};
        ASSERT_EQ(first.Zip(), 2);
    }
    TVexaPack z;
    z.SetZipName(dir / "out.zip");
    z.SetSortMode(ByName);
    z.ReadZip();
    ASSERT_EQ(z.Filename(0), "a.txt");
    std::string seen;
    z.OnUpdate = [&](TVexaPack* sender, TUpdateAction, int index) {
        seen += sender->Filename(index) + " ";
    };
    z.FilesList() = {dir / "c.txt"};
    EXPECT_EQ(z.Zip(), 1);
    // Positions 0 and 1 name b.txt and a.txt, which is archive order. Had the view stayed sorted
    // during the run, this would read "a.txt b.txt ".
    EXPECT_EQ(seen, "b.txt a.txt ");
    EXPECT_EQ(z.SortMode(), ByName);
    EXPECT_EQ(z.Filename(0), "a.txt");
    EXPECT_FALSE(z.KeepZipOpen());

    // Stopping here makes Zip throw after it has begun, so the checks below cover the path where
    // the sort mode and the busy state are put back by unwinding.
    z.OnStartZipInfo = [](TVexaPack*, int, int64_t, TEndCentral*&, bool& stop) { stop = true; };
    z.FilesList() = {dir / "a.txt"};
    EXPECT_THROW(z.Zip(), EUserCanceled);
    EXPECT_EQ(z.SortMode(), ByName);
    EXPECT_EQ(z.Filename(0), "a.txt");
    // The three entries are those of the successful run before; the cancelled one leaves the view
    // of the archive as it was.
    EXPECT_EQ(z.Count(), 3);
    EXPECT_FALSE(z.Busy());
    EXPECT_FALSE(z.KeepZipOpen());
}

// A single file whose records claim a later disk: the update is written as what it is, one
// whole archive on the first disk, which peers open without looking for other parts.
TEST(VexaPackUpdate, AnArchiveClaimingALaterDiskIsRewrittenOnTheFirst) {
    TempDir dir;
    WriteFile(dir / "a.txt", "a");
    WriteFile(dir / "b.txt", "b");
    {
        TVexaPack first;
        first.SetZipName(dir / "out.zip");
        first.FilesList() = {dir / "a.txt"};
        ASSERT_EQ(first.Zip(), 1);
    }
    // Writes a 16-bit value low byte first, the order ZIP uses. It does not check the range, so
    // both bytes at the offset must exist.
    const auto putU16 = [](std::string& bytes, size_t at, uint16_t v) {
        bytes[at] = static_cast<char>(v & 0xFF);
        bytes[at + 1] = static_cast<char>(v >> 8);
    };
    std::string bytes = ReadFile(dir / "out.zip");
    // The end record comes last, so it is searched from the back. The archive has a single tiny
    // entry, so the first directory signature found from the front is that entry's record.
    const size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
    const size_t central = bytes.find(std::string("PK\x01\x02", 4));
    ASSERT_NE(end, std::string::npos);
    ASSERT_NE(central, std::string::npos);
    putU16(bytes, end + 4, 1);       // this disk
    putU16(bytes, end + 6, 1);       // disk of the directory
    putU16(bytes, central + 34, 1);  // the entry's disk
    WriteFile(dir / "out.zip", bytes);

    TVexaPack z;
    z.SetZipName(dir / "out.zip");
    z.FilesList() = {dir / "b.txt"};
    EXPECT_EQ(z.Zip(), 1);
    const std::string written = ReadFile(dir / "out.zip");
    const size_t newEnd = written.rfind(std::string("PK\x05\x06", 4));
    ASSERT_NE(newEnd, std::string::npos);
    // Covers both 16-bit disk numbers of the end record at once. The expected value is built by
    // length because a literal would end at its first zero byte.
    EXPECT_EQ(written.substr(newEnd + 4, 4), std::string(4, '\0'));
    EXPECT_EQ(PythonRead(dir / "out.zip", "a.txt"), "a");
    ExpectPeersAccept(dir / "out.zip");
}

TEST(VexaPackUpdate, DisposeDeletesTheSourcesOfASuccessfulRunUnlessTheHandlerKeepsOne) {
    TempDir dir;
    for (const char* n : {"a.txt", "b.txt", "c.txt"}) {
        WriteFile(dir / n, n);
        // Equal times for the file and its entry make the update keep a.txt, which is the case of
        // interest: a source that was not packed again but is still disposed of.
        SetModified(dir / n, kT0);
    }
    {
        TVexaPack first;
        first.SetZipName(dir / "out.zip");
        first.FilesList() = {dir / "a.txt"};
        first.Zip();
    }
    TVexaPack z;
    z.SetZipName(dir / "out.zip");
    z.SetDispose(true);
    std::vector<std::string> asked;
    // The handler is asked about each source before it is deleted, in list order, and setting skip
    // spares that one file: here b.txt survives.
    z.OnDisposeFile = [&](TVexaPack*, const std::string& n, bool& skip) {
        asked.push_back(ExtractFileName(n));
        skip = ExtractFileName(n) == "b.txt";
    };
    z.FilesList() = {dir / "a.txt", dir / "b.txt", dir / "c.txt"};
    EXPECT_EQ(z.Zip(), 2);  // a.txt is as old as its entry: kept, yet disposed of too
    EXPECT_EQ(asked, (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
    EXPECT_FALSE(FileExists(dir / "a.txt"));
    EXPECT_TRUE(FileExists(dir / "b.txt"));
    EXPECT_FALSE(FileExists(dir / "c.txt"));
    // The source is gone by now, so the archive holds the only copy of these bytes.
    EXPECT_EQ(PythonRead(dir / "out.zip", "c.txt"), "c.txt");
}

TEST(VexaPackUpdate, AnEmptyListRewritesTheArchiveWithItsCommentAndEntries) {
    TempDir dir;
    WriteFile(dir / "src/a.txt", "a");
    // The archive comes from the zip tool, which reads its comment from standard input, so the
    // writer has to carry over a comment it did not write itself.
    ASSERT_EQ(test::RunCommand("cd " + test::ShellQuote(dir / "src") +
                               " && echo 'the comment' | zip -q -z ../out.zip a.txt")
                  .exitCode,
              0);
    TVexaPack z;
    z.SetZipName(dir / "out.zip");
    bool announced = false;
    // With nothing to pack the run does not raise OnStartZipInfo, yet it still rewrites the
    // archive. A handler that relies on this event to see each run will miss such a one.
    z.OnStartZipInfo = [&](TVexaPack*, int, int64_t, TEndCentral*&, bool&) { announced = true; };
    EXPECT_EQ(z.Zip(), 0);
    EXPECT_FALSE(announced);
    EXPECT_EQ(PythonRead(dir / "out.zip", "a.txt"), "a");
    // unzip prints a line naming the archive first, and tail leaves the comment alone.
    EXPECT_EQ(test::RunCommand("unzip -z " + test::ShellQuote(dir / "out.zip") + " | tail -1").out,
              "the comment\n");
    ExpectPeersAccept(dir / "out.zip");
}

TEST(VexaPackUpdate, KeptEncryptedEntriesStillOpenWithTheirPassword) {
    if (!test::HaveTool("zip")) GTEST_SKIP() << "zip is not installed";
    TempDir dir;
    WriteFile(dir / "src/secret.txt", std::string(5000, 's'));
    WriteFile(dir / "src/plain.txt", "p");
    ASSERT_EQ(test::RunCommand("cd " + test::ShellQuote(dir / "src") +
                               " && zip -q -P pw ../out.zip secret.txt")
                  .exitCode,
              0);
    // This writer is given no password, so it cannot decrypt secret.txt. The entry has to be
    // carried over in its encrypted form, with what the password check needs, for the tools to
    // open it afterwards.
    TVexaPack z;
    z.SetZipName(dir / "out.zip");
    z.FilesList() = {dir / "src/plain.txt"};
    ASSERT_EQ(z.Zip(), 1);
    EXPECT_EQ(test::RunCommand("unzip -tqq -P pw " + test::ShellQuote(dir / "out.zip")).exitCode,
              0);
    EXPECT_EQ(test::RunCommand("7zz t -ppw " + test::ShellQuote(dir / "out.zip")).exitCode, 0);
}

TEST(VexaPackUpdate, AnExistingFileThatIsNoArchiveIsLeftAlone) {
    TempDir dir;
    WriteFile(dir / "a.txt", "a");
    WriteFile(dir / "out.zip", std::string(3000, 'x'));
    TVexaPack z;
    z.SetZipName(dir / "out.zip");
    // Puts temporary files into the folder that is searched at the end, so a leftover could not go
    // unnoticed elsewhere.
    z.SetTempPath(dir.path());
    z.FilesList() = {dir / "a.txt"};
    EXPECT_THROW(z.Zip(), EVexaPackException);
    EXPECT_EQ(ReadFile(dir / "out.zip"), std::string(3000, 'x'));
    EXPECT_TRUE(TemporaryFilesIn(dir.path()).empty());
}

// ---- what the writer refuses or reports

TEST(VexaPackRefusal, UnusableKeysMultiPartsAndAStoppedRunWriteNothing) {
    struct Case {
        const char* label;
        // A plain function pointer, so the lambdas in the table cannot capture anything; whatever
        // they need has to come from the writer they are given.
        void (*setup)(TVexaPack&);
        const char* message;
    };
    // The password of 129 bytes is one past the limit. Each message is only the part that must
    // occur in the exception's text.
    const Case cases[] = {
        {"AES password of 129 bytes",
         [](TVexaPack& z) {
             z.SetPassword(std::string(129, 'p'));
             z.SetEncryptStrength(esAES256);
         },
         "at most 128 bytes"},
        {"strength 4",
         [](TVexaPack& z) {
             z.SetPassword("pw");
             z.SetEncryptStrength(static_cast<TEncryptStrength>(4));
         },
         "strength 4 does not exist"},
        {"parts of no size",
         [](TVexaPack& z) {
             z.SetMultiMode(mmBlocks);
             z.MultiZipInfo().SetBlockSize(0);
         },
         "cannot hold an archive"},
        // Nobody answers the request for the first disk: the default answer cancels.
        {"span without an answer", [](TVexaPack& z) { z.SetMultiMode(mmSpan); },
         "User canceled Zip operation"},
        {"stopped",
         [](TVexaPack& z) {
             z.OnStartZipInfo = [](TVexaPack*, int, int64_t, TEndCentral*& rec, bool& stop) {
                 EXPECT_EQ(rec, nullptr);
                 stop = true;
             };
         },
         "User canceled Zip operation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        WriteFile(dir / "a.txt", "a");
        // Each refusal is tried without an archive and then with one. The first pass must leave no
        // file and the second must leave the old bytes. The order counts, because the second pass
        // creates out.zip in the same folder.
        for (const bool existing : {false, true}) {
            if (existing) {
                TVexaPack first;
                first.SetZipName(dir / "out.zip");
                first.FilesList() = {dir / "a.txt"};
                first.Zip();
            }
            const std::string before = existing ? ReadFile(dir / "out.zip") : "";
            TVexaPack z;
            z.SetZipName(dir / "out.zip");
            c.setup(z);
            z.FilesList() = {dir / "a.txt"};
            try {
                z.Zip();
                ADD_FAILURE() << "no exception";
            } catch (const EVexaPackException& e) {
                EXPECT_NE(e.Message().find(c.message), std::string::npos) << e.Message();
            }
            EXPECT_EQ(FileExists(dir / "out.zip"), existing);
            if (existing) {
                EXPECT_EQ(ReadFile(dir / "out.zip"), before);
            }
            // The exception must not leave the writer marked as busy, or it could not be told
            // apart from one still running.
            EXPECT_FALSE(z.Busy());
        }
    }
}

TEST(VexaPackRefusal, ASourceThatShrinksIsReportedAndStoredWithWhatWasRead) {
    struct Case {
        const char* label;
        int level;
        int64_t size;     // sparse past its first MiB
        bool beforeRead;  // shrunk once its size is taken, else after its first block
        int64_t shrunkTo;
        bool keepsShrunk;  // the entry holds shrunkTo bytes (else what was read before)
        // A shrink while the caller's thread reads the file: with more threads a small file
        // is read whole by a worker before its turn, and what it read is what is packed.
        // One shrunk before its turn is read again then, on any number of threads (0: the
        // run's default). A large one is read by the caller's thread, its chunks deflated
        // by the workers.
        int threads = 1;
    };
    // Sizes on both sides of the 64 MiB up to which a source is deflated in one call, and
    // sources deflated in chunks by two threads.
    const Case cases[] = {
        {"stored, before reading", 0, 100000, true, 1000, true, 0},
        {"deflated, before reading", 6, 100000, true, 1000, true, 0},
        {"stored, while reading", 0, 1 << 20, false, 300000, true},
        {"deflated whole, while reading", 6, 1 << 20, false, 300000, true},
        {"deflated whole, below what was read", 6, 1 << 20, false, 1000, false},
        {"stored, large", 0, 65ll << 20, false, 300000, true},
        {"deflated streaming, while reading", 6, 65ll << 20, false, 300000, true},
        {"deflated streaming, below what was read", 6, 65ll << 20, false, 1000, false},
        {"deflated in chunks, while reading", 6, 8 << 20, false, 300000, true, 2},
        {"deflated in chunks, below what was read", 6, 8 << 20, false, 1000, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::string name = dir / "big.bin";
        // At most the first MiB is real, random data. The truncate below extends larger files with
        // a hole that reads as zeros, so 65 MiB cost little disk space; a file of 100000 bytes is
        // left as it is.
        const std::string head = RandomBytesString(std::min<int64_t>(c.size, 1 << 20), 3);
        WriteFile(name, head);
        ASSERT_EQ(::truncate(name.c_str(), c.size), 0);
        TVexaPack z;
        z.SetThreads(c.threads);
        z.SetZipName(dir / "out.zip");
        z.SetPackLevel(c.level);
        // An ASSERT inside the lambda leaves only the lambda, so a failed truncate marks the test
        // as failed while the run goes on.
        const auto shrink = [&] { ASSERT_EQ(::truncate(name.c_str(), c.shrunkTo), 0); };
        bool shrunk = false;
        z.OnStartZip = [&](TVexaPack*, const std::string&, TZipHeaderInfo&, bool&) {
            if (c.beforeRead) shrink();  // the size is taken; no data are read yet
        };
        z.OnFilePercentDone = [&](TVexaUnpack*, int) {
            // The first progress report comes after data have been read, which makes it the moment
            // for a shrink in the middle of the file. The flag keeps later reports from doing it
            // again.
            if (!c.beforeRead && !shrunk) shrink();
            shrunk = true;
        };
        std::vector<std::string> messages;
        z.OnHandleMessage = [&](TVexaUnpack*, int id, const std::string& m1, const std::string& m2,
                                uint32_t flags, int&) {
            EXPECT_EQ(id, 208);
            EXPECT_EQ(flags, MB_OK);
            EXPECT_EQ(m2, name);
            messages.push_back(m1);
        };
        z.FilesList() = {name};
        ASSERT_EQ(z.Zip(), 1);

        // Size, CRC and data of the entry agree: Python's reader checks the CRC against the
        // data it reads, as many bytes as the entry claims.
        const std::string got = PythonRead(dir / "out.zip", "big.bin");
        const auto stored = static_cast<int64_t>(got.size());
        if (c.keepsShrunk) {
            EXPECT_EQ(stored, c.shrunkTo);
        } else {
            EXPECT_GT(stored, c.shrunkTo);
            EXPECT_LT(stored, c.size);
        }
        // head ends after one MiB, so this fails too if an entry holds more than that. Comparing
        // inside EXPECT_TRUE keeps a failure from printing the whole binary content.
        EXPECT_TRUE(got == head.substr(0, got.size()));
        if (test::HaveTool("unzip")) {
            EXPECT_EQ(test::RunCommand("unzip -tqq " + test::ShellQuote(dir / "out.zip")).exitCode,
                      0);
        }
        // However the source was read, the loss is reported once, naming the file, the size first
        // taken and the number of bytes that ended up in the entry.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_NE(messages[0].find(std::to_string(c.size) + " bytes were expected"),
                  std::string::npos)
            << messages[0];
        EXPECT_NE(messages[0].find(std::to_string(stored) + " were read"), std::string::npos)
            << messages[0];
        EXPECT_NE(messages[0].find(name), std::string::npos) << messages[0];
    }
}

TEST(VexaPackRefusal, WhatIsNoRegularFileIsSkippedWithoutWaitingOnIt) {
    TempDir dir;
    WriteFile(dir / "src/a.txt", "a");
    // Opening a FIFO for reading normally blocks until somebody opens it for writing, which nobody
    // does here. A writer that simply opened its sources would hang instead of failing.
    ASSERT_EQ(::mkfifo((dir / "src/pipe.txt").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo.zip").c_str(), 0644), 0);
    struct Case {
        const char* label;
        std::vector<std::string> list;
    } cases[] = {
        {"listed by name", {dir / "src/a.txt", dir / "src/pipe.txt"}},
        {"found by a pattern", {dir / "src/*.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TVexaPack z;
        z.SetZipName(dir / "out.zip");
        z.SetIncludeSysFiles(true);  // else the search leaves FIFOs out on its own
        std::vector<std::pair<TSkipReason, std::string>> skipped;
        z.OnSkippingFile = [&](TVexaUnpack*, TSkipReason reason, const std::string& n, int, bool&) {
            skipped.emplace_back(reason, n);
        };
        z.FilesList() = c.list;
        EXPECT_EQ(z.Zip(), 1);
        // Both ways of reaching the FIFO, by name and by pattern, have to give the same single
        // report, and a.txt is packed regardless.
        EXPECT_EQ(skipped, (std::vector<std::pair<TSkipReason, std::string>>{
                               {srFileOpenError, dir / "src/pipe.txt"}}));
        EXPECT_EQ(EntryNames(dir / "out.zip"), std::vector<std::string>{"a.txt"});
        // Without this the second case would update the archive of the first, find a.txt unchanged
        // and return 0 instead of 1.
        DeleteFile(dir / "out.zip");
    }

    // An archive name that is a FIFO is neither read nor replaced.
    TVexaPack z;
    z.SetZipName(dir / "fifo.zip");
    z.FilesList() = {dir / "src/a.txt"};
    try {
        z.Zip();
        ADD_FAILURE() << "no exception";
    } catch (const EFOpenError& e) {
        EXPECT_EQ(e.Message(), "Cannot open file \"" + dir / "fifo.zip" + "\". Not a regular file");
    }
    // The type bits show that the FIFO itself is still there and was not replaced by a regular
    // file of the same name.
    EXPECT_EQ(FileGetMode(dir / "fifo.zip") & S_IFMT, static_cast<uint32_t>(S_IFIFO));
    EXPECT_TRUE(TemporaryFilesIn(dir.path()).empty());
}

// ---- streams and memory

class CountedStream : public TMemoryStream {
  public:
    // Counts the living instances in the caller's variable, which has to outlive the streams. Back
    // at 0 means that each stream handed over was deleted.
    explicit CountedStream(int& alive) : FAlive(alive) { ++FAlive; }
    ~CountedStream() override { --FAlive; }

  private:
    int& FAlive;
};

TEST(VexaPackSources, StreamsAndBuffersBecomeEntries) {
    TempDir dir;
    TVexaPack z;
    z.SetZipName(dir / "out.zip");
    const std::string text = "from a buffer";
    EXPECT_EQ(z.ZipFromBuffer(reinterpret_cast<const uint8_t*>(text.data()),
                              static_cast<int32_t>(text.size()), "buf.txt"),
              1);
    // An empty buffer and a blank name are turned down with 0, not with an exception, and the list
    // of entries at the end shows that neither left a trace.
    EXPECT_EQ(z.ZipFromBuffer(nullptr, 0, "none.txt"), 0);
    EXPECT_EQ(z.ZipFromBuffer(reinterpret_cast<const uint8_t*>("x"), 1, "  "), 0);

    TMemoryStream first;
    // Writing leaves the position at the end, so a writer that read on from there would pack
    // nothing; the whole content is expected instead.
    first.WriteBuffer("first stream", 12);  // its position does not matter
    int alive = 0;
    int asked = 0;
    z.OnGetNextStream = [&](TVexaPack*, TStream*& stream, std::string& name) {
        ++asked;
        // Leaving stream unset ends the run. With s1.txt passed in, calls 1 and 2 supply s2.txt
        // ("stream 1") and s3.txt ("stream 2"), and call 3 supplies nothing: three entries after
        // three calls.
        if (asked > 2) return;
        auto next = std::make_unique<CountedStream>(alive);
        const std::string data = "stream " + std::to_string(asked);
        next->WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
        stream = next.release();  // the run owns its streams: it deletes this one
        name = "s" + std::to_string(asked + 1) + ".txt";
    };
    auto owned = std::make_unique<CountedStream>(alive);
    owned->WriteBuffer("owned stream", 12);
    // Passing the unique_ptr hands the stream over to the run; the pointer form used further down
    // leaves it with the caller, which it must, as that stream lives on the stack.
    EXPECT_EQ(z.ZipFromStream(std::move(owned), "s1.txt"), 3);
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(asked, 3);

    // A stream whose name is already an entry replaces it; no further stream is asked for.
    asked = 0;
    EXPECT_EQ(z.ZipFromStream(&first, "buf.txt"), 1);
    EXPECT_EQ(asked, 0);

    const std::string archive = dir / "out.zip";
    // buf.txt stays first although it was packed last: a replacement takes the place of the old
    // entry.
    EXPECT_EQ(EntryNames(archive),
              (std::vector<std::string>{"buf.txt", "s1.txt", "s2.txt", "s3.txt"}));
    EXPECT_EQ(PythonRead(archive, "buf.txt"), "first stream");
    EXPECT_EQ(PythonRead(archive, "s1.txt"), "owned stream");
    EXPECT_EQ(PythonRead(archive, "s3.txt"), "stream 2");
    ExpectPeersAccept(archive);
}

TEST(VexaPackSources, AnArchiveHeldInAStreamIsWrittenAndUpdatedInIt) {
    TempDir dir;
    WriteFile(dir / "a.txt", "file a");
    // Declared before the writer, so it is destroyed after it. The writer holds only the caller's
    // pointer, and the stream must live as long as it is set there.
    TMemoryStream archive;
    TVexaPack z;
    z.SetArchiveStream(&archive);
    EXPECT_EQ(z.ZipFromBuffer(reinterpret_cast<const uint8_t*>("mem"), 3, "m.txt"), 1);
    const int64_t firstSize = archive.Size();
    EXPECT_GT(firstSize, 0);
    z.FilesList() = {dir / "a.txt"};
    EXPECT_EQ(z.Zip(), 1);
    EXPECT_GT(archive.Size(), firstSize);
    EXPECT_EQ(z.ArchiveStream(), &archive);  // the caller's stream stays the archive
    EXPECT_EQ(z.Count(), 2);
    EXPECT_EQ(z.Filename(0), "m.txt");
    // The peers read files only, so the archive in memory is saved before they judge it.
    archive.SaveToFile(dir / "copy.zip");
    EXPECT_EQ(PythonRead(dir / "copy.zip", "a.txt"), "file a");
    EXPECT_EQ(PythonRead(dir / "copy.zip", "m.txt"), "mem");
    ExpectPeersAccept(dir / "copy.zip");
}

// ---- names

TEST(VexaPackNames, NamesGoAsCp437WhenTheySurviveItElseAsUtf8) {
    TempDir dir;
    // The literal is split because a hex escape takes every hex digit that follows: without the
    // break, the "e" would become part of \x9F. The expected outputs below are split for the same
    // reason.
    const std::string cp437Name =
        "gr\xC3\xBC\xC3\x9F"
        "e.txt";  // grüße: in CP437 and Windows-1252
    const std::string utf8Name = "\xE6\x97\xA5\xE6\x9C\xAC.txt";  // 日本: in neither
    WriteFile(dir / "src" + "/" + cp437Name, "1");
    WriteFile(dir / "src" + "/" + utf8Name, "2");
    TVexaPack z;
    z.SetZipName(dir / "out.zip");
    z.FilesList() = {dir / "src/*.*"};
    ASSERT_EQ(z.Zip(), 2);
    const std::string archive = dir / "out.zip";
    const auto list = PythonInfoList(archive);
    const auto* oem = FindEntry(list, cp437Name);
    const auto* utf8 = FindEntry(list, utf8Name);
    ASSERT_NE(oem, nullptr);
    ASSERT_NE(utf8, nullptr);
    // Bit 0x800 marks a name as UTF-8. It has to be clear for the CP437 name, since readers would
    // otherwise take its bytes for UTF-8, and set for the other.
    EXPECT_EQ(oem->flags & 0x800, 0);
    EXPECT_EQ(utf8->flags & 0x800, 0x800);
    // unzip reads a DOS name from CP437 and prints it in Latin-1; 7zz prints the stored
    // bytes, which are CP437; both give UTF-8 names back as they are.
    const std::string q = test::ShellQuote(archive);
    if (test::HaveTool("unzip")) {
        const std::string out = test::RunCommand("unzip -Z1 " + q).out;
        EXPECT_NE(out.find("gr\xFC\xDF"
                           "e.txt"),
                  std::string::npos);
        EXPECT_NE(out.find(utf8Name), std::string::npos);
    }
    if (test::HaveTool("7zz")) {
        const std::string out = test::RunCommand("LC_ALL=C.UTF-8 7zz l -slt " + q).out;
        EXPECT_NE(out.find("Path = gr\x81\xE1"
                           "e.txt"),
                  std::string::npos);
        EXPECT_NE(out.find("Path = " + utf8Name), std::string::npos);
    }
}

TEST(VexaPackNames, NamesThatDifferInCaseOnlyAreTwoFiles) {
    TempDir dir;
    WriteFile(dir / "xt_MARK.h", "upper");
    WriteFile(dir / "xt_mark.h", "lower");
    SetModified(dir / "xt_MARK.h", kT0);
    SetModified(dir / "xt_mark.h", kT0);
    TVexaPack z;
    z.SetZipName(dir / "out.zip");
    z.FilesList() = {dir / "*.h"};
    ASSERT_EQ(z.Zip(), 2);
    // An update matches each file with its own entry.
    WriteFile(dir / "xt_mark.h", "lower, changed");
    // Only the lower-case file becomes newer, so exactly one entry is replaced. If names were
    // matched without regard to case, the new text could land in the other entry or both files
    // could claim the same one.
    SetModified(dir / "xt_mark.h", kT0 + 60);
    z.FilesList() = {dir / "xt_MARK.h", dir / "xt_mark.h"};
    EXPECT_EQ(z.Zip(), 1);
    EXPECT_EQ(PythonRead(dir / "out.zip", "xt_MARK.h"), "upper");
    EXPECT_EQ(PythonRead(dir / "out.zip", "xt_mark.h"), "lower, changed");
    EXPECT_EQ(z.Count(), 2);
}

// ---- faults that must not lose the old archive

void MakeArchive(TempDir& dir) {
    // Random bytes hardly compress, so the archive is about as large as its sources, some 100000
    // bytes. The size limit in the test below relies on that.
    WriteFile(dir / "src/a.txt", RandomBytesString(50000, 1));
    WriteFile(dir / "src/b.txt", RandomBytesString(50000, 2));
    TVexaPack z;
    z.SetZipName(dir / "out.zip");
    z.FilesList() = {dir / "src/a.txt", dir / "src/b.txt"};
    // A failure here only leaves this helper; the calling test is marked as failed but carries on.
    ASSERT_EQ(z.Zip(), 2);
    // Written after the run, so it is not in the archive yet. Packing this MiB is the update that
    // the tests then disturb.
    WriteFile(dir / "src/c.bin", RandomBytesString(1 << 20, 3));
}

TEST(VexaPackFaults, AFullDiskLeavesTheOldArchiveAndNoTemporaryFile) {
    TempDir dir;
    MakeArchive(dir);
    const std::string before = ReadFile(dir / "out.zip");
    // The limit stays inside a child process: files may not grow past the old archive's size
    // plus a little, as on a nearly full disk.
    test::ChildLimits limits;
    // The update needs about 1 MiB more than the old archive, and the limit grants 4096 bytes
    // more, so writing fails partway through the new entry.
    limits.maxFileBytes = before.size() + 4096;
    const test::ChildResult result = test::RunInBoundedChild(
        [&]() -> std::string {
            try {
                TVexaPack z;
                z.SetZipName(dir / "out.zip");
                z.SetTempPath(dir.path());
                z.FilesList() = {dir / "src/c.bin"};
                z.Zip();
                return "no exception";
            } catch (const Exception& e) {
                // The exception cannot cross the process boundary, so its class and message travel
                // back as text and are compared in the parent.
                return std::string(e.ClassName()) + ": " + e.Message();
            }
        },
        limits);
    EXPECT_EQ(result.out, "ENotEnoughRoom: Not enough room to write archive");
    EXPECT_EQ(ReadFile(dir / "out.zip"), before);
    EXPECT_TRUE(TemporaryFilesIn(dir.path()).empty());
}

TEST(VexaPackFaults, AnUpdateLandsWholeFromATemporaryFolderOnAnotherFileSystem) {
    if (!DirectoryExists("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    TempDir dir;
    TempDir shm("/dev/shm");
    // A rename cannot cross file systems, so the finished archive has to be copied to its place.
    // On a single file system the test would not reach that path, hence the skip.
    if (SameFileSystem(dir / "x", shm / "x")) GTEST_SKIP() << "/dev/shm is on the same file system";
    MakeArchive(dir);
    ::chmod((dir / "out.zip").c_str(), 0640);
    TVexaPack z;
    z.SetZipName(dir / "out.zip");
    z.SetTempPath(shm.path());
    z.FilesList() = {dir / "src/c.bin"};
    ASSERT_EQ(z.Zip(), 1);
    EXPECT_EQ(PythonRead(dir / "out.zip", "c.bin"), ReadFile(dir / "src/c.bin"));
    EXPECT_EQ(PythonRead(dir / "out.zip", "a.txt"), ReadFile(dir / "src/a.txt"));
    ExpectPeersAccept(dir / "out.zip");
    // The update puts a newly written file in place of the old one, so the mode 0640 survives only
    // if it is carried over.
    EXPECT_EQ(FileGetMode(dir / "out.zip") & 0777, 0640u);
    EXPECT_TRUE(TemporaryFilesIn(shm.path()).empty());
    EXPECT_TRUE(TemporaryFilesIn(dir.path()).empty());
    // The writer describes the archive now on disk.
    EXPECT_EQ(z.Count(), 3);
}

// Runs a Zip in a child process that stops for good at its first progress report, and kills
// it there: what is left on disk is what a killed run leaves.
void ZipKilledMidway(const std::function<void(TVexaPack&)>& setup) {
    // The child writes one byte into this pipe once it is in the middle of packing, so the parent
    // kills it at a known point and needs no delay.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        TVexaPack z;
        setup(z);
        z.OnFilePercentDone = [&](TVexaUnpack*, int) {
            const char c = 1;
            [[maybe_unused]] const auto n = ::write(ready[1], &c, 1);
            // Never returns to the run. The process stays in the middle of the entry, with its
            // temporary file open, until it is killed.
            for (;;) ::pause();
        };
        // If the run ends or throws before any progress, nothing may escape into the copy of the
        // test program that fork made. _exit then leaves without running its exit handlers.
        try {
            z.Zip();
        } catch (...) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    // The parent closed its own write end first. If the child exits early, no writer is left and
    // read returns 0; otherwise it would wait forever.
    const bool reached = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Checked only after the child has been killed and waited for, so a failure here leaves no
    // process behind.
    ASSERT_TRUE(reached) << "the run ended before it packed anything";
}

TEST(VexaPackFaults, AKilledRunLeavesNoPartialArchiveAndTheNextRunRemovesItsTemporaryFile) {
    struct Case {
        const char* label;
        bool existing;
        bool tempPath;  // the caller chose the folder of temporary files
    } cases[] = {
        {"new archive", false, false},
        {"update", true, false},
        {"update, temporary folder chosen", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        TempDir temps;
        if (c.existing) {
            MakeArchive(dir);
        } else {
            WriteFile(dir / "src/c.bin", RandomBytesString(1 << 20, 3));
        }
        const std::string before = c.existing ? ReadFile(dir / "out.zip") : "";
        // Shared by the killed run and the one after it: the second can find what the first left
        // only if both use the same archive name and the same temporary folder.
        const auto setup = [&](TVexaPack& z) {
            z.SetZipName(dir / "out.zip");
            if (c.tempPath) z.SetTempPath(temps.path());
            z.FilesList() = {dir / "src/c.bin"};
        };
        ZipKilledMidway(setup);
        if (c.existing) {
            EXPECT_EQ(ReadFile(dir / "out.zip"), before);
        } else {
            EXPECT_FALSE(FileExists(dir / "out.zip"));
        }
        // The killed run's temporary file is where it was written, and hidden; its lock file,
        // free now, stays beside the archive until the next run for it.
        const std::string tempFolder = c.tempPath ? temps.path() : dir.path();
        auto left = TemporaryFilesIn(tempFolder);
        EXPECT_TRUE(FileExists(dir / ".out.zip.QVZlock"));
        // Does nothing when a separate temporary folder was chosen, because the lock file lies
        // beside the archive and not in that folder. Either way exactly one file, the partial
        // archive, must remain.
        std::erase(left, ".out.zip.QVZlock");
        ASSERT_EQ(left.size(), 1u);
        // Searching backwards from position 0 can match only at the start, so this tests for the
        // prefix.
        EXPECT_EQ(left[0].rfind(".out.zip.QVZ", 0), 0u) << left[0];

        TVexaPack z;
        setup(z);
        // The next run has to succeed despite the leftovers, and it clears away both the partial
        // archive and the lock file, whichever folder they are in.
        ASSERT_EQ(z.Zip(), 1);
        EXPECT_TRUE(TemporaryFilesIn(dir.path()).empty());
        EXPECT_TRUE(TemporaryFilesIn(temps.path()).empty());
        EXPECT_EQ(PythonRead(dir / "out.zip", "c.bin"), ReadFile(dir / "src/c.bin"));
        // An update ends with a.txt, b.txt and c.bin, a new archive with c.bin alone; nothing from
        // the killed run is counted.
        EXPECT_EQ(z.Count(), c.existing ? 3 : 1);
        ExpectPeersAccept(dir / "out.zip");
    }
}

}  // namespace
}  // namespace vexa
