// Encrypted archives end to end: archives the peers encrypt (7-Zip with each AES strength and
// ZipCrypto, Info-ZIP zip also from standard input, the Python writer of tests/testlib) come
// out byte for byte; archives the writer encrypts open in the peers; wrong passwords, altered
// data and the writer's refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/vexa_pack.h"
#include "engine/vexa_unpack.h"
#include "testlib/peer_archives.h"
#include "testlib/reader_fixtures.h"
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

using TTree = std::map<std::string, std::string>;

// Four files that take different paths through the codecs: compressible text, 70000 random bytes
// that deflate cannot shrink, an empty file and a short one in a subfolder. Their number matters:
// Pack() expects Zip() to return 4, and the wrong-password test counts four questions and four
// skips.
void MakeTree(const std::string& root) {
    std::string text;
    for (int i = 0; i < 800; ++i) text += "line " + std::to_string(i) + " of a compressible file\n";
    WriteFile(root + "/a.txt", text);
    WriteFile(root + "/b.bin", test::RandomBytesString(70000, 11));
    WriteFile(root + "/empty.txt", "");
    WriteFile(root + "/sub/c.txt", "hello");
}

// The script takes the archive, the password, the method with its options, then the names to pack,
// all relative to the folder the command runs in.
std::string PythonWriter() {
    return "python3 " + ShellQuote(test::SourceDir() + "/tests/testlib/zipcrypto_zip.py");
}

// What one run of Unpack() gives: done is the return value of UnZip(), failed the reader's own
// count of failed entries, and skips the reported reasons and names in the order they came.
struct TUnpackResult {
    int done = 0;
    int failed = 0;
    std::vector<std::pair<TSkipReason, std::string>> skips;
};

// Unpacks the whole archive into out, with its folders. A test that needs handlers or other
// settings passes its own reader as configured and can question it afterwards; the name, password,
// target folder, overwrite mode and OnSkippingFile set here replace what that reader had.
TUnpackResult Unpack(const std::string& archive, const std::string& out,
                     const RawByteString& password, TVexaUnpack* configured = nullptr) {
    TVexaUnpack own;
    TVexaUnpack& z = configured ? *configured : own;
    TUnpackResult r;
    z.SetZipName(archive);
    z.SetDoAll(true);
    z.SetRecreateDirs(true);
    z.SetOverwriteMode(Always);
    z.SetDestDir(out);
    z.SetPassword(password);
    z.OnSkippingFile = [&](TVexaUnpack*, TSkipReason why, const std::string& name, int, bool&) {
        r.skips.emplace_back(why, name);
    };
    r.done = z.UnZip();
    r.failed = z.FailedEntryCount();
    return r;
}

// The files of a tree (folders left out: peers differ in whether they store folder entries).
TTree FilesOf(const TTree& tree) {
    TTree files;
    // Folder names end in a slash in the tree map. The empty() test comes first because back() on
    // an empty string is undefined.
    for (const auto& [name, data] : tree)
        if (name.empty() || name.back() != '/') files.emplace(name, data);
    return files;
}

// Packs a tree made by MakeTree() with names relative to src. As with Unpack(), a configured
// packer keeps its hooks and its EncryptBeforeCompress setting, while password, strength and level
// come from the arguments.
void Pack(const std::string& src, const std::string& archive, const RawByteString& password,
          TEncryptStrength strength, int level, TVexaPack* configured = nullptr) {
    TVexaPack own;
    TVexaPack& z = configured ? *configured : own;
    z.SetZipName(archive);
    z.SetRootDir(src);
    z.SetRelativePaths(true);
    z.SetPassword(password);
    z.SetEncryptStrength(strength);
    z.SetPackLevel(level);
    z.FilesList() = {src + "/*.*"};
    // A failed ASSERT leaves this helper but not the calling test, which then goes on with
    // whatever archive there is.
    ASSERT_EQ(z.Zip(), 4);
}

