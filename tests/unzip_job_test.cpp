// The UNZIP action of the console program, run as a separate process: its lines, its
// failures and what it leaves on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/platform.h"
#include "testlib/peer_archives.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

using test::ReadFile;
using test::ReadTree;
using test::RunCommand;
using test::ShellQuote;
using test::SplitLines;
using test::TempDir;
using test::WriteFile;

// Returns standard output alone, line by line. The exit code is dropped, so callers judge a run by
// its last line.
std::vector<std::string> RunUnzip(const std::string& archive, const std::string& dest) {
    return SplitLines(RunCommand(ShellQuote(test::TarnelExe()) + " -Action UNZIP -i " +
                                 ShellQuote(archive) + " -o " + ShellQuote(dest))
                          .out);
}

// Writes an archive with Python's zipfile: each pair is (name, data); names ending in '/'
// are folders.
void MakeArchive(const TempDir& dir, const std::string& archive,
                 const std::vector<std::pair<std::string, std::string>>& entries) {
    // The script takes (entry name, payload file) pairs after the archive path. Data goes through
    // files because a command argument cannot hold a zero byte, which random payloads may contain.
    std::string script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
        "args = sys.argv[2:]\n"
        "for i in range(0, len(args), 2):\n"
        "    z.writestr(args[i], open(args[i + 1], 'rb').read())\n"
        "z.close()\n";
    std::vector<std::string> args{archive};
    int n = 0;
    for (const auto& [name, data] : entries) {
        // The payload files lie beside the archive and are numbered from 0 on each call, so a
        // second call with the same folder overwrites them. Tests unpack into a sub-folder, which
        // keeps them out of the tree that is compared.
        const std::string file = dir / ("payload" + std::to_string(n++));
        WriteFile(file, data);
        args.push_back(name);
        args.push_back(file);
    }
    // A fatal assertion in a helper returns from the helper only; the calling test runs on and
    // then fails on its own checks as well.
    ASSERT_TRUE(test::RunPythonIn(dir.path(), script, args));
}

// Accepts one to three digits with a value up to 100, so "0" and "100" pass while "101", "-1" and
// "50%" do not. The length check comes first and keeps atoi far from overflow.
bool IsPercentage(const std::string& line) {
    if (line.empty() || line.size() > 3) return false;
    for (char c : line) {
        if (c < '0' || c > '9') return false;
    }
    return std::atoi(line.c_str()) <= 100;
}

TEST(UnzipJob, PrintsRisingPercentagesEndingIn100ThenFinishOK) {
    TempDir dir;
    const std::string big = test::RandomBytesString(200000, 7);
    MakeArchive(
        dir, dir / "a.zip",
        {{"one.txt", "first"}, {"docs/two.txt", std::string(5000, 'x')}, {"docs/big.bin", big}});
    const auto lines = RunUnzip(dir / "a.zip", dir / "out");
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.back(), "Finish:OK");
    EXPECT_EQ(lines[lines.size() - 2], "100");
    int previous = 0;
    // Stops before the last line, which is the Finish line. Equal neighbours are allowed: the
    // percentages may repeat but must not fall.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        ASSERT_TRUE(IsPercentage(lines[i])) << lines[i];
        EXPECT_GE(std::atoi(lines[i].c_str()), previous);
        previous = std::atoi(lines[i].c_str());
    }
    // The archive has no entry of its own for docs/, yet the folder is expected, because unpacking
    // the two files below it has to create it.
    const std::map<std::string, std::string> expected{{"one.txt", "first"},
                                                      {"docs/", ""},
                                                      {"docs/two.txt", std::string(5000, 'x')},
                                                      {"docs/big.bin", big}};
    EXPECT_EQ(ReadTree(dir / "out"), expected);
}

// With no entries there is no progress to tell: the whole output must be the Finish line, without
// even a 100 before it.
TEST(UnzipJob, EmptyArchivePrintsOnlyFinishOK) {
    TempDir dir;
    MakeArchive(dir, dir / "empty.zip", {});
    EXPECT_EQ(RunUnzip(dir / "empty.zip", dir / "out"), std::vector<std::string>{"Finish:OK"});
}

// A stored or deflated entry whose central header claims far more data than the file holds.
void ClaimMoreDataThanThere(const TempDir& dir, const std::string& archive, bool deflated) {
    // The entry really holds 256 * 40 = 10240 bytes. The script finds the last central header by
    // its signature and overwrites the two 32-bit fields at offsets 20 and 24, compressed and
    // uncompressed size, with 100000. The local header keeps the true sizes, so the two headers
    // disagree. The method argument is the zip method number: 0 stored, 8 deflated.
    const std::string script = R"(
import struct, sys, zipfile
path, method = sys.argv[1], int(sys.argv[2])
with zipfile.ZipFile(path, 'w', method) as z:
    z.writestr('a.bin', bytes(range(256)) * 40)
data = bytearray(open(path, 'rb').read())
cd = data.rfind(b'PK\x01\x02')
struct.pack_into('<II', data, cd + 20, 100000, 100000)
open(path, 'wb').write(data)
)";
    ASSERT_TRUE(test::RunPythonIn(dir.path(), script, {archive, deflated ? "8" : "0"}));
}

