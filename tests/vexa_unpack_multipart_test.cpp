#include <gtest/gtest.h>

#include "engine/message_box.h"
#include "engine/vexa_unpack.h"
#include "testlib/reader_fixtures.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

using test::ReadFile;
using test::RunCommand;
using test::ShellQuote;
using test::TempDir;
using test::TestUnpack;
using test::WriteFile;

// A split set of at least three parts whose central directory itself spans parts, made
// once; every test works on its own copy.
class SplitSetMaker {
  public:
    // The function-local static builds the set on the first call and keeps it until the program
    // ends. The result stays empty when a tool is missing or the zip commands fail.
    static const std::string& Folder() {
        static SplitSetMaker maker;
        return maker.FFolder;
    }

  private:
    SplitSetMaker() {
        if (!test::HaveTool("zip") || !test::HavePython()) return;
        const std::string src = FDir / "src";
        // Random bytes do not compress, so these two files alone take about 180000 bytes and
        // already overrun the first 100k part.
        for (int i = 0; i < 2; ++i)
            WriteFile(src + "/big" + std::to_string(i) + ".bin",
                      test::RandomBytesString(90000, 11 + i));
        // Many entries with long names: the directory outgrows one part.
        for (int i = 0; i < 1500; ++i)
            WriteFile(src + "/names/a-rather-long-file-name-to-fill-the-central-directory-" +
                          std::to_string(i) + ".txt",
                      "x");
        // Each of the 1500 names is about 65 characters long with its folder. With the 46 fixed
        // bytes of a central header that makes over 160000 bytes of directory, more than a part of
        // 100k can hold.
        const std::string out = FDir / "set";
        // The second zip call, with a split size of 0, joins the parts into a single file to
        // compare with. The steps are chained with &&, so FFolder is set only when all of them
        // succeeded.
        if (RunCommand("mkdir " + ShellQuote(out) + " && cd " + ShellQuote(src) +
                       " && zip -q -s 100k -r ../set/split.zip . && zip -q -s 0 ../set/split.zip "
                       "--out ../set/joined.zip")
                .exitCode == 0)
            FFolder = out;
    }
    TempDir FDir;
    std::string FFolder;
};

// A test's private copy of the set, free to be renamed or cut up. made stays false when there is
// no set to copy or the copy fails, and the test then skips.
struct SplitSet {
    TempDir dir;
    bool made = false;
    SplitSet() {
        if (SplitSetMaker::Folder().empty()) return;
        made =
            RunCommand("cp " + ShellQuote(SplitSetMaker::Folder()) + "/* " + ShellQuote(dir.path()))
                .exitCode == 0;
    }
};

TEST(SplitArchive, StandardNamesListCompletelyThroughTheLastPart) {
    SplitSet set;
    if (!set.made) GTEST_SKIP() << "zip or python3 missing";
    ASSERT_TRUE(FileExists(set.dir / "split.z02"));
    TVexaUnpack z;
    z.SetZipName(set.dir / "split.zip");
    z.ReadZip();
    EXPECT_EQ(z.MultiMode(), mmBlocks);
    EXPECT_GE(z.NumDisks(), 3);
    EXPECT_FALSE(z.ImproperZip());
    test::ExpectMatchesOracle(z, set.dir / "joined.zip");
}

TEST(SplitArchive, ClassicNamesListWithClassicBlockMode) {
    SplitSet set;
    if (!set.made) GTEST_SKIP() << "zip or python3 missing";
    // Every part numbered, the last one too.
    int parts = 0;
    while (FileExists(set.dir / Format("split.z%2.2d", parts + 1))) ++parts;
    // split.z01 becomes split.001 and so on. split.zip holds the end of the archive and gets the
    // next free number, so with two numbered parts it becomes split.003.
    for (int i = 1; i <= parts; ++i)
        ASSERT_TRUE(
            RenameFile(set.dir / Format("split.z%2.2d", i), set.dir / Format("split.%3.3d", i)));
    const std::string last = set.dir / Format("split.%3.3d", parts + 1);
    ASSERT_TRUE(RenameFile(set.dir / "split.zip", last));

    TVexaUnpack z;
    z.SetBlockMode(bmClassic);
    z.SetZipName(last);
    z.ReadZip();
    EXPECT_EQ(z.NumDisks(), parts + 1);
    test::ExpectMatchesOracle(z, set.dir / "joined.zip");

    // Opened with the standard names, the set is not found.
    TVexaUnpack standard;
    standard.SetZipName(last);
    EXPECT_THROW(standard.ReadZip(), EFOpenError);
}