TEST(EncryptedArchives, PeerArchivesUnpackByteForByte) {
    struct Case {
        const char* label;
        const char* tool;
        std::string command;  // run in src, writes ../p.zip
    };
    // The pieces join to, for example, "python3 '<script>' ../p.zip pw deflated --descriptor a.txt
    // b.bin empty.txt sub/c.txt".
    const std::string py = PythonWriter() + " ../p.zip pw ";
    const std::string pyFiles = " a.txt b.bin empty.txt sub/c.txt";
    // The stored cases (-mx=0, -qr0, stored) decrypt with no inflater behind the cipher, so a
    // wrong byte shows up in the output itself and not as a broken deflate stream.
    const Case cases[] = {
        {"7zz AES128", "7zz", "7zz a -tzip -ppw -mem=AES128 ../p.zip ."},
        {"7zz AES192", "7zz", "7zz a -tzip -ppw -mem=AES192 ../p.zip ."},
        {"7zz AES256", "7zz", "7zz a -tzip -ppw -mem=AES256 ../p.zip ."},
        {"7zz AES256 stored", "7zz", "7zz a -tzip -ppw -mem=AES256 -mx=0 ../p.zip ."},
        {"7zz ZipCrypto", "7zz", "7zz a -tzip -ppw -mem=ZipCrypto ../p.zip ."},
        {"zip", "zip", "zip -qr -P pw ../p.zip ."},
        {"zip stored", "zip", "zip -qr0 -P pw ../p.zip ."},
        {"python stored", "python3", py + "stored" + pyFiles},
        {"python deflated", "python3", py + "deflated" + pyFiles},
        {"python with descriptors", "python3", py + "deflated --descriptor" + pyFiles},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A missing tool drops its own cases and leaves the others running, so on a machine with
        // none of the tools this test passes without checking an archive.
        if (!HaveTool(c.tool)) continue;
        TempDir dir;
        MakeTree(dir / "src");
        // The command runs inside src so that entry names are relative, and the archive goes one
        // folder up so that it does not become part of what "." packs.
        ASSERT_EQ(RunCommand("cd " + ShellQuote(dir / "src") + " && " + c.command + " >/dev/null")
                      .exitCode,
                  0);
        const TUnpackResult r = Unpack(dir / "p.zip", dir / "out", "pw");
        EXPECT_EQ(r.failed, 0);
        EXPECT_TRUE(r.skips.empty());
        EXPECT_EQ(FilesOf(ReadTree(dir / "out")), FilesOf(ReadTree(dir / "src")));
    }
}

// zip reading standard input cannot seek back: flag bit 3, and the check byte is the time's.
TEST(EncryptedArchives, StreamedZipEntryChecksTheTime) {
    if (!HaveTool("zip")) GTEST_SKIP() << "no zip";
    TempDir dir;
    // Half random and half a single repeated letter, so the entry holds data that deflate cannot
    // shrink next to data it shrinks strongly.
    const std::string data = test::RandomBytesString(5000, 2) + std::string(5000, 'z');
    WriteFile(dir / "in.bin", data);
    ASSERT_EQ(
        RunCommand("cd " + ShellQuote(dir.path()) + " && zip -q -P pw s.zip - < in.bin").exitCode,
        0);
    const auto oracle = test::PythonInfoList(dir / "s.zip");
    ASSERT_EQ(oracle.size(), 1u);
    // 9 is bit 0, encrypted, plus bit 3, CRC and sizes after the data. Without bit 3 the check
    // byte would come from the CRC and the test would no longer cover the time, so the flags are
    // confirmed with Python's reading of the archive first.
    ASSERT_EQ(oracle[0].flags & 9, 9);
    const TUnpackResult r = Unpack(dir / "s.zip", dir / "out", "pw");
    EXPECT_EQ(r.failed, 0);
    // zip names an entry read from standard input "-", and that is the file name to look for.
    EXPECT_EQ(ReadFile(dir / "out/-"), data);
}

