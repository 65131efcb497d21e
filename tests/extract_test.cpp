// Extraction to files: archives written by the peers come out byte for byte with their
// times and permission bits; hostile names stay inside the destination; declared sizes bound
// the output; the overwrite decision, skips and the CRC verdict report through the events.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "engine/vexa_unpack.h"
#include "platform/platform.h"
#include "testlib/peer_archives.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

using test::HaveTool;
using test::ReadFile;
using test::ReadTree;
using test::RunCommand;
using test::ShellQuote;
using test::TempDir;
using test::WriteFile;

constexpr long long kSourceTime = 1000000000;  // even: exact at the two-second DOS grain

// A tree with text, binary, empty files, an empty folder, an executable and non-ASCII names,
// every item dated kSourceTime.
void MakeSourceTree(const std::string& root) {
    std::string text;
    for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i) + " of the text file\n";
    WriteFile(root + "/text.txt", text);
    // Random bytes barely shrink under deflate, while the 70000 repeated letters further down
    // shrink to almost nothing, so the tree covers both ends of compression.
    WriteFile(root + "/random.bin", test::RandomBytesString(300000, 11));
    WriteFile(root + "/empty.txt", "");
    WriteFile(root + "/run.sh", "#!/bin/sh\necho hi\n");
    ASSERT_EQ(::chmod((root + "/run.sh").c_str(), 0755), 0);
    WriteFile(root + "/sub/deeper/x.txt", std::string(70000, 'z'));
    // The literal is split before "e" because a hex escape takes in every hex digit that follows
    // it; unsplit, \x9F and the e would be read as one number.
    WriteFile(root +
                  "/gr\xC3\xBC\xC3\x9F"
                  "e/\xE6\x97\xA5\xE6\x9C\xAC.txt",
              "non-ascii");
    std::filesystem::create_directories(root + "/emptydir");
    // The dating comes last, since adding a file to a folder changes the folder's own time. find
    // hands over the root and everything below it, and -h dates a link itself and not what it
    // points to.
    ASSERT_EQ(RunCommand("find " + ShellQuote(root) + " -exec touch -h -d @" +
                         std::to_string(kSourceTime) + " {} +")
                  .exitCode,
              0);
}

// Extracts the whole archive below dest, stored folders included, and replaces existing files
// without asking. The result is UnZip's count of extracted entries, in which a folder entry counts
// as well, so a test that compares it must add up files and stored folders.
int UnZipAll(const std::string& archive, const std::string& dest) {
    TVexaUnpack unpack;
    unpack.SetZipName(archive);
    unpack.SetOverwriteMode(Always);
    unpack.SetDoAll(true);
    unpack.SetRecreateDirs(true);
    unpack.SetDestDir(dest);
    return unpack.UnZip();
}

// One row of a table of archive writers. The name labels failures, the tool is looked up first so
// that a machine without it leaves the row out, and the command has to exit with 0.
struct Peer {
    const char* name;
    const char* tool;
    const char* command;  // run inside the source folder; $OUT is the archive
    // False leaves out the permission checks for this peer; contents and times are compared all
    // the same.
    bool keepsModes;
};

TEST(ExtractFromPeers, EveryArchiveComesOutByteForByteWithTimesAndModes) {
    // The rows vary what the reader meets: stored and deflated data, Zip64 records forced by -fz,
    // and output through a pipe, where zip cannot seek back to complete a local header and has to
    // put sizes and CRC after the data.
    const Peer peers[] = {
        {"zip -0", "zip", "zip -q -r -0 \"$OUT\" .", true},
        {"zip -1", "zip", "zip -q -r -1 \"$OUT\" .", true},
        {"zip -9", "zip", "zip -q -r -9 \"$OUT\" .", true},
        {"zip -fz", "zip", "zip -q -r -fz \"$OUT\" .", true},
        {"zip streamed", "zip", "zip -q -r - . | cat > \"$OUT\"", true},
        {"7zz", "7zz", "7zz a -tzip -bso0 -bsp0 \"$OUT\" .", false},
        {"bsdtar", "bsdtar", "bsdtar -a -cf \"$OUT\" .", true},
        {"python", "python3",
         "python3 -c \"import os, zipfile\n"
         "z = zipfile.ZipFile(os.environ['OUT'], 'w', zipfile.ZIP_DEFLATED)\n"
         "for r, ds, fs in os.walk('.'):\n"
         "    for n in ds + fs: z.write(os.path.join(r, n))\n"
         "z.close()\"",
         true},
    };
    TempDir dir;
    MakeSourceTree(dir / "src");
    // ReadTree maps relative paths to bytes; folders appear as keys ending in '/' with an empty
    // value. Times and modes are not part of the map, which is why they are checked one by one
    // below.
    const auto expected = ReadTree(dir / "src");
    int n = 0;
    for (const Peer& peer : peers) {
        if (!HaveTool(peer.tool)) continue;
        SCOPED_TRACE(peer.name);
        const std::string archive = dir / ("a" + std::to_string(n) + ".zip");
        // n moves on only here, after both names are built, so the first peer found uses a0.zip
        // with out0 and the next a1.zip with out1. No peer extracts over another's files.
        const std::string dest = dir / ("out" + std::to_string(n++));
        // OUT is exported because the Python row reads it from its environment; the other rows
        // have the shell expand "$OUT". The cd comes first so that "." in each command is the
        // source folder and stored names are relative to it.
        ASSERT_EQ(RunCommand("cd " + ShellQuote(dir / "src") + " && OUT=" + ShellQuote(archive) +
                             " && export OUT && " + peer.command)
                      .exitCode,
                  0);
        // The count is only required to be positive; the comparison of both trees carries the
        // exact check, empty folder included.
        EXPECT_GT(UnZipAll(archive, dest), 0);
        EXPECT_EQ(ReadTree(dest), expected);
        for (const auto& [name, bytes] : expected) {
            // Keys ending in '/' are folders, and their times are not compared.
            if (name.back() != '/') {
                EXPECT_EQ(test::ModificationTime(dest + "/" + name), kSourceTime) << name;
            }
        }
        if (peer.keepsModes) {
            EXPECT_EQ(test::PermissionBits(dest + "/run.sh"), 0755);
            // The mask 0111 picks the three execute bits. The remaining bits of text.txt depend on
            // the umask in force when the tree was made, so they are not held to a fixed value;
            // run.sh was set to 0755 explicitly and can be compared whole.
            EXPECT_EQ(test::PermissionBits(dest + "/text.txt") & 0111, 0);
        }
    }
}

TEST(ExtractFromPeers, StandardInputEntryWithDataDescriptor) {
    if (!HaveTool("zip")) GTEST_SKIP() << "no zip";
    TempDir dir;
    // The first half hardly compresses and the second half is one long run, so a single stream of
    // 200000 bytes holds both kinds of data.
    const std::string data = test::RandomBytesString(100000, 3) + std::string(100000, 'a');
    WriteFile(dir / "data", data);
    ASSERT_EQ(RunCommand("cat " + ShellQuote(dir / "data") + " | zip -q " +
                         ShellQuote(dir / "s.zip") + " -")
                  .exitCode,
              0);
    EXPECT_EQ(UnZipAll(dir / "s.zip", dir / "out"), 1);
    // zip stores what it reads from standard input under the name "-", so that is the file to look
    // for.
    EXPECT_EQ(ReadFile(dir / "out/-"), data);
}

