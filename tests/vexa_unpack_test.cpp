#include "engine/vexa_unpack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "engine/vexa_pack.h"
#include "support/dos_date_time.h"
#include "support/utils.h"
#include "testlib/reader_fixtures.h"
#include "testlib/test_util.h"
#include "testlib/zip_oracle.h"

namespace vexa {
namespace {

using test::GetLE;
using test::PutLE;
using test::ReadFile;
using test::TempDir;
using test::TestUnpack;
using test::WriteFile;

TEST(VexaUnpack, DefaultsAndFixedVersionFields) {
    TVexaUnpack z;
    EXPECT_EQ(z.ZipName(), "");
    EXPECT_EQ(z.SortMode(), ByNone);
    EXPECT_FALSE(z.RecreateDirs());
    EXPECT_EQ(z.OverwriteMode(), Prompt);
    EXPECT_FALSE(z.DoAll());
    EXPECT_EQ(z.IncompleteZipMode(), izAssumeMulti);
    EXPECT_FALSE(z.KeepZipOpen());
    EXPECT_TRUE(z.DoProcessMessages());
    EXPECT_EQ(z.NumDisks(), 1);
    EXPECT_TRUE(z.RetainAttributes());
    EXPECT_FALSE(z.ReplaceReadOnly());
    EXPECT_EQ(z.NumSelected(), 0);
    EXPECT_EQ(z.BufferLength(), 0);
    EXPECT_FALSE(z.ImproperZip());
    EXPECT_FALSE(z.EncryptBeforeCompress());
    EXPECT_EQ(z.OEMConvert(), oemFlexible);
    EXPECT_EQ(z.OperationMode(), omZip);
    EXPECT_EQ(z.BlockMode(), bmStandard);
    EXPECT_FALSE(z.Busy());
    EXPECT_FALSE(z.FlushFilesOnClose());
    EXPECT_EQ(z.BufferedStreamSize(), 8192);
    EXPECT_TRUE(z.CheckDiskLabels());
    EXPECT_EQ(z.MultiMode(), mmNone);
    EXPECT_EQ(z.Count(), 0);
    EXPECT_FALSE(z.isZip64());
    EXPECT_EQ(z.ZipSize(), 0);
    EXPECT_EQ(z.ZipComment(), "");

    // These setters accept a value without effect: after passing 0, 7 and "Beta" the getters still
    // return 451, 1 and "Release".
    z.SetThisVersion(0);
    z.SetThisBuild(7);
    z.SetThisReleaseLevel("Beta");
    EXPECT_EQ(z.ThisVersion(), 451);
    EXPECT_EQ(z.ThisBuild(), 1);
    EXPECT_EQ(z.ThisReleaseLevel(), "Release");
}

// An archive of entries with distinct names, folders, dates, sizes and ratios:
//   physical order  name             date              data
//   0               b/Zeta.txt       2021-06-01 10:00  300 x 'z' (deflates well)
//   1               a/alpha.txt      2019-01-01 00:30  "alpha" stored
//   2               C.bin            2023-12-31 23:58  4000 random bytes stored
//   3               a/Beta.txt       2020-02-29 12:15  900 x "beta " deflated
struct Mixed {
    // Declaration order matters here: members initialise from top to bottom, path is built from
    // dir, and made runs the script with path.
    TempDir dir;
    std::string path = dir / "mixed.zip";
    // The script runs once per fixture object, and the fixed seed keeps the 4000 bytes the same
    // from run to run. When it fails, made is false and the test must not go on to use path.
    bool made = test::RunPython(R"PY(
import sys, zipfile, random
random.seed(5)
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    def put(name, when, data, method, comment=b''):
        i = zipfile.ZipInfo(name, when)
        i.compress_type = method
        i.comment = comment
        z.writestr(i, data)
    put('b/Zeta.txt', (2021, 6, 1, 10, 0, 0), b'z' * 300, zipfile.ZIP_DEFLATED, b'zeta note')
    put('a/alpha.txt', (2019, 1, 1, 0, 30, 0), b'alpha', zipfile.ZIP_STORED)
    put('C.bin', (2023, 12, 31, 23, 58, 0), bytes(random.getrandbits(8) for _ in range(4000)), zipfile.ZIP_STORED)
    put('a/Beta.txt', (2020, 2, 29, 12, 15, 0), b'beta ' * 900, zipfile.ZIP_DEFLATED)
    z.comment = b'mixed archive'
)PY",
                                {path});
};

// Reads the names through the current view, so the same reader gives a different list after Sort.
std::vector<std::string> Names(TVexaUnpack& z) {
    std::vector<std::string> names;
    for (int i = 0; i < z.Count(); ++i) names.push_back(z.FullName(i));
    return names;
}

TEST(VexaUnpack, IndexErrorsNameTheIndex) {
    Mixed m;
    if (!m.made) GTEST_SKIP() << "python3 missing";
    TVexaUnpack z;
    // Before a read the count is 0, so even index 0 is out of range. The message keeps the sign,
    // as in "Index -1 is out of range".
    for (int bad : {0, -1}) {
        try {
            (void)z.Filename(bad);  // no directory loaded
            // FAIL returns from the test and throws nothing, so the catch below cannot swallow it.
            FAIL();
        } catch (const EListError& e) {
            EXPECT_EQ(e.Message(), "Index " + std::to_string(bad) + " is out of range");
        }
    }
    z.SetZipName(m.path);
    z.ReadZip();
    ASSERT_EQ(z.Count(), 4);
    // With four entries the valid indexes are 0 to 3, which makes 4 the first bad one.
    for (int bad : {4, -1, 1000}) {
        SCOPED_TRACE(bad);
        try {
            (void)z.Filename(bad);
            FAIL();
        } catch (const EListError& e) {
            EXPECT_EQ(e.Message(), "Index " + std::to_string(bad) + " is out of range");
        }
        EXPECT_THROW(z.SetSelected(bad, true), EListError);
        EXPECT_THROW((void)z.FileComment(bad), EListError);
        EXPECT_THROW(z.ResetFileIsOK(bad), EListError);
        EXPECT_THROW((void)z.CompressMethodStr(bad), EListError);
    }
    // The rejected SetSelected calls must leave the counter untouched.
    EXPECT_EQ(z.NumSelected(), 0);
}

TEST(VexaUnpack, AccessorsReportTheEntries) {
    Mixed m;
    if (!m.made) GTEST_SKIP() << "python3 missing";
    TVexaUnpack z;
    z.SetZipName(m.path);
    z.ReadZip();
    ASSERT_EQ(Names(z),
              (std::vector<std::string>{"b/Zeta.txt", "a/alpha.txt", "C.bin", "a/Beta.txt"}));
    EXPECT_EQ(z.Filename(0), "Zeta.txt");
    // The folder part keeps its trailing slash, and an entry at the root gives an empty string.
    EXPECT_EQ(z.Pathname(0), "b/");
    EXPECT_EQ(z.Pathname(2), "");
    EXPECT_EQ(z.CompressMethodStr(0), "DEF");
    EXPECT_EQ(z.CompressMethodStr(1), "STOR");
    // Disk numbers are reported from 1, while the zip header of a single-file archive stores 0.
    EXPECT_EQ(z.DiskNo(0), 1);
    // The strength reads esPKStandard even for a plain entry, so it cannot tell whether the entry
    // is encrypted; IsEncrypted answers that.
    EXPECT_EQ(z.EncryptionStrength(0), esPKStandard);
    EXPECT_FALSE(z.IsEncrypted(0));
    EXPECT_EQ(z.UnCompressedSize(2), 4000);
    EXPECT_EQ(z.CompressedSize(2), 4000);
    // Python gives such entries Unix mode 0600 and keeps it in the upper 16 bits of the
    // attributes.
    EXPECT_EQ(z.ExternalFileAttributes(1), 0600u << 16);
    EXPECT_EQ(z.ZipSize(), static_cast<int64_t>(ReadFile(m.path).size()));
    test::ExpectMatchesOracle(z, m.path);
}

TEST(VexaUnpack, SortingByEveryModeAndBack) {
    Mixed m;
    if (!m.made) GTEST_SKIP() << "python3 missing";
    TVexaUnpack z;
    z.SetZipName(m.path);
    z.ReadZip();
    // This copy and the expected orders below must be taken before the first Sort, because their
    // keys use an index as a physical position.
    const std::vector<std::string> physical = Names(z);
    // Size and date orders: largest (newest) first, ties in physical order.
    auto descendingBy = [&](auto key) {
        std::vector<int> idx = {0, 1, 2, 3};
        // The strict comparison together with a stable sort leaves equal keys in physical order.
        std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) { return key(a) > key(b); });
        std::vector<std::string> names;
        for (int i : idx) names.push_back(physical[static_cast<size_t>(i)]);
        return names;
    };
    const auto bySize = descendingBy([&](int i) { return z.CompressedSize(i); });
    const auto byUnpacked = descendingBy([&](int i) { return z.UnCompressedSize(i); });
    const auto byRate =
        descendingBy([&](int i) { return PercentOf(z.CompressedSize(i), z.UnCompressedSize(i)); });
    // The expected name orders ignore case: plain byte order would put "C.bin" ahead of
    // "a/alpha.txt". ByDirectoryName lists the root entry first since its folder is empty. ByNone
    // comes last to show that physical order returns after the other sorts.
    struct Case {
        TZipSortMode mode;
        std::vector<std::string> order;
    } cases[] = {
        {ByName, {"a/alpha.txt", "a/Beta.txt", "b/Zeta.txt", "C.bin"}},
        {ByFileName, {"a/alpha.txt", "a/Beta.txt", "C.bin", "b/Zeta.txt"}},
        {ByDirectoryName, {"C.bin", "a/alpha.txt", "a/Beta.txt", "b/Zeta.txt"}},
        {ByDate, {"C.bin", "b/Zeta.txt", "a/Beta.txt", "a/alpha.txt"}},
        {ByCompressedSize, bySize},
        {ByUnCompressedSize, byUnpacked},
        {ByRate, byRate},
        {ByNone, physical},
    };
    // The unpacked sizes are 900 x 5 = 4500, 4000, 300 and 5.
    EXPECT_EQ(byUnpacked,
              (std::vector<std::string>{"a/Beta.txt", "C.bin", "b/Zeta.txt", "a/alpha.txt"}));
    // Deflated lengths depend on the compressor, so just the first place is pinned: the 4000
    // stored bytes outweigh the well-compressing texts.
    EXPECT_EQ(bySize.front(), "C.bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        z.Sort(c.mode);
        EXPECT_EQ(z.SortMode(), c.mode);
        if (c.mode == ByDirectoryName) {
            // Equal folders keep no particular order among themselves.
            std::vector<std::string> got = Names(z);
            EXPECT_EQ(got[0], "C.bin");
            EXPECT_EQ(got[3], "b/Zeta.txt");
        } else if (c.mode == ByRate) {
            // Equal percentages keep no particular order: compare the percentages.
            std::vector<int> got, want;
            // Two entries are stored, alpha.txt and C.bin, so both stand at 100 percent and may
            // swap places. Comparing the percentages with their own descending sort accepts either
            // arrangement.
            for (int i = 0; i < z.Count(); ++i)
                got.push_back(PercentOf(z.CompressedSize(i), z.UnCompressedSize(i)));
            want = got;
            std::sort(want.begin(), want.end(), std::greater<>());
            EXPECT_EQ(got, want);
        } else {
            EXPECT_EQ(Names(z), c.order);
        }
        // Indexes follow the view.
        EXPECT_EQ(z.Filename(0), ExtractFileName(Names(z)[0]));
    }
    // A mode set before the read applies to it.
    TVexaUnpack sorted;
    sorted.SetSortMode(ByName);
    sorted.SetZipName(m.path);
    sorted.ReadZip();
    EXPECT_EQ(Names(sorted)[0], "a/alpha.txt");
}