TEST(SplitArchive, MissingPartIsAFileOpenErrorAndGarbageDirectoryIsBad) {
    SplitSet set;
    if (!set.made) GTEST_SKIP() << "zip or python3 missing";
    const std::string zip = ReadFile(set.dir / "split.zip");
    // The part where the directory starts.
    const size_t endRecord = test::FindEndRecord(zip);
    // The end record keeps the number of the part where the directory starts at offset 6 and its
    // own part number at offset 4, both counted from 0. File names count from 1, hence the + 1: a
    // stored 1 means split.z02.
    const int first = static_cast<int>(test::GetLE(zip, endRecord + 6, 2)) + 1;
    // If the directory started on the last part it would lie in split.zip, and there would be no
    // numbered file to delete.
    ASSERT_LT(first, static_cast<int>(test::GetLE(zip, endRecord + 4, 2)) + 1)
        << "directory in one part";
    ASSERT_TRUE(DeleteFile(set.dir / Format("split.z%2.2d", first)));
    TVexaUnpack z;
    z.SetZipName(set.dir / "split.zip");
    EXPECT_THROW(z.ReadZip(), EFOpenError);
    EXPECT_EQ(z.Count(), 0);
    EXPECT_FALSE(z.Busy());

    // A directory offset into garbage is not recovered in a split archive.
    std::string b = zip;
    const size_t end = test::FindEndRecord(b);
    // The part number at offset 4 is left as it was, so the file still counts as the last of
    // several parts, but its directory now claims to start at byte 3 of this file.
    test::PutLE(b, end + 6, 2, test::GetLE(b, end + 4, 2));  // directory on the last part
    test::PutLE(b, end + 16, 4, 3);
    WriteFile(set.dir / "bad.zip", b);
    TVexaUnpack bad;
    bad.SetZipName(set.dir / "bad.zip");
    try {
        bad.ReadZip();
        FAIL() << "no exception";
    } catch (const EBadZipFile& e) {
        EXPECT_EQ(e.Message(), "Not a valid zip file!");
    }
}

TEST(SplitArchive, DirectoryRunningPastTheLastPartIsAnIncompleteSet) {
    SplitSet set;
    if (!set.made) GTEST_SKIP() << "zip or python3 missing";
    const std::string zip = ReadFile(set.dir / "split.zip");
    const size_t end = test::FindEndRecord(zip);
    const uint64_t entries = test::GetLE(zip, end + 10, 2);
    // Five entries more than the directory holds; with no archive comment the next header
    // read runs past the end of the last part, with one it meets the end record.
    for (const bool comment : {false, true}) {
        SCOPED_TRACE(comment ? "with a comment" : "no comment");
        std::string b = zip;
        test::PutLE(b, end + 8, 2, entries + 5);
        test::PutLE(b, end + 10, 2, entries + 5);
        if (comment) {
            const std::string text(100, 'c');
            test::PutLE(b, end + 20, 2, text.size());
            b += text;
        }
        WriteFile(set.dir / "split.zip", b);
        TVexaUnpack z;
        std::vector<int> asked;  // the parts the reader named
        z.OnFileNameForSplitPart = [&](TVexaUnpack* sender, std::string& name, int part,
                                       TSplitPartType type) {
            asked.push_back(part);
            sender->DefaultFileNameForSplitPart(sender, name, part, type);
        };
        z.SetZipName(set.dir / "split.zip");
        try {
            z.ReadZip();
            FAIL() << "no exception";
        } catch (const EBadZipFile& e) {
            EXPECT_EQ(e.Message(), "Damaged or incomplete set: its directory ends before the " +
                                       std::to_string(entries + 5) +
                                       " entries its end record declares (" +
                                       std::to_string(entries) + " read)");
        }
        const int parts = static_cast<int>(test::GetLE(zip, end + 4, 2)) + 1;
        for (const int part : asked) EXPECT_LE(part, parts);
        EXPECT_EQ(z.Count(), 0);
    }
}