TEST(ExtractFromPeers, ManyEntriesNonAsciiNamesEmptyFilesAndFolders) {
    TempDir dir;
    // 70000 entries are more than the 65535 that the 16-bit count of the classic end record can
    // hold, so the archive needs the Zip64 records to be read in full. Files are spread over 100
    // folders by i % 100, and each i divisible by 7 gets empty contents.
    const std::string script = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for i in range(70000):
        z.writestr('d%03d/f%05d.txt' % (i % 100, i), 'entry %d' % i if i % 7 else '')
    z.writestr('caf\u00e9/\u00fcber/\u65e5\u672c\u8a9e.txt', 'unicode')
    z.writestr('empty folder/', '')
)";
    ASSERT_TRUE(test::RunPythonIn(dir.path(), script, {dir / "many.zip"}));
    // 70000 numbered files, one file with a non-ASCII path and one stored folder make 70002. The
    // folders that are only implied by file names add nothing.
    EXPECT_EQ(UnZipAll(dir / "many.zip", dir / "out"), 70002);
    // 12342 % 100 is 42, hence d042, and 12342 % 7 is 1, so this file has contents.
    EXPECT_EQ(ReadFile(dir / "out/d042/f12342.txt"), "entry 12342");
    // 700 is divisible by both 100 and 7, so it sits in d000 and is empty; an empty entry must
    // still produce a file.
    EXPECT_EQ(ReadFile(dir / "out/d000/f00700.txt"), "");
    // Split for the same reason as in MakeSourceTree: the b of "ber" is a hex digit and would run
    // into \xBC.
    EXPECT_EQ(ReadFile(dir / "out/caf\xC3\xA9/\xC3\xBC"
                             "ber/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt"),
              "unicode");
    EXPECT_TRUE(DirectoryExists(dir / "out/empty folder"));
    size_t files = 0;
    for (const auto& item : std::filesystem::recursive_directory_iterator(dir / "out")) {
        files += item.is_regular_file() ? 1 : 0;
    }
    // One less than the count of extracted entries, because the stored empty folder is not a
    // regular file.
    EXPECT_EQ(files, 70001u);
}