// A split set: the encrypted data go on in the next parts.
TEST(EncryptedArchives, SplitSetFromZip) {
    if (!HaveTool("zip")) GTEST_SKIP() << "no zip";
    // Stored and deflated entries both have to run on across the part ends.
    for (const char* level : {"-0", "-6"}) {
        SCOPED_TRACE(level);
        TempDir dir;
        MakeTree(dir / "src");
        // With the 70000 bytes of b.bin this makes 420000 random bytes, which stay that size at
        // either level. Parts of 100k therefore give more than three files before the last one,
        // and the check for split.z03 below proves that the set was really split.
        WriteFile(dir / "src/big.bin", test::RandomBytesString(350000, 21));
        ASSERT_EQ(RunCommand("cd " + ShellQuote(dir / "src") + " && zip -q -r -s 100k " + level +
                             " -P pw ../split.zip .")
                      .exitCode,
                  0);
        ASSERT_TRUE(FileExists(dir / "split.z03"));
        const TUnpackResult r = Unpack(dir / "split.zip", dir / "out", "pw");
        EXPECT_EQ(r.failed, 0);
        EXPECT_EQ(FilesOf(ReadTree(dir / "out")), FilesOf(ReadTree(dir / "src")));
    }
}

// A set cut inside the second entry's 12-byte encryption header: the header is read on in
// the next part, and a wrong first password steps back across the cut for the second.
TEST(EncryptedArchives, AnEncryptionHeaderCutByThePartEnd) {
    if (!test::HavePython()) GTEST_SKIP() << "python3 missing";
    TempDir dir;
    WriteFile(dir / "src/one.txt", "first entry");
    WriteFile(dir / "src/two.txt", "second entry, its header cut in two");
    ASSERT_EQ(RunCommand("cd " + ShellQuote(dir / "src") + " && " + PythonWriter() + " " +
                         ShellQuote(dir / "whole.zip") + " pw stored one.txt two.txt")
                  .exitCode,
              0);
    // The script turns one archive into a two-part set. It cuts 5 bytes into the second entry's
    // encryption header, so cut.z01 ends with those 5 and cut.zip starts with the other 7. Offsets
    // that now lie in the second part are lowered by the length of the first, and the end record
    // names part 1, counted from 0, as its own and the directory's. Both local headers stay in the
    // first part, so their central entries keep part 0 and their offsets.
    ASSERT_TRUE(test::RunPython(R"PY(
import sys, struct, os
d = sys.argv[1]
b = bytearray(open(os.path.join(d, 'whole.zip'), 'rb').read())
second = b.find(b'PK\x03\x04', 4)
n, x = struct.unpack_from('<HH', b, second + 26)
cut = second + 30 + n + x + 5                      # 5 bytes into the encryption header
end = b.rfind(b'PK\x05\x06')
central = struct.unpack_from('<I', b, end + 16)[0]
at = central
while b[at:at + 4] == b'PK\x01\x02':
    n, x, c = struct.unpack_from('<HHH', b, at + 28)
    offset = struct.unpack_from('<I', b, at + 42)[0]
    if offset >= cut:
        struct.pack_into('<H', b, at + 34, 1)
        struct.pack_into('<I', b, at + 42, offset - cut)
    at += 46 + n + x + c
struct.pack_into('<HH', b, end + 4, 1, 1)          # this part 1, directory on part 1
struct.pack_into('<I', b, end + 16, central - cut)
open(os.path.join(d, 'cut.z01'), 'wb').write(b[:cut])
open(os.path.join(d, 'cut.zip'), 'wb').write(b[cut:])
)PY",
                                {dir.path()}));
    TVexaUnpack z;
    z.OnBadPassword = [&](TVexaUnpack* sender, int index, RawByteString& pw) {
        if (sender->Filename(index) == "two.txt") pw = "pw";  // one.txt stays unopened
    };
    const TUnpackResult r = Unpack(dir / "cut.zip", dir / "out", "wrong", &z);
    // The one failure is one.txt: its handler call leaves the password as it was. two.txt opens on
    // the second try, after its header has been read across the cut again.
    EXPECT_EQ(r.failed, 1);
    EXPECT_FALSE(FileExists(dir / "out/one.txt"));
    EXPECT_EQ(ReadFile(dir / "out/two.txt"), "second entry, its header cut in two");
    // The same set with the right password from the start covers the plain forward read, without a
    // step back. It gets a fresh folder so that nothing from the first run is in the way.
    EXPECT_EQ(Unpack(dir / "cut.zip", dir / "again", "pw").failed, 0);
}

