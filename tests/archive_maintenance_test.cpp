// Changing an existing archive (rename, new date, comments, deletion), repairing a damaged
// one and self-extracting archives, judged by the peers and by the bytes written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/vexa_pack.h"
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
using test::ReadFile;
using test::ShellQuote;
using test::TempDir;
using test::WriteFile;

// The entries of every archive made here: two in a folder, two at the root.
const std::map<std::string, std::string> kContents = {
    {"docs/a.txt", std::string(3000, 'a') + "end a"},
    {"docs/b.log", test::RandomBytesString(5000, 1)},
    {"c.txt", "the c entry"},
    {"d.bin", test::RandomBytesString(70000, 2)},
};

// An archive of kContents written by Python, deflated, each entry with an Info-ZIP extended
// time block in its local header (which readers prefer to the DOS time).
std::string MakeArchive(const TempDir& dir, const std::string& name = "a.zip") {
    // An empty path stands for "could not be made", here and when the script fails; SetUp turns it
    // into a skipped test.
    if (!test::HavePython()) return {};
    const std::string path = dir / name;
    std::string args;
    for (const auto& [entry, data] : kContents) {
        // The length of args grows with every entry, so it gives each source file a name of its
        // own: the first is src-0.
        const std::string file = dir / ("src-" + std::to_string(args.size()));
        WriteFile(file, data);
        args += " " + ShellQuote(entry) + " " + ShellQuote(file);
    }
    // The extra block is 9 bytes: tag 0x5455, length 5, flag 1 for a modification time, and
    // 1577872800, which is 2020-01-01 10:00:00 UTC. It names the same moment as the DOS time when
    // that is read as UTC.
    const std::string program =
        "import sys,zipfile,struct\n"
        "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
        "a=sys.argv[2:]\n"
        "for n,f in zip(a[0::2],a[1::2]):\n"
        "  i=zipfile.ZipInfo(n,(2020,1,1,10,0,0));i.compress_type=zipfile.ZIP_DEFLATED\n"
        "  i.extra=struct.pack('<HHBl',0x5455,5,1,1577872800)\n"
        "  z.writestr(i,open(f,'rb').read())\n"
        "z.comment=b'old archive comment'\n"
        "z.close()\n";
    WriteFile(dir / "make.py", program);
    if (test::RunCommand("python3 " + ShellQuote(dir / "make.py") + " " + ShellQuote(path) + args)
            .exitCode != 0)
        return {};
    return path;
}

// The compressed bytes of an entry as stored, read by Python from its local header on.
std::string StoredBytes(const std::string& archive, const std::string& name) {
    // The name and extra lengths come from the local header itself (bytes 26 to 29), since the
    // extra block there may differ in size from the one in the directory. Only the compressed size
    // is taken from the directory.
    const test::CommandResult r = test::RunCommand(
        "python3 -c 'import sys,zipfile,struct\n"
        "z=zipfile.ZipFile(sys.argv[1]);i=z.getinfo(sys.argv[2]);f=open(sys.argv[1],\"rb\")\n"
        "f.seek(i.header_offset);h=f.read(30);n,e=struct.unpack(\"<HH\",h[26:30])\n"
        "f.seek(n+e,1);sys.stdout.buffer.write(f.read(i.compress_size))' " +
        ShellQuote(archive) + " " + ShellQuote(name));
    // The marker differs from real data, so a missing entry fails a comparison with bytes that
    // were read properly.
    return r.exitCode == 0 ? r.out : "<missing>";
}

// Keyed and therefore sorted by name. Two entries of the same name would fold into one, so the
// size counts distinct names.
std::map<std::string, test::OracleEntry> EntriesByName(const std::string& archive) {
    std::map<std::string, test::OracleEntry> out;
    for (const auto& e : PythonInfoList(archive)) out[e.name] = e;
    return out;
}

// Compares folder and name joined, the folder carrying its closing '/'. The index follows pending
// renames, so a renamed entry is found under its new name before anything is saved. The result is
// -1 when nothing matches, and the setters answer such an index with EListError.
int IndexOf(TVexaUnpack& z, const std::string& fullName) {
    for (int i = 0; i < z.Count(); ++i)
        if (z.Pathname(i) + z.Filename(i) == fullName) return i;
    return -1;
}