TEST(ExtractFromPeers, FiftyMegabyteEntry) {
    TempDir dir;
    // The range yields 17476 pieces, each a prefix of one random chunk of 2048 to 4095 bytes plus
    // eight digits, about 53 million bytes in all. Only the SHA-256 digest of the data travels
    // back through big.sha, so the test needs no second copy of the contents on disk.
    const std::string script = R"(
import hashlib, random, sys, zipfile
r = random.Random(5)
chunk = bytes(r.getrandbits(8) for _ in range(4096))
data = b''.join(chunk[:2048 + i % 2048] + b'%08d' % i for i in range(0, 50 * 1024 * 1024 // 3000))
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    z.writestr('big.bin', data)
open(sys.argv[2], 'w').write(hashlib.sha256(data).hexdigest())
)";
    ASSERT_TRUE(test::RunPythonIn(dir.path(), script, {dir / "big.zip", dir / "big.sha"}));
    EXPECT_EQ(UnZipAll(dir / "big.zip", dir / "out"), 1);
    const std::string out = ReadFile(dir / "out/big.bin");
    // Checked apart from the digest so that an output cut short shows its size in the failure.
    EXPECT_GT(out.size(), 50000000u);
    EXPECT_EQ(test::Sha256Hex(out), ReadFile(dir / "big.sha"));
}

// ---- destination settings

TEST(ExtractSettings, DestDirAndRootDir) {
    TVexaUnpack unpack;
    // A trailing separator is taken off the destination, the reverse of what SetRootDir does
    // below.
    unpack.SetDestDir("some/out/");
    EXPECT_EQ(unpack.DestDir(), "some/out");
    unpack.SetDestDir("/");
    EXPECT_EQ(unpack.DestDir(), "/");  // the root keeps its separator: "" is the current folder
    try {
        unpack.SetDestDir("?");
        ADD_FAILURE() << "no folder chooser here: '?' is a cancelled one";
    } catch (const EUserCanceled& e) {
        EXPECT_EQ(e.Message(), "User canceled Set Desination Directory");
    }
    // The cancelled call left the previous destination in place, so the value is set only once a
    // folder is known.
    EXPECT_EQ(unpack.DestDir(), "/");

    // The root folder gains a separator if it has none, so that it can only match whole folder
    // names: "data/" is not a prefix of "database/x". RelativePathList then holds this one prefix.
    unpack.SetRootDir("data");
    EXPECT_EQ(unpack.RootDir(), "data/");
    EXPECT_EQ(unpack.RelativePathList(), std::vector<std::string>{"data/"});
    unpack.SetRootDir("");
    // With no root the list holds one empty string rather than being empty.
    EXPECT_EQ(unpack.RelativePathList(), std::vector<std::string>{""});
}

TEST(ExtractSettings, RootDirPrefixIsTakenOffStoredFolders) {
    TempDir dir;
    ASSERT_TRUE(test::RunPythonIn(dir.path(),
                                  "import sys, zipfile\n"
                                  "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                  "    z.writestr('Data/sub/f.txt', 'f')\n"
                                  "    z.writestr('other/g.txt', 'g')\n",
                                  {dir / "r.zip"}));
    // The same object serves both extractions, so the root folder set here still applies when the
    // folders are switched off below.
    TVexaUnpack unpack;
    unpack.SetZipName(dir / "r.zip");
    unpack.SetDoAll(true);
    unpack.SetRecreateDirs(true);
    unpack.SetDestDir(dir / "out");
    unpack.SetRootDir("DATA");  // ASCII case does not matter
    // Only the two stored files count; the folders sub and other are made on the way to them.
    EXPECT_EQ(unpack.UnZip(), 2);
    // Data/sub/f.txt loses its prefix and lands as sub/f.txt. other/g.txt does not begin with the
    // root folder and keeps its full path; it is neither refused nor shortened.
    const std::map<std::string, std::string> expected{
        {"sub/", ""}, {"sub/f.txt", "f"}, {"other/", ""}, {"other/g.txt", "g"}};
    EXPECT_EQ(ReadTree(dir / "out"), expected);

    // Without RecreateDirs every file goes straight into the destination.
    unpack.SetRecreateDirs(false);
    // A fresh destination keeps the files of the first extraction out of the comparison.
    unpack.SetDestDir(dir / "flat");
    EXPECT_EQ(unpack.UnZip(), 2);
    EXPECT_EQ(ReadTree(dir / "flat"),
              (std::map<std::string, std::string>{{"f.txt", "f"}, {"g.txt", "g"}}));
}

// ---- hostile names

// Where each stored name lands; "" means it does not land at all.
struct HostileName {
    // The name exactly as it is written into the archive.
    const char* stored;
    // The path relative to the destination, with '/' between folders.
    const char* lands;
};
// The rows show that "..", "." and empty parts are dropped and not resolved: a/../../x3 keeps its
// "a" and lands in a/x3, where resolving would have climbed out. A leading "C:" goes only when it
// is a whole part. The landing paths must stay distinct, since ExpectOnlyExpectedLandings uses
// them as map keys.
constexpr HostileName kHostileNames[] = {
    {"../../x1", "x1"},
    {"/abs/x2", "abs/x2"},
    {"a/../../x3", "a/x3"},
    {"..", ""},
    {"C:/x4", "x4"},
    {"C:x5", "C:x5"},  // '/' is the only separator: a plain name with a colon in it
    {"./../d/./x6", "d/x6"},
    {"b/../../../../x7", "b/x7"},
    {"../", ""},
    {"//x8", "x8"},
    {"..\\x9", "..\\x9"},  // '\' is an ordinary character here
};

void MakeHostileArchive(const TempDir& dir, const std::string& archive) {
    std::string script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n";
    // Each entry's contents quote its stored name, so a file found later tells which entry it came
    // from.
    script +=
        "for n in sys.argv[2:]:\n    z.writestr(zipfile.ZipInfo(n), 'data of ' + n)\nz.close()\n";
    // The names travel as arguments and not inside the script text, so the backslash in one of
    // them needs no escaping for Python.
    std::vector<std::string> args{archive};
    for (const auto& h : kHostileNames) args.emplace_back(h.stored);
    ASSERT_TRUE(test::RunPythonIn(dir.path(), script, args));
}

// Compares the whole tree below root with the table. Since ReadTree lists folders too, the
// expected map needs every parent of every landing path, and the equality catches a stray file or
// folder as well as a missing one.
void ExpectOnlyExpectedLandings(const std::string& root) {
    std::map<std::string, std::string> expected;
    for (const auto& h : kHostileNames) {
        if (*h.lands == '\0') continue;
        expected[h.lands] = std::string("data of ") + h.stored;
        const std::string lands = h.lands;
        // Adds one key for each prefix that ends in a slash. For "abs/x2" the slash is at 3, so
        // "abs/" is added with empty contents; a name without a slash adds nothing. Setting the
        // same parent twice is harmless.
        for (size_t slash = lands.find('/'); slash != std::string::npos;
             slash = lands.find('/', slash + 1)) {
            expected[lands.substr(0, slash + 1)] = "";
        }
    }
    EXPECT_EQ(ReadTree(root), expected);
}

TEST(ExtractHostileNames, NothingLandsOutsideTheDestination) {
    TempDir dir;
    MakeHostileArchive(dir, dir / "evil.zip");
    // The destination lies three levels down so that names which climb out still end within the
    // scanned folder: from a/b/dest, ../../x1 would become a/x1 and b/../../../../x7 would become
    // x7 beside the archive.
    UnZipAll(dir / "evil.zip", dir / "a/b/dest");
    // Only the destination exists below the temporary folder, besides the archive.
    std::set<std::string> top;
    for (const auto& item : std::filesystem::recursive_directory_iterator(dir.path())) {
        const std::string rel = std::filesystem::relative(item.path(), dir.path()).generic_string();
        // rfind with position 0 can match only at the start, so this tests for a prefix; the
        // destination and everything in it are left to the tree comparison below.
        if (rel.rfind("a/b/dest", 0) != 0) top.insert(rel);
    }
    // Besides the archive and the parents of the destination, the script file that RunPythonIn
    // leaves in its folder is expected.
    EXPECT_EQ(top, (std::set<std::string>{"a", "a/b", "evil.zip", "peer_script.py"}));
    ExpectOnlyExpectedLandings(dir / "a/b/dest");
    // An absolute name used as it stands would land outside the temporary folder, where the scan
    // above cannot see it.
    EXPECT_FALSE(FileExists("/abs/x2"));
}

TEST(ExtractHostileNames, EmptyDestinationMeansTheCurrentFolder) {
    TempDir dir;
    MakeHostileArchive(dir, dir / "evil.zip");
    std::filesystem::create_directories(dir / "cwd/inner");
    const std::string oldCwd = std::filesystem::current_path();
    std::filesystem::current_path(dir / "cwd/inner");
    // The current folder belongs to the whole process, so it must be put back however this test
    // ends, or later tests would run in the wrong place. back is declared after dir and so is
    // destroyed first: the process has left the folder before the TempDir goes.
    struct Back {
        std::string to;
        ~Back() { std::filesystem::current_path(to); }
    } back{oldCwd};
    UnZipAll(dir / "evil.zip", "");
    ExpectOnlyExpectedLandings(dir / "cwd/inner");
    // The outer tree has exactly one item more than the inner one, the key for inner/ itself.
    // Anything that climbed out into cwd would raise the difference.
    EXPECT_EQ(ReadTree(dir / "cwd").size(), ReadTree(dir / "cwd/inner").size() + 1);
}

// ---- declared sizes bound the output

// An archive whose entry's central header declares 3000 bytes for 5000 bytes of data.
void MakeUnderstatedArchive(const TempDir& dir, const std::string& archive, int method) {
    // The uncompressed size sits 24 bytes into the central header. rfind takes the last signature,
    // which is the one entry's central header. The compressed size, the CRC and the local header
    // keep their true values, so only the declared length is wrong.
    const std::string script = R"(
import struct, sys, zipfile
path, method = sys.argv[1], int(sys.argv[2])
with zipfile.ZipFile(path, 'w', method) as z:
    z.writestr('five.bin', bytes(range(250)) * 20)
data = bytearray(open(path, 'rb').read())
cd = data.rfind(b'PK\x01\x02')
struct.pack_into('<I', data, cd + 24, 3000)
open(path, 'wb').write(data)
)";
    ASSERT_TRUE(test::RunPythonIn(dir.path(), script, {archive, std::to_string(method)}));
}

TEST(ExtractDeclaredSizes, DataPastTheDeclaredSizeStopAtItAndFailTheCrc) {
    TempDir dir;
    // The same 5000 bytes the script stores, the values 0 to 249 repeated 20 times.
    std::string five;
    for (int i = 0; i < 20; ++i) {
        for (int b = 0; b < 250; ++b) five.push_back(static_cast<char>(b));
    }
    // 0 is stored and 8 is deflated, the numbers the zip format and Python's zipfile share. The
    // two take different routes to the output, and both have to stop at the declared size.
    for (int method : {0, 8}) {
        SCOPED_TRACE(method);
        const std::string archive = dir / ("under" + std::to_string(method) + ".zip");
        MakeUnderstatedArchive(dir, archive, method);

        TVexaUnpack unpack;
        unpack.SetZipName(archive);
        unpack.SetDoAll(true);
        // Counts over both extractions below, the one to a stream and the one to files.
        int badCrc = 0;
        unpack.OnBadCRC = [&](TVexaUnpack*, uint32_t, uint32_t, int) { ++badCrc; };
        int64_t largest = 0;
        unpack.OnFilePercentDone = [&](TVexaUnpack*, int percent) {
            largest = std::max<int64_t>(largest, percent);
        };

        TMemoryStream stream;
        // The entry counts as failed, yet the bytes up to the declared size have already reached
        // the stream: a caller has to go by the result, not by the stream having data.
        EXPECT_EQ(unpack.UnZipToStream(&stream, "five.bin"), 0);
        EXPECT_EQ(stream.Size(), 3000);
        EXPECT_EQ(std::string(stream.Data().begin(), stream.Data().end()), five.substr(0, 3000));

        unpack.SetDestDir(dir / "out");
        unpack.SetOverwriteMode(Always);
        EXPECT_EQ(unpack.UnZip(), 0);
        EXPECT_FALSE(FileExists(dir / "out/five.bin"));  // a failed entry leaves no file
        // One report from UnZipToStream and one from UnZip. The stored CRC covers all 5000 bytes,
        // so the CRC of the first 3000 cannot agree with it.
        EXPECT_EQ(badCrc, 2);
        // Progress is measured against the 3000 declared bytes and must reach 100 without passing
        // it, although 5000 bytes of data are there.
        EXPECT_EQ(largest, 100);
    }
}