// The opposite direction: four strengths, each stored and deflated, are written here, then tested
// and extracted by 7-Zip and finally read back by the project's own reader.
TEST(EncryptedArchives, WrittenArchivesOpenInThePeers) {
    if (!HaveTool("7zz")) GTEST_SKIP() << "no 7zz";
    for (const TEncryptStrength strength : {esPKStandard, esAES128, esAES192, esAES256}) {
        for (const int level : {0, 6}) {
            SCOPED_TRACE(testing::Message() << "strength " << strength << " level " << level);
            TempDir dir;
            MakeTree(dir / "src");
            Pack(dir / "src", dir / "t.zip", "pw", strength, level);
            const std::string archive = ShellQuote(dir / "t.zip");
            EXPECT_EQ(RunCommand("7zz t -ppw " + archive + " >/dev/null").exitCode, 0);
            // A wrong password has to fail, or an archive written without encryption would pass
            // the line above as well.
            EXPECT_NE(RunCommand("7zz t -pwrong " + archive + " >/dev/null 2>&1").exitCode, 0);
            ASSERT_EQ(
                RunCommand("7zz x -ppw -o" + ShellQuote(dir / "7z") + " " + archive + " >/dev/null")
                    .exitCode,
                0);
            // Folders are compared too, unlike in the tests of peer archives: here the writer
            // decides which folder entries exist, and both readers must recreate the same tree.
            EXPECT_EQ(ReadTree(dir / "7z"), ReadTree(dir / "src"));
            // Info-ZIP unzip reads traditional encryption but not AES, so it is asked about
            // esPKStandard archives alone.
            if (strength == esPKStandard && HaveTool("unzip")) {
                EXPECT_EQ(RunCommand("unzip -tqq -P pw " + archive).exitCode, 0);
            }
            const TUnpackResult r = Unpack(dir / "t.zip", dir / "out", "pw");
            EXPECT_EQ(r.failed, 0);
            EXPECT_EQ(ReadTree(dir / "out"), ReadTree(dir / "src"));
        }
    }
}

// The hooks take the place of the cipher on every path; the built-in header, and for AES the
// authentication of the stored bytes, stay.
TEST(EncryptedArchives, HooksAndEncryptionBeforeCompressionRoundTrip) {
    // XOR with a constant undoes itself, so one function serves both hooks, and it gives the same
    // result however the data are divided into calls. It also checks that the hook is handed the
    // password in use.
    const auto flip = [](uint8_t* b, int n, const RawByteString& pw) {
        ASSERT_EQ(pw, "pw");
        for (int i = 0; i < n; ++i) b[i] ^= 0x5A;
    };
    for (const TEncryptStrength strength : {esPKStandard, esAES256}) {
        for (const int level : {0, 6}) {
            // Packer and reader get the same setting. Data encrypted before compression must be
            // decrypted after decompression, and the other way round.
            for (const bool before : {false, true}) {
                for (const bool hooks : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "strength " << strength << " level " << level
                                                    << " before " << before << " hooks " << hooks);
                    TempDir dir;
                    MakeTree(dir / "src");
                    TVexaPack packer;
                    packer.SetEncryptBeforeCompress(before);
                    int encrypted = 0;
                    if (hooks)
                        packer.OnEncrypt = [&](TVexaPack*, uint8_t* b, int n,
                                               const RawByteString& pw) {
                            flip(b, n, pw);
                            encrypted += n;
                        };
                    Pack(dir / "src", dir / "t.zip", "pw", strength, level, &packer);
                    // With hooks set this proves that the packer really called OnEncrypt; a hook
                    // that was passed over could otherwise go unnoticed, since the built-in cipher
                    // round-trips too.
                    EXPECT_EQ(encrypted > 0, hooks);
                    TVexaUnpack reader;
                    reader.SetEncryptBeforeCompress(before);
                    int decrypted = 0;
                    if (hooks)
                        reader.OnDecrypt = [&](TVexaUnpack*, uint8_t* b, int n,
                                               const RawByteString& pw) {
                            flip(b, n, pw);
                            decrypted += n;
                        };
                    const TUnpackResult r = Unpack(dir / "t.zip", dir / "out", "pw", &reader);
                    EXPECT_EQ(r.failed, 0);
                    // Both hooks must see the same number of bytes: the plain ones when encryption
                    // comes before compression, the compressed or stored ones when it comes after.
                    EXPECT_EQ(decrypted, encrypted);
                    EXPECT_EQ(ReadTree(dir / "out"), ReadTree(dir / "src"));
                }
            }
        }
    }
}