TEST(VexaUnpack, SelectionCountsEachEntryOnce) {
    Mixed m;
    if (!m.made) GTEST_SKIP() << "python3 missing";
    TVexaUnpack z;
    z.SetZipName(m.path);
    z.ReadZip();
    z.SetSelected(1, true);
    // Selecting an entry that is already selected must leave the count at 1.
    z.SetSelected(1, true);
    EXPECT_EQ(z.NumSelected(), 1);
    z.SetSelected(3, true);
    EXPECT_EQ(z.NumSelected(), 2);
    // This leaves physical entry 3 as the sole selection. Sorting by name moves it to index 1, the
    // very position cleared here, so a flag tied to positions would fail the check after the sort.
    z.SetSelected(1, false);
    EXPECT_EQ(z.NumSelected(), 1);
    EXPECT_TRUE(z.Selected(3));
    z.Sort(ByName);              // selection belongs to the entry, not the position
    EXPECT_TRUE(z.Selected(1));  // a/Beta.txt
    z.ClearSelected();
    EXPECT_EQ(z.NumSelected(), 0);
    EXPECT_FALSE(z.Selected(1));
}

TEST(VexaUnpack, CommentsAreReadOnFirstUse) {
    Mixed m;
    if (!m.made) GTEST_SKIP() << "python3 missing";
    TVexaUnpack z;
    z.SetZipName(m.path);
    z.ReadZip();
    EXPECT_EQ(z.ArchiveStream(), nullptr);  // closed after the read
    EXPECT_TRUE(z.ZipHasComment());
    EXPECT_TRUE(z.FileHasComment(0));
    EXPECT_FALSE(z.FileHasComment(1));
    // The stream is closed at this point, so fetching the text has to reopen the archive. Once the
    // file is deleted below, just the text kept in memory can answer.
    EXPECT_EQ(z.FileComment(0), "zeta note");
    EXPECT_EQ(z.FileComment(1), "");
    EXPECT_EQ(z.ZipComment(), "mixed archive");
    EXPECT_EQ(z.ArchiveStream(), nullptr);  // and closed again
    // Loaded once: still there when the file is gone.
    ASSERT_TRUE(DeleteFile(m.path));
    EXPECT_EQ(z.FileComment(0), "zeta note");
    EXPECT_EQ(z.ZipComment(), "mixed archive");
}

