// Archives read in one pass from a stream that cannot seek: the engine's reader over a
// trickling stream, and `tarnel -i -` fed through a pipe by the peers that write to one,
// compared with bsdtar reading the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine/base/engine_exceptions.h"
#include "engine/format/le_bytes.h"
#include "engine/reader/entry_target.h"
#include "engine/reader/one_pass_reader.h"
#include "support/crc32.h"
#include "testlib/peer_archives.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

using test::ReadFile;
using test::ShellQuote;
using test::TempDir;
using test::WriteFile;

// Bytes served a few at a time, with no way back: a pipe, as the reader sees it.
class TTrickleStream final : public TStream {
  public:
    // The default of 7 bytes is smaller than the records of the format, so a 30-byte local header
    // takes five reads and signatures can be split between two.
    explicit TTrickleStream(std::string Bytes, size_t Chunk = 7)
        : FBytes(std::move(Bytes)), FChunk(Chunk) {}
    // Gives the smallest of what was asked, the chunk and what is left, so a short count is normal
    // and does not mean the end; that is told by 0. Asked for 30 bytes with the default chunk it
    // gives 7, and the caller has to ask again.
    int64_t Read(void* buffer, int64_t count) override {
        const size_t n = std::min({static_cast<size_t>(count), FChunk, FBytes.size() - FAt});
        std::copy_n(FBytes.data() + FAt, n, static_cast<char*>(buffer));
        FAt += n;
        return static_cast<int64_t>(n);
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    // Throws rather than returning a position, so a reader that tried to go back or skip by
    // seeking would be noticed here instead of reading on from the wrong place.
    int64_t Seek(int64_t, TSeekOrigin) override { throw EStreamError("cannot seek a pipe"); }
    void SetSize(int64_t) override {}

  private:
    std::string FBytes;
    size_t FChunk;
    // Moves forward by what Read handed out, which is capped by the bytes left, so it stays within
    // FBytes.size() and the subtraction in Read cannot wrap.
    size_t FAt = 0;
};

class TBytesTarget final : public TEntryTarget {
  public:
    // Appends, since one entry may arrive in several pieces; ReadAll makes a new target for each
    // entry to keep their bytes apart.
    void Write(std::span<const uint8_t> b) override { Bytes.append(b.begin(), b.end()); }
    std::string Bytes;
};

// What came out of an entry and how it ended. The bytes are kept for a failed entry too, so look
// at the verdict before relying on them.
struct TReadEntry {
    std::string Bytes;
    TEntryVerdict Verdict;
};

// Every entry of the archive, read in stored order; Finish checks the directory.
std::map<std::string, TReadEntry> ReadAll(const std::string& Archive,
                                          const std::string& Password = "") {
    // Declared before the reader that is built on it, and so destroyed after it.
    TTrickleStream in(Archive);
    TOnePassReader reader(in);
    reader.SetPassword(Password);
    std::map<std::string, TReadEntry> out;
    while (const TOnePassEntry* e = reader.Next()) {
        TBytesTarget target;
        const TEntryVerdict verdict = reader.Read(target, {});
        // The name is taken after Read, so the entry Next returned has to stay valid until the
        // following Next. Entries with the same name overwrite each other here: the size of the
        // map counts distinct names.
        out[e->Name] = {target.Bytes, verdict};
    }
    // Comes after Next has returned null, because the central directory lies behind the last entry
    // and a stream without seeking reaches it last.
    reader.Finish();
    return out;
}

// A stored entry written without sizes: local header with bit 3, the data, a descriptor
// (with its signature or without); then its central header and the end record.
std::string StreamedStoredArchive(const std::string& Name, const std::string& Data, bool Signed) {
    // The fixed part of a local header. What is not set below stays zero: method 0 (stored), no
    // time, and the CRC and sizes that the descriptor gives later.
    std::string local(30, '\0');
    // Writes the low `width` bytes of v, lowest first, whatever the byte order of the machine:
    // 0x04034b50 in 4 bytes becomes 50 4B 03 04, which is "PK\x03\x04". The string must already
    // reach to at + width.
    auto put = [](std::string& s, size_t at, uint64_t v, int width) {
        for (int i = 0; i < width; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
    };
    const uint32_t crc =
        Crc32Of(std::span(reinterpret_cast<const uint8_t*>(Data.data()), Data.size()));
    put(local, 0, 0x04034b50, 4);
    put(local, 4, 20, 2);
    // The flags field: 8 is bit 3, which tells the reader that the CRC and sizes follow the data.
    // Without it the zero sizes above would mean an empty entry.
    put(local, 6, 8, 2);
    put(local, 26, Name.size(), 2);
    // Signature, CRC, packed size and unpacked size, 4 bytes each. The two sizes are equal because
    // stored data are not packed.
    std::string descriptor(16, '\0');
    put(descriptor, 0, 0x08074b50, 4);
    put(descriptor, 4, crc, 4);
    put(descriptor, 8, Data.size(), 4);
    put(descriptor, 12, Data.size(), 4);
    // Here the CRC and sizes are known and filled in. The local header offset at 42 stays zero,
    // which is right because the only entry starts the archive.
    std::string central(46, '\0');
    put(central, 0, 0x02014b50, 4);
    put(central, 6, 20, 2);
    put(central, 8, 8, 2);
    put(central, 16, crc, 4);
    put(central, 20, Data.size(), 4);
    put(central, 24, Data.size(), 4);
    put(central, 28, Name.size(), 2);
    // Dropping the first 4 bytes leaves the unsigned form, 12 bytes of CRC and sizes that nothing
    // announces.
    const std::string entries = local + Name + Data + (Signed ? descriptor : descriptor.substr(4));
    // The end record: one entry on this disk and in total, then the size and the offset of the
    // directory. For the name "empty" without data the signed form puts the directory at 30 + 5 +
    // 16 = 51, the unsigned one at 47.
    std::string end(22, '\0');
    put(end, 0, 0x06054b50, 4);
    put(end, 8, 1, 2);
    put(end, 10, 1, 2);
    put(end, 12, central.size() + Name.size(), 4);
    put(end, 16, entries.size(), 4);
    return entries + central + Name + end;
}

TEST(OnePassReader, StoredDataWithoutSizesEndAtTheDescriptorThatFitsThem) {
    // Inside the data: a descriptor signature with sizes that are not the distance, and one
    // with the distance and a record after it, but the wrong CRC; only the real one ends the
    // entry.
    std::string fake(16, '\0');
    // After the signature come zeros, so this descriptor claims 0 bytes while the 4 bytes of
    // "head" already lie before it.
    fake.replace(0, 4, "PK\x07\x08");
    std::string data = "head" + fake + "middle";
    // The CRC field of the second decoy, 0x11111111, is the one thing that gives it away; its
    // sizes are made to fit.
    std::string distance = "PK\x07\x08" + std::string(4, '\x11');
    const uint32_t at = static_cast<uint32_t>(data.size());
    // Writes the distance twice, as packed and as unpacked size, lowest byte first: 4 + 16 + 6 =
    // 26 bytes lie before this decoy, so both sizes read 1A 00 00 00.
    for (int i = 0; i < 8; ++i) distance.push_back(static_cast<char>(at >> (8 * (i % 4))));
    data += distance + "PK, as a record after it would start";
    for (const bool signed_ : {true, false}) {
        const auto entries = ReadAll(StreamedStoredArchive("s.bin", data, signed_));
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_TRUE(entries.at("s.bin").Verdict.Good()) << entries.at("s.bin").Verdict.Reason();
        EXPECT_EQ(entries.at("s.bin").Bytes, data) << signed_;
        // With no data the descriptor follows the name at once, so the end has to be recognised
        // before a single byte of data is read.
        EXPECT_TRUE(
            ReadAll(StreamedStoredArchive("empty", "", signed_)).at("empty").Verdict.Good());
    }
}

TEST(OnePassReader, PeerArchivesTrickledGiveEveryFileWhole) {
    if (!test::HaveTool("zip")) GTEST_SKIP() << "zip not installed";
    TempDir dir;
    const std::string big = test::RandomBytesString(200000, 3);
    std::string text;
    for (int i = 0; i < 30000; ++i) text += std::to_string(i) + "\n";
    WriteFile(dir / "tree/big.bin", big);
    WriteFile(dir / "tree/sub/text.txt", text);
    WriteFile(dir / "tree/empty", "");
    // Deflated, encrypted and bzip2 entries. The password is given to the reader for all three
    // archives, so it must do no harm where nothing is encrypted.
    for (const char* options : {"-qr -", "-qr -e -P pw -", "-qr -Z bzip2 -"}) {
        const test::CommandResult zip = test::RunCommand("cd " + ShellQuote(dir / "tree") +
                                                         " && zip " + std::string(options) + " .");
        ASSERT_EQ(zip.exitCode, 0) << options;
        const auto entries = ReadAll(zip.out, "pw");
        // Three files and the folder entry "sub/", which zip -r writes as well.
        ASSERT_EQ(entries.size(), 4u) << options;
        for (const auto& [name, e] : entries) EXPECT_TRUE(e.Verdict.Good()) << options << name;
        EXPECT_EQ(entries.at("big.bin").Bytes, big) << options;
        EXPECT_EQ(entries.at("sub/text.txt").Bytes, text) << options;
    }
}

TEST(OnePassReader, WrongPasswordFailsEntriesOrTheStreamWhereTheirEndIsLost) {
    if (!test::HaveTool("zip")) GTEST_SKIP() << "zip not installed";
    TempDir dir;
    WriteFile(dir / "tree/a.txt", std::string(10000, 'a'));
    WriteFile(dir / "tree/b.txt", "bee");
    // Written to a file, the sizes are in the local headers: each entry fails alone.
    ASSERT_EQ(test::RunCommand("cd " + ShellQuote(dir / "tree") + " && zip -qr -e -P pw " +
                               ShellQuote(dir / "sized.zip") + " .")
                  .exitCode,
              0);
    const auto entries = ReadAll(ReadFile(dir / "sized.zip"), "wrong");
    // There are no subfolders in this tree, hence no folder entries, which hold no encrypted data
    // to fail on.
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& [name, e] : entries)
        EXPECT_EQ(e.Verdict.Fault, TEntryFault::BadPassword) << name;
    // Written to a pipe, a deflated entry's end is found by decoding it, or without the key
    // by its signed descriptor; without either the stream cannot go on.
    const std::string tree = ShellQuote(dir / "tree");
    const test::CommandResult piped = test::RunCommand("cd " + tree + " && zip -qr -e -P pw - .");
    const auto streamed = ReadAll(piped.out, "wrong");
    ASSERT_EQ(streamed.size(), 2u);
    for (const auto& [name, e] : streamed)
        EXPECT_EQ(e.Verdict.Fault, TEntryFault::BadPassword) << name;
    // Cuts out the signature of the last descriptor before the first central header, leaving its
    // CRC and sizes. Nothing else is adjusted, so the end record still gives the directory's old
    // offset, 4 bytes too far.
    WriteFile(dir / "unsign.py",
              "import sys\n"
              "d = sys.stdin.buffer.read()\n"
              "i = d.rfind(b'PK\\x07\\x08', 0, d.find(b'PK\\x01\\x02'))\n"
              "sys.stdout.buffer.write(d[:i] + d[i + 4:])\n");
    // Packs a.txt alone, so the descriptor that loses its signature is the one of the entry read
    // below.
    const test::CommandResult unsigned_ = test::RunCommand(
        "cd " + tree + " && zip -qr -e -P pw - a.txt | python3 " + ShellQuote(dir / "unsign.py"));
    EXPECT_THROW(ReadAll(unsigned_.out, "wrong"), EBadZipFile);
    // The same bytes with the right key: decoding the deflated data shows where they end, so the
    // missing signature does not matter.
    EXPECT_TRUE(ReadAll(unsigned_.out, "pw").at("a.txt").Verdict.Good());
}

// ---- the console: `cat archive | tarnel -Action UNZIP|LIST|TEST -i -`

struct TCliRun {
    int ExitCode;
    std::vector<std::string> Out;
};

// tarnel reading `Archive` from a pipe (or, with FromFile, with the file as standard input).
TCliRun TarnelOnStdin(const std::string& Archive, const std::string& Args, bool FromFile = false) {
    const std::string tarnel = ShellQuote(test::TarnelExe()) + " " + Args + " -ExitCode";
    // The shell reports the status of the last command in a pipeline, so the exit code is tarnel's
    // and not cat's. A run that hangs is ended after 120 seconds with timeout's own status, 124,
    // instead of blocking the tests.
    const test::CommandResult r =
        test::RunCommand(FromFile ? "timeout 120 " + tarnel + " < " + ShellQuote(Archive)
                                  : "cat " + ShellQuote(Archive) + " | timeout 120 " + tarnel);
    return {r.exitCode, test::SplitLines(r.out)};
}

// Gives an empty string when nothing was printed, so that a silent run fails a comparison instead
// of calling back() on an empty vector.
std::string LastLine(const TCliRun& r) {
    return r.Out.empty() ? "" : r.Out.back();
}

// Four files in two folders, sub and sub/deep, which zip -r makes into 6 entries. Tests below
// depend on this: the progress test counts the entries, the damage test looks for "big.bin", and
// the LIST check looks for sub/deep/small.txt.
void MakeTree(const TempDir& dir) {
    WriteFile(dir / "tree/big.bin", test::RandomBytesString(300000, 9));
    std::string text;
    for (int i = 0; i < 40000; ++i) text += std::to_string(i) + " line\n";
    WriteFile(dir / "tree/sub/text.txt", text);
    WriteFile(dir / "tree/sub/deep/small.txt", "small\n");
    WriteFile(dir / "tree/empty", "");
}

// UNZIP from a pipe gives bsdtar's tree of the same bytes (or, where bsdtar is wrong, the
// packed tree itself); TEST passes; LIST lists them all.
void ExpectReadLikeBsdtar(const TempDir& dir, const std::string& archive, const std::string& what,
                          const std::string& password = "", bool bsdtarReadsIt = true) {
    // Both folders carry `what` in their name, so several archives can be checked in one TempDir
    // without their trees mixing.
    const std::string out = dir / ("out-" + what);
    std::string oracle = dir / ("bsdtar-" + what);
    const std::string pw = password.empty() ? "" : " -Password " + password;
    const TCliRun unzip = TarnelOnStdin(archive, "-Action UNZIP -i - -o " + ShellQuote(out) + pw);
    EXPECT_EQ(LastLine(unzip), "Finish:OK") << what;
    if (bsdtarReadsIt) {
        // WriteFile is used to get the folder made, since bsdtar is started inside it. The file
        // itself has to go again, or it would show up as a difference between the trees.
        WriteFile(oracle + "/.keep", "");
        std::remove((oracle + "/.keep").c_str());
        ASSERT_EQ(
            test::RunCommand("cd " + ShellQuote(oracle) + " && bsdtar -xf " + ShellQuote(archive) +
                             (password.empty() ? "" : " --passphrase " + password))
                .exitCode,
            0)
            << what;
    } else {
        oracle = dir / "tree";
    }
    EXPECT_EQ(test::ReadTree(out), test::ReadTree(oracle)) << what;
    EXPECT_EQ(LastLine(TarnelOnStdin(archive, "-Action TEST -i -" + pw)), "Finish:OK") << what;
    const TCliRun list = TarnelOnStdin(archive, "-Action LIST -i -" + pw);
    EXPECT_EQ(list.ExitCode, 0) << what;
    // The space before the path makes the match start at the name, so a longer path that merely
    // ends in the same way does not count.
    EXPECT_NE(std::find_if(list.Out.begin(), list.Out.end(),
                           [](const std::string& l) { return l.ends_with(" sub/deep/small.txt"); }),
              list.Out.end())
        << what;
}

TEST(OnePassCli, PeersWritingToPipesAreReadAsBsdtarReadsThem) {
    if (!test::HaveTool("bsdtar")) GTEST_SKIP() << "bsdtar not installed";
    TempDir dir;
    MakeTree(dir);
    const std::string tree = ShellQuote(dir / "tree");
    struct Peer {
        const char* what;
        const char* tool;
        std::string command;  // writes the archive to standard output, a pipe
        const char* password;
        bool bsdtarReadsIt = true;
    };
    // Pipe has no tell or seek, so zipfile takes its output as not seekable and writes descriptors
    // after the data instead of going back to the headers. The second argument is the name of a
    // zipfile constant such as ZIP_STORED. Folders get no entries and must be made from the paths
    // of the files.
    const std::string python =
        "import sys, zipfile, os\n"
        "class Pipe:\n"
        "    def write(self, b): return sys.stdout.buffer.write(b)\n"
        "    def flush(self): sys.stdout.buffer.flush()\n"
        "with zipfile.ZipFile(Pipe(), 'w', getattr(zipfile, sys.argv[2])) as z:\n"
        "    for root, _, files in os.walk(sys.argv[1]):\n"
        "        for f in files:\n"
        "            p = os.path.join(root, f)\n"
        "            z.write(p, os.path.relpath(p, sys.argv[1]))\n";
    WriteFile(dir / "pipe_zip.py", python);
    const std::string py = "python3 " + ShellQuote(dir / "pipe_zip.py") + " " + tree + " ";
    // Where a command needs an archive on disk first, it puts it beside the tree and not in it:
    // inside, it could be packed itself and would appear in the comparison with the tree.
    const std::vector<Peer> peers = {
        {"infozip-pipe", "zip", "cd " + tree + " && zip -qr - .", ""},
        {"infozip-sizes", "zip", "cd " + tree + " && zip -qr ../s.zip . && cat ../s.zip", ""},
        // bsdtar takes the CRC from the local header here, which holds none: it fails.
        {"infozip-zipcrypto", "zip", "cd " + tree + " && zip -qr -e -P Secret - .", "Secret",
         false},
        {"jar", "jar", "jar c -C " + tree + " .", ""},
        {"python-stored", "python3", py + "ZIP_STORED", ""},
        {"python-deflated", "python3", py + "ZIP_DEFLATED", ""},
        {"python-bzip2", "python3", py + "ZIP_BZIP2", ""},
        {"python-lzma", "python3", py + "ZIP_LZMA", ""},
        {"7zz-aes", "7zz",
         "cd " + tree +
             " && 7zz a -tzip -pSecret -mem=AES256 ../a.zip . >/dev/null && cat ../a.zip",
         "Secret"},
        {"7zz-aes-rewritten-without-sizes", "7zz",
         "cd " + tree + " && 7zz a -tzip -pSecret -mem=AES128 ../b.zip . >/dev/null && python3 " +
             ShellQuote(test::SourceDir() + "/tests/testlib/as_streamed.py") +
             " ../b.zip ../c.zip" + " && cat ../c.zip",
         "Secret"},
        {"streamed-xz", "python3",
         "python3 " + ShellQuote(test::SourceDir() + "/tests/testlib/streamed_zip.py") + " " +
             tree + " xz",
         ""},
        {"streamed-zstd-unsigned-zip64", "zstd",
         "python3 " + ShellQuote(test::SourceDir() + "/tests/testlib/streamed_zip.py") + " " +
             tree + " zstd unsigned zip64",
         ""},
    };
    for (const Peer& p : peers) {
        // A missing tool drops its own row and leaves the other peers to run.
        if (!test::HaveTool(p.tool)) continue;
        const std::string archive = dir / (std::string(p.what) + ".zip");
        // Passing through cat makes the tool's standard output a pipe even though the bytes end up
        // in a file. The parentheses keep a chain of commands joined by && together in front of
        // that pipe.
        ASSERT_EQ(test::RunCommand("(" + p.command + ") | cat > " + ShellQuote(archive)).exitCode,
                  0)
            << p.what;
        ExpectReadLikeBsdtar(dir, archive, p.what, p.password, p.bsdtarReadsIt);
    }
}

TEST(OnePassCli, GoWritingToAPipeIsReadAsBsdtarReadsIt) {
    if (!test::HaveTool("go") || !test::HaveTool("bsdtar")) GTEST_SKIP() << "go not installed";
    TempDir dir;
    MakeTree(dir);
    // Create is not told a size, so Go's writer puts the CRC and sizes in a descriptor after each
    // entry's data. The walk returns early for folders, so these have no entries of their own.
    WriteFile(dir / "gozip/main.go",
              "package main\n"
              "import (\"archive/zip\"; \"io\"; \"os\"; \"path/filepath\")\n"
              "func main() {\n"
              "\tw := zip.NewWriter(os.Stdout)\n"
              "\tfilepath.Walk(os.Args[1], func(p string, i os.FileInfo, e error) error {\n"
              "\t\tif i.IsDir() { return nil }\n"
              "\t\trel, _ := filepath.Rel(os.Args[1], p)\n"
              "\t\tf, _ := w.Create(rel)\n"
              "\t\tr, _ := os.Open(p)\n"
              "\t\tio.Copy(f, r)\n"
              "\t\treturn r.Close()\n"
              "\t})\n"
              "\tw.Close()\n"
              "}\n");
    const std::string archive = dir / "go.zip";
    // HOME and the build cache point into the temporary folder, so the build leaves nothing in the
    // user's own.
    ASSERT_EQ(
        test::RunCommand("cd " + ShellQuote(dir / "gozip") + " && HOME=" + ShellQuote(dir.path()) +
                         " GOCACHE=" + ShellQuote(dir / "cache") + " go run main.go " +
                         ShellQuote(dir / "tree") + " | cat > " + ShellQuote(archive))
            .exitCode,
        0);
    ExpectReadLikeBsdtar(dir, archive, "go");
}

// A stream damaged anywhere fails the run, naming what went wrong.
TEST(OnePassCli, DamagedStreamsFail) {
    if (!test::HaveTool("zip")) GTEST_SKIP() << "zip not installed";
    TempDir dir;
    MakeTree(dir);
    const test::CommandResult zip =
        test::RunCommand("cd " + ShellQuote(dir / "tree") + " && zip -qr - .");
    ASSERT_EQ(zip.exitCode, 0);
    const std::string& good = zip.out;
    const size_t firstCentral = good.find("PK\x01\x02");
    const size_t lastCentral = good.rfind("PK\x01\x02");
    const size_t end = good.find("PK\x05\x06");
    ASSERT_NE(end, std::string::npos);
    std::string flipped = good;
    // Counts from the name in the local header of big.bin. Its 300000 random bytes do not shrink,
    // so 40000 further on is still within its data, and XOR with a value other than zero is sure
    // to change the byte.
    flipped[good.find("big.bin") + 40000] ^= 0x55;
    // Repeats the last central header just before the end record, so the directory names an entry
    // twice that came once. The end record itself keeps its old values.
    std::string extraListed =
        good.substr(0, end) + good.substr(lastCentral, end - lastCentral) + good.substr(end);
    struct Case {
        const char* what;
        std::string bytes;
        const char* says;
    };
    // Half of the bytes before the directory ends inside big.bin, which takes up more than half of
    // them. In the case lacking an entry, the last central header is cut out and the end record is
    // kept unchanged.
    const std::vector<Case> cases = {
        {"flipped data byte", flipped, "entry failed"},
        {"cut inside an entry", good.substr(0, firstCentral / 2), "cannot be found"},
        {"no directory", good.substr(0, firstCentral), "without its central directory"},
        {"directory lacks an entry", good.substr(0, lastCentral) + good.substr(end),
         "the stream held"},
        {"directory lists one more", extraListed, "did not hold"},
        {"no archive", "just some text", "Not a ZIP"},
    };
    for (const Case& c : cases) {
        WriteFile(dir / "bad.zip", c.bytes);
        const TCliRun r = TarnelOnStdin(dir / "bad.zip", "-Action TEST -i -");
        EXPECT_NE(r.ExitCode, 0) << c.what;
        // The exit code alone would also be non-zero for a run stopped by the timeout; the last
        // line shows that tarnel ended by itself and gave the expected reason.
        EXPECT_TRUE(LastLine(r).starts_with("Failed:")) << c.what << ": " << LastLine(r);
        EXPECT_NE(LastLine(r).find(c.says), std::string::npos) << c.what << ": " << LastLine(r);
    }
}

// From a file the lines are the share of the archive read; from a pipe, whose size is not
// known, a 0 per finished entry and 100 at the end.
TEST(OnePassCli, ProgressFollowsWhatStandardInputIs) {
    if (!test::HaveTool("zip")) GTEST_SKIP() << "zip not installed";
    TempDir dir;
    MakeTree(dir);
    const std::string archive = dir / "a.zip";
    ASSERT_EQ(test::RunCommand("cd " + ShellQuote(dir / "tree") + " && zip -qr - . | cat > " +
                               ShellQuote(archive))
                  .exitCode,
              0);
    const TCliRun piped = TarnelOnStdin(archive, "-Action TEST -i -");
    const std::vector<std::string> expected = {"0", "0", "0", "0", "0", "0", "100", "Finish:OK"};
    EXPECT_EQ(piped.Out, expected);  // 6 entries: 4 files, 2 folders
    const TCliRun file = TarnelOnStdin(archive, "-Action TEST -i -", true);
    // Makes sure that the index size() - 2 below exists and that there is at least one progress
    // line before the final 100.
    ASSERT_GE(file.Out.size(), 3u);
    EXPECT_EQ(file.Out[file.Out.size() - 2], "100");
    EXPECT_EQ(file.Out.back(), "Finish:OK");
    // Leaves out the last line, as std::stoi would throw on "Finish:OK". The lines are compared as
    // numbers because as text "100" would sort before "20"; repeated values are allowed.
    EXPECT_TRUE(std::is_sorted(
        file.Out.begin(), file.Out.end() - 1,
        [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); }));
}

TEST(OnePassCli, StandardInputIsOnlyForTheReadingActions) {
    TempDir dir;
    for (const char* action : {"FIX", "COPYFILE"}) {
        // The file "none" is not created, so cat sends nothing and tarnel's standard input is
        // empty; the status checked is still tarnel's, being last in the pipeline.
        const TCliRun r = TarnelOnStdin(
            dir / "none", std::string("-Action ") + action + " -i - -o " + ShellQuote(dir / "x"));
        EXPECT_EQ(r.ExitCode, 3) << action;
    }
}

}  // namespace
}  // namespace vexa