TEST(ExtractDeclaredSizes, CorruptOrTruncatedDeflateEndsInTheVerdictOrAnError) {
    TempDir dir;
    // Deflate data cut short (sizes declared for what is left), and deflate data overwritten
    // with noise in the middle.
    const std::string script = R"(
import struct, sys, zipfile, random
r = random.Random(1)
data = bytes(r.getrandbits(8) for _ in range(50000)) * 3
for path, mode in ((sys.argv[1], 'cut'), (sys.argv[2], 'noise')):
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('d.bin', data)
    raw = bytearray(open(path, 'rb').read())
    cd = raw.rfind(b'PK\x01\x02')
    csize = struct.unpack_from('<I', raw, cd + 20)[0]
    start = 30 + len('d.bin')
    if mode == 'cut':
        struct.pack_into('<I', raw, cd + 20, csize // 2)
    else:
        r = random.Random(2)
        for i in range(start + 1000, start + csize - 1000):
            raw[i] = r.getrandbits(8)
    open(path, 'wb').write(raw)
)";
    // The cut archive has its compressed size halved in the central header only. In the other,
    // noise runs from 1000 bytes after the start of the data to 1000 bytes before its end, so the
    // stream begins well and breaks midway. The data start at 30 plus the name length because the
    // local header has no extra field.
    ASSERT_TRUE(test::RunPythonIn(dir.path(), script, {dir / "cut.zip", dir / "noise.zip"}));
    for (const std::string& archive : {dir / "cut.zip", dir / "noise.zip"}) {
        TVexaUnpack unpack;
        unpack.SetZipName(archive);
        unpack.SetDoAll(true);
        int badCrc = 0;
        unpack.OnBadCRC = [&](TVexaUnpack*, uint32_t, uint32_t, int) { ++badCrc; };
        TMemoryStream stream;
        // Which ending comes depends on how the damaged bits happen to decode, so both are
        // accepted: a zero result with one CRC report, or zlib's error thrown through to the
        // caller.
        try {
            EXPECT_EQ(unpack.UnZipToStream(&stream, "d.bin"), 0);
            EXPECT_EQ(badCrc, 1);
        } catch (const EZLibError&) {
            // The other sound ending: zlib's own verdict on the data.
        }
        // 50000 random bytes three times over make the declared 150000. Output may fall short of
        // that but not exceed it, whichever way the extraction ended.
        EXPECT_LE(stream.Size(), 150000);
    }
}

// ---- the overwrite decision

TEST(ExtractOverwrite, EachModeDecidesAsDocumented) {
    TempDir dir;
    const std::string script = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    info = zipfile.ZipInfo('f.txt', (2010, 6, 15, 12, 0, 0))
    z.writestr(info, 'from archive')
)";
    ASSERT_TRUE(test::RunPythonIn(dir.path(), script, {dir / "o.zip"}));
    // A DOS stamp packs the date in the high 16 bits, as years since 1980, month and day, and the
    // time below it with the hour from bit 11. June 15th 2010 gives 30 << 9 | 6 << 5 | 15 = 15567,
    // and noon gives 12 << 11 = 24576.
    const int64_t entryTime =
        DosDateTimeToUnix((((2010 - 1980) << 9 | 6 << 5 | 15) << 16) | (12 << 11));

    // None means that no handler is installed at all, which differs from a handler that answers
    // no.
    enum class Answer { None, Yes, No };
    struct Case {
        const char* what;
        TUZOverwriteMode mode;
        // A negative offset makes the existing file the older one, so -3600 means the entry is
        // newer by an hour. The offsets are even, so none is lost to the two-second grain.
        int64_t existingOffset;  // existing file's time minus the entry's
        Answer prompt;
        // Drives the expected count, the file's contents and the list of skips alike.
        bool replaced;
    } cases[] = {
        {"always", Always, 0, Answer::None, true},
        {"never", Never, 0, Answer::None, false},
        {"prompt yes", Prompt, 0, Answer::Yes, true},
        {"prompt no", Prompt, 0, Answer::No, false},
        {"prompt without a handler answers no", Prompt, 0, Answer::None, false},
        {"ifNewer, entry newer", ifNewer, -3600, Answer::None, true},
        {"ifNewer, same time", ifNewer, 0, Answer::None, false},
        {"ifNewer, entry older", ifNewer, 3600, Answer::None, false},
        {"ifOlder, entry older", ifOlder, 3600, Answer::None, true},
        {"ifOlder, entry newer", ifOlder, -3600, Answer::None, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dest = dir / "dest";
        // Rewritten for each case, since the case before may have replaced it. The time has to be
        // set after the write, which would otherwise leave the present time on the file.
        WriteFile(dest + "/f.txt", "existing");
        ASSERT_TRUE(FileSetDate(dest + "/f.txt", UnixToDosDateTime(entryTime + c.existingOffset)));

        TVexaUnpack unpack;
        unpack.SetZipName(dir / "o.zip");
        unpack.SetDoAll(true);
        unpack.SetDestDir(dest);
        unpack.SetOverwriteMode(c.mode);
        int prompts = 0;
        if (c.prompt != Answer::None) {
            // The answer goes back through the reference parameter OverWriteIt.
            unpack.OnPromptForOverwrite = [&](TVexaUnpack*, bool& OverWriteIt, int, std::string&) {
                ++prompts;
                OverWriteIt = c.prompt == Answer::Yes;
            };
        }
        std::vector<TSkipReason> skips;
        unpack.OnSkippingFile = [&](TVexaUnpack*, TSkipReason r, const std::string&, int, bool&) {
            skips.push_back(r);
        };
        EXPECT_EQ(unpack.UnZip(), c.replaced ? 1 : 0);
        EXPECT_EQ(ReadFile(dest + "/f.txt"), c.replaced ? "from archive" : "existing");
        // A kept file is reported as one skip with srNoOverwrite, whether the mode, the handler or
        // the lack of a handler decided it.
        EXPECT_EQ(skips, c.replaced ? std::vector<TSkipReason>{}
                                    : std::vector<TSkipReason>{srNoOverwrite});
        // With a handler in place the question is asked exactly once for the single entry.
        EXPECT_EQ(prompts, c.prompt != Answer::None ? 1 : 0);
    }
}

