#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <random>

#include "engine/vexa_unpack.h"
#include "testlib/reader_fixtures.h"
#include "testlib/test_util.h"
#include "testlib/zip_oracle.h"

namespace vexa {
namespace {

using test::ExpectMatchesOracle;
using test::GetLE;
using test::PutLE;
using test::ReadFile;
using test::RunCommand;
using test::ShellQuote;
using test::TempDir;
using test::TestUnpack;
using test::WriteFile;

// ---- archives written today by the peers

struct PeerCase {
    const char* label;
    const char* tool;
    const char* command;  // run in <tmp>/src; writes ../out.zip
};

// The rows differ in compression method, Zip64 records, comments and streaming. The Pipe class in
// the last row has neither seek nor tell, so zipfile takes the output for a pipe and puts sizes
// and checksums into data descriptors after the data. The [2:] in the Python rows strips the
// leading ./ from each path.
const PeerCase kPeerCases[] = {
    {"zip stored", "zip", "zip -q -0 -r ../out.zip ."},
    {"zip deflated", "zip", "zip -q -9 -r ../out.zip ."},
    {"zip forced Zip64", "zip", "zip -q -fz -r ../out.zip ."},
    {"zip streamed, data descriptors", "zip", "zip -q -r - . > ../out.zip"},
    {"zip archive comment", "zip", "echo 'the archive comment' | zip -q -z -r ../out.zip ."},
    {"7zz deflated", "7zz", "7zz a -tzip -bd ../out.zip * > /dev/null"},
    {"7zz stored", "7zz", "7zz a -tzip -mx=0 -bd ../out.zip * > /dev/null"},
    {"bsdtar", "bsdtar", "bsdtar --format zip -cf ../out.zip *"},
    {"bsdtar stored", "bsdtar",
     "bsdtar --format zip --options zip:compression=store -cf ../out.zip *"},
    {"python deflated, comments", "python3",
     "python3 -c \"import zipfile,os\n"
     "with zipfile.ZipFile('../out.zip','w',zipfile.ZIP_DEFLATED) as z:\n"
     "  z.comment=b'archive note'\n"
     "  for r,ds,fs in sorted(os.walk('.')):\n"
     "    for f in sorted(fs):\n"
     "      p=os.path.join(r,f)[2:]\n"
     "      z.write(p)\n"
     "      z.getinfo(p).comment=('note on '+p).encode()\n\""},
    {"python streamed to a pipe", "python3",
     "python3 -c \"import zipfile,os,sys\n"
     "class Pipe:\n"
     "  def __init__(s,f): s.f=f\n"
     "  def write(s,b): return s.f.write(b)\n"
     "  def flush(s): s.f.flush()\n"
     "with open('../out.zip','wb') as raw, zipfile.ZipFile(Pipe(raw),'w',zipfile.ZIP_DEFLATED) as "
     "z:\n"
     "  for r,ds,fs in sorted(os.walk('.')):\n"
     "    for f in sorted(fs):\n"
     "      p=os.path.join(r,f)[2:]\n"
     "      with open(p,'rb') as src, z.open(p,'w') as dst: dst.write(src.read())\n\""},
};

TEST(ReadZipPeers, ListsWhatZipfileReports) {
    for (const PeerCase& c : kPeerCases) {
        SCOPED_TRACE(c.label);
        // GTEST_SKIP would end the whole test at the first missing tool, so a row is skipped by
        // hand.
        if (!test::HaveTool(c.tool) || !test::HavePython()) {
            std::printf("skipped (%s missing): %s\n", c.tool, c.label);
            continue;
        }
        TempDir dir;
        test::MakeSourceTree(dir / "src");
        // The command goes in unquoted because the shell has to expand its * and redirections. The
        // archive lands outside src so that it does not pack itself.
        ASSERT_EQ(RunCommand("cd " + ShellQuote(dir / "src") + " && " + c.command).exitCode, 0);
        TVexaUnpack z;
        z.SetZipName(dir / "out.zip");
        z.ReadZip();
        EXPECT_FALSE(z.ImproperZip());
        // A lower bound, since tools differ in whether they store folders as entries. It also
        // keeps two empty listings from passing as equal.
        EXPECT_GE(z.Count(), 6);
        ExpectMatchesOracle(z, dir / "out.zip");
    }
}

TEST(ReadZipPeers, ArchiveCommentAndZip64Flags) {
    if (!test::HaveTool("zip")) GTEST_SKIP() << "zip missing";
    TempDir dir;
    test::MakeSourceTree(dir / "src");
    // zip -z reads the archive comment from standard input, hence the echo.
    ASSERT_EQ(RunCommand("cd " + ShellQuote(dir / "src") +
                         " && echo 'the archive comment' | zip -q -z -r ../c.zip . && zip -q -fz "
                         "-r ../z64.zip .")
                  .exitCode,
              0);
    TVexaUnpack z;
    z.SetZipName(dir / "c.zip");
    z.ReadZip();
    EXPECT_TRUE(z.ZipHasComment());
    EXPECT_EQ(z.ZipComment(), "the archive comment");
    EXPECT_FALSE(z.isZip64());
    // The same object goes on to a second archive, so the comment and the Zip64 state of the first
    // must not linger.
    z.SetZipName(dir / "z64.zip");
    z.ReadZip();
    EXPECT_TRUE(z.isZip64());
    EXPECT_FALSE(z.ZipHasComment());
    EXPECT_EQ(z.ZipComment(), "");
}

TEST(ReadZipPeers, SeventyThousandEntries) {
    if (!test::HavePython()) GTEST_SKIP() << "python3 missing";
    TempDir dir;
    ASSERT_TRUE(test::MakePythonArchive(dir / "many.zip", 70000, false));
    TVexaUnpack z;
    z.SetZipName(dir / "many.zip");
    z.ReadZip();
    ASSERT_EQ(z.Count(), 70000);
    EXPECT_TRUE(z.isZip64());  // the count needs the Zip64 end record
    EXPECT_EQ(z.FullName(0), "f0.txt");
    EXPECT_EQ(z.FullName(69999), "f69999.txt");
    // Each entry holds its text 20 times: "data 69999 " is 11 characters, which makes 220 bytes.
    EXPECT_EQ(z.UnCompressedSize(69999),
              static_cast<int64_t>(std::string("data 69999 ").size() * 20));
}

// Archives of old programs (PKZIP 0.8 and 1.10 for DOS, hwzip).
TEST(ReadZipPeers, LegacyArchivesListAsZipfileReports) {
    const std::string dir = test::LegacyFixtureDir();
    if (!test::HavePython()) GTEST_SKIP() << "python3 missing";
    TSearchRec rec;
    int listed = 0;
    for (int r = FindFirst(dir + "/*", faAnyFile & ~faDirectory, rec); r == 0; r = FindNext(rec)) {
        const std::string ext = AsciiUpperCase(ExtractFileExt(rec.Name));
        if (ext != ".ZIP") continue;
        SCOPED_TRACE(rec.Name);
        TVexaUnpack z;
        z.SetZipName(dir + "/" + rec.Name);
        z.ReadZip();
        EXPECT_FALSE(z.ImproperZip());
        ExpectMatchesOracle(z, dir + "/" + rec.Name);
        ++listed;
    }
    FindClose(rec);
    // Guards against passing on an empty or misplaced folder, where the loop checks nothing.
    EXPECT_GE(listed, 10);
}

// ---- damaged archives

TEST(ReadZipDamaged, TextFileIsIncompleteUnlessToldOtherwise) {
    TempDir dir;
    WriteFile(dir / "text.zip", "This is not an archive at all, just some text.\n");

    // Without a handler to find the rest of a set, the read itself raises, and so does the
    // next operation that opens the archive.
    TestUnpack z;
    z.SetZipName(dir / "text.zip");
    for (const auto& open : std::initializer_list<std::function<void()>>{
             [&] { z.ReadZip(); }, [&] { z.OpenArchive(); }}) {
        try {
            open();
            ADD_FAILURE() << "no exception";
        } catch (const EIncompleteZip& e) {
            EXPECT_EQ(e.Message(), "Incomplete Zip File");
        }
        EXPECT_EQ(z.Count(), 0);
        EXPECT_FALSE(z.Busy());
    }

    TVexaUnpack notZip;
    notZip.SetZipName(dir / "text.zip");
    notZip.SetIncompleteZipMode(izAssumeNotAZip);
    try {
        notZip.ReadZip();
        FAIL() << "no exception";
    } catch (const ENotAZipFile& e) {
        EXPECT_EQ(e.Message(), "Not a valid zip file!");
    }
    EXPECT_EQ(notZip.ZipName(), "");  // cleared by the failure
    EXPECT_FALSE(notZip.Busy());

    TVexaUnpack bad;
    bad.SetZipName(dir / "text.zip");
    bad.SetIncompleteZipMode(izAssumeBad);
    EXPECT_THROW(bad.ReadZip(), EBadZipFile);  // no local header to rebuild from
}

TEST(ReadZipDamaged, ZeroLengthFileIsAnEmptyArchive) {
    TempDir dir;
    WriteFile(dir / "empty.zip", "");
    TVexaUnpack z;
    z.SetZipName(dir / "empty.zip");
    EXPECT_NO_THROW(z.ReadZip());
    EXPECT_EQ(z.Count(), 0);
    EXPECT_FALSE(z.ImproperZip());
}

// A five-entry archive with its bytes, for surgery.
struct Specimen {
    // Must stay the first member: members are initialised in declaration order, and path is built
    // from dir.
    TempDir dir;
    std::string path;
    std::string bytes;
    explicit Specimen(int count = 5) : path(dir / "arc.zip") {
        // Throws because googletest's fatal assertions return from the function and cannot be used
        // in a constructor.
        if (!test::MakePythonArchive(path, count)) throw std::runtime_error("python3 failed");
        bytes = ReadFile(path);
    }
    // With the default name this overwrites the archive on disk; bytes keeps the sound original
    // for further cuts.
    void Save(const std::string& b, const std::string& name = "arc.zip") {
        WriteFile(dir / name, b);
    }
};

// Entries must come back in their original order with names and sizes. A failed ASSERT here ends
// this helper only, not the calling test. Entry 0 holds "data 0 " 20 times, so its size is 140.
void ExpectRebuiltFiveEntries(TVexaUnpack& z) {
    EXPECT_TRUE(z.ImproperZip());
    ASSERT_EQ(z.Count(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(z.FullName(i), "f" + std::to_string(i) + ".txt");
        EXPECT_EQ(z.UnCompressedSize(i),
                  static_cast<int64_t>(("data " + std::to_string(i) + " ").size() * 20));
    }
}

TEST(ReadZipDamaged, TruncatedArchiveIsRebuiltFromLocalHeaders) {
    if (!test::HavePython()) GTEST_SKIP();
    Specimen s;
    // A central header has 46 fixed bytes, so a cut 20 bytes into the third leaves headers 0 and 1
    // whole and no end record.
    const auto central = test::CentralHeaderOffsets(s.bytes);
    ASSERT_EQ(central.size(), 5u);
    // Cut inside the third central header: two central headers remain to merge.
    s.Save(s.bytes.substr(0, central[2] + 20));
    TVexaUnpack z;
    z.SetZipName(s.path);
    z.SetIncompleteZipMode(izAssumeBad);
    z.ReadZip();
    ExpectRebuiltFiveEntries(z);
    EXPECT_EQ(z.Crc(4), z.Crc(4));  // reachable
}

TEST(ReadZipDamaged, GarbageDirectoryOffsetIsRebuilt) {
    if (!test::HavePython()) GTEST_SKIP();
    Specimen s;
    std::string b = s.bytes;
    PutLE(b, test::FindEndRecord(b) + 16, 4, 7);  // into the first entry's name
    s.Save(b);
    TVexaUnpack z;
    z.SetZipName(s.path);
    // No mode is needed here: the end record is still present, so the file is not incomplete, and
    // ReadZip turns to the rebuild by itself when the directory offset leads nowhere.
    z.ReadZip();
    ExpectRebuiltFiveEntries(z);
    // The central headers found after the local ones were merged: the comment position works.
    EXPECT_EQ(z.FileComment(0), "");
}

TEST(ReadZipDamaged, TwoCentralHeadersNamingOneLocalHeaderAreRebuilt) {
    if (!test::HavePython()) GTEST_SKIP();
    Specimen s;
    std::string b = s.bytes;
    const auto central = test::CentralHeaderOffsets(b);
    // Offset 42 of a central header holds the position of its local header. Entry 3 now points at
    // the data of entry 1; the local headers are untouched, so a rebuild from them still finds all
    // five names.
    PutLE(b, central[3] + 42, 4, GetLE(b, central[1] + 42, 4));
    s.Save(b);
    TVexaUnpack z;
    z.SetZipName(s.path);
    z.ReadZip();
    ExpectRebuiltFiveEntries(z);
}

TEST(ReadZipDamaged, IncompleteHandlerIsAskedAgainUntilItSwitches) {
    if (!test::HavePython()) GTEST_SKIP();
    Specimen s;
    s.Save(s.bytes.substr(0, test::CentralHeaderOffsets(s.bytes)[0]));
    TVexaUnpack z;
    z.SetZipName(s.path);
    int calls = 0;
    z.OnInCompleteZip = [&](TVexaUnpack*, TIncompleteZipMode& mode) {
        EXPECT_EQ(mode, calls == 0 ? izAssumeMulti : izAssumeMulti);
        // Leaving the mode at izAssumeMulti makes ReadZip ask again. Only the change on the third
        // call ends the questions and starts the rebuild.
        if (++calls == 3) mode = izAssumeBad;
    };
    z.ReadZip();
    EXPECT_EQ(calls, 3);
    ExpectRebuiltFiveEntries(z);
}

TEST(ReadZipDamaged, MissingExtraFieldIsSteppedOver) {
    if (!test::HavePython()) GTEST_SKIP();
    Specimen s;
    std::string b = s.bytes;
    const auto central = test::CentralHeaderOffsets(b);
    // The second header declares 9 extra bytes that are not there.
    PutLE(b, central[1] + 30, 2, 9);
    s.Save(b);
    TVexaUnpack z;
    z.SetZipName(s.path);
    // Taking the declared length at its word would land 9 bytes inside the third header. The
    // reader has to find that header where it really starts, and the archive does not count as
    // improper for it.
    z.ReadZip();
    EXPECT_FALSE(z.ImproperZip());
    ASSERT_EQ(z.Count(), 5);
    EXPECT_EQ(z.FullName(2), "f2.txt");
}

TEST(ReadZipDamaged, SelfExtractorStubIsSkippedByTheScan) {
    if (!test::HavePython()) GTEST_SKIP();
    Specimen s;
    // A stub holding a stray local header, padded to 14000 bytes, then the archive without
    // its directory.
    std::string stub = std::string("MZ") + std::string(98, '\0');
    // The explicit lengths keep the zero bytes, which would otherwise end the literals. The stray
    // header lies at offset 100 and takes 30 bytes plus a name of 4; its sizes are 0.
    stub += std::string("PK\x03\x04\x14\x00", 6) + std::string(20, '\0') +
            std::string("\x04\x00\x00\x00stub", 8);
    stub.resize(14000, '\0');
    const std::string body = s.bytes.substr(0, test::CentralHeaderOffsets(s.bytes)[0]);
    // The same bytes under two names: the extension decides whether the stub is passed over.
    for (const char* name : {"sfx.exe", "sfx.zip"}) {
        SCOPED_TRACE(name);
        s.Save(stub + body, name);
        TVexaUnpack z;
        z.SetZipName(s.dir / name);
        z.SetIncompleteZipMode(izAssumeBad);
        z.ReadZip();
        if (std::string(name) == "sfx.exe") {
            ASSERT_EQ(z.Count(), 5);
            EXPECT_EQ(z.FullName(0), "f0.txt");
        } else {
            // The stray header is taken, and the scan goes on past the zeros behind it to
            // the real entries.
            ASSERT_EQ(z.Count(), 6);
            EXPECT_EQ(z.FullName(0), "stub");
            EXPECT_EQ(z.FullName(1), "f0.txt");
        }
    }
}

TEST(ReadZipDamaged, StreamedEntriesAreRecoveredWithTheirDescriptors) {
    if (!test::HaveTool("zip")) GTEST_SKIP();
    TempDir dir;
    test::MakeSourceTree(dir / "src");
    ASSERT_EQ(RunCommand("cd " + ShellQuote(dir / "src") + " && zip -q -r - a.txt sub > ../s.zip")
                  .exitCode,
              0);
    const std::string bytes = ReadFile(dir / "s.zip");
    const auto central = test::CentralHeaderOffsets(bytes);
    ASSERT_FALSE(central.empty());
    WriteFile(dir / "cut.zip", bytes.substr(0, central[0]));
    // The uncut archive, read through its directory, supplies the values that the rebuild must
    // reach without one.
    TVexaUnpack whole;
    whole.SetZipName(dir / "s.zip");
    whole.ReadZip();
    TVexaUnpack z;
    z.SetZipName(dir / "cut.zip");
    z.SetIncompleteZipMode(izAssumeBad);
    z.ReadZip();
    EXPECT_TRUE(z.ImproperZip());
    ASSERT_EQ(z.Count(), whole.Count());
    for (int i = 0; i < z.Count(); ++i) {
        EXPECT_EQ(z.FullName(i), whole.FullName(i));
        EXPECT_EQ(z.CompressedSize(i), whole.CompressedSize(i));
        EXPECT_EQ(z.UnCompressedSize(i), whole.UnCompressedSize(i));
        EXPECT_EQ(z.Crc(i), whole.Crc(i));
    }
}

// ---- streamed entries without their directory

// Writes the files (in this order) with flag bit 3, sizes only in data descriptors, as a
// writer on a pipe must: Python's zipfile (deflated, stored, or deflated with 64-bit
// descriptors) or Info-ZIP reading its output through a pipe.
bool MakeStreamedArchive(const std::string& kind, const std::string& folder,
                         const std::vector<std::string>& files, const std::string& archive) {
    std::string list;
    for (const std::string& f : files) list += " " + ShellQuote(f);
    // zip runs inside the folder and stores bare names. cat makes its output a pipe, in which it
    // cannot go back to fill in the sizes.
    if (kind == "zip" || kind == "zip -0") {
        return RunCommand("cd " + ShellQuote(folder) + " && " + kind + " -q -" + list +
                          " | cat > " + ShellQuote(archive))
                   .exitCode == 0;
    }
    // The kind travels to the script, where it picks the method and, for python zip64, the 64-bit
    // descriptors. Entry names are cut to the base name, so they match those of the zip kinds.
    std::vector<std::string> args{archive, kind};
    for (const std::string& f : files) args.push_back(folder + "/" + f);
    return test::RunPython(R"PY(
import os, sys, zipfile
path, kind, files = sys.argv[1], sys.argv[2], sys.argv[3:]
class Pipe:
    def __init__(s, f): s.f = f
    def write(s, b): return s.f.write(b)
    def flush(s): s.f.flush()
method = zipfile.ZIP_STORED if kind == 'python stored' else zipfile.ZIP_DEFLATED
with open(path, 'wb') as raw, zipfile.ZipFile(Pipe(raw), 'w', method) as z:
    for f in files:
        with open(f, 'rb') as src, z.open(os.path.basename(f), 'w', force_zip64=kind == 'python zip64') as dst:
            dst.write(src.read())
)PY",
                           args);
}

// Local header signatures and a descriptor signature inside the data, which therefore must
// not end an entry; an empty entry; the last entry, whose end no next header shows.
std::vector<std::string> MakeStreamedSources(const std::string& folder) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
    WriteFile(folder + "/a.txt", text);
    // The false local header sits at offset 3000 and looks like a streamed entry, with version 20
    // and flag bit 3 set; the false descriptor follows at 6008. The stored kinds carry both
    // unchanged into the archive.
    WriteFile(folder + "/sig.bin",
              test::RandomBytesString(3000, 1) + std::string("PK\x03\x04\x14\x00\x08\x00", 8) +
                  test::RandomBytesString(3000, 2) + std::string("PK\x07\x08", 4) +
                  test::RandomBytesString(300, 3));
    WriteFile(folder + "/empty.txt", "");
    WriteFile(folder + "/last.txt", text + text);
    return {"a.txt", "sig.bin", "empty.txt", "last.txt"};
}

const char* const kStreamedKinds[] = {"python deflated", "python stored", "python zip64", "zip",
                                      "zip -0"};

// Extracts everything; the failures of the run are returned.
int ExtractAll(TVexaUnpack& z, const std::string& dest) {
    z.SetDoAll(true);
    z.SetOverwriteMode(Always);
    z.SetDestDir(dest);
    z.UnZip();
    return z.FailedEntryCount();
}

// Hands the archive of the sources from each streaming writer to Check(bytes, offsets of the
// central headers).
template <class TCheck>
void ForEachStreamedArchive(const TempDir& dir, const std::vector<std::string>& files,
                            const TCheck& Check) {
    for (const std::string kind : kStreamedKinds) {
        SCOPED_TRACE(kind);
        if (kind.starts_with("zip") && !test::HaveTool("zip")) continue;
        const std::string archive = dir / "streamed.zip";
        ASSERT_TRUE(MakeStreamedArchive(kind, dir / "src", files, archive));
        const std::string bytes = ReadFile(archive);
        const auto central = test::CentralHeaderOffsets(bytes);
        ASSERT_EQ(central.size(), files.size());
        ASSERT_NE(GetLE(bytes, central.back() + 8, 2) & 8, 0u);  // really streamed
        // A fatal failure inside Check leaves only that call, so the remaining kinds still run.
        // One in this function ends the loop.
        Check(bytes, central);
    }
}

TEST(ReadZipDamaged, StreamedEntriesComeBackWholeWhenTheDirectoryIsLost) {
    if (!test::HavePython()) GTEST_SKIP();
    TempDir dir;
    const std::vector<std::string> files = MakeStreamedSources(dir / "src");
    ForEachStreamedArchive(
        dir, files, [&](const std::string& bytes, const std::vector<size_t>& central) {
            // Overwrites the directory but leaves the end record, which now points at bytes that
            // are no central headers.
            std::string garbled = bytes;
            std::fill(garbled.begin() + static_cast<ptrdiff_t>(central[0]),
                      garbled.begin() + static_cast<ptrdiff_t>(test::FindEndRecord(bytes)), '\xA5');
            // The first two have no end record and depend on izAssumeBad; the second still has one
            // whole central header. In the third the end record is intact, and the damage shows
            // only when the directory is read.
            const std::pair<const char*, std::string> damaged[] = {
                {"directory cut off", bytes.substr(0, central[0])},
                {"cut inside the directory", bytes.substr(0, central[1] + 20)},
                {"directory garbled", garbled},
            };
            for (const auto& [what, content] : damaged) {
                SCOPED_TRACE(what);
                WriteFile(dir / "damaged.zip", content);
                TVexaUnpack z;
                z.SetZipName(dir / "damaged.zip");
                z.SetIncompleteZipMode(izAssumeBad);
                z.ReadZip();
                EXPECT_TRUE(z.ImproperZip());
                ASSERT_EQ(z.Count(), static_cast<int>(files.size()));
                const std::string out = dir / "out";
                EXPECT_EQ(ExtractAll(z, out), 0);
                for (const std::string& f : files) {
                    EXPECT_EQ(ReadFile(out + "/" + f), ReadFile(dir / ("src/" + f))) << f;
                }
                EXPECT_EQ(z.UnCompressedSize(3),
                          static_cast<int64_t>(ReadFile(dir / "src/last.txt").size()));
                // Clears the folder so that the next case cannot be satisfied by files of this
                // one.
                RunCommand("rm -rf " + ShellQuote(out));
            }
        });
}

// The archive ends inside the last entry (its data, or the descriptor after them): that
// entry must fail, never come out empty or short as if it were good.
TEST(ReadZipDamaged, StreamedEntryCutShortFailsOnExtraction) {
    if (!test::HavePython()) GTEST_SKIP();
    TempDir dir;
    const std::vector<std::string> files = MakeStreamedSources(dir / "src");
    ForEachStreamedArchive(
        dir, files, [&](const std::string& bytes, const std::vector<size_t>& central) {
            // Offset 42 of the last central header gives its local header. The data starts after
            // 30 fixed bytes, the name and the extra field: for last.txt without an extra field
            // that is local + 38.
            const size_t local = GetLE(bytes, central.back() + 42, 4);
            const size_t dataStart =
                local + 30 + GetLE(bytes, local + 26, 2) + GetLE(bytes, local + 28, 2);
            const size_t descriptor = dataStart + GetLE(bytes, central.back() + 20, 4);
            // Even without its signature a descriptor is 12 bytes long, so a cut 10 bytes into it
            // falls short of its end.
            const std::pair<const char*, size_t> cuts[] = {
                {"at the data start", dataStart},
                {"inside the data", (dataStart + descriptor) / 2},
                {"inside the descriptor", descriptor + 10},
            };
            for (const auto& [what, at] : cuts) {
                SCOPED_TRACE(what);
                WriteFile(dir / "cut.zip", bytes.substr(0, at));
                TVexaUnpack z;
                z.SetZipName(dir / "cut.zip");
                z.SetIncompleteZipMode(izAssumeBad);
                z.ReadZip();
                ASSERT_EQ(z.Count(), static_cast<int>(files.size()));
                const std::string out = dir / "out";
                // Exactly one failure: the three entries before the cut come out, and sig.bin
                // keeps its false signatures.
                EXPECT_EQ(ExtractAll(z, out), 1);
                EXPECT_EQ(z.FirstFailedEntry().Name, "last.txt");
                EXPECT_EQ(z.FirstFailedEntry().Reason, "data shorter than declared");
                EXPECT_FALSE(FileExists(out + "/last.txt"));
                EXPECT_EQ(ReadFile(out + "/sig.bin"), ReadFile(dir / "src/sig.bin"));
                EXPECT_FALSE(z.CheckArchive());
                RunCommand("rm -rf " + ShellQuote(out));
            }
        });
}

TEST(ReadZipDamaged, ConfigurationFileStandsInForAMissingDirectory) {
    if (!test::HavePython()) GTEST_SKIP();
    TempDir dir;
    ASSERT_TRUE(test::RunPython(R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for i in range(3):
        info = zipfile.ZipInfo('c%d.txt' % i, (2020, 1, 2, 3, 4, 6))
        info.comment = b'entry comment %d' % i
        z.writestr(info, 'config %d' % i)
    z.comment = b'archive comment'
)PY",
                                {dir / "whole.zip"}));
    const std::string whole = ReadFile(dir / "whole.zip");
    // Local header offsets in the directory count from the start of the archive, where the entries
    // have not moved, so they stay valid when the directory lies in another file.
    const size_t central = test::CentralHeaderOffsets(whole)[0];
    // The archive without its directory; the configuration file holds the directory from its
    // first byte, then the end record and the comment.
    WriteFile(dir / "arc.zip", whole.substr(0, central));
    WriteFile(dir / "arc.zfc", whole.substr(central));
    TVexaUnpack z;
    z.SetZipName(dir / "arc.zip");
    // arc.zfc is found by its name next to arc.zip before the archive is given up as incomplete:
    // no mode is set and nothing is rebuilt.
    z.ReadZip();
    EXPECT_FALSE(z.ImproperZip());
    ExpectMatchesOracle(z, dir / "whole.zip");
    EXPECT_EQ(z.ZipComment(), "archive comment");
}