TEST(EncryptedArchives, WrongPasswordIsAskedForPerEntryThenSkipped) {
    for (const TEncryptStrength strength : {esPKStandard, esAES128}) {
        SCOPED_TRACE(strength);
        TempDir dir;
        MakeTree(dir / "src");
        Pack(dir / "src", dir / "t.zip", "right", strength, 6);
        {
            // A handler with the right password on the second asking.
            TVexaUnpack z;
            std::map<int, int> asked;
            z.OnBadPassword = [&](TVexaUnpack*, int index, RawByteString& pw) {
                ++asked[index];
                // The entry index selects the answer: the first question about a file gets another
                // wrong password, the second the right one. This shows that a wrong answer leads
                // to a new question instead of a skip.
                pw = asked[index] == 1 ? "still wrong" : "right";
            };
            const TUnpackResult r = Unpack(dir / "t.zip", dir / "out", "wrong", &z);
            EXPECT_EQ(r.failed, 0);
            EXPECT_EQ(r.done, 4);
            EXPECT_EQ(ReadTree(dir / "out"), ReadTree(dir / "src"));
            // Asked twice for the first file; the rest open with the password it gave.
            EXPECT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked.begin()->second, 2);
        }
        {
            // A handler that gives up: every file is skipped, and none is left behind.
            TVexaUnpack z;
            int asked = 0;
            // The handler leaves the password unchanged, which has to end the asking for that
            // entry. Four files make four calls; empty.txt is among them, so an empty file is
            // encrypted as well.
            z.OnBadPassword = [&](TVexaUnpack*, int, RawByteString&) { ++asked; };
            const TUnpackResult r = Unpack(dir / "t.zip", dir / "bad", "wrong", &z);
            EXPECT_EQ(asked, 4);
            EXPECT_EQ(r.failed, 4);
            ASSERT_EQ(r.skips.size(), 4u);
            for (const auto& [why, name] : r.skips) EXPECT_EQ(why, srBadPassword) << name;
            EXPECT_EQ(z.FirstFailedEntry().Reason, "bad or missing password");
            // FilesOf() drops folders, so an empty sub/ may remain, but no file may, not even a
            // partial one.
            EXPECT_EQ(FilesOf(ReadTree(dir / "bad")), TTree{});
        }
    }
}

// Offsets of an archive's single entry: data start and the AES block of each header.
struct TEntryPlaces {
    // From the start of the archive; the salt or the 12-byte encryption header begins here, not
    // the file's own bytes.
    size_t data = 0;
    std::vector<size_t> aesBlocks;
};

// Reads the local header at offset 0, so it suits the first entry: 30 fixed bytes, then the name
// and the extra field, whose lengths stand at 26 and 28. A name of 8 bytes and an extra field of
// 11 put the data at 49.
TEntryPlaces PlacesOf(const std::string& bytes) {
    TEntryPlaces p;
    p.data = 30 + test::GetLE(bytes, 26, 2) + test::GetLE(bytes, 28, 2);
    // The block's id and its size of 7, both little-endian. The explicit length of 4 is needed
    // because the pattern ends in a zero byte, where a C string would stop after three.
    for (size_t at = bytes.find("\x01\x99\x07\x00", 0, 4); at != std::string::npos;
         at = bytes.find("\x01\x99\x07\x00", at + 1, 4))
        p.aesBlocks.push_back(at);
    return p;
}