TEST(VexaUnpack, FillListLines) {
    TempDir dir;
    const std::string path = dir / "list.zip";
    // The times cover the edges of the 12-hour clock: 15:07 prints as 03:07pm, 00:30 as 12:30am
    // and 12:05 as 12:05pm. The mixed-case names show that the lines come out in lower case.
    ASSERT_TRUE(test::RunPython(R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    i = zipfile.ZipInfo('Docs/ReadMe.TXT', (2021, 3, 4, 15, 7, 8))
    i.compress_type = zipfile.ZIP_DEFLATED
    i.comment = b'c'
    z.writestr(i, b'hello hello hello hello hello hello hello hello')
    i = zipfile.ZipInfo('EMPTY', (1999, 12, 31, 0, 30, 0))
    z.writestr(i, b'')
    i = zipfile.ZipInfo('noon.dat', (2010, 7, 9, 12, 5, 0))
    z.writestr(i, b'12345678')
)PY",
                                {path}));
    // Mark the first entry encrypted (flag bit 0) in its central header.
    std::string b = ReadFile(path);
    const auto central = test::CentralHeaderOffsets(b);
    // The flag word sits 8 bytes into a central header. Combining it with the old value keeps the
    // other flag bits, and the local header stays as written.
    PutLE(b, central[0] + 8, 2, GetLE(b, central[0] + 8, 2) | 1);
    WriteFile(path, b);

    TVexaUnpack z;
    z.SetZipName(path);
    z.ReadZip();
    // FillList replaces what the vector held, so the stale line must be gone and the size must be
    // 3, not 4.
    std::vector<std::string> lines{"stale"};
    z.FillList(lines);
    ASSERT_EQ(lines.size(), 3u);
    // The packed length depends on the compressor, so it is read back from the entry. The unpacked
    // 47 is eight words of 5 letters plus 7 spaces.
    const int64_t packed = z.CompressedSize(0);
    EXPECT_EQ(lines[0], Format("readme.txt#@\t03/04/21\t03:07pm\t%8d\t%8d\t%3d%%\tdef\tdocs/", 47,
                               static_cast<int>(packed), PercentOf(packed, 47)));
    // An empty entry shows 0 percent, a case where a plain division would have a zero divisor. The
    // line still ends with a tab because the folder column is empty.
    EXPECT_EQ(lines[1], "empty\t12/31/99\t12:30am\t       0\t       0\t  0%\tstor\t");
    EXPECT_EQ(lines[2], "noon.dat\t07/09/10\t12:05pm\t       8\t       8\t100%\tstor\t");
}

