// The ZIP job as its callers run it: the built tarnel, its output lines and the archive it
// leaves, judged by the peers and unpacked again by tarnel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "testlib/pack_fixtures.h"
#include "testlib/peer_archives.h"
#include "testlib/test_util.h"
#include "testlib/zip_oracle.h"

namespace vexa {
namespace {

using test::ExpectPeersAccept;
using test::ListFiles;
using test::ReadFile;
using test::RunCommand;
using test::ShellQuote;
using test::SplitLines;
using test::TarnelExe;
using test::TempDir;
using test::WriteFile;

const std::string kUmlautName =
    "gr\xC3\xBC\xC3\x9F"
    "e.txt";

std::string Tarnel(const std::string& args) {
    const auto r = RunCommand(ShellQuote(TarnelExe()) + " " + args);
    EXPECT_EQ(r.exitCode, 0);
    return r.out;
}

std::string Zip(const std::string& from, const std::string& to, const std::string& extra = "") {
    return Tarnel("-Action ZIP -i " + ShellQuote(from) + " -o " + ShellQuote(to) + extra);
}

struct JobRun {
    int exitCode;
    std::vector<std::string> out;
    std::vector<std::string> err;
};

// A ZIP run with both output streams; one that hangs is stopped after two minutes (exit code
// 124). prefix goes before the program (another user, say).
JobRun ZipWatched(const TempDir& dir, const std::string& from, const std::string& to,
                  const std::string& prefix = "") {
    const std::string errFile = dir / "stderr.txt";
    const auto r =
        RunCommand("timeout 120 " + prefix + ShellQuote(TarnelExe()) + " -Action ZIP -i " +
                   ShellQuote(from) + " -o " + ShellQuote(to) + " 2>" + ShellQuote(errFile));
    return {r.exitCode, SplitLines(r.out), SplitLines(ReadFile(errFile))};
}

std::vector<std::string> EntryNames(const std::string& archive) {
    std::vector<std::string> names;
    for (const auto& e : test::PythonInfoList(archive)) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
}

bool IsPercentLine(const std::string& line) {
    return !line.empty() && line.size() <= 3 && std::all_of(line.begin(), line.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
    }) && std::stoi(line) <= 100;
}

// The job's own walk decides by the dot in a name; the writer drops hidden files.
void MakeJobTree(const std::string& root) {
    WriteFile(root + "/a.txt", "alpha\n");
    WriteFile(root + "/sub/b.txt", std::string(10000, 'b'));
    WriteFile(root + "/sub/deeper/c.bin", test::RandomBytesString(300000, 9));
    WriteFile(root + "/" + kUmlautName, "umlaut\n");
    WriteFile(root + "/ro.txt", "read only\n");
    ::chmod((root + "/ro.txt").c_str(), 0444);
    WriteFile(root + "/LICENSE", "no dot: taken for a folder, so left out\n");
    WriteFile(root + "/backup.old/inside.txt", "a folder with a dot is handed on as a file\n");
    WriteFile(root + "/.hidden.txt", "hidden\n");
    WriteFile(root + "/.cache/x.txt", "hidden folder\n");
    ForceDirectories(root + "/emptydir");
}

const std::vector<std::string> kJobNames = [] {
    std::vector<std::string> v = {"a.txt", "ro.txt", "sub/b.txt", "sub/deeper/c.bin", kUmlautName};
    std::sort(v.begin(), v.end());
    return v;
}();

TEST(ZipJob, PacksTheTreeRelativeToItsFolderPrintingOnlyPercentages) {
    TempDir dir;
    MakeJobTree(dir / "in");
    const std::vector<std::string> lines = SplitLines(Zip(dir / "in", dir / "out.zip"));
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) EXPECT_TRUE(IsPercentLine(line)) << "line: " << line;
    EXPECT_EQ(lines.back(), "100");
    EXPECT_EQ(EntryNames(dir / "out.zip"), kJobNames);
    ExpectPeersAccept(dir / "out.zip");

    // 7-Zip unpacks the same bytes.
    ASSERT_EQ(
        RunCommand("7zz x -bd -y -o" + ShellQuote(dir / "x7") + " " + ShellQuote(dir / "out.zip"))
            .exitCode,
        0);
    // A non-ASCII name is stored in UTF-8 with bit 11, so 7-Zip gives it back as it was.
    for (const std::string& name : kJobNames)
        EXPECT_EQ(ReadFile(dir / "x7/" + name), ReadFile(dir / "in/" + name)) << name;