TEST(ExtractOverwrite, ReadOnlyFileIsReplacedOnlyWhenAllowed) {
    TempDir dir;
    ASSERT_TRUE(test::RunPythonIn(dir.path(),
                                  "import sys, zipfile\n"
                                  "zipfile.ZipFile(sys.argv[1], 'w').writestr('r.txt', 'new')\n",
                                  {dir / "r.zip"}));
    // The refusing pass runs first. Each pass ends by making the file writable again, so that the
    // next one can write "old" into it.
    for (bool replaceReadOnly : {false, true}) {
        const std::string file = dir / "dest/r.txt";
        WriteFile(file, "old");
        ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
        TVexaUnpack unpack;
        unpack.SetZipName(dir / "r.zip");
        unpack.SetDoAll(true);
        unpack.SetDestDir(dir / "dest");
        unpack.SetOverwriteMode(Always);
        // The mode Always already settles the overwrite question, so this setting alone decides
        // between the two outcomes.
        unpack.SetReplaceReadOnly(replaceReadOnly);
        std::vector<TSkipReason> skips;
        unpack.OnSkippingFile = [&](TVexaUnpack*, TSkipReason r, const std::string&, int, bool&) {
            skips.push_back(r);
        };
        EXPECT_EQ(unpack.UnZip(), replaceReadOnly ? 1 : 0);
        EXPECT_EQ(ReadFile(file), replaceReadOnly ? "new" : "old");
        // The refusal comes up as srCreateError and not as srNoOverwrite, which tells a handler
        // that the file itself stood in the way and not the overwrite mode.
        EXPECT_EQ(skips, replaceReadOnly ? std::vector<TSkipReason>{}
                                         : std::vector<TSkipReason>{srCreateError});
        ::chmod(file.c_str(), 0644);
    }
}

// ---- entries that are not plain files

TEST(ExtractEntries, FoldersLinksAndReadOnlyFolders) {
    if (!HaveTool("zip")) GTEST_SKIP() << "no zip";
    TempDir dir;
    WriteFile(dir / "src/target.txt", "target");
    WriteFile(dir / "src/locked/inside.txt", "inside a read-only folder");
    ASSERT_EQ(::symlink("target.txt", (dir / "src/link").c_str()), 0);
    // Locked only after inside.txt was written, because an ordinary user cannot create files in a
    // folder without write permission.
    ASSERT_EQ(::chmod((dir / "src/locked").c_str(), 0555), 0);
    // -y makes zip store the link itself; without it the archive would hold a second copy of
    // target.txt.
    ASSERT_EQ(RunCommand("cd " + ShellQuote(dir / "src") + " && zip -q -r -y ../l.zip .").exitCode,
              0);

    TVexaUnpack unpack;
    unpack.SetZipName(dir / "l.zip");
    unpack.SetDoAll(true);
    unpack.SetRecreateDirs(true);
    unpack.SetDestDir(dir / "out");
    std::vector<std::string> started;
    unpack.OnStartUnZip = [&](TVexaUnpack*, int, std::string& FName, bool&) {
        started.push_back(FName);
    };
    // target.txt, link, locked/ and locked/inside.txt.
    EXPECT_EQ(unpack.UnZip(), 4);
    EXPECT_EQ(started.size(), 3u);  // folder entries raise no event
    // The link comes out as a link (tests/extract_links_test.cpp has the rest).
    struct stat st {};
    // lstat describes the link itself; stat would follow it and report a regular file.
    ASSERT_EQ(::lstat((dir / "out/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Reading follows the link, so this also shows that its target resolves inside the
    // destination.
    EXPECT_EQ(ReadFile(dir / "out/link"), "target");
    EXPECT_EQ(ReadFile(dir / "out/locked/inside.txt"), "inside a read-only folder");
    // For a user bound by permission bits, this and the file inside can both hold only if the
    // folder gets its stored mode after its contents are written. Setting 0555 as soon as the
    // folder is made would block inside.txt.
    EXPECT_EQ(test::PermissionBits(dir / "out/locked"), 0555);
}

TEST(ExtractEntries, EncryptedEntriesAndUnknownMethodsFailBeforeAnyFileIsMade) {
    if (!HaveTool("zip")) GTEST_SKIP() << "no zip";
    TempDir dir;
    WriteFile(dir / "src/secret.txt", "secret data");
    WriteFile(dir / "src/open.txt", "open data");
    // Two runs of zip, because -P encrypts everything added in its run. secret.txt goes in first
    // and so comes first in the archive, and that order shows in the skips and in
    // FirstFailedEntry.
    ASSERT_EQ(RunCommand("cd " + ShellQuote(dir / "src") +
                         " && zip -q -P pw ../e.zip secret.txt && zip -q ../e.zip open.txt")
                  .exitCode,
              0);
    // Give open.txt a method nobody decodes (97) in its central header.
    ASSERT_TRUE(test::RunPythonIn(dir.path(), R"(
import struct, sys
raw = bytearray(open(sys.argv[1], 'rb').read())
cd = raw.find(b'PK\x01\x02', raw.find(b'PK\x01\x02') + 4)
struct.pack_into('<H', raw, cd + 10, 97)
open(sys.argv[1], 'wb').write(raw)
)",
                                  {dir / "e.zip"}));
    TVexaUnpack unpack;
    unpack.SetZipName(dir / "e.zip");
    unpack.SetDoAll(true);
    unpack.SetDestDir(dir / "out");
    // Keeps reason and name together in order of arrival, so the check covers which entry failed
    // for which cause.
    std::vector<std::pair<TSkipReason, std::string>> skips;
    unpack.OnSkippingFile = [&](TVexaUnpack*, TSkipReason r, const std::string& name, int, bool&) {
        skips.emplace_back(r, name);
    };
    // Has to stay empty: both entries are refused before any data are decoded, so there is no
    // computed CRC to report.
    std::vector<uint32_t> badCrc;
    unpack.OnBadCRC = [&](TVexaUnpack*, uint32_t calc, uint32_t, int) { badCrc.push_back(calc); };
    std::vector<int> messages;
    unpack.OnHandleMessage = [&](TVexaUnpack*, int id, const std::string&, const std::string&,
                                 uint32_t, int& r) {
        messages.push_back(id);
        r = 1;
    };
    int64_t total = -1;
    unpack.OnStartUnZipInfo = [&](TVexaUnpack*, int, int64_t bytes, bool&) { total = bytes; };
    EXPECT_EQ(unpack.UnZip(), 0);
    EXPECT_EQ(skips, (std::vector<std::pair<TSkipReason, std::string>>{
                         {srBadPassword, "secret.txt"}, {srBadData, "open.txt"}}));
    EXPECT_TRUE(badCrc.empty());
    EXPECT_EQ(messages, std::vector<int>{197});
    // 11 bytes of "secret data" and 9 of "open data". The total is announced from the declared
    // sizes and so includes entries that fail afterwards.
    EXPECT_EQ(total, 20);
    EXPECT_EQ(unpack.FailedEntryCount(), 2);
    // The first failure stays recorded when open.txt fails after it.
    EXPECT_EQ(unpack.FirstFailedEntry().Name, "secret.txt");
    EXPECT_EQ(unpack.FirstFailedEntry().Reason, "bad or missing password");
    EXPECT_FALSE(FileExists(dir / "out/secret.txt"));
    EXPECT_FALSE(FileExists(dir / "out/open.txt"));
}

TEST(ExtractEntries, SplitArchiveEntryCrossingParts) {
    if (!HaveTool("zip")) GTEST_SKIP() << "no zip";
    TempDir dir;
    const std::string data = test::RandomBytesString(350000, 21);
    WriteFile(dir / "src/big.bin", data);
    WriteFile(dir / "src/small.txt", "small");
    // -0 stores the data as they are, so the 350000 bytes cannot shrink to fit one 100 KiB part
    // and big.bin has to run across several.
    ASSERT_EQ(RunCommand("cd " + ShellQuote(dir / "src") +
                         " && zip -q -s 100k -0 ../split.zip big.bin small.txt")
                  .exitCode,
              0);
    // Makes sure the archive really was split into at least four parts, z01 to z03 and the closing
    // .zip, before the extraction is judged. The path given to the reader is that of the last
    // part.
    ASSERT_TRUE(FileExists(dir / "split.z03"));
    EXPECT_EQ(UnZipAll(dir / "split.zip", dir / "out"), 2);
    EXPECT_EQ(ReadFile(dir / "out/big.bin"), data);
    EXPECT_EQ(ReadFile(dir / "out/small.txt"), "small");
}

// ---- entries whose data overlap

// An overlap bomb: each entry's deflate data quote the local header of the next entry in a
// stored block and go on into that entry's data, so all of them share one kernel that
// inflates to `size` bytes. A few kilobytes declare count * size bytes.
void MakeOverlapBomb(const TempDir& dir, const std::string& archive, int count, int size) {
    // Built from the last entry backwards. Each step puts a five-byte stored-block header and the
    // next entry's local header in front of the data, so the outputs grow by one header: with ten
    // 10-character names, the first entry inflates to size + 9 * 40 bytes. Entry 0's data contain
    // all the others, so the body is its header and data alone. Each next header starts len(local)
    // + 5 further on, which gives the central offsets.
    const std::string script = R"(
import struct, sys, zlib
path, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def deflate(b):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(b) + c.flush()
names = [b'bomb%02d.bin' % i for i in range(count)]
data, out = deflate(b'a' * size), b'a' * size
entries = [None] * count
for i in reversed(range(count)):
    crc = zlib.crc32(out)
    local = struct.pack('<IHHHIIIIHH', 0x04034b50, 20, 0, 8, 0x210000, crc, len(data), len(out),
                        len(names[i]), 0) + names[i]
    entries[i] = (local, crc, len(data), len(out))
    if i:
        data = struct.pack('<BHH', 0, len(local), len(local) ^ 0xFFFF) + local + data
        out = local + out
body = entries[0][0] + data
central, at = b'', 0
for i, (local, crc, c, u) in enumerate(entries):
    central += struct.pack('<IHHHHIIIIHHHHHII', 0x02014b50, 20, 20, 0, 8, 0x210000, crc, c, u,
                           len(names[i]), 0, 0, 0, 0, 0, at) + names[i]
    at += len(local) + 5
end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, count, count, len(central), len(body), 0)
open(path, 'wb').write(body + central + end)
)";
    ASSERT_TRUE(test::RunPythonIn(dir.path(), script,
                                  {archive, std::to_string(count), std::to_string(size)}));
}