TEST(VexaUnpack, MethodNamesAndUnknownMethods) {
    Mixed m;
    if (!m.made) GTEST_SKIP() << "python3 missing";
    std::string b = ReadFile(m.path);
    // The method is the 2-byte field at offset 10 of a central header. An unfamiliar value must
    // not make the read fail; it shows up when the entry is queried.
    const auto central = test::CentralHeaderOffsets(b);
    PutLE(b, central[1] + 10, 2, 6);  // imploded
    PutLE(b, central[2] + 10, 2, 9);  // Deflate64: not ours
    WriteFile(m.path, b);
    TVexaUnpack z;
    z.SetZipName(m.path);
    z.ReadZip();
    EXPECT_EQ(z.CompressMethodStr(1), "IMP");
    // The raw number stays available even though its name is reported as unknown.
    EXPECT_EQ(z.CompressMethod(2), 9);
    EXPECT_EQ(z.CompressMethodStr(2), "UNKN");
}

TEST(VexaUnpack, ImpossibleDateGivesTheCurrentTime) {
    Mixed m;
    if (!m.made) GTEST_SKIP() << "python3 missing";
    std::string b = ReadFile(m.path);
    const auto central = test::CentralHeaderOffsets(b);
    // A DOS date packs years since 1980 from bit 9, the month from bit 5 and the day in the low 5
    // bits. Here that is 41 * 512 + 2 * 32 + 31 = 21087, which fits the field yet names no real
    // day.
    PutLE(b, central[0] + 14, 2, ((2021 - 1980) << 9) | (2 << 5) | 31);  // 31 February
    WriteFile(m.path, b);
    TVexaUnpack z;
    z.SetZipName(m.path);
    z.ReadZip();
    const TDateTime before = Now();
    const TDateTime got = z.DateTime(0);
    // A TDateTime counts days, so 1.0 / 86400 is one second of slack on either side for rounding.
    EXPECT_GE(got, before - 1.0 / 86400);
    EXPECT_LE(got, Now() + 1.0 / 86400);
    std::vector<std::string> lines;
    // Formatting the list must cope with the same impossible date and still produce a line per
    // entry.
    z.FillList(lines);
    EXPECT_EQ(lines.size(), 4u);
}