    // And tarnel unpacks what it packed, names and bytes.
    const auto unzipLines = SplitLines(Tarnel("-Action UNZIP -i " + ShellQuote(dir / "out.zip") +
                                              " -o " + ShellQuote(dir / "xt")));
    ASSERT_FALSE(unzipLines.empty());
    EXPECT_EQ(unzipLines.back(), "Finish:OK");
    EXPECT_EQ(ListFiles(dir / "xt"), kJobNames);
    for (const std::string& name : kJobNames)
        EXPECT_EQ(ReadFile(dir / "xt/" + name), ReadFile(dir / "in/" + name)) << name;

    // The folder with a trailing separator gives the same names.
    Zip(dir / "in/", dir / "again.zip");
    EXPECT_EQ(EntryNames(dir / "again.zip"), kJobNames);
}

// The dot rule leaves out a folder with a dot and a file without one: -Verbose says so, one
// line each; without it nothing is said, as before.
TEST(ZipJob, VerboseNamesWhatTheDotRuleLeavesOut) {
    TempDir dir;
    MakeJobTree(dir / "in");
    const std::string in = dir / "in";
    for (const bool verbose : {true, false}) {
        SCOPED_TRACE(verbose);
        const std::string archive = dir / (verbose ? "v.zip" : "q.zip");
        const auto r =
            RunCommand(ShellQuote(TarnelExe()) + " -Action ZIP -Quiet -i " + ShellQuote(in) +
                       " -o " + ShellQuote(archive) + (verbose ? " -Verbose" : "") + " 2>" +
                       ShellQuote(dir / "err.txt"));
        ASSERT_EQ(r.exitCode, 0);
        const std::string err = ReadFile(dir / "err.txt");
        const std::vector<std::string> expected = {
            "skipped " + in +
                "/backup.old: a folder with a dot in its name is left out (-All packs it)",
            "skipped " + in +
                "/LICENSE: a file without a dot in its name is left out (-All packs it)"};
        for (const std::string& line : expected) {
            const auto lines = SplitLines(err);
            EXPECT_EQ(std::count(lines.begin(), lines.end(), line), verbose ? 1 : 0) << err;
        }
        EXPECT_EQ(EntryNames(archive), kJobNames);
    }
}