TEST(ExtractOverlap, OverlapBombEntriesFailBeforeAnythingIsWritten) {
    TempDir dir;
    // Ten entries of a little over 4 MiB each, about 40 MiB declared by a file of less than 8000
    // bytes.
    MakeOverlapBomb(dir, dir / "bomb.zip", 10, 4 << 20);
    ASSERT_LT(ReadFile(dir / "bomb.zip").size(), 8000u);

    TVexaUnpack unpack;
    unpack.SetZipName(dir / "bomb.zip");
    unpack.SetDoAll(true);
    unpack.SetOverwriteMode(Always);
    unpack.SetDestDir(dir / "out");
    std::vector<int> badData;
    unpack.OnSkippingFile = [&](TVexaUnpack*, TSkipReason reason, const std::string&, int index,
                                bool&) {
        // Other reasons are passed over here, so the size of the list shows that all ten were
        // refused as bad data.
        if (reason == srBadData) badData.push_back(index);
    };
    int started = 0;
    unpack.OnStartUnZip = [&](TVexaUnpack*, int, std::string&, bool&) { ++started; };
    EXPECT_EQ(unpack.UnZip(), 0);
    EXPECT_EQ(unpack.FailedEntryCount(), 10);  // the kernel's holder overlaps too
    EXPECT_EQ(unpack.FirstFailedEntry().Reason, "data overlap another entry");
    EXPECT_EQ(badData.size(), 10u);
    EXPECT_EQ(started, 0);  // refused before anything about the entry is done
    // Lists each stray file by name, which says more than a failed comparison of counts.
    for (const auto& [name, bytes] : ReadTree(dir / "out")) ADD_FAILURE() << "written: " << name;

    // A test of the archive does not call such entries good.
    EXPECT_FALSE(unpack.GetFileIsOK(3));
    EXPECT_FALSE(unpack.CheckArchive());
    TMemoryStream stream;
    // bomb09.bin holds just the kernel and would inflate correctly by itself. It is refused
    // because its bytes are also claimed by the entries before it, and the stream stays empty.
    EXPECT_EQ(unpack.UnZipToStream(&stream, "bomb09.bin"), 0);
    EXPECT_EQ(stream.Size(), 0);

    // The command-line program has to carry the same verdict to its user: the last line it prints
    // gives the number of failures, then the first entry's name and reason.
    const auto lines =
        test::SplitLines(RunCommand(ShellQuote(test::TarnelExe()) + " -Action UNZIP -i " +
                                    ShellQuote(dir / "bomb.zip") + " -o " + ShellQuote(dir / "job"))
                             .out);
    // back() on an empty vector is undefined, so a run without output has to end the test here.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "Failed:10 entries failed, first: bomb00.bin (data overlap another entry)");
}