// The exit code is not looked at: the callers expect a certain non-empty text, so a run that
// prints nothing fails their comparison.
std::string ArchiveComment(const std::string& archive) {
    const test::CommandResult r = test::RunCommand(
        "python3 -c 'import sys,zipfile\n"
        "sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).comment)' " +
        ShellQuote(archive));
    return r.out;
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave only the helper and the caller would go on.
#define REQUIRE_ARCHIVE(path) \
    if ((path).empty()) GTEST_SKIP() << "python3 is needed to make the archive"

// A fresh folder holding the archive of kContents as a.zip.
class ArchiveFixture : public ::testing::Test {
  protected:
    // A skip raised in SetUp keeps GoogleTest from running the test body, so the tests may take it
    // that archive names a real file.
    void SetUp() override {
        archive = MakeArchive(dir);
        REQUIRE_ARCHIVE(archive);
    }
    // The writer on the archive, its directory read.
    void Open(TVexaPack& z) const {
        z.SetZipName(archive);
        z.ReadZip();
    }
    // GoogleTest builds a new fixture object for every test, so each one changes an archive in a
    // folder of its own.
    TempDir dir;
    std::string archive;
};
// These classes add nothing; they give the tests separate suite names, which can be filtered on
// their own.
class ModifyEntries : public ArchiveFixture {};
class DeleteEntries : public ArchiveFixture {};
class SelfExtracting : public ArchiveFixture {};
class FixZip : public ArchiveFixture {};
class TarnelMaintenance : public ArchiveFixture {};

// ---- modifying entries

TEST_F(ModifyEntries, RenamesDatesAndCommentsAreSavedAndUntouchedDataStay) {
    // Read before the writer touches the file, and keyed by the old names; the checks at the end
    // pair them with the new names.
    std::map<std::string, std::string> stored;
    for (const auto& [name, data] : kContents) stored[name] = StoredBytes(archive, name);

    TVexaPack z;
    Open(z);
    ASSERT_EQ(z.Count(), 4);
    EXPECT_FALSE(z.IsModified());
    // Three kinds of move. SetFilename keeps the folder, so the result is docs/renamed.txt;
    // SetPathname keeps the name and supplies the missing '/', giving moved/deeper/c.txt; an empty
    // folder brings docs/b.log to the root as b.log.
    z.SetFilename(IndexOf(z, "docs/a.txt"), "renamed.txt");
    z.SetPathname(IndexOf(z, "c.txt"), "moved/deeper");
    z.SetPathname(IndexOf(z, "docs/b.log"), "");
    // The high half packs the date as year since 1980, month and day; the low half packs hour,
    // minute and seconds halved. The final 10 therefore means 20 seconds, and the whole reads
    // 2011-06-15 08:30:20. An even second is needed for the value to survive the format.
    constexpr int32_t kNewDos =
        (((2011 - 1980) << 9 | 6 << 5 | 15) << 16) | (8 << 11 | 30 << 5 | 10);
    const TDateTime newDate = FileDateToDateTime(kNewDos);
    z.SetDateTime(IndexOf(z, "d.bin"), newDate);
    z.SetFileComment(IndexOf(z, "d.bin"), "entry comment");
    z.SetZipComment("new archive comment");
    EXPECT_TRUE(z.IsModified());
    // The save clears the modified flag and leaves the writer usable, with its entries still
    // loaded.
    z.SaveModifiedZipFile();
    EXPECT_FALSE(z.IsModified());
    EXPECT_EQ(z.Count(), 4);

    ExpectPeersAccept(archive);
    const auto entries = EntriesByName(archive);
    ASSERT_EQ(entries.size(), 4u);
    for (const char* name : {"docs/renamed.txt", "moved/deeper/c.txt", "b.log", "d.bin"})
        EXPECT_TRUE(entries.count(name)) << name;
    const test::OracleEntry& d = entries.at("d.bin");
    // Python reports the DOS fields of the directory, without any time zone, so these numbers hold
    // on every host.
    EXPECT_EQ(std::vector<int>({d.year, d.month, d.day, d.hour, d.minute, d.second}),
              std::vector<int>({2011, 6, 15, 8, 30, 20}));
    EXPECT_EQ(d.comment, "entry comment");
    EXPECT_EQ(ArchiveComment(archive), "new archive comment");
    // The data of every entry are the very bytes they were.
    EXPECT_EQ(StoredBytes(archive, "docs/renamed.txt"), stored.at("docs/a.txt"));
    EXPECT_EQ(StoredBytes(archive, "moved/deeper/c.txt"), stored.at("c.txt"));
    EXPECT_EQ(StoredBytes(archive, "b.log"), stored.at("docs/b.log"));
    EXPECT_EQ(StoredBytes(archive, "d.bin"), stored.at("d.bin"));
    EXPECT_EQ(test::PythonRead(archive, "d.bin"), kContents.at("d.bin"));

    // The re-dated entry lost the exact time that would contradict its new date; the others
    // keep theirs.
    if (test::HaveTool("7zz")) {
        // With TZ=UTC a leftover extended time block would be listed as 2020-01-01 10:00:00, so
        // finding the new date shows that the block no longer overrides it.
        const std::string listing =
            test::RunCommand("TZ=UTC 7zz l -slt " + ShellQuote(archive)).out;
        EXPECT_NE(listing.find("Modified = 2011-06-15 08:30:20"), std::string::npos) << listing;
    }
    if (test::HaveTool("unzip")) {
        TempDir out;
        ASSERT_EQ(test::RunCommand("cd " + ShellQuote(out.path()) + " && unzip -qq " +
                                   ShellQuote(archive) + " d.bin")
                      .exitCode,
                  0);
        struct stat st {};
        ASSERT_EQ(::stat((out / "d.bin").c_str(), &st), 0);
        // unzip takes a DOS time as local time, so the expected value is computed from the packed
        // date by the host's own conversion and not written as a constant.
        EXPECT_EQ(DosDateTimeToUnix(kNewDos), st.st_mtime);
    }
}

// The same changes with a memory stream in place of a file name. The result is written back into
// that stream, which is saved to disk only so that the outside programs can read it.
TEST_F(ModifyEntries, AnArchiveInAStreamTakesItsChanges) {
    TMemoryStream stream;
    stream.LoadFromFile(archive);
    TVexaPack z;
    z.SetArchiveStream(&stream);
    z.SetZipComment("in a stream");  // before the directory was read
    // ReadZip is not called in this test, yet the lookup needs the entries, so the directory has
    // to be loaded by now. That load must not replace the comment set just before with the old
    // one, which the check after the save would show.
    z.SetFilename(IndexOf(z, "c.txt"), "s.txt");
    z.SaveModifiedZipFile();
    stream.SaveToFile(dir / "stream.zip");
    EXPECT_EQ(ArchiveComment(dir / "stream.zip"), "in a stream");
    EXPECT_TRUE(EntriesByName(dir / "stream.zip").count("s.txt"));
    ExpectPeersAccept(dir / "stream.zip");
}

// A setter compares the new value with the present one, so giving an entry what it already has
// leaves the archive unmodified. A save then has nothing to do and leaves the file byte for byte
// as it was.
TEST_F(ModifyEntries, SettersOnlyMarkRealChanges) {
    const std::string before = ReadFile(archive);
    TVexaPack z;
    Open(z);
    const int c = IndexOf(z, "c.txt");
    z.SetFilename(c, "c.txt");
    z.SetPathname(c, "");
    z.SetPathname(IndexOf(z, "docs/a.txt"), "docs");  // the '/' is added: the same folder
    EXPECT_FALSE(z.IsModified());
    z.SaveModifiedZipFile();  // nothing pending: the file is not touched
    EXPECT_EQ(ReadFile(archive), before);
    EXPECT_TRUE(test::TemporaryFilesIn(dir.path()).empty());

    z.SetFilename(c, "C.TXT");  // case alone is a change
    EXPECT_TRUE(z.IsModified());
    EXPECT_EQ(z.Filename(c), "C.TXT");
}

// Names are checked when they are set, not when the archive is saved, and against names still
// pending. A refused change leaves the entry as it was, so the one accepted rename can still be
// saved afterwards.
TEST_F(ModifyEntries, RenamesThatWouldCollideOrEmptyTheNameAreRefused) {
    TVexaPack z;
    Open(z);
    // The folder is kept, so this would become docs/b.log, which exists.
    EXPECT_THROW(z.SetFilename(IndexOf(z, "docs/a.txt"), "b.log"), EVexaPackException);
    // Accepted, since docs/c.txt and c.txt are different full names. Taking its folder away in the
    // next step would make them equal, and that is refused.
    z.SetFilename(IndexOf(z, "docs/a.txt"), "c.txt");
    EXPECT_THROW(z.SetPathname(IndexOf(z, "docs/c.txt"), ""), EVexaPackException);
    EXPECT_THROW(z.SetFilename(IndexOf(z, "d.bin"), ""), EVexaPackException);
    // Four entries have the indexes 0 to 3, so 4 is the first one out of range.
    EXPECT_THROW(z.SetFilename(4, "x"), EListError);
    EXPECT_THROW(z.SetDateTime(-1, Now()), EListError);
    EXPECT_THROW(z.SetFileComment(99, "x"), EListError);
    z.SaveModifiedZipFile();
    ExpectPeersAccept(archive);
    const auto entries = EntriesByName(archive);
    for (const char* name : {"c.txt", "docs/b.log", "docs/c.txt", "d.bin"})
        EXPECT_TRUE(entries.count(name)) << name;
}

// A new name or folder that would move the entry elsewhere in the tree (or out of it) is
// refused, and the entry keeps its name.
TEST_F(ModifyEntries, NamesThatWouldChangeTheTreeAreRefused) {
    struct Case {
        bool folder;  // SetPathname, else SetFilename
        const char* value;
    };
    const Case refused[] = {
        {false, "sub/x.txt"}, {false, "/x.txt"}, {false, "x/"},  {false, ".."},
        {false, "."},         {true, "/abs"},    {true, "a//b"}, {true, "../up"},
        {true, "a/./b"},      {true, "a/.."},    {true, "/"},
    };
    TVexaPack z;
    Open(z);
    const int c = IndexOf(z, "c.txt");
    for (const Case& r : refused) {
        SCOPED_TRACE(r.value);
        if (r.folder)
            EXPECT_THROW(z.SetPathname(c, r.value), EVexaPackException);
        else
            EXPECT_THROW(z.SetFilename(c, r.value), EVexaPackException);
        EXPECT_EQ(z.FullName(c), "c.txt");
    }
    EXPECT_FALSE(z.IsModified());
    // Plain names and nested folders stay allowed, dots inside a name too.
    z.SetFilename(c, "..c.txt.");
    z.SetPathname(c, "a/b.d/c");
    EXPECT_EQ(z.FullName(c), "a/b.d/c/..c.txt.");
}

struct DeleteCase {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores. Damage below follows the same rule.
    const char* what;
    std::vector<std::string> names;     // FilesList
    std::vector<std::string> selected;  // entries selected first
    // In ascending name order, because the test collects the names from a sorted map and compares
    // the lists as a whole.
    std::vector<std::string> left;      // what the archive holds afterwards
    // The value DeleteEntries returns.
    int deleted;
};

class DeleteEntriesTest : public ArchiveFixture,
                          public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(DeleteEntriesTest, DeletesWhatTheSelectionOrTheNamesSay) {
    const DeleteCase& c = GetParam();
    // d.bin is the entry whose data are followed through the rewrite: deleting others may move it
    // within the file but must not alter its compressed bytes. One case deletes it, hence the test
    // for its presence further down.
    const std::string keptBytes = StoredBytes(archive, "d.bin");
    TVexaPack z;
    Open(z);
    for (const std::string& name : c.selected) z.SetSelected(IndexOf(z, name), true);
    z.FilesList() = c.names;
    EXPECT_EQ(z.DeleteEntries(), c.deleted);
    auto entries = EntriesByName(archive);
    std::vector<std::string> left;
    for (const auto& [name, e] : entries) left.push_back(name);
    EXPECT_EQ(left, c.left);
    // The writer's own list has to agree with the file after the deletion, without another call of
    // ReadZip here.
    EXPECT_EQ(z.Count(), static_cast<int>(c.left.size()));
    EXPECT_EQ(ArchiveComment(archive), "old archive comment");
    if (entries.count("d.bin")) {
        EXPECT_EQ(StoredBytes(archive, "d.bin"), keptBytes);
    }
    ExpectPeersAccept(archive);
}

// In the first case d.bin is listed but stays, because a selection makes the names count for
// nothing. In the last one docs/c.txt matches nothing: a name with a folder is compared as a
// whole, and c.txt lies at the root.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteEntriesTest,
    ::testing::Values(
        DeleteCase{
            "SelectionBeatsNames", {"d.bin"}, {"c.txt", "docs/b.log"}, {"d.bin", "docs/a.txt"}, 2},
        DeleteCase{
            "PatternWithoutFolderMatchesEveryFolder", {"*.txt"}, {}, {"d.bin", "docs/b.log"}, 2},
        DeleteCase{"PatternWithFolderMatchesThatFolder", {"docs/*"}, {}, {"c.txt", "d.bin"}, 2},
        DeleteCase{"ExactNames", {"docs/b.log", "d.bin"}, {}, {"c.txt", "docs/a.txt"}, 2},
        DeleteCase{"NothingMatches",
                   {"nothing.*", "docs/c.txt"},
                   {},
                   {"c.txt", "d.bin", "docs/a.txt", "docs/b.log"},
                   0}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(DeleteEntries, ASkipStopsThePatternThatMatched) {
    TVexaPack z;
    Open(z);
    std::vector<std::string> offered;
    z.OnDeleteEntry = [&](TVexaPack*, const std::string& name, bool& skip) {
        offered.push_back(name);
        // The name has just been added, so a size of 1 means the first entry offered, c.txt; later
        // ones are let through.
        skip = offered.size() == 1;
    };
    z.FilesList() = {"*.txt", "*.log"};
    // Archive order: the first .txt entry is kept and the pattern stops; *.log still deletes.
    const int deleted = z.DeleteEntries();
    EXPECT_EQ(deleted, 1);
    // c.txt and docs/b.log. A third name would be docs/a.txt, offered because *.txt had gone on
    // after the skip.
    EXPECT_EQ(offered.size(), 2u);
    EXPECT_EQ(EntriesByName(archive).size(), 3u);
}

// A set is always written anew from the files listed: with a multi-part mode chosen, a change
// to an existing archive would drop its entries, so every change is refused and the archive
// stays as it was.
TEST_F(ModifyEntries, ChangesWithAMultiPartModeAreRefusedAndTheArchiveStays) {
    const std::string before = ReadFile(archive);
    // The stub named for MakeSFX does not exist, which by itself raises EFOpenError. Expecting
    // EVexaPackException shows that the mode is checked before the stub is opened.
    const std::vector<std::pair<const char*, std::function<void(TVexaPack&)>>> changes = {
        {"delete", [](TVexaPack& z) { z.FilesList() = {"*"}, z.DeleteEntries(); }},
        {"save", [](TVexaPack& z) { z.SetFileComment(0, "c"), z.SaveModifiedZipFile(); }},
        {"to zip", [](TVexaPack& z) { z.SFXToZip(false); }},
        {"make sfx", [this](TVexaPack& z) { z.MakeSFX(dir / "no-stub", false); }}};
    for (const auto& [what, change] : changes) {
        // A new writer for each change, so that nothing pending from one can cause the refusal of
        // the next.
        TVexaPack z;
        // The directory is read before the multi-part mode is chosen, so the refusal comes from
        // the change and not from reading a single-file archive as a set.
        Open(z);
        z.MultiZipInfo().SetBlockSize(2048);
        z.SetMultiMode(mmBlocks);
        EXPECT_THROW(change(z), EVexaPackException) << what;
        EXPECT_EQ(ReadFile(archive), before) << what;
        // The name a first part would have; its absence shows that the refusal came before a set
        // was begun.
        EXPECT_FALSE(FileExists(dir / "a.z01")) << what;
    }
}

TEST_F(DeleteEntries, DeletingEveryEntryLeavesAnEmptyArchive) {
    TVexaPack z;
    z.SetZipName(archive);
    // Without this the old comment would be kept, and its 19 characters would make the file 41
    // bytes long instead of 22.
    z.SetZipComment("");
    z.FilesList() = {"*"};
    EXPECT_EQ(z.DeleteEntries(), 4);
    const std::string bytes = ReadFile(archive);
    // 22 bytes is an end record with an empty comment, and nothing else can fit beside it.
    ASSERT_EQ(bytes.size(), 22u);
    EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x05\x06"));
    EXPECT_TRUE(PythonInfoList(archive).empty());
    TVexaUnpack r;
    r.SetZipName(archive);
    r.ReadZip();
    EXPECT_EQ(r.Count(), 0);

    // A name whose archive does not exist yet: an empty archive too.
    TVexaPack fresh;
    fresh.SetZipName(dir / "new.zip");
    fresh.FilesList() = {"x"};
    // Nothing is deleted, and still a file is created, so the count alone does not tell whether
    // something was written.
    EXPECT_EQ(fresh.DeleteEntries(), 0);
    EXPECT_EQ(ReadFile(dir / "new.zip").size(), 22u);
}

TEST_F(ModifyEntries, AFailedSaveKeepsTheOldArchiveAndNoTemporaryFile) {
    // The size is checked because the test depends on it: the new archive must be clearly larger
    // than the 40000 bytes the child may write, or the save would succeed.
    const std::string before = ReadFile(archive);
    ASSERT_GT(before.size(), 60000u);
    test::ChildLimits limits;
    limits.maxFileBytes = 40000;  // a disk that is full long before the new archive is
    // The limit holds for a whole process, so the save runs in a child. Its writer cannot be
    // inspected from here; the child reports the class of the exception and the state of the
    // modified flag as text, while the files are checked by the parent.
    const test::ChildResult r = test::RunInBoundedChild(
        [&]() -> std::string {
            TVexaPack z;
            z.SetZipName(archive);
            z.ReadZip();
            z.SetFilename(IndexOf(z, "c.txt"), "other.txt");
            try {
                z.SaveModifiedZipFile();
            } catch (const Exception& e) {
                return std::string(e.ClassName()) + (z.IsModified() ? " pending" : " lost");
            }
            return "saved";
        },
        limits);
    ASSERT_TRUE(r.Exited()) << r.Describe();
    // The write that found the disk full raised; the rename is still pending.
    EXPECT_NE(r.out.find(" pending"), std::string::npos) << r.out;
    // The old archive is unchanged although writing had begun, so the new one must be built
    // elsewhere and put in place only when complete.
    EXPECT_EQ(ReadFile(archive), before);
    EXPECT_TRUE(test::TemporaryFilesIn(dir.path()).empty());
}

// ---- self-extracting archives

bool RunsAndExtracts(const std::string& program, const std::string& folder) {
    const test::ChildResult r =
        test::RunBoundedProgram({program, folder}, test::ChildLimits{60, 64ull << 20, 0});
    const auto lines = test::SplitLines(r.out);
    EXPECT_TRUE(r.Exited() && r.exitCode == 0) << r.Describe() << "\n" << r.out;
    EXPECT_FALSE(lines.empty());
    // An EXPECT does not leave the function, so emptiness is tested again here; back() on an empty
    // vector is undefined.
    return !lines.empty() && lines.back() == "Finish:OK";
}

// Compares contents by full name, so an entry extracted into the wrong folder fails as well as one
// with wrong data.
void ExpectTree(const std::string& folder) {
    for (const auto& [name, data] : kContents) EXPECT_EQ(ReadFile(folder + "/" + name), data);
}

// The peers read a self-extracting program as an archive. 7-Zip looks for an archive behind
// a prefix of some 8 MB at most, less than a sanitizer build's stub: it judges only a stub
// below that.
void ExpectReadAsArchive(const std::string& program) {
    const std::string p = ShellQuote(program);
    if (test::HaveTool("unzip")) {
        // unzip ends with a warning status when bytes stand before the archive that its offsets do
        // not count, so 0 also confirms that the offsets include the stub.
        EXPECT_EQ(test::RunCommand("unzip -tqq " + p).exitCode, 0) << "unzip -t " << program;
    }
    if (test::HaveTool("7zz") && ReadFile(test::SfxStubExe()).size() < 8000000) {
        EXPECT_EQ(test::RunCommand("7zz t -bd " + p).exitCode, 0) << "7zz t " << program;
    }
    if (test::HaveTool("bsdtar")) {
        EXPECT_EQ(test::RunCommand("bsdtar -tf " + p).exitCode, 0) << "bsdtar -tf " << program;
    }
    EXPECT_FALSE(PythonInfoList(program).empty()) << "zipfile " << program;
}

// Looks at the owner's execute bit; a file that is missing counts as not executable.
bool Executable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0100) != 0;
}