TEST(UnzipJob, FailuresEndInOneFailedLine) {
    TempDir dir;
    WriteFile(dir / "notes.zip", "just some text, not an archive\n");
    EXPECT_EQ(RunUnzip(dir / "notes.zip", dir / "out1"),
              std::vector<std::string>{"Failed:Incomplete Zip File"});

    for (bool deflated : {false, true}) {
        const std::string archive = dir / (deflated ? "short8.zip" : "short0.zip");
        ClaimMoreDataThanThere(dir, archive, deflated);
        const auto lines = RunUnzip(archive, dir / "out2");
        ASSERT_FALSE(lines.empty());
        // Only the last line is compared, since percentages may be printed before the data runs
        // out. The text file above fails before any progress, so there the whole output must be
        // the one line.
        EXPECT_EQ(lines.back(), "Failed:Premature end of file reached") << archive;
    }
}

TEST(UnzipJob, AFifoOrADeviceIsRefusedWithoutWaitingOnIt) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe.zip").c_str(), 0644), 0);
    // The link target is relative, so it resolves inside the test's folder. This case covers a
    // check that looks at the link itself instead of at what it leads to.
    ASSERT_EQ(::symlink("pipe.zip", (dir / "link.zip").c_str()), 0);
    std::vector<std::string> inputs = {dir / "pipe.zip", dir / "link.zip"};
    // Minor 5 reads as endless zeros, so a program that searched it for an end would not finish.
    // Making the node usually needs root; without that right the device case is left out and the
    // two FIFO cases still run.
    if (test::MakeCharDevice(dir / "zero", 5)) inputs.push_back(dir / "zero");
    for (const std::string& input : inputs) {
        // A run that waits on the FIFO is stopped after two minutes (exit code 124).
        const auto r =
            RunCommand("timeout 120 " + ShellQuote(test::TarnelExe()) + " -Action UNZIP -i " +
                       ShellQuote(input) + " -o " + ShellQuote(dir / "out"));
        // A refused input still ends with exit code 0, so the refusal shows only in the printed
        // line. This check mainly tells a normal end from the 124 of a timeout.
        EXPECT_EQ(r.exitCode, 0) << input;
        EXPECT_EQ(SplitLines(r.out), std::vector<std::string>{"EFOpenError: Cannot open file \"" +
                                                              input + "\". Not a regular file"});
        // The input must be refused before the destination folder is made. All inputs share this
        // folder name, so one created by an earlier run would fail the later ones too.
        EXPECT_FALSE(DirectoryExists(dir / "out"));
    }
}

// A read-only file is kept, as the job's overwrite rule says: that is no failure.
TEST(UnzipJob, ReplacesExistingFilesButKeepsReadOnlyOnes) {
    TempDir dir;
    MakeArchive(dir, dir / "a.zip", {{"plain.txt", "new plain"}, {"locked.txt", "new locked"}});
    WriteFile(dir / "out/plain.txt", "old plain");
    WriteFile(dir / "out/locked.txt", "old locked");
    // For root the mode bits do not block a write, so there the old text survives only if the
    // program looks at the mode itself.
    ASSERT_EQ(::chmod((dir / "out/locked.txt").c_str(), 0444), 0);
    const auto lines = RunUnzip(dir / "a.zip", dir / "out");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Finish:OK");
    EXPECT_EQ(ReadFile(dir / "out/plain.txt"), "new plain");
    EXPECT_EQ(ReadFile(dir / "out/locked.txt"), "old locked");
}

TEST(UnzipJob, CreatesTheDestinationWithItsParentsAndIgnoresATrailingSeparator) {
    TempDir dir;
    MakeArchive(dir, dir / "a.zip", {{"sub/file.txt", "content"}});
    // Neither x nor p exists beforehand, so each run has to create several levels. The second path
    // ends in a separator and must give the same tree as the first.
    for (const std::string& dest : {dir / "x/y/z", dir / "p/q/"}) {
        const auto lines = RunUnzip(dir / "a.zip", dest);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Finish:OK");
        const std::map<std::string, std::string> expected{{"sub/", ""},
                                                          {"sub/file.txt", "content"}};
        EXPECT_EQ(ReadTree(dest), expected) << dest;
    }
}

}  // namespace
}  // namespace vexa