TEST(VexaUnpack, ClearZipAndAssign) {
    Mixed m;
    if (!m.made) GTEST_SKIP() << "python3 missing";
    TVexaUnpack z;
    z.SetZipName(m.path);
    z.SetDoAll(true);
    z.SetOverwriteMode(Always);
    z.SetSortMode(ByDate);
    // FilesList hands out a reference, so assigning to it changes the reader's own list.
    z.FilesList() = {"*.txt"};
    int fired = 0;
    z.OnGetNextDisk = [&](TVexaUnpack*, int, std::string&) { ++fired; };
    z.ReadZip();
    ASSERT_EQ(z.Count(), 4);

    TVexaUnpack copy;
    copy.Assign(z);
    EXPECT_EQ(copy.ZipName(), m.path);
    EXPECT_TRUE(copy.DoAll());
    EXPECT_EQ(copy.OverwriteMode(), Always);
    EXPECT_EQ(copy.SortMode(), ByDate);
    EXPECT_EQ(copy.FilesList(), std::vector<std::string>{"*.txt"});
    EXPECT_EQ(copy.Count(), 0);  // settings only
    std::string name;
    // Calling the copied handler directly raises the counter captured above, which proves that
    // Assign carries event handlers over too.
    copy.OnGetNextDisk(&copy, 2, name);
    EXPECT_EQ(fired, 1);
    // The copied name is enough to read the archive without another SetZipName.
    copy.ReadZip();
    EXPECT_EQ(copy.Count(), 4);

    // ClearZip drops the archive name along with the directory, so index 0 is out of range again
    // afterwards.
    z.ClearZip();
    EXPECT_EQ(z.Count(), 0);
    EXPECT_EQ(z.ZipName(), "");
    EXPECT_EQ(z.NumDisks(), 1);
    EXPECT_EQ(z.MultiMode(), mmNone);
    EXPECT_FALSE(z.ZipHasComment());
    EXPECT_THROW((void)z.Filename(0), EListError);
}