// ---- naming, re-reading, streams

TEST(ReadZipNaming, SameNameKeepsTheDirectoryAndAnotherDropsIt) {
    if (!test::HavePython()) GTEST_SKIP();
    Specimen s;
    TVexaUnpack z;
    z.SetZipName(s.path);
    z.ReadZip();
    ASSERT_EQ(z.Count(), 5);
    z.SetZipName(s.path);
    EXPECT_EQ(z.Count(), 5);
    z.SetZipName(s.dir / "ARC.ZIP");  // another file on this host
    EXPECT_EQ(z.Count(), 0);
    try {
        // A name with a wildcard asks for a choice that nobody makes here. The previous name must
        // survive the exception.
        z.SetZipName(s.dir / "pick?");
        FAIL() << "no exception";
    } catch (const EUserCanceled& e) {
        EXPECT_EQ(e.Message(), "User canceled setting zip file name.");
    }
    EXPECT_EQ(z.ZipName(), s.dir / "ARC.ZIP");
}

TEST(ReadZipNaming, ChangedFileIsReadAgain) {
    if (!test::HavePython()) GTEST_SKIP();
    Specimen s;
    TVexaUnpack z;
    z.SetZipName(s.path);
    z.ReadZip();
    ASSERT_EQ(z.Count(), 5);
    ASSERT_TRUE(test::MakePythonArchive(s.path, 3));  // within the same two seconds
    // ZipSize notices the changed file and reads it again, so Count gives the 3 new entries
    // without a call of ReadZip.
    EXPECT_EQ(z.ZipSize(), static_cast<int64_t>(ReadFile(s.path).size()));
    EXPECT_EQ(z.Count(), 3);

    // A repaired archive replaced by a sound one is read as sound.
    std::string b = ReadFile(s.path);
    PutLE(b, test::FindEndRecord(b) + 16, 4, 7);
    WriteFile(s.path, b);
    z.SetZipName("");  // same size, same two seconds: only a new name reads it again
    z.SetZipName(s.path);
    z.ReadZip();
    EXPECT_TRUE(z.ImproperZip());
    ASSERT_EQ(z.Count(), 3);
    // The fourth entry changes the size, so asking for ZipSize is enough to read the file again
    // and clear the improper mark.
    ASSERT_TRUE(test::MakePythonArchive(s.path, 4));
    (void)z.ZipSize();
    EXPECT_FALSE(z.ImproperZip());
    EXPECT_EQ(z.Count(), 4);
}