TEST_F(SelfExtracting, MakeSFXGivesAProgramThatUnpacksItselfAndSFXToZipUndoesIt) {
    {
        // Rewritten once by the writer, so that the copy differs from it by the stub alone.
        TVexaPack first;
        first.SetZipName(archive);
        // The pattern matches no entry, so the archive is written again with everything in it.
        first.FilesList() = {"nothing"};
        first.DeleteEntries();
    }
    // Taken after that rewrite, as are the entry offsets below; Python's own file could differ in
    // layout and spoil the size and offset comparisons.
    const std::string plain = ReadFile(archive);
    const std::string stub = ReadFile(test::SfxStubExe());
    const auto before = EntriesByName(archive);
    std::map<std::string, std::string> stored;
    for (const auto& [name, data] : kContents) stored[name] = StoredBytes(archive, name);

    TVexaPack z;
    z.SetZipName(archive);
    z.MakeSFX(test::SfxStubExe(), true);
    const std::string sfx = dir / "a.EXE";
    EXPECT_EQ(ReadFile(archive), plain);  // the archive itself is unchanged
    EXPECT_EQ(z.ZipName(), archive);
    const std::string bytes = ReadFile(sfx);
    // Moving the offsets changes their values but not the space they take, so the sizes simply add
    // up.
    EXPECT_EQ(bytes.size(), stub.size() + plain.size());
    EXPECT_EQ(bytes.substr(0, stub.size()), stub);
    EXPECT_TRUE(Executable(sfx));
    // Every offset counts from the start of the file.
    const auto after = EntriesByName(sfx);
    ASSERT_EQ(after.size(), before.size());
    // An entry at offset 0 in the plain archive now starts at stub.size(), and the others move by
    // the same distance.
    for (const auto& [name, e] : before)
        EXPECT_EQ(after.at(name).headerOffset, e.headerOffset + stub.size()) << name;
    ExpectReadAsArchive(sfx);

    EXPECT_TRUE(RunsAndExtracts(sfx, dir / "out"));
    ExpectTree(dir / "out");

    // Back to a plain archive, the stub gone.
    ASSERT_TRUE(DeleteFile(archive));
    TVexaPack back;
    back.SetZipName(sfx);
    back.SFXToZip(true);
    EXPECT_FALSE(FileExists(sfx));
    EXPECT_EQ(back.ZipName(), archive);
    // The property reads true although the stub was just dropped: this conversion does not go by
    // it, unlike a change made to a program.
    EXPECT_TRUE(back.PreserveStubs());
    EXPECT_EQ(back.Count(), 4);
    EXPECT_EQ(ReadFile(archive).substr(0, 4), std::string("PK\x03\x04"));
    EXPECT_FALSE(Executable(archive));
    // Here data holds the compressed bytes noted at the start. They went through two rewrites,
    // into the program and out again, without being compressed anew.
    for (const auto& [name, data] : stored) EXPECT_EQ(StoredBytes(archive, name), data) << name;
    ExpectPeersAccept(archive);
    EXPECT_EQ(test::PythonRead(archive, "d.bin"), kContents.at("d.bin"));
}