TEST(VexaUnpack, BusyAndOperationModeHoldDuringTheReadAndComeBack) {
    Mixed m;
    if (!m.made) GTEST_SKIP() << "python3 missing";
    TempDir dir;
    WriteFile(dir / "text.zip", "no archive here");
    TVexaUnpack z;
    z.SetZipName(dir / "text.zip");
    // Both variables start with values the test does not expect, so the checks below also prove
    // that the handler ran.
    bool busyInside = false;
    TOperationMode modeInside = omNone;
    // Plain text has no zip structure, which makes ReadZip ask this handler what to assume. It
    // runs in the middle of the read, where Busy and OperationMode can be observed, and its answer
    // makes ReadZip throw ENotAZipFile.
    z.OnInCompleteZip = [&](TVexaUnpack* Sender, TIncompleteZipMode& mode) {
        busyInside = Sender->Busy();
        modeInside = Sender->OperationMode();
        mode = izAssumeNotAZip;
    };
    EXPECT_THROW(z.ReadZip(), ENotAZipFile);
    EXPECT_TRUE(busyInside);
    EXPECT_EQ(modeInside, omUnZip);
    // Both states must be restored when the read ends in an exception as well.
    EXPECT_FALSE(z.Busy());
    EXPECT_EQ(z.OperationMode(), omZip);

    // The same reader must work again after the failure, and the successful path has to restore
    // the states too.
    z.SetZipName(m.path);
    z.ReadZip();
    EXPECT_FALSE(z.Busy());
    EXPECT_EQ(z.OperationMode(), omZip);
}

// A truncated archive whose recovery runs through the check points.
struct Truncated {
    TempDir dir;
    std::string path = dir / "cut.zip";
    bool made = false;
    Truncated() {
        if (!test::MakePythonArchive(path, 50)) return;
        const std::string b = ReadFile(path);
        // Cutting at the first central header removes the whole directory and the end record. The
        // local headers and data of the 50 entries remain, and recovery has to rebuild the
        // directory from them.
        WriteFile(path, b.substr(0, test::CentralHeaderOffsets(b)[0]));
        made = true;
    }
};

TEST(VexaUnpack, CancelIsHonouredAtTheCheckPoints) {
    Truncated t;
    if (!t.made) GTEST_SKIP() << "python3 missing";
    TVexaUnpack z;
    z.SetZipName(t.path);
    z.OnInCompleteZip = [](TVexaUnpack* Sender, TIncompleteZipMode& mode) {
        Sender->CancelTheOperation();
        mode = izAssumeBad;
    };
    try {
        z.ReadZip();
        FAIL() << "no exception";
    } catch (const EUserCanceled& e) {
        EXPECT_EQ(e.Message(), "User Aborted Operation");
    }
    EXPECT_FALSE(z.Busy());
    EXPECT_EQ(z.Count(), 0);

    // A read that is cancelled inside another operation leaves no partial directory.
    Mixed m;
    ASSERT_TRUE(m.made);
    TVexaUnpack reread;
    reread.SetZipName(m.path);
    reread.ReadZip();
    ASSERT_EQ(reread.Count(), 4);
    WriteFile(m.path, ReadFile(t.path));
    reread.OnInCompleteZip = z.OnInCompleteZip;
    EXPECT_THROW(reread.ZipSize(), EUserCanceled);
    EXPECT_EQ(reread.Count(), 0);
    reread.OnInCompleteZip = nullptr;
    reread.SetIncompleteZipMode(izAssumeBad);
    EXPECT_EQ(reread.ZipSize(), static_cast<int64_t>(ReadFile(t.path).size()));
    EXPECT_EQ(reread.Count(), 50);

    // Without message processing a cancel still ends the operation.
    TVexaUnpack straight;
    straight.SetZipName(t.path);
    straight.SetDoProcessMessages(false);
    straight.OnInCompleteZip = z.OnInCompleteZip;
    EXPECT_THROW(straight.ReadZip(), EUserCanceled);
    EXPECT_EQ(straight.Count(), 0);
}