TEST(ReadZipNaming, CallersStreamIsReadAndNeverFreed) {
    if (!test::HavePython()) GTEST_SKIP();
    Specimen s;
    auto stream = std::make_unique<TMemoryStream>();
    stream->Write(s.bytes.data(), static_cast<int64_t>(s.bytes.size()));
    TVexaUnpack z;
    z.SetArchiveStream(stream.get());
    EXPECT_TRUE(z.KeepZipOpen());
    z.ReadZip();
    ASSERT_EQ(z.Count(), 5);
    EXPECT_EQ(z.ArchiveStream(), stream.get());
    z.ClearZip();
    EXPECT_EQ(z.Count(), 0);
    z.SetArchiveStream(nullptr);
    EXPECT_EQ(z.ArchiveStream(), nullptr);
    EXPECT_EQ(stream->Size(), static_cast<int64_t>(s.bytes.size()));  // still alive

    // A stream that claims to be the last of several parts has no parts to open.
    std::string b = s.bytes;
    // Offset 4 of the end record is the part's own number, counted from 0, so 1 makes this the
    // second part. A stream has no file name from which to find the first, and the error is
    // EBadZipFile, not a file open error.
    PutLE(b, test::FindEndRecord(b) + 4, 2, 1);
    TMemoryStream multi;
    multi.Write(b.data(), static_cast<int64_t>(b.size()));
    TVexaUnpack m;
    m.SetArchiveStream(&multi);
    EXPECT_THROW(m.ReadZip(), EBadZipFile);
    EXPECT_EQ(m.ArchiveStream(), &multi);
}