TEST_F(SelfExtracting, MakeNewSFXPlacesTheOptionBytesBetweenStubAndArchive) {
    for (const auto& [name, data] : kContents) WriteFile(dir / ("src/" + name), data);
    const std::string stub = ReadFile(test::SfxStubExe());
    const std::string options = "OPTIONS:overwrite=yes;";
    TVexaPack z;
    z.FilesList() = {dir / "src/*"};
    // With this root and relative paths the entries are named docs/a.txt or c.txt, without the src
    // folder, which is what ExpectTree looks for.
    z.SetRootDir(dir / "src/");
    z.SetRelativePaths(true);
    // The option bytes are passed with their length and without a terminator, so the archive must
    // follow directly after the last ';'.
    const int zipped = z.MakeNewSFX(test::SfxStubExe(), dir / "setup",
                                    reinterpret_cast<const uint8_t*>(options.data()),
                                    static_cast<int32_t>(options.size()));
    EXPECT_EQ(zipped, 4);
    const std::string bytes = ReadFile(dir / "setup");
    EXPECT_EQ(bytes.substr(0, stub.size()), stub);
    EXPECT_EQ(bytes.substr(stub.size(), options.size()), options);
    EXPECT_EQ(bytes.substr(stub.size() + options.size(), 4), std::string("PK\x03\x04"));
    EXPECT_TRUE(Executable(dir / "setup"));
    // The program has to find its archive behind the option bytes too, so it cannot rely on the
    // stub's size alone.
    EXPECT_TRUE(RunsAndExtracts(dir / "setup", dir / "out"));
    ExpectTree(dir / "out");

    // An existing archive named .ZIP stays as it is; the program goes beside it as .exe.
    const std::string oldZip = dir / "old.ZIP";
    // The fixture's archive path names nothing from here on.
    ASSERT_TRUE(RenameFile(archive, oldZip));
    const std::string plain = ReadFile(oldZip);
    TVexaPack again;
    // The return value counts files packed. Here an existing archive is only joined to the stub,
    // so it is 0 although a program is written.
    EXPECT_EQ(again.MakeNewSFX(test::SfxStubExe(), oldZip, nullptr, 0), 0);
    EXPECT_EQ(ReadFile(oldZip), plain);
    // With no option bytes the first local header follows the stub at once.
    EXPECT_EQ(ReadFile(dir / "old.exe").substr(0, stub.size() + 4), stub + "PK\x03\x04");
    EXPECT_TRUE(RunsAndExtracts(dir / "old.exe", dir / "out2"));
    ExpectTree(dir / "out2");
}