TEST(SplitArchive, HeadersCutByThePartEndGoOnInTheNextPart) {
    if (!test::HavePython()) GTEST_SKIP() << "python3 missing";
    // All local headers fall into the first part, so their stored offsets stay right after the
    // cut, and the script patches just the two part numbers in the end record. Header 1 ends in
    // the second part; header 2 begins there and ends in the third.
    TempDir dir;
    // One archive cut into three parts inside the directory: within the second header's
    // comment and within the third header's extra field.
    ASSERT_TRUE(test::RunPython(R"PY(
import sys, zipfile, struct, os
d = sys.argv[1]
whole = os.path.join(d, 'whole.zip')
with zipfile.ZipFile(whole, 'w') as z:
    for i in range(4):
        info = zipfile.ZipInfo('e%d.txt' % i, (2020, 1, 2, 3, 4, 6))
        info.extra = struct.pack('<HH', 0x6666, 40) + bytes(range(40))
        info.comment = ('comment number %d, long enough to be cut' % i).encode()
        z.writestr(info, 'data %d' % i)
b = bytearray(open(whole, 'rb').read())
end = b.rfind(b'PK\x05\x06')
central = struct.unpack_from('<I', b, end + 16)[0]
h1 = b.find(b'PK\x01\x02', central + 4)
h2 = b.find(b'PK\x01\x02', h1 + 4)
n1, x1, c1 = struct.unpack_from('<HHH', b, h1 + 28)
cut1 = h1 + 46 + n1 + x1 + 10            # inside the comment of header 1
n2 = struct.unpack_from('<H', b, h2 + 28)[0]
cut2 = h2 + 46 + n2 + 20                 # inside the extra field of header 2
struct.pack_into('<HH', b, end + 4, 2, 0)  # this part 2, directory starts on part 0
open(os.path.join(d, 'cut.z01'), 'wb').write(b[:cut1])
open(os.path.join(d, 'cut.z02'), 'wb').write(b[cut1:cut2])
open(os.path.join(d, 'cut.zip'), 'wb').write(b[cut2:])
)PY",
                                {dir.path()}));
    TVexaUnpack z;
    z.SetZipName(dir / "cut.zip");
    z.ReadZip();
    EXPECT_EQ(z.NumDisks(), 3);
    EXPECT_FALSE(z.ImproperZip());
    test::ExpectMatchesOracle(z, dir / "whole.zip");
}

TEST(SplitPartNames, DefaultNamesFollowTheBlockMode) {
    // Numbers are padded to two digits after the z, or to three in classic mode, and grow when
    // they need more: 100 gives .z100 and 1000 gives .1000. In standard mode the last part is .zip
    // whatever its number, while classic mode numbers it like the others.
    struct Case {
        TBlockMode mode;
        int part;
        TSplitPartType type;
        const char* name;
    } cases[] = {
        {bmStandard, 1, spFirst, "/d/arc.z01"},     {bmStandard, 2, spMiddle, "/d/arc.z02"},
        {bmStandard, 3, spLast, "/d/arc.zip"},      {bmStandard, 100, spMiddle, "/d/arc.z100"},
        {bmClassic, 1, spFirst, "/d/arc.001"},      {bmClassic, 3, spLast, "/d/arc.003"},
        {bmClassic, 1000, spMiddle, "/d/arc.1000"},
    };
    TVexaUnpack z;
    for (const Case& c : cases) {
        z.SetBlockMode(c.mode);
        std::string name = "/d/arc";
        z.DefaultFileNameForSplitPart(&z, name, c.part, c.type);
        EXPECT_EQ(name, c.name);
    }
}

TEST(SplitPartNames, BaseIsThePathUpToTheFirstDotOfTheFileName) {
    // A dot in a folder name does not count, nor does one that begins the file name: .hidden.zip
    // keeps .hidden as its base.
    struct Case {
        const char* zipName;
        const char* base;
    } cases[] = {
        {"/d/arc.zip", "/d/arc"},     {"/d.x/arc.tar.zip", "/d.x/arc"},
        {"/d.x/noext", "/d.x/noext"}, {"/d/.hidden.zip", "/d/.hidden"},
        {"plain", "plain"},
    };
    for (const Case& c : cases) {
        TestUnpack z;
        z.SetZipName(c.zipName);
        EXPECT_EQ(z.FZipNameNoExtension, c.base) << c.zipName;
    }
}

TEST(SplitPartNames, HandlerGetsTheBaseAndMayChooseAnyName) {
    SplitSet set;
    if (!set.made) GTEST_SKIP() << "zip or python3 missing";
    // The parts under names of the handler's choosing.
    int parts = 0;
    while (FileExists(set.dir / Format("split.z%2.2d", parts + 1))) ++parts;
    for (int i = 1; i <= parts; ++i)
        ASSERT_TRUE(
            RenameFile(set.dir / Format("split.z%2.2d", i), set.dir / Format("part-%d.bin", i)));
    std::vector<std::pair<int, TSplitPartType>> asked;
    TVexaUnpack z;
    z.OnFileNameForSplitPart = [&](TVexaUnpack*, std::string& FName, int PartNum,
                                   TSplitPartType type) {
        EXPECT_EQ(FName, set.dir / "split");
        asked.emplace_back(PartNum, type);
        FName = type == spLast ? set.dir / "split.zip" : set.dir / Format("part-%d.bin", PartNum);
    };
    z.SetZipName(set.dir / "split.zip");
    z.ReadZip();
    test::ExpectMatchesOracle(z, set.dir / "joined.zip");
    ASSERT_FALSE(asked.empty());
    // Reading need not begin at part 1, since the directory may start later, so the expected type
    // follows from the number that was asked for first.
    EXPECT_EQ(asked.front().second, asked.front().first == 1 ? spFirst : spMiddle);
}