namespace vexa {
namespace {

// -Password or TARNEL_PASSWORD (the option wins) for both actions, -Encrypt for ZIP; the
// password never shows in the output. An entry no password opens fails the run by name.
TEST(UnzipJob, PasswordsFromTheOptionOrTheEnvironment) {
    if (!test::HaveTool("7zz")) GTEST_SKIP() << "no 7zz";
    struct Case {
        const char* label;
        std::string env;      // TARNEL_PASSWORD for both runs, "" unset
        std::string zipArgs;  // after -Action ZIP -i src -o a.zip
        std::string unzipArgs;
        bool opens;
        std::string peerTest;  // how 7zz names the method of the entries
    };
    // Each row changes one thing. In "option wins" the environment holds a different password in
    // both runs, so the archive opens with s3cret only if the option is preferred. In the last two
    // rows the archive is made correctly and only the unpacking lacks the right password.
    const Case cases[] = {
        {"option, AES-256 by default", "", " -Password s3cret", " -Password s3cret", true,
         "AES-256"},
        {"environment, ZipCrypto", "s3cret", " -Encrypt ZipCrypto", "", true, "ZipCrypto"},
        {"option wins", "other", " -Password s3cret -Encrypt AES128", " -Password s3cret", true,
         "AES-128"},
        {"wrong password", "", " -Password s3cret -Encrypt AES192", " -Password wrong", false,
         "AES-192"},
        {"no password", "", " -Password s3cret", "", false, "AES-256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        WriteFile(dir / "src/a.txt", "alpha");
        WriteFile(dir / "src/b.txt", "beta");
        // Without a value the variable is removed explicitly, so that one set in the tester's own
        // shell cannot supply a password and spoil the "no password" row.
        const std::string env = c.env.empty() ? "env -u TARNEL_PASSWORD "
                                              : "env TARNEL_PASSWORD=" + ShellQuote(c.env) + " ";
        const std::string tarnel = env + ShellQuote(test::TarnelExe());
        // The inner 2>&1 puts standard error into the captured text, so the search for the
        // password below covers both streams.
        const std::string zipOut =
            RunCommand(tarnel + " -Action ZIP -i " + ShellQuote(dir / "src") + " -o " +
                       ShellQuote(dir / "a.zip") + c.zipArgs + " 2>&1")
                .out;
        EXPECT_EQ(zipOut.find("s3cret"), std::string::npos);
        // 7-Zip opens the archive with s3cret in every row, including those where unpacking must
        // fail. That ties a later failure to the password given to UNZIP and not to a badly made
        // archive.
        EXPECT_EQ(RunCommand("7zz t -ps3cret " + ShellQuote(dir / "a.zip")).exitCode, 0);
        // grep -c prints the number of matching lines, so "0" and a newline means that no entry
        // uses the expected method.
        EXPECT_NE(RunCommand("7zz l -slt " + ShellQuote(dir / "a.zip") + " | grep -c " +
                             ShellQuote("Method = " + c.peerTest))
                      .out,
                  "0\n");

        const std::string unzipOut =
            RunCommand(tarnel + " -Action UNZIP -i " + ShellQuote(dir / "a.zip") + " -o " +
                       ShellQuote(dir / "out") + c.unzipArgs + " 2>&1")
                .out;
        EXPECT_EQ(unzipOut.find("s3cret"), std::string::npos);
        const auto lines = SplitLines(unzipOut);
        ASSERT_FALSE(lines.empty());
        if (c.opens) {
            EXPECT_EQ(lines.back(), "Finish:OK");
            EXPECT_EQ(ReadTree(dir / "out"), ReadTree(dir / "src"));
        } else {
            // The first in the directory, whose order is the walk's.
            EXPECT_TRUE(
                lines.back() == "Failed:2 entries failed, first: a.txt (bad or missing password)" ||
                lines.back() == "Failed:2 entries failed, first: b.txt (bad or missing password)")
                << lines.back();
            // A failed entry must leave no file behind, neither empty nor with wrongly decrypted
            // bytes.
            EXPECT_FALSE(FileExists(dir / "out/a.txt"));
            EXPECT_FALSE(FileExists(dir / "out/b.txt"));
        }
    }
}

// The first run has a method but no password, the second a password but an unknown method. Each
// must print exactly one line, and the archive must not exist after either, so a run that fails on
// its options may not leave a started file.
TEST(UnzipJob, EncryptionOptionsThatCannotBeMet) {
    TempDir dir;
    WriteFile(dir / "src/a.txt", "alpha");
    const std::string zip = "env -u TARNEL_PASSWORD " + ShellQuote(test::TarnelExe()) +
                            " -Action ZIP -i " + ShellQuote(dir / "src") + " -o " +
                            ShellQuote(dir / "a.zip");
    EXPECT_EQ(SplitLines(RunCommand(zip + " -Encrypt AES256").out),
              std::vector<std::string>{
                  "EConvertError: -Encrypt needs a password (-Password or TARNEL_PASSWORD)"});
    EXPECT_EQ(SplitLines(RunCommand(zip + " -Password pw -Encrypt DES").out),
              std::vector<std::string>{"EConvertError: Unknown encryption \"DES\" (-Encrypt "
                                       "AES256|AES192|AES128|ZipCrypto)"});
    EXPECT_FALSE(FileExists(dir / "a.zip"));
}

}  // namespace
}  // namespace vexa