TEST_F(SelfExtracting, ChangingAProgramKeepsItsStubOnlyWithPreserveStubs) {
    for (const auto& [name, data] : kContents) WriteFile(dir / ("src/" + name), data);
    const std::string stub = ReadFile(test::SfxStubExe());
    const std::string program = dir / "setup";
    {
        TVexaPack z;
        z.FilesList() = {dir / "src/*"};
        z.SetRootDir(dir / "src/");
        z.SetRelativePaths(true);
        ASSERT_EQ(z.MakeNewSFX(test::SfxStubExe(), program, nullptr, 0), 4);
    }
    TVexaPack z;
    z.SetZipName(program);
    z.ReadZip();
    // Set before the save, which is the step that either copies the stub in front of the new
    // archive or leaves it out.
    z.SetPreserveStubs(true);
    z.SetFilename(IndexOf(z, "c.txt"), "renamed.txt");
    z.SaveModifiedZipFile();
    EXPECT_EQ(ReadFile(program).substr(0, stub.size()), stub);
    EXPECT_TRUE(Executable(program));
    EXPECT_EQ(test::PythonRead(program, "renamed.txt"), kContents.at("c.txt"));
    // Running the program again shows that the offsets still fit the stub after the directory was
    // rewritten with a longer name.
    EXPECT_TRUE(RunsAndExtracts(program, dir / "out"));
    EXPECT_EQ(ReadFile(dir / "out/renamed.txt"), kContents.at("c.txt"));

    // The same writer carries on with the file it has just saved. This time the archive begins at
    // byte 0, under a file name that has not changed.
    z.SetPreserveStubs(false);
    z.FilesList() = {"renamed.txt"};
    EXPECT_EQ(z.DeleteEntries(), 1);
    EXPECT_EQ(ReadFile(program).substr(0, 4), std::string("PK\x03\x04"));
    ExpectPeersAccept(program);
}

TEST_F(SelfExtracting, AMissingStubWritesNothing) {
    TVexaPack z;
    z.SetZipName(archive);
    EXPECT_THROW(z.MakeSFX(dir / "no-stub", false), EFOpenError);
    EXPECT_FALSE(FileExists(dir / "a.EXE"));
    // Gives MakeNewSFX a file to pack, so that the missing stub is the only reason left for it to
    // fail.
    z.FilesList() = {archive};
    EXPECT_THROW(z.MakeNewSFX(dir / "no-stub", dir / "p", nullptr, 0), EFOpenError);
    EXPECT_FALSE(FileExists(dir / "p"));
    // An empty stub name is answered with 0, not with an exception as for a stub that cannot be
    // opened.
    EXPECT_EQ(z.MakeNewSFX("", dir / "p", nullptr, 0), 0);
}

// ---- repair

struct Damage {
    const char* what;
    // Takes the bytes of the sound archive and returns the damaged ones, leaving the argument
    // alone.
    std::function<std::string(const std::string&)> apply;
    std::vector<std::string> intact;  // entries the repaired archive holds
};

// The first place the signature of a directory record occurs, or npos. This relies on no entry's
// data holding those four bytes.
size_t DirectoryStart(const std::string& bytes) {
    return bytes.find("PK\x01\x02");
}

// Offsets in file order, found by scanning for the signature up to the directory. When none is
// left find gives npos, which is not below any directory start, so the loop ends.
std::vector<size_t> LocalHeaders(const std::string& bytes) {
    std::vector<size_t> at;
    for (size_t p = bytes.find("PK\x03\x04"); p < DirectoryStart(bytes);
         p = bytes.find("PK\x03\x04", p + 1))
        at.push_back(p);
    return at;
}