TEST(DiskRequests, NobodyToAnswerEndsInUserCanceled) {
    TempDir dir;
    WriteFile(dir / "arc.zip", "x");
    TestUnpack z;
    z.SetZipName(dir / "gone.zip");
    // gone.zip does not exist and no handler is set, so both modes must end in an exception
    // instead of asking for ever.
    for (TMultiMode mode : {mmNone, mmSpan}) {
        z.SetMultiMode(mode);
        try {
            z.SwitchToDisk(2);
            FAIL() << "no exception";
        } catch (const EUserCanceled& e) {
            EXPECT_EQ(e.Message(), "User canceled loading new disk.");
        }
    }
}

TEST(DiskRequests, HandlerNamesTheDiskOrGivesUp) {
    TempDir dir;
    WriteFile(dir / "disk2.zip", "second disk");
    TestUnpack z;
    z.SetZipName(dir / "disk1.zip");
    z.SetMultiMode(mmSpan);
    int asks = 0;
    z.OnGetNextDisk = [&](TVexaUnpack*, int NextDisk, std::string& FName) {
        EXPECT_EQ(NextDisk, 2);
        // First a disk without the file: asked again.
        FName = ++asks == 1 ? dir / "nothing.zip" : dir / "disk2.zip";
    };
    TStream* s = z.SwitchToDisk(2);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(asks, 2);
    // CurrentDisk counts from 0, so disk 2 is stored as 1, and the archive name moves on to the
    // file the handler gave. The size is that of "second disk", 11 bytes.
    EXPECT_EQ(z.CurrentDisk, 1u);
    EXPECT_EQ(z.ZipName(), dir / "disk2.zip");
    EXPECT_EQ(s->Size(), 11);

    // An emptied name means that the user gives up.
    z.OnGetNextDisk = [](TVexaUnpack*, int, std::string& FName) { FName.clear(); };
    EXPECT_THROW(z.AskForNewDisk(3), EUserCanceled);
}

TEST(DiskRequests, DefaultQuestionGoesThroughTheMessageHandler) {
    TempDir dir;
    WriteFile(dir / "span.zip", "disk");
    TestUnpack z;
    z.SetZipName(dir / "span.zip");
    z.SetMultiMode(mmSpan);
    std::string text;
    int id = 0;
    uint32_t flags = 99;
    z.OnHandleMessage = [&](TVexaUnpack*, int MessageID, const std::string& Msg1,
                            const std::string& Msg2, uint32_t f, int& Return) {
        id = MessageID;
        text = Msg1;
        EXPECT_EQ(Msg2, "");
        flags = f;
        Return = IDOK;  // "inserted": the same path, now on the new disk
    };
    // With no OnGetNextDisk set, the question goes out as message 184, and IDOK makes the reader
    // open the same path again.
    TStream* s = z.SwitchToDisk(4);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(id, 184);
    EXPECT_EQ(text, "Please insert disk 4 of the multi-disk set.");
    EXPECT_EQ(flags, MB_OKCANCEL);
    EXPECT_TRUE(z.DiskLabelMatches(4));  // no labels on this host
}

TEST(DiskRequests, SilentDefaultAnswers) {
    TestUnpack z;
    // The answer depends on the buttons alone: Cancel where there is one, otherwise No, otherwise
    // OK. The icon bits change nothing.
    struct Case {
        uint32_t flags;
        int answer;
    } cases[] = {
        {MB_OK, IDOK},           {MB_OK | MB_ICONERROR, IDOK}, {MB_YESNO | MB_ICONQUESTION, IDNO},
        {MB_OKCANCEL, IDCANCEL}, {MB_YESNOCANCEL, IDCANCEL},   {MB_RETRYCANCEL, IDCANCEL}};
    for (const Case& c : cases) {
        EXPECT_EQ(z.DefaultHandleMessage(&z, 196, "text", "caption", c.flags), c.answer);
        EXPECT_EQ(z.HandleMessage(196, "text", "caption", c.flags), c.answer);
    }
    // A handler that leaves the answer alone gets the same silent default.
    z.OnHandleMessage = [](TVexaUnpack*, int, const std::string&, const std::string&, uint32_t,
                           int&) {};
    EXPECT_EQ(z.HandleMessage(197, "Unknown Compression Method", "Zip Error", MB_OK), IDOK);
    EXPECT_EQ(z.HandleMessage(196, "Replace?", "File Exists Alert", MB_YESNO), IDNO);
}

}  // namespace
}  // namespace vexa