// Sound archives never lose an entry to the overlap check: many adjacent empty entries,
// folders, data descriptors, local extra fields longer than the central ones (Info-ZIP's
// time and owner blocks), stored and deflated data.
TEST(ExtractOverlap, NoEntryOfASoundArchiveIsRefused) {
    TempDir dir;
    const std::string src = dir / "src";
    // Empty files have no data between one local header and the next, so neighbouring entries
    // touch without a gap. A check that is off by one would take them for overlapping.
    for (int i = 0; i < 40; ++i) WriteFile(src + "/empty/e" + std::to_string(i), "");
    for (int i = 0; i < 40; ++i) {
        // Sizes run from 0 to 39 bytes, which puts many entry boundaries close together.
        WriteFile(src + "/small/s" + std::to_string(i), std::string(static_cast<size_t>(i), 'x'));
    }
    WriteFile(src + "/big.bin", test::RandomBytesString(100000, 4));
    std::filesystem::create_directories(src + "/folder/inner");
    // The Pipe class in the last row offers only write and flush, so zipfile cannot seek or ask
    // for its position and has to write data descriptors, as zip does in the streamed rows.
    const Peer peers[] = {
        {"zip", "zip", "zip -q -r \"$OUT\" .", true},
        {"zip stored", "zip", "zip -q -0 -r \"$OUT\" .", true},
        {"zip streamed", "zip", "zip -q -r - . > \"$OUT\"", true},
        {"zip stored, streamed", "zip", "zip -q -0 -r - . > \"$OUT\"", true},
        {"bsdtar", "bsdtar", "bsdtar --format zip -cf \"$OUT\" .", true},
        {"python to a pipe", "python3",
         "python3 -c \"import zipfile,os,sys\n"
         "class Pipe:\n"
         "  def __init__(s,f): s.f=f\n"
         "  def write(s,b): return s.f.write(b)\n"
         "  def flush(s): s.f.flush()\n"
         "with open(sys.argv[1],'wb') as raw, zipfile.ZipFile(Pipe(raw),'w',zipfile.ZIP_DEFLATED) "
         "as z:\n"
         "  for r,ds,fs in sorted(os.walk('.')):\n"
         "    for d in sorted(ds): z.writestr(os.path.join(r,d)[2:]+'/', '')\n"
         "    for f in sorted(fs):\n"
         "      p=os.path.join(r,f)[2:]\n"
         "      with open(p,'rb') as s, z.open(p,'w') as d: d.write(s.read())\n\" \"$OUT\"",
         true},
    };
    const auto expected = ReadTree(src);
    for (const Peer& peer : peers) {
        SCOPED_TRACE(peer.name);
        if (!HaveTool(peer.tool)) continue;
        const std::string archive = dir / (std::string(peer.name) + ".zip");
        // OUT is not exported here: the shell expands "$OUT" in every row, and the Python script
        // receives it as an argument. The archive names contain spaces, so the quoting is needed.
        ASSERT_EQ(RunCommand("cd " + ShellQuote(src) + " && OUT=" + ShellQuote(archive) + " && " +
                             peer.command)
                      .exitCode,
                  0);
        const std::string out = dir / (std::string(peer.name) + " out");
        TVexaUnpack unpack;
        unpack.SetZipName(archive);
        unpack.SetDoAll(true);
        unpack.SetRecreateDirs(true);
        unpack.SetOverwriteMode(Always);
        unpack.SetDestDir(out);
        // A single skip, for whatever reason, fails the test and names the entry.
        unpack.OnSkippingFile = [&](TVexaUnpack*, TSkipReason reason, const std::string& name, int,
                                    bool&) {
            ADD_FAILURE() << "skipped " << name << " " << reason;
        };
        const int done = unpack.UnZip();
        // Count() takes in folder entries too, so each entry in the archive has to be done, not
        // just the files.
        EXPECT_EQ(done, unpack.Count());
        EXPECT_EQ(unpack.FailedEntryCount(), 0);
        EXPECT_TRUE(unpack.CheckArchive());
        for (const auto& [name, bytes] : expected) {
            if (name.back() == '/') {
                EXPECT_TRUE(DirectoryExists(out + "/" + name)) << name;
            } else {
                EXPECT_EQ(ReadFile(out + "/" + name), bytes) << name;
            }
        }
    }
}

// ---- sizes no archive can have

// Two entries of a few real bytes whose central headers declare 2^63 - 1 bytes through a
// Zip64 block: the uncompressed size only (with a CRC that does not match either), or both
// sizes (so that their spans overlap).
void MakeHugeDeclarations(const TempDir& dir, const std::string& archive, bool bothSizes) {
    // 0xFFFFFFFF in a central size field sends the reader to the Zip64 block, which holds only the
    // fields so marked, the uncompressed size first: 8 bytes for one size, 16 for both. The local
    // headers and the data stay true, and flipping bits of the CRC guarantees a mismatch. With
    // both sizes huge, the span of the first entry covers the second.
    const std::string script = R"(
import struct, sys, zlib
path, both = sys.argv[1], sys.argv[2] == '1'
huge = (1 << 63) - 1
c = zlib.compressobj(9, zlib.DEFLATED, -15)
data = c.compress(b'x' * 1000) + c.flush()
body, central = b'', b''
for i in range(2):
    name = b'huge%d.bin' % i
    crc = zlib.crc32(b'x' * 1000) ^ 0x5A5A5A5A
    at = len(body)
    body += struct.pack('<IHHHIIIIHH', 0x04034b50, 45, 0, 8, 0x210000, crc, len(data), 1000,
                        len(name), 0) + name + data
    sizes = struct.pack('<QQ', huge, huge) if both else struct.pack('<Q', huge)
    extra = struct.pack('<HH', 1, len(sizes)) + sizes
    central += struct.pack('<IHHHHIIIIHHHHHII', 0x02014b50, 45, 45, 0, 8, 0x210000, crc,
                           0xFFFFFFFF if both else len(data), 0xFFFFFFFF, len(name), len(extra),
                           0, 0, 0, 0, at) + name + extra
end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 2, 2, len(central), len(body), 0)
open(path, 'wb').write(body + central + end)
)";
    ASSERT_TRUE(test::RunPythonIn(dir.path(), script, {archive, bothSizes ? "1" : "0"}));
}

TEST(ExtractDeclaredSizes, EntriesDeclaringTwoToTheSixtyThreeFailWithoutOverflow) {
    TempDir dir;
    for (const bool bothSizes : {false, true}) {
        SCOPED_TRACE(bothSizes ? "both sizes" : "uncompressed size");
        const std::string archive = dir / (bothSizes ? "both.zip" : "one.zip");
        MakeHugeDeclarations(dir, archive, bothSizes);
        TVexaUnpack unpack;
        unpack.SetZipName(archive);
        // Reads the directory without extracting, so that the listing and sorting below work on
        // the declared sizes first.
        unpack.ReadZip();
        ASSERT_EQ(unpack.Count(), 2);
        EXPECT_EQ(unpack.UnCompressedSize(1), INT64_MAX);
        std::vector<std::string> lines;
        unpack.FillList(lines);  // the ratio column divides declared sizes
        // No order is compared afterwards; sorting by rate has to get through the huge sizes
        // without failing.
        unpack.Sort(ByRate);
        unpack.Sort(ByNone);

        int64_t total = -1;
        unpack.OnStartUnZipInfo = [&](TVexaUnpack*, int, int64_t bytes, bool&) { total = bytes; };
        std::vector<int> percents;
        unpack.OnTotalPercentDone = [&](TVexaUnpack*, int p) { percents.push_back(p); };
        unpack.OnFilePercentDone = [&](TVexaUnpack*, int p) { percents.push_back(p); };
        int good = 0;
        unpack.OnEndUnZip = [&](TVexaUnpack*, int, const std::string&) { ++good; };
        const std::string out = dir / (bothSizes ? "out both" : "out one");
        unpack.SetDoAll(true);
        unpack.SetOverwriteMode(Always);
        unpack.SetDestDir(out);
        EXPECT_EQ(unpack.UnZip(), 0);
        EXPECT_EQ(good, 0);
        // Two times 2^63 - 1 does not fit into a signed 64-bit number, so the total stays at the
        // largest value and does not turn negative.
        EXPECT_EQ(total, INT64_MAX);  // the sum saturates
        // Both progress events share this list. Multiplying a size this large by 100 would
        // overflow, and a wrapped result would show up as a percentage outside 0 to 100.
        for (const int p : percents) EXPECT_TRUE(p >= 0 && p <= 100) << p;
        EXPECT_EQ(unpack.FailedEntryCount(), 2);
        // Only here are the compressed spans large enough to overlap. With the uncompressed size
        // alone, the entries have separate data and fail later, so no particular reason is
        // demanded.
        if (bothSizes) {
            EXPECT_EQ(unpack.FirstFailedEntry().Reason, "data overlap another entry");
        }
        EXPECT_FALSE(FileExists(out + "/huge0.bin"));
        EXPECT_FALSE(unpack.CheckArchive());
    }
}