TEST(ZipJob, TheConfigurationCheckPrintsItsLineAndWritesNothing) {
    TempDir dir;
    MakeJobTree(dir / "in");
    EXPECT_EQ(Zip(dir / "in", dir / "out.zip", " -checkXML 1"),
              "playerconfig.xml or slideconfig.xml  not exits!!\n");
    EXPECT_FALSE(FileExists(dir / "out.zip"));

    // An existing archive is not touched either.
    Zip(dir / "in", dir / "out.zip");
    const std::string before = ReadFile(dir / "out.zip");
    WriteFile(dir / "in/new.txt", "new");
    EXPECT_EQ(Zip(dir / "in", dir / "out.zip", " -checkXML 1"),
              "playerconfig.xml or slideconfig.xml  not exits!!\n");
    EXPECT_EQ(ReadFile(dir / "out.zip"), before);

    // The file may be in any folder, in any case.
    WriteFile(dir / "in/sub/PlayerConfig.XML", "<config/>");
    const auto lines = SplitLines(Zip(dir / "in", dir / "out.zip", " -checkXML 1"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "100");
    const auto names = EntryNames(dir / "out.zip");
    EXPECT_NE(std::find(names.begin(), names.end(), "sub/PlayerConfig.XML"), names.end());
}

TEST(ZipJob, AnExistingArchiveIsUpdatedNotReplaced) {
    TempDir dir;
    MakeJobTree(dir / "in");
    WriteFile(dir / "other/keep.txt", "kept from before");
    ASSERT_EQ(
        RunCommand("cd " + ShellQuote(dir / "other") + " && zip -q ../out.zip keep.txt").exitCode,
        0);
    const auto lines = SplitLines(Zip(dir / "in", dir / "out.zip"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "100");
    std::vector<std::string> expected = kJobNames;
    expected.push_back("keep.txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(EntryNames(dir / "out.zip"), expected);
    EXPECT_EQ(test::PythonRead(dir / "out.zip", "keep.txt"), "kept from before");
    ExpectPeersAccept(dir / "out.zip");
    EXPECT_TRUE(test::TemporaryFilesIn(dir.path()).empty());
}

TEST(ZipJob, AnArchiveInsideTheFolderNeverGoesIntoItself) {
    TempDir dir;
    MakeJobTree(dir / "in");
    Zip(dir / "in", dir / "in/out.zip");
    WriteFile(dir / "in/later.txt", "later");
    const auto lines = SplitLines(Zip(dir / "in", dir / "in/out.zip"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "100");
    std::vector<std::string> expected = kJobNames;
    expected.push_back("later.txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(EntryNames(dir / "in/out.zip"), expected);
    ExpectPeersAccept(dir / "in/out.zip");
}

TEST(ZipJob, FailuresArePrintedAsClassAndMessage) {
    TempDir dir;
    MakeJobTree(dir / "in");
    const std::string out = Zip(dir / "in", dir / "no/such/folder/out.zip");
    EXPECT_EQ(out.rfind("EFCreateError: ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);

    WriteFile(dir / "notzip.zip", "this is not an archive");
    const std::string out2 = Zip(dir / "in", dir / "notzip.zip");
    EXPECT_EQ(out2, "EIncompleteZip: Incomplete Zip File\n");
    EXPECT_EQ(ReadFile(dir / "notzip.zip"), "this is not an archive");
}

TEST(ZipJob, LinksAreFollowedButALoopEndsAndEachFolderIsPackedOnce) {
    TempDir dir;
    WriteFile(dir / "in/a.txt", "a");
    WriteFile(dir / "in/d/x.txt", "x");
    WriteFile(dir / "in/sub/s.txt", "s");
    ASSERT_EQ(::symlink("..", (dir / "in/d/up").c_str()), 0);
    ASSERT_EQ(::symlink(".", (dir / "in/self").c_str()), 0);
    ASSERT_EQ(::symlink("sub", (dir / "in/alias").c_str()), 0);
    ASSERT_EQ(::symlink("a.txt", (dir / "in/link.txt").c_str()), 0);

    const JobRun r = ZipWatched(dir, dir / "in", dir / "out.zip");
    ASSERT_EQ(r.exitCode, 0) << "a run that does not end is stopped with 124";
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), "100");
    // sub is packed once, under the first of its two names the walk meets.
    auto names = EntryNames(dir / "out.zip");
    const bool viaAlias = std::find(names.begin(), names.end(), "alias/s.txt") != names.end();
    std::vector<std::string> expected = {"a.txt", "d/x.txt", "link.txt",
                                         viaAlias ? "alias/s.txt" : "sub/s.txt"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(test::PythonRead(dir / "out.zip", "link.txt"), "a");
}

TEST(ZipJob, AFileThatCannotBeOpenedIsLeftOutWithALineOnStandardError) {
    TempDir dir;
    WriteFile(dir / "in/a.txt", "a");
    WriteFile(dir / "in/secret.txt", "secret");
    ASSERT_EQ(::chmod((dir / "in/secret.txt").c_str(), 0), 0);
    // Permissions do not bind root: then the job runs as nobody.
    std::string prefix;
    if (::access((dir / "in/secret.txt").c_str(), R_OK) == 0) {
        if (!test::HaveTool("setpriv")) GTEST_SKIP() << "root without setpriv";
        prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(RunCommand(prefix + "test -x " + ShellQuote(TarnelExe())).exitCode, 0)
            << "nobody cannot run " << TarnelExe();
        ForceDirectories(dir / "out");
        ASSERT_EQ(::chmod((dir / "out").c_str(), 0777), 0);
    }
    // A FIFO is a system file: the writer's search leaves it out without a word.
    ASSERT_EQ(::mkfifo((dir / "in/pipe.txt").c_str(), 0644), 0);

    const JobRun r = ZipWatched(dir, dir / "in", dir / "out/out.zip", prefix);
    ASSERT_EQ(r.exitCode, 0);
    for (const std::string& line : r.out) EXPECT_TRUE(IsPercentLine(line)) << "line: " << line;
    EXPECT_EQ(r.err, std::vector<std::string>{"Skipped " + dir / "in/secret.txt" +
                                              ": it cannot be opened"});
    EXPECT_EQ(EntryNames(dir / "out/out.zip"), std::vector<std::string>{"a.txt"});
}

// tarnel with its standard output on a full pipe: it holds at its first percentage line until
// the pipe is read. Its standard error goes to a file.
class TarnelOnAFullPipe {
  public:
    TarnelOnAFullPipe(const std::vector<std::string>& args, const std::string& errFile) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        const std::string block(4096, '#');
        for (ssize_t n; (n = ::write(fds[1], block.data(), block.size())) > 0;) FFiller += n;
        for (ssize_t n; (n = ::write(fds[1], block.data(), 1)) > 0;) FFiller += n;
        ::fcntl(fds[1], F_SETFL, 0);  // tarnel shares this description: it must block
        const std::string exe = TarnelExe();
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(exe.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        FPid = ::fork();
        if (FPid == 0) {
            ::dup2(fds[1], 1);
            const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(err, 2);
            ::execv(exe.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        FRead = fds[0];
    }
    ~TarnelOnAFullPipe() {
        if (FRead >= 0) Finish();
    }

    // Waits until tarnel has the file open; false when it ended first.
    bool WaitUntilOpen(const std::string& path) {
        const std::string wanted = std::filesystem::canonical(path);
        const std::string fdDir = "/proc/" + std::to_string(FPid) + "/fd";
        for (int round = 0; round < 12000; ++round) {
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(fdDir, ec)) {
                std::error_code linkError;
                if (std::filesystem::read_symlink(e.path(), linkError) == wanted) return true;
            }
            if (ec) return false;  // it ended
            ::usleep(10000);
        }
        return false;
    }

    // Waits until tarnel sleeps in a write to standard output (the full pipe), so that no
    // read of its can overlap what the test does next: a read racing a truncate may copy
    // pages the truncate is zeroing. Gives up after 12 s or when tarnel has ended.
    void WaitUntilBlockedOnThePipe() {
        const std::string syscallFile = "/proc/" + std::to_string(FPid) + "/syscall";
        for (int round = 0; round < 12000; ++round) {
            std::ifstream in(syscallFile);
            if (!in) return;  // it ended
            std::string number, fd;
            in >> number >> fd;  // "running" while it runs
            if (number == std::to_string(SYS_write) && fd == "0x1") return;
            ::usleep(1000);
        }
    }

    // Reads standard output to its end and waits for tarnel: its lines.
    std::vector<std::string> Finish() {
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::read(FRead, buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<size_t>(n));
        ::close(FRead);
        FRead = -1;
        int status = 0;
        ::waitpid(FPid, &status, 0);
        return SplitLines(out.substr(std::min(out.size(), static_cast<size_t>(FFiller))));
    }

  private:
    pid_t FPid = -1;
    int FRead = -1;
    ssize_t FFiller = 0;
};

TEST(ZipJob, AFileThatShrinksWhileItIsPackedGetsALineOnStandardError) {
    TempDir dir;
    // Larger than the files workers read whole ahead of their turn: tarnel's own thread
    // reads this one block by block, between its percentage lines.
    const std::string data = test::RandomBytesString(6 << 20, 7);
    WriteFile(dir / "in/big.bin", data);
    TarnelOnAFullPipe run({"-Action", "ZIP", "-i", dir / "in", "-o", dir / "out.zip"},
                          dir / "stderr.txt");
    // Open, its size taken, at most its first block read: tarnel waits on its first line.
    ASSERT_TRUE(run.WaitUntilOpen(dir / "in/big.bin"));
    run.WaitUntilBlockedOnThePipe();
    ASSERT_EQ(::truncate((dir / "in/big.bin").c_str(), 1000), 0);
    const auto lines = run.Finish();
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) EXPECT_TRUE(IsPercentLine(line)) << "line: " << line;
    const auto err = SplitLines(ReadFile(dir / "stderr.txt"));
    ASSERT_EQ(err.size(), 1u);
    EXPECT_NE(err[0].find(dir / "in/big.bin" + " became shorter while it was being packed: " +
                          std::to_string(data.size()) + " bytes were expected"),
              std::string::npos)
        << err[0];
    // The entry holds what was read, consistently.
    const auto entries = test::PythonInfoList(dir / "out.zip");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_LT(entries[0].size, data.size());
    EXPECT_EQ(test::PythonRead(dir / "out.zip", "big.bin"), data.substr(0, entries[0].size));
    ExpectPeersAccept(dir / "out.zip");
}

// The archive says "made on Unix" with each file's mode, so the peers give scripts back
// their execute bits; the same for every peer that restores modes.
TEST(ZipJob, PeersRestoreTheModesOfThePackedFiles) {
    TempDir dir;
    const std::string root = dir / "tree";
    WriteFile(root + "/run.sh", "#!/bin/sh\necho hi\n");
    WriteFile(root + "/doc.txt", "text");
    WriteFile(root + "/sub/tool.bin", "bin");
    ASSERT_EQ(::chmod((root + "/run.sh").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((root + "/doc.txt").c_str(), 0640), 0);
    ASSERT_EQ(::chmod((root + "/sub/tool.bin").c_str(), 0700), 0);
    const std::string archive = dir / "modes.zip";
    Zip(root, archive);
    for (const test::PeerUnpack& p : test::UnpackWithModePeers(archive, dir / "by")) {
        SCOPED_TRACE(p.tool);
        ASSERT_TRUE(p.ok) << p.command;
        EXPECT_EQ(test::PermissionBits(p.folder + "/run.sh"), 0755);
        EXPECT_EQ(test::PermissionBits(p.folder + "/doc.txt"), 0640);
        EXPECT_EQ(test::PermissionBits(p.folder + "/sub/tool.bin"), 0700);
    }
}

}  // namespace
}  // namespace vexa