// The archive without its directory, local header `index` declaring `size` for both sizes
// (kept as it was where size is 0 and only the compressed size grows by `grow`).
std::string CutWithLyingSizes(const std::string& b, size_t index, uint32_t size,
                              uint32_t grow = 0) {
    std::string out = b.substr(0, DirectoryStart(b));
    const size_t at = LocalHeaders(b).at(index);
    if (size != 0) {
        test::PutLE(out, at + 18, 4, size);
        test::PutLE(out, at + 22, 4, size);
    }
    test::PutLE(out, at + 18, 4, test::GetLE(out, at + 18, 4) + grow);
    return out;
}

// A stored local header and its data, declaring `declared` bytes when that is not 0.
std::string StoredLocalEntry(const std::string& name, const std::string& data,
                             uint32_t declared = 0) {
    std::string h(30, '\0');
    test::PutLE(h, 0, 4, 0x04034b50);
    test::PutLE(h, 4, 2, 10);
    test::PutLE(h, 14, 4,
                data.empty() ? 0 : CrcUpdate(CrcSeed, data.data(), data.size()) ^ CrcSeed);
    test::PutLE(h, 18, 4, data.size());
    test::PutLE(h, 22, 4, declared != 0 ? declared : data.size());
    test::PutLE(h, 26, 2, name.size());
    return h + name + data;
}

// Entries in archive order (Python writes them sorted): c.txt, d.bin, docs/a.txt, docs/b.log.
const std::vector<Damage> kDamages = {
    {"TruncatedInsideTheLastEntry",
     [](const std::string& b) { return b.substr(0, DirectoryStart(b) - 100); },
     {"c.txt", "d.bin", "docs/a.txt"}},
    {"DirectoryCutOff",
     [](const std::string& b) { return b.substr(0, DirectoryStart(b) + 40); },
     {"c.txt", "d.bin", "docs/a.txt", "docs/b.log"}},
    {"GarbageBetweenEntries",
     [](const std::string& b) {
         // Index 2 is docs/a.txt. It and docs/b.log move up by 333 bytes while the directory still
         // gives their old places, so they can be found only by looking for their headers.
         const size_t at = LocalHeaders(b).at(2);
         return b.substr(0, at) + std::string(333, 'G') + b.substr(at);
     },
     {"c.txt", "d.bin", "docs/a.txt", "docs/b.log"}},
    {"DamagedDataInTheMiddle",
     [](const std::string& b) {
         std::string out = b;
         // The header's 30 bytes, 5 of name and 9 of extra block put the start of the data at 44,
         // so offset 1055 lies 1011 bytes into it; the 20 leaves room for the extra block.
         const size_t at = LocalHeaders(b).at(1) + 30 + 5 + 20 + 1000;  // inside d.bin's data
         // Inverting changes each of the 64 bytes for certain and keeps the length, so the entries
         // behind stay where the directory says.
         for (size_t i = 0; i < 64; ++i) out[at + i] = static_cast<char>(~out[at + i]);
         return out;
     },
     {"c.txt", "docs/a.txt", "docs/b.log"}},
    // Sizes that lie must not hide the entries after them.
    {"SizesOf4GiBInTheFirstHeader",
     [](const std::string& b) { return CutWithLyingSizes(b, 0, 0xFFFFFFFF); },
     {"d.bin", "docs/a.txt", "docs/b.log"}},
    {"SizesOf1MiBInTheSecondHeader",
     [](const std::string& b) { return CutWithLyingSizes(b, 1, 1 << 20); },
     {"c.txt", "docs/a.txt", "docs/b.log"}},
    {"SizesThatRunIntoTheNextHeader",
     [](const std::string& b) { return CutWithLyingSizes(b, 0, 0, 2000); },
     {"d.bin", "docs/a.txt", "docs/b.log"}},
    // A NUL-led folder declaring 4 GiB passes a test of its (no) data, and a NUL-led file
    // holds good data: unzip, 7-Zip and Python cut or refuse such names. Both stay out.
    {"NulLedNamesAmongTheEntries",
     [](const std::string& b) {
         const size_t at = LocalHeaders(b).at(2);
         const std::string cut = b.substr(0, DirectoryStart(b));
         return cut.substr(0, at) + StoredLocalEntry(std::string("\0/", 2), "", 0xFFFFFFFF) +
                StoredLocalEntry(std::string("\0evil", 5), "hello") + cut.substr(at);
     },
     {"c.txt", "d.bin", "docs/a.txt", "docs/b.log"}},
    // An entry without a name (its length zeroed) has nothing to be restored by.
    {"AnEntryWithoutAName",
     [](const std::string& b) {
         const size_t at = LocalHeaders(b).at(2);
         const std::string cut = b.substr(0, DirectoryStart(b));
         return cut.substr(0, at) + StoredLocalEntry("", "") + cut.substr(at);
     },
     {"c.txt", "d.bin", "docs/a.txt", "docs/b.log"}},
    // The directory stays; a local extra field so long that d.bin's data would run past the
    // archive's end: only d.bin is lost, the entries after it are tested and kept.
    {"DataPushedPastTheEndOfTheArchive",
     [](const std::string& b) {
         std::string out = b;
         test::PutLE(out, LocalHeaders(b).at(1) + 28, 2, 0xFFFF);
         return out;
     },
     {"c.txt", "docs/a.txt", "docs/b.log"}},
    // The last entry made empty in the directory, its local name running past the archive's
    // end: no data read finds that out, its copy would fail the whole rewrite.
    {"ALocalNamePastTheEndOfAnEmptyEntry",
     [](const std::string& b) {
         std::string out = b;
         test::PutLE(out, LocalHeaders(b).back() + 26, 2, 0xFFFF);
         const size_t central = b.rfind("PK\x01\x02");  // docs/b.log's
         for (const size_t field : {16, 20, 24}) test::PutLE(out, central + field, 4, 0);
         return out;
     },
     {"c.txt", "d.bin", "docs/a.txt"}},
    // Without the directory, docs/a.txt's name grown by docs/b.log's whole length: its data
    // then end at the archive's end, and its name holds docs/b.log's local header.
    {"ANameThatTakesInTheNextHeader",
     [](const std::string& b) {
         std::string out = b.substr(0, DirectoryStart(b));
         const std::vector<size_t> at = LocalHeaders(b);
         test::PutLE(out, at[2] + 26, 2, test::GetLE(out, at[2] + 26, 2) + out.size() - at[3]);
         return out;
     },
     {"c.txt", "d.bin", "docs/b.log"}},
    // Without the directory, docs/a.txt's extra field grown to end inside docs/b.log's
    // signature: its data search, which starts after the extra field, never sees that header.
    {"AnExtraFieldThatEndsInsideTheNextSignature",
     [](const std::string& b) {
         std::string out = b.substr(0, DirectoryStart(b));
         const std::vector<size_t> at = LocalHeaders(b);
         const size_t extra = at[2] + 30 + test::GetLE(out, at[2] + 26, 2);
         test::PutLE(out, at[2] + 28, 2, at[3] + 2 - extra);
         return out;
     },
     {"c.txt", "d.bin", "docs/b.log"}},
    // A header that announces a descriptor but has its sizes and none after its data: the
    // next entry's header starts right there and is no descriptor to pass over.
    {"ADescriptorFlagWithoutADescriptor",
     [](const std::string& b) {
         std::string out = b.substr(0, DirectoryStart(b));
         out[6] = static_cast<char>(out[6] | 0x08);
         return out;
     },
     {"c.txt", "d.bin", "docs/a.txt", "docs/b.log"}},
    // Two archives' entries one after the other: the first entry of a name stays.
    {"AnEntryOfTheSameNameAgain",
     [](const std::string& b) {
         const std::vector<size_t> at = LocalHeaders(b);
         return b.substr(0, DirectoryStart(b)) + b.substr(at[0], at[1] - at[0]);
     },
     {"c.txt", "d.bin", "docs/a.txt", "docs/b.log"}},
};