// A cancel asked for between operations ends the next one at its start, and only that one,
// whatever DoProcessMessages says; one asked for after an operation's last check point ends
// nothing more.
TEST(VexaUnpack, ACancelBelongsToOneOperation) {
    Mixed m;
    ASSERT_TRUE(m.made);
    TempDir out;
    struct Case {
        const char* name;
        std::function<void(TVexaPack&)> run;
    };
    const Case cases[] = {
        {"ReadZip", [](TVexaPack& z) { z.ReadZip(); }},
        {"UnZipToStream",
         [](TVexaPack& z) {
             TMemoryStream s;
             EXPECT_EQ(z.UnZipToStream(&s, "a/alpha.txt"), 1);
         }},
        {"UnZip",
         [&](TVexaPack& z) {
             z.SetDestDir(out.path());
             z.SetDoAll(true);
             z.SetOverwriteMode(Always);
             EXPECT_EQ(z.UnZip(), 4);
         }},
        {"ZipFromBuffer",
         [](TVexaPack& z) {
             const uint8_t data[] = {'n', 'e', 'w'};
             EXPECT_EQ(z.ZipFromBuffer(data, 3, "new.txt"), 1);
         }},
    };
    const std::string original = ReadFile(m.path);
    for (const bool processMessages : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (processMessages ? "" : ", no messages"));
            WriteFile(m.path, original);
            TVexaPack z;
            z.SetZipName(m.path);
            z.SetDoProcessMessages(processMessages);
            z.ReadZip();
            z.CancelTheOperation();
            EXPECT_THROW(c.run(z), EUserCanceled);
            EXPECT_FALSE(z.Busy());
            EXPECT_NO_THROW(c.run(z));  // used up by the one it ended

            z.OnUnZipComplete = [](TVexaUnpack* sender, int) { sender->CancelTheOperation(); };
            TMemoryStream s;
            z.SetDoAll(false);
            EXPECT_EQ(z.UnZipToStream(&s, "a/alpha.txt"), 1);  // too late for this one
            z.OnUnZipComplete = nullptr;
            EXPECT_NO_THROW(c.run(z));  // and gone with it
        }
    }
}

TEST(VexaUnpack, PauseWaitsUntilRestartedOrCanceled) {
    Truncated t;
    if (!t.made) GTEST_SKIP() << "python3 missing";
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel);
        TVexaUnpack z;
        z.SetZipName(t.path);
        // The thread object lives outside the handler because it has to be joined after ReadZip
        // returns.
        std::thread other;
        z.OnInCompleteZip = [&](TVexaUnpack* Sender, TIncompleteZipMode& mode) {
            mode = izAssumeBad;
            // The reading thread itself will wait at a check point, so the release has to come
            // from a second thread.
            Sender->PauseTheOperation();
            // Sender and cancel are captured by value, since the handler's parameters are gone
            // once it returns while this thread is still sleeping.
            other = std::thread([Sender, cancel] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (cancel)
                    Sender->CancelTheOperation();
                else
                    Sender->RestartTheOperation();
            });
        };
        const auto start = std::chrono::steady_clock::now();
        if (cancel)
            EXPECT_THROW(z.ReadZip(), EUserCanceled);
        else
            EXPECT_NO_THROW(z.ReadZip());
        // A std::thread destroyed while still joinable ends the program, so the join must come
        // before this loop pass finishes.
        other.join();
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
        // A cancelled read leaves no entries, while a restarted one carries on and recovers the
        // full 50.
        EXPECT_EQ(z.Count(), cancel ? 0 : 50);
    }
}

}  // namespace
}  // namespace vexa