// ---- bad input never crashes, hangs or reads out of bounds

std::string Mutate(const std::string& seed, std::mt19937& gen) {
    std::string b = seed;
    // Gives an index below n, and 0 for n == 0, where the remainder would be undefined.
    auto pick = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(gen() % n); };
    // One to four changes on top of each other. Truncation to nothing ends them early, since the
    // other cases need a byte to work on.
    const int rounds = 1 + static_cast<int>(gen() % 4);
    for (int r = 0; r < rounds && !b.empty(); ++r) {
        switch (gen() % 5) {
            case 0:  // flip bytes
                // The bound is drawn anew on each pass, giving one to eight flips. The mask is 1
                // to 255, never 0, so each flip does change its byte.
                for (int k = 0; k < 1 + static_cast<int>(gen() % 8); ++k)
                    b[pick(b.size())] ^= static_cast<char>(1 + gen() % 255);
                break;
            case 1:  // truncate
                b.resize(pick(b.size()));
                break;
            case 2: {  // overwrite a length or offset field with an extreme value
                static const uint64_t values[] = {0,      1,          0xFF,       0xFFFF,
                                                  0xFFFE, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000};
                const int width = (gen() & 1) ? 2 : 4;
                // Keeps the widest write inside the string: with 10 bytes the position is at most
                // 5, and four bytes from there end at byte 8.
                if (b.size() > 4)
                    PutLE(b, pick(b.size() - 4), width, values[gen() % std::size(values)]);
                break;
            }
            case 3: {  // hit the fields of the directory itself
                const size_t end = test::FindEndRecord(b);
                const auto central = test::CentralHeaderOffsets(b);
                // The end record has 22 fixed bytes, and its last field, at 20, fills the final
                // two, so a shorter remainder must not be written to. Without a whole end record a
                // central header is changed instead.
                if (end != std::string::npos && end + 22 <= b.size()) {
                    static const size_t endFields[] = {4, 6, 8, 10, 12, 16, 20};
                    PutLE(b, end + endFields[gen() % std::size(endFields)], 2, gen());
                } else if (!central.empty()) {
                    static const size_t fields[] = {20, 24, 28, 30, 32, 34, 42};
                    const size_t at =
                        central[pick(central.size())] + fields[gen() % std::size(fields)];
                    PutLE(b, at, 2, gen());
                }
                break;
            }
            default: {  // splice a piece of the archive somewhere else
                // from and to lie below the size, and substr stops at the end of the string, so no
                // piece reaches outside. Inserting it shifts everything behind, which makes stored
                // offsets to that data wrong.
                const size_t from = pick(b.size()), len = pick(64), to = pick(b.size());
                b.insert(to, b.substr(from, len));
                break;
            }
        }
    }
    return b;
}