// ---- names

// Names a Windows tool wrote in its own code page (CP866 here) without the UTF-8 flag cannot
// be told from CP437; read as CP437 they stay distinct and match Python's zipfile.
TEST(ExtractNames, CodePageNamesStayDistinctAsZipfileReadsThem) {
    TempDir dir;
    const std::string script = R"(
import sys, zipfile
path, listing = sys.argv[1], sys.argv[2]
names = ['Привет.txt', 'Приват.txt', 'Папка/Файл.txt']
raw = [n.encode('cp866') for n in names]
holders = [bytes(b if b < 0x80 else 0x41 + i for b in r) for i, r in enumerate(raw)]
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
    for i, h in enumerate(holders):
        z.writestr(h.decode('ascii'), 'content %d' % i)
data = open(path, 'rb').read()
for h, r in zip(holders, raw):
    assert data.count(h) == 2
    data = data.replace(h, r)
open(path, 'wb').write(data)
with zipfile.ZipFile(path) as z, open(listing, 'w') as out:
    for i in z.infolist():
        assert i.flag_bits & 0x800 == 0
        out.write(i.filename.encode('utf-8').hex() + '\n')
)";
    ASSERT_TRUE(test::RunPythonIn(dir.path(), script, {dir / "cp866.zip", dir / "names"}));
    std::vector<std::string> expected;
    for (const std::string& hex : test::SplitLines(ReadFile(dir / "names"))) {
        if (hex.empty()) continue;
        std::string name;
        // Two hex digits make one byte: "d0" becomes 0xD0. The condition i + 1 < size keeps a lone
        // last digit from being read as a pair.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            name += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        }
        expected.push_back(name);
    }
    // Ends the test if the listing is incomplete, since the loop below would then check fewer
    // names without saying so.
    ASSERT_EQ(expected.size(), 3u);

    EXPECT_EQ(UnZipAll(dir / "cp866.zip", dir / "out"), 3);
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(ReadFile(dir / "out/" + expected[i]), "content " + std::to_string(i))
            << expected[i];
        // These three bytes are U+FFFD in UTF-8, the replacement character. Its presence would
        // mean that bytes of the name were lost, and two different names could then become one.
        EXPECT_EQ(expected[i].find("\xEF\xBF\xBD"), std::string::npos);
    }
    size_t files = 0;
    // The third name also creates a folder, whose key ends in '/' and is not counted. Two names
    // falling together would leave fewer than three files.
    for (const auto& [name, bytes] : ReadTree(dir / "out")) files += name.back() == '/' ? 0 : 1;
    EXPECT_EQ(files, 3u);
}

// ---- the entry test

TEST(ExtractEntryTest, RemembersResultsUntilReset) {
    TempDir dir;
    // The second search starts 4 bytes past the first signature and so finds the central header of
    // b.txt, whose CRC lies at offset 16. The compressed data remain sound, so b.txt fails only
    // when the CRC is compared.
    ASSERT_TRUE(test::RunPythonIn(dir.path(), R"(
import struct, sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for n in ('a.txt', 'b.txt', 'c.txt'):
        z.writestr(n, n * 1000)
raw = bytearray(open(sys.argv[1], 'rb').read())
cd = raw.find(b'PK\x01\x02')
cd = raw.find(b'PK\x01\x02', cd + 4)
struct.pack_into('<I', raw, cd + 16, 0x12345678)
open(sys.argv[1], 'wb').write(raw)
)",
                                  {dir / "t.zip"}));
    TVexaUnpack unpack;
    unpack.SetZipName(dir / "t.zip");
    unpack.ReadZip();
    unpack.SetDestDir(dir / "dest");
    // OnStartUnZip is raised when an entry is tested as well, so this counts real test runs and
    // shows when a remembered result was used instead.
    int extractions = 0;
    unpack.OnStartUnZip = [&](TVexaUnpack*, int, std::string&, bool&) { ++extractions; };
    EXPECT_TRUE(unpack.GetFileIsOK(0));
    EXPECT_FALSE(unpack.GetFileIsOK(1));
    EXPECT_EQ(extractions, 2);
    EXPECT_FALSE(unpack.FileIsOK(1));
    EXPECT_TRUE(unpack.FileIsOK(0));
    EXPECT_EQ(extractions, 2);  // remembered, not tested again
    // Forgets the result of this entry only; the next FileIsOK has to test it again, which brings
    // the count to 3.
    unpack.ResetFileIsOK(1);
    EXPECT_FALSE(unpack.FileIsOK(1));
    EXPECT_EQ(extractions, 3);
    EXPECT_FALSE(unpack.CheckArchive());
    // Testing leaves the caller's settings as they were, both the destination and the choice about
    // folders.
    EXPECT_EQ(unpack.DestDir(), dir / "dest");
    EXPECT_FALSE(unpack.RecreateDirs());
    EXPECT_FALSE(DirectoryExists(dir / "dest"));  // a test writes nothing
    // Three entries have the indexes 0 to 2; an index past the end throws and is not reported as a
    // bad entry.
    EXPECT_THROW(unpack.GetFileIsOK(3), EListError);
}

TEST(ExtractEntryTest, CheckArchiveOfASoundArchive) {
    TempDir dir;
    // A stored folder and five files of 9999 bytes each: the folder has no data to check and must
    // not spoil the verdict.
    ASSERT_TRUE(
        test::RunPythonIn(dir.path(),
                          "import sys, zipfile\n"
                          "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                          "    z.writestr('d/', '')\n"
                          "    for i in range(5): z.writestr('d/%d' % i, str(i) * 9999)\n",
                          {dir / "ok.zip"}));
    TVexaUnpack unpack;
    unpack.SetZipName(dir / "ok.zip");
    unpack.SetRecreateDirs(false);
    EXPECT_TRUE(unpack.CheckArchive());
    EXPECT_FALSE(unpack.RecreateDirs());
    // Every entry was tested although the caller never asked for all of them, and the setting
    // reads false again afterwards.
    EXPECT_FALSE(unpack.DoAll());
    // No destination was set, which means the current folder, so files written by the test would
    // have appeared in d right here.
    EXPECT_FALSE(DirectoryExists("d"));
}

}  // namespace
}  // namespace vexa