TEST(EncryptedArchives, AuthenticationDecidesForAe2Entries) {
    TempDir dir;
    WriteFile(dir / "five.txt", "hello");
    TVexaPack z;
    z.SetZipName(dir / "t.zip");
    z.SetPassword("pw");
    z.SetEncryptStrength(esAES256);
    // Stored, so the five data bytes keep their number and the cases below can address them by
    // offset.
    z.SetPackLevel(0);
    z.FilesList() = {dir / "five.txt"};
    ASSERT_EQ(z.Zip(), 1);
    EXPECT_EQ(z.CompressedSize(0), 33);  // salt 16, verifier 2, data 5, code 10
    EXPECT_TRUE(z.IsEncrypted(0));
    EXPECT_EQ(z.EncryptionStrength(0), esAES256);

    // Make it an AE-2 entry: vendor version 2, no CRC in either header.
    std::string ae2 = ReadFile(dir / "t.zip");
    const TEntryPlaces at = PlacesOf(ae2);
    ASSERT_EQ(at.aesBlocks.size(), 2u);
    // The version follows the 2-byte id and the 2-byte size, hence block + 4. The authentication
    // code covers the encrypted data and not the headers, so these edits leave it valid.
    for (const size_t block : at.aesBlocks) test::PutLE(ae2, block + 4, 2, 2);
    // The CRC is at 14 in a local header and at 16 in a central one, which has an extra 2-byte
    // version field in front. With both zeroed, the authentication code is what tells good data
    // from bad.
    test::PutLE(ae2, 14, 4, 0);
    const size_t central = test::CentralHeaderOffsets(ae2).at(0);
    test::PutLE(ae2, central + 16, 4, 0);

    struct Case {
        const char* label;
        size_t alteredByte;  // 0: none
        bool good;
    };
    // Counted from the data start, the salt takes 0 to 15, the verifier 16 and 17, the data 18 to
    // 22 and the code 23 to 32. Each altered case flips one bit in the data or the code and leaves
    // salt and verifier whole, so the password still passes.
    const Case cases[] = {
        {"as written", 0, true},
        {"first data byte", at.data + 18, false},
        {"last data byte", at.data + 22, false},
        {"code", at.data + 23, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string bytes = ae2;
        // Offset 0 can stand for "none" because it belongs to the local header's signature, which
        // no case wants to alter.
        if (c.alteredByte != 0) bytes[c.alteredByte] ^= 0x01;
        WriteFile(dir / "ae2.zip", bytes);
        TVexaUnpack z;
        const TUnpackResult r = Unpack(dir / "ae2.zip", dir / "out", "pw", &z);
        EXPECT_EQ(r.failed, c.good ? 0 : 1);
        EXPECT_EQ(FileExists(dir / "out/five.txt"), c.good);
        if (c.good) {
            EXPECT_EQ(ReadFile(dir / "out/five.txt"), "hello");
        } else {
            // The password opened the key: the data are what is wrong.
            EXPECT_EQ(z.FirstFailedEntry().Reason,
                      "authentication code does not match (data altered or damaged)");
        }
        // Removed after both runs, or a file left by one case would make the FileExists() check of
        // the next meaningless.
        std::filesystem::remove_all(dir / "out");
        TVexaUnpack wrong;
        // The verifier is compared before the data are authenticated, so a wrong password is
        // reported as such for the altered archives too.
        EXPECT_EQ(Unpack(dir / "ae2.zip", dir / "out", "not pw", &wrong).failed, 1);
        EXPECT_EQ(wrong.FirstFailedEntry().Reason, "bad or missing password");
        std::filesystem::remove_all(dir / "out");
    }
}

TEST(EncryptedArchives, StoredHeaderAndItsCheckByte) {
    TempDir dir;
    WriteFile(dir / "a.txt", "some text");
    WriteFile(dir / "b.txt", "plain");
    TVexaPack z;
    z.SetZipName(dir / "t.zip");
    z.SetPassword("pw");
    z.SetPackLevel(0);
    z.FilesList() = {dir / "a.txt"};
    ASSERT_EQ(z.Zip(), 1);
    z.SetPassword("");  // an empty password does not encrypt
    // The second Zip() adds to the same archive, which leaves a.txt as the encrypted entry 0 and
    // b.txt as the plain entry 1.
    z.FilesList() = {dir / "b.txt"};
    ASSERT_EQ(z.Zip(), 1);

    TVexaUnpack r;
    r.SetZipName(dir / "t.zip");
    r.ReadZip();
    ASSERT_EQ(r.Count(), 2);
    ASSERT_TRUE(r.IsEncrypted(0));
    EXPECT_FALSE(r.IsEncrypted(1));
    const std::string bytes = ReadFile(dir / "t.zip");
    const size_t data = PlacesOf(bytes).data;
    const DecryptHeaderType header = r.GetDecryptHeader(0);
    EXPECT_EQ(std::string(header.begin(), header.end()), bytes.substr(data, 12));
    // Sizes and CRC were known when the header was written, so the last decrypted header byte is
    // the top byte of the CRC and not of the time as in a streamed entry.
    EXPECT_EQ(r.DecryptHeaderByte("pw", header), r.Crc(0) >> 24);
    // The keys go on into the data.
    std::string body = bytes.substr(data + 12, r.CompressedSize(0) - 12);
    // DecryptHeaderByte() has to come first: it sets the keys from the password and moves them
    // through the 12 header bytes. The body is what remains, 21 - 12 = 9 bytes for "some text".
    r.decrypt_buff(reinterpret_cast<uint8_t*>(body.data()), static_cast<int>(body.size()));
    EXPECT_EQ(body, "some text");

    DecryptHeaderType none;
    // Filled with a nonzero value first, so that the zeros expected for an unencrypted entry can
    // be told from a buffer that was never written.
    none.fill(0xEE);
    r.GetDecryptHeaderPtr(1, none.data());
    EXPECT_EQ(none, DecryptHeaderType{});
    // Valid indexes are 0 and 1 here; the tests take one step outside at either end.
    EXPECT_THROW(r.GetDecryptHeaderPtr(-1, none.data()), EListError);
    EXPECT_THROW(r.GetDecryptHeader(2), EListError);
}

TEST(EncryptedArchives, EveryArchiveGetsFreshSaltsAndHeaders) {
    for (const TEncryptStrength strength : {esPKStandard, esAES256}) {
        SCOPED_TRACE(strength);
        TempDir dir;
        WriteFile(dir / "a.txt", "same data");
        std::string first;
        for (const char* name : {"1.zip", "2.zip"}) {
            TVexaPack z;
            z.SetZipName(dir / name);
            z.SetPassword("pw");
            z.SetEncryptStrength(strength);
            z.FilesList() = {dir / "a.txt"};
            ASSERT_EQ(z.Zip(), 1);
        }
        const std::string one = ReadFile(dir / "1.zip");
        const std::string two = ReadFile(dir / "2.zip");
        // One offset serves both archives, since the same name and settings give headers of the
        // same length.
        const size_t data = PlacesOf(one).data;
        // Twelve bytes are the whole traditional header, or the first part of the 16-byte AES-256
        // salt. File and password are the same, so a difference can come from fresh random bytes
        // alone.
        EXPECT_NE(one.substr(data, 12), two.substr(data, 12));
    }
}

// The writer refuses AES passwords over 128 bytes (vexa_pack_test.cpp); a traditional
// password has no such limit.
TEST(EncryptedArchives, LongTraditionalPasswordRoundTrips) {
    TempDir dir;
    WriteFile(dir / "a.txt", "a");
    TVexaPack z;
    z.SetZipName(dir / "t.zip");
    z.SetPassword(std::string(300, 'p'));
    // No strength is set, so the writer's default applies, the traditional cipher.
    z.FilesList() = {dir / "a.txt"};
    ASSERT_EQ(z.Zip(), 1);
    EXPECT_EQ(Unpack(dir / "t.zip", dir / "out", std::string(300, 'p')).failed, 0);
}

}  // namespace
}  // namespace vexa