TEST(ReadZipFuzz, MutatedArchivesEndInAReturnOrAnEngineException) {
    if (!test::HavePython() || !test::HaveTool("zip")) GTEST_SKIP();
    TempDir dir;
    std::vector<std::string> seeds;
    ASSERT_TRUE(test::MakePythonArchive(dir / "p.zip", 6));
    seeds.push_back(ReadFile(dir / "p.zip"));
    WriteFile(dir / "src/a.txt", "alpha alpha alpha\n");
    WriteFile(dir / "src/d/b.txt", "beta\n");
    ASSERT_EQ(RunCommand("cd " + ShellQuote(dir / "src") +
                         " && echo note | zip -q -z -fz -r ../z.zip . && zip -q -r - . > ../s.zip")
                  .exitCode,
              0);
    seeds.push_back(ReadFile(dir / "z.zip"));
    seeds.push_back(ReadFile(dir / "s.zip"));

    // A fixed seed gives the same random sequence on each run, which helps to repeat a failure.
    std::mt19937 gen(20240611);
    int raised = 0, listed = 0;
    for (int n = 0; n < 20000; ++n) {
        const std::string bytes = Mutate(seeds[static_cast<size_t>(n) % seeds.size()], gen);
        // Declared before z so that it outlives the reader that borrows it.
        TMemoryStream stream;
        if (!bytes.empty()) stream.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
        TVexaUnpack z;
        z.SetIncompleteZipMode(static_cast<TIncompleteZipMode>(n % 3));
        z.SetArchiveStream(&stream);
        try {
            z.ReadZip();
            std::vector<std::string> lines;
            // A successful read is not enough: the list and the fields of each entry are fetched
            // too, where a bad length or offset could first come into use.
            z.FillList(lines);
            for (int i = 0; i < z.Count(); ++i) {
                (void)z.FileComment(i);
                (void)z.DateTime(i);
            }
            (void)z.ZipComment();
            ++listed;
        } catch (const Exception&) {
            // Only the engine's exceptions count as a proper refusal; any other type leaves the
            // loop and fails the test.
            ++raised;
        }
    }
    EXPECT_GT(listed, 0);
    EXPECT_GT(raised, 0);
}

}  // namespace
}  // namespace vexa