class FixZipTest : public ArchiveFixture, public ::testing::WithParamInterface<Damage> {
  protected:
    // A test that meets the archive's end inside an entry raises, the entry marked bad.
    static void TestEachEntry(TVexaPack& z) {
        for (int i = 0; i < z.Count(); ++i) {
            try {
                z.GetFileIsOK(i);
            } catch (const EFatalUnzipError&) {
                EXPECT_FALSE(z.GetFileIsOK(i)) << z.FullName(i);
            }
        }
    }
    void ExpectHoldsTheIntactEntries(const std::string& fixed) const {
        std::vector<std::string> names;
        for (const auto& [name, e] : EntriesByName(fixed)) names.push_back(name);
        EXPECT_EQ(names, GetParam().intact);
        for (const std::string& name : names) {
            EXPECT_EQ(test::PythonRead(fixed, name), kContents.at(name)) << name;
            EXPECT_EQ(StoredBytes(fixed, name), StoredBytes(archive, name)) << name;
        }
        ExpectPeersAccept(fixed);
        TVexaUnpack reader;
        reader.SetZipName(fixed);
        EXPECT_TRUE(reader.CheckArchive());
    }
};

TEST_P(FixZipTest, TheRepairedArchiveHoldsEveryIntactEntry) {
    const std::string damaged = dir / "damaged.zip";
    WriteFile(damaged, GetParam().apply(ReadFile(archive)));
    const std::string damagedBytes = ReadFile(damaged);
    // Entries tested by the caller keep their verdict; untested ones FixZip tests in one run.
    for (const bool testedFirst : {true, false}) {
        SCOPED_TRACE(testedFirst ? "tested entry by entry first" : "tested by FixZip");
        const std::string fixed = dir / (testedFirst ? "fixed1.zip" : "fixed2.zip");
        TVexaPack z;
        z.SetZipName(damaged);
        z.SetIncompleteZipMode(izAssumeBad);
        z.ReadZip();
        if (testedFirst) TestEachEntry(z);
        EXPECT_EQ(z.FixZip(damaged, fixed), 0);
        EXPECT_EQ(z.ZipName(), fixed);
        EXPECT_EQ(ReadFile(damaged), damagedBytes);
        ExpectHoldsTheIntactEntries(fixed);
    }
}

INSTANTIATE_TEST_SUITE_P(Damages, FixZipTest, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(FixZip, EdgeCases) {
    const std::string bytes = ReadFile(archive);

    // An intact archive: a copy with the same entries.
    TVexaPack z;
    // The input comes from the argument alone; this writer was given no archive name before.
    EXPECT_EQ(z.FixZip(archive, dir / "copy.zip"), 0);
    EXPECT_EQ(EntriesByName(dir / "copy.zip").size(), 4u);
    EXPECT_EQ(ArchiveComment(dir / "copy.zip"), "old archive comment");

    // No name to ask for on this host: nothing is written.
    TVexaPack none;
    none.SetZipName(archive);
    EXPECT_EQ(none.FixZip(archive, ""), 0);
    EXPECT_EQ(none.FixZip("", dir / "x.zip"), 0);  // a sound archive loaded: nothing to use
    EXPECT_FALSE(FileExists(dir / "x.zip"));

    // The repair never replaces its input.
    EXPECT_THROW(none.FixZip(archive, archive), EVexaPackException);
    EXPECT_EQ(ReadFile(archive), bytes);

    // Without izAssumeBad, a lost end record is the reader's error.
    const std::string cut = dir / "cut.zip";
    // Cut just before the directory: the entries are complete, but the directory and the end
    // record are gone.
    WriteFile(cut, bytes.substr(0, DirectoryStart(bytes)));
    TVexaPack strict;
    EXPECT_THROW(strict.FixZip(cut, dir / "y.zip"), EIncompleteZip);
    EXPECT_FALSE(FileExists(dir / "y.zip"));

    // A damaged archive read and tested already: an empty input name uses it.
    TVexaPack loaded;
    loaded.SetZipName(cut);
    loaded.SetIncompleteZipMode(izAssumeBad);
    loaded.ReadZip();
    EXPECT_EQ(loaded.FixZip("", dir / "z.zip"), 0);
    // Only the directory was lost, so the four entries are found again from their local headers.
    EXPECT_EQ(EntriesByName(dir / "z.zip").size(), 4u);
    EXPECT_EQ(ReadFile(cut), bytes.substr(0, DirectoryStart(bytes)));
}

// Entries written to a pipe (sizes 0 in their local headers, the values in data
// descriptors), an empty file and a folder among them, and the directory lost: each is found
// from its data.
TEST_F(FixZip, StreamedEntriesWithoutTheirDirectory) {
    if (!test::HaveTool("zip")) GTEST_SKIP() << "zip is needed";
    const std::map<std::string, std::string> contents = {
        {"a.txt", "hi\n"}, {"empty", ""}, {"d/r.bin", test::RandomBytesString(3000, 3)}};
    for (const auto& [name, data] : contents) WriteFile(dir / ("src/" + name), data);
    ASSERT_EQ(test::RunCommand("cd " + ShellQuote(dir / "src") + " && zip -qr - . | cat > ../s.zip")
                  .exitCode,
              0);
    const std::string bytes = ReadFile(dir / "s.zip");
    const std::string cut = dir / "cut.zip";
    WriteFile(cut, bytes.substr(0, DirectoryStart(bytes)));

    TVexaPack z;
    z.SetIncompleteZipMode(izAssumeBad);
    z.SetZipName(cut);
    EXPECT_EQ(z.FixZip(cut, dir / "fixed.zip"), 0);
    const auto entries = EntriesByName(dir / "fixed.zip");
    EXPECT_EQ(entries.size(), contents.size() + 1);  // and the folder d/
    EXPECT_EQ(entries.count("d/"), 1u);
    for (const auto& [name, data] : contents)
        EXPECT_EQ(test::PythonRead(dir / "fixed.zip", name), data) << name;
    ExpectPeersAccept(dir / "fixed.zip");
}

// ---- the console program

TEST_F(TarnelMaintenance, FixWritesTheIntactEntriesAndSfxMakesAProgram) {
    const std::string bytes = ReadFile(archive);
    // Ends 100 bytes before the directory, inside the data of docs/b.log, so three of the four
    // entries can be saved.
    WriteFile(dir / "damaged.zip", bytes.substr(0, DirectoryStart(bytes) - 100));
    const std::string tarnel = ShellQuote(test::TarnelExe());
    test::CommandResult r =
        test::RunCommand(tarnel + " -Action FIX -i " + ShellQuote(dir / "damaged.zip") + " -o " +
                         ShellQuote(dir / "fixed.zip") + " -ExitCode");
    auto lines = test::SplitLines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Finish:OK");
    // The line before the last is the progress figure, which must reach 100 even though an entry
    // was dropped.
    EXPECT_EQ(lines.at(lines.size() - 2), "100");
    // The last line still reads Finish:OK, so only the exit code tells a partial repair from a
    // full one. The runs in this test give 0 for a complete copy, 1 for a partial one and 2 for a
    // failure.
    EXPECT_EQ(r.exitCode, 1);  // an entry was left out
    EXPECT_EQ(EntriesByName(dir / "fixed.zip").size(), 3u);
    ExpectPeersAccept(dir / "fixed.zip");

    r = test::RunCommand(tarnel + " -Action FIX -i " + ShellQuote(archive) + " -o " +
                         ShellQuote(dir / "copy.zip") + " -ExitCode");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(test::SplitLines(r.out).back(), "Finish:OK");

    // The script left behind by MakeArchive serves as an input that is no archive.
    r = test::RunCommand(tarnel + " -Action FIX -i " + ShellQuote(dir / "make.py") + " -o " +
                         ShellQuote(dir / "none.zip") + " -ExitCode");
    EXPECT_EQ(r.exitCode, 2);
    // rfind from position 0 can match only at the start, so 0 means the line begins with
    // "Failed:".
    EXPECT_EQ(test::SplitLines(r.out).back().rfind("Failed:", 0), 0u) << r.out;
    EXPECT_FALSE(FileExists(dir / "none.zip"));

    for (const auto& [name, data] : kContents) WriteFile(dir / ("src/" + name), data);
    r = test::RunCommand(tarnel + " -Action SFX -i " + ShellQuote(dir / "src") + " -o " +
                         ShellQuote(dir / "setup") + " -All -ExitCode");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(Executable(dir / "setup"));
    ExpectReadAsArchive(dir / "setup");
    // Run without an argument, the program unpacks into the current folder, so it is started from
    // a new one.
    r = test::RunCommand("cd " + ShellQuote(dir.path()) + " && mkdir here && cd here && ../setup");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(test::SplitLines(r.out).back(), "Finish:OK");
    ExpectTree(dir / "here");
}

// What zip -r -X makes of 30 000 empty files, cut before its directory: more local headers
// than the file could hold central ones, each a repairable entry.
TEST_F(TarnelMaintenance, FixKeepsThirtyThousandEmptyEntries) {
    if (!test::HaveTool("zip")) GTEST_SKIP() << "zip is needed";
    const std::string d = ShellQuote(dir.path());
    ASSERT_EQ(test::RunCommand("cd " + d +
                               " && mkdir many && cd many && seq 1 30000 | xargs touch && cd .. "
                               "&& zip -qr -X e.zip many")
                  .exitCode,
              0);
    const std::string bytes = ReadFile(dir / "e.zip");
    WriteFile(dir / "damaged.zip", bytes.substr(0, DirectoryStart(bytes)));
    const std::string tarnel = ShellQuote(test::TarnelExe());
    test::CommandResult r =
        test::RunCommand(tarnel + " -Action FIX -i " + ShellQuote(dir / "damaged.zip") + " -o " +
                         ShellQuote(dir / "fixed.zip") + " -ExitCode");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    ASSERT_FALSE(test::SplitLines(r.out).empty());
    EXPECT_EQ(test::SplitLines(r.out).back(), "Finish:OK");
    EXPECT_EQ(PythonInfoList(dir / "fixed.zip").size(), 30001u);  // and the folder
    r = test::RunCommand(tarnel + " -Action TEST -i " + ShellQuote(dir / "fixed.zip") +
                         " -ExitCode");
    EXPECT_EQ(r.exitCode, 0);
    ExpectPeersAccept(dir / "fixed.zip");
}

// Sizes of 4 GiB in the first local header made the scan skip every entry after it, and
// the run said Finish:OK with an empty archive.
TEST_F(TarnelMaintenance, FixFindsTheEntriesAfterLyingSizes) {
    WriteFile(dir / "damaged.zip", CutWithLyingSizes(ReadFile(archive), 0, 0xFFFFFFFF));
    const std::string tarnel = ShellQuote(test::TarnelExe());
    const test::CommandResult r =
        test::RunCommand(tarnel + " -Action FIX -i " + ShellQuote(dir / "damaged.zip") + " -o " +
                         ShellQuote(dir / "fixed.zip") + " -ExitCode 2>&1");
    EXPECT_EQ(r.exitCode, 1);  // c.txt is left out
    EXPECT_NE(r.out.find("c.txt"), std::string::npos) << r.out;
    EXPECT_EQ(EntriesByName(dir / "fixed.zip").size(), 3u);
    EXPECT_EQ(test::RunCommand(tarnel + " -Action TEST -i " + ShellQuote(dir / "fixed.zip") +
                               " -ExitCode")
                  .exitCode,
              0);
    ExpectPeersAccept(dir / "fixed.zip");
}

TEST_F(TarnelMaintenance, SfxWithoutTheStubBesideTarnelIsAClearError) {
    WriteFile(dir / "src/a.txt", "a");
    // Copied alone into a folder of its own, so the stub it looks for beside itself is not there.
    WriteFile(dir / "bin/tarnel", ReadFile(test::TarnelExe()));
    // The copy has only the contents of the original; it needs the execute bit before the shell
    // can start it.
    FileSetMode(dir / "bin/tarnel", 0755);
    const test::CommandResult r = test::RunCommand(
        ShellQuote(dir / "bin/tarnel") + " -Action SFX -i " + ShellQuote(dir / "src") + " -o " +
        ShellQuote(dir / "setup") + " -ExitCode");
    EXPECT_EQ(r.exitCode, 2);
    // The message must name the file that is wanted, so that the user knows what to put beside the
    // program.
    EXPECT_NE(r.out.find("tarnel-sfx"), std::string::npos) << r.out;
    EXPECT_FALSE(FileExists(dir / "setup"));
}

}  // namespace
}  // namespace vexa
