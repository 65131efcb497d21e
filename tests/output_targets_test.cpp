// Where the jobs' results go: only a regular file is ever replaced (a device, a FIFO or a
// link stays what it is), a link's target gets the result, and runs writing one archive take
// turns. Every device node, FIFO and link is made in the test's own folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/vexa_pack.h"
#include "platform/platform.h"
#include "support/exceptions.h"
#include "support/owned_temp_file.h"
#include "testlib/pack_fixtures.h"
#include "testlib/peer_archives.h"
#include "testlib/test_util.h"
#include "testlib/zip_oracle.h"

namespace vexa {
namespace {

using test::ReadFile;
using test::ShellQuote;
using test::TempDir;
using test::WriteFile;

struct JobRun {
    int exitCode;
    std::vector<std::string> out;
};

// tarnel under -ExitCode; env goes before it (VAR=value), tail after it (redirections). A run
// that hangs is stopped after two minutes (124).
JobRun Tarnel(const std::string& args, const std::string& env = "", const std::string& tail = "") {
    const test::CommandResult r =
        test::RunCommand(env + " timeout 120 " + ShellQuote(test::TarnelExe()) + " " + args +
                         " -ExitCode 2>/dev/null" + tail);
    return {r.exitCode, test::SplitLines(r.out)};
}

std::string Q(const std::string& s) {
    return ShellQuote(s);
}

// The file type bits of the name itself (links not followed); 0 when it is missing.
mode_t KindOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

std::set<std::string> NamesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.insert(e.path().filename());
    return names;
}

std::vector<std::string> SortedEntryNames(const std::string& archive) {
    std::vector<std::string> names;
    for (const auto& e : test::PythonInfoList(archive)) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
}

std::string JobArgs(const std::string& job, const TempDir& dir, const std::string& out) {
    const std::string input = job == "ZIP" || job == "SFX" ? dir / "tree"
                              : job == "FIX"               ? dir / "in.zip"
                                                           : dir / "in.bin";
    return "-Action " + job + " -i " + Q(input) + " -o " + Q(out);
}

// The folder every case starts from: a tree, an archive of it, a file to copy.
void MakeInputs(const TempDir& dir) {
    WriteFile(dir / "tree/a.txt", "alpha\n");
    WriteFile(dir / "tree/sub/b.txt", test::RandomBytesString(30000, 1));
    WriteFile(dir / "in.bin", test::RandomBytesString(20000, 2));
    ASSERT_EQ(Tarnel("-Action ZIP -i " + Q(dir / "tree") + " -o " + Q(dir / "in.zip") + " -Quiet")
                  .exitCode,
              0);
}

// What the old behaviour did to these (a rename over them) turned them into regular files.
TEST(OutputTargets, ArchivesAreNeverWrittenOverADeviceAFifoOrALink) {
    TempDir dir;
    MakeInputs(dir);
    if (!test::MakeCharDevice(dir / "null", 3)) GTEST_SKIP() << "device nodes cannot be made here";
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("null", (dir / "to-null").c_str()), 0);
    ASSERT_EQ(::symlink("fifo", (dir / "to-fifo").c_str()), 0);
    ASSERT_EQ(::symlink("nothing.zip", (dir / "dangling.zip").c_str()), 0);
    const std::set<std::string> before = NamesIn(dir.path());
    struct Target {
        const char* name;
        mode_t kind;
    } targets[] = {{"null", S_IFCHR},
                   {"fifo", S_IFIFO},
                   {"to-null", S_IFLNK},
                   {"to-fifo", S_IFLNK},
                   {"dangling.zip", S_IFLNK}};
    for (const std::string job : {"ZIP", "FIX", "SFX"}) {
        for (const Target& t : targets) {
            SCOPED_TRACE(job + " -o " + t.name);
            const JobRun r = Tarnel(JobArgs(job, dir, dir / t.name) + " -Quiet");
            EXPECT_EQ(r.exitCode, 2);
            ASSERT_FALSE(r.out.empty());
            // The message names the destination as it was given.
            EXPECT_NE(r.out.back().find("\"" + dir / t.name + "\""), std::string::npos)
                << r.out.back();
            EXPECT_EQ(KindOf(dir / t.name), t.kind);
        }
    }
    EXPECT_EQ(KindOf(dir / "null"), static_cast<mode_t>(S_IFCHR));
    EXPECT_EQ(KindOf(dir / "fifo"), static_cast<mode_t>(S_IFIFO));
    EXPECT_EQ(NamesIn(dir.path()), before);  // no temporary or lock file left
}

TEST(OutputTargets, CopyWritesIntoADeviceOrAFifoAsCpDoes) {
    TempDir dir;
    MakeInputs(dir);
    if (!test::MakeCharDevice(dir / "null", 3) || !test::MakeCharDevice(dir / "full", 7))
        GTEST_SKIP() << "device nodes cannot be made here";
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("fifo", (dir / "to-fifo").c_str()), 0);
    const std::string copy = "-Action COPYFILE -i " + Q(dir / "in.bin") + " -o ";
    const std::set<std::string> before = NamesIn(dir.path());

    JobRun r = Tarnel(copy + Q(dir / "null"));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, (std::vector<std::string>{"41", "82", "100"}));
    EXPECT_EQ(KindOf(dir / "null"), static_cast<mode_t>(S_IFCHR));

    // A device that refuses the bytes fails the job with the system's reason.
    r = Tarnel(copy + Q(dir / "full"));
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, std::vector<std::string>{"EInOutError: " + SysErrorMessage(ENOSPC)});
    EXPECT_EQ(KindOf(dir / "full"), static_cast<mode_t>(S_IFCHR));

    // A FIFO, named or behind a link, carries the bytes to its reader.
    for (const char* name : {"fifo", "to-fifo"}) {
        SCOPED_TRACE(name);
        const std::string got = dir / "got.bin";
        r = Tarnel(copy + Q(dir / name),
                   "timeout 20 cat " + Q(dir / "fifo") + " >" + Q(got) + " & ", "; wait");
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_TRUE(ReadFile(got) == ReadFile(dir / "in.bin"));
        DeleteFile(got);
    }
    EXPECT_EQ(KindOf(dir / "fifo"), static_cast<mode_t>(S_IFIFO));
    EXPECT_EQ(KindOf(dir / "to-fifo"), static_cast<mode_t>(S_IFLNK));

    // A link that leads nowhere is not made a file, as cp will not write through it.
    ASSERT_EQ(::symlink("nothing.bin", (dir / "dangling.bin").c_str()), 0);
    r = Tarnel(copy + Q(dir / "dangling.bin"));
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, std::vector<std::string>{"EFCreateError: Cannot create file \"" +
                                              dir / "dangling.bin" +
                                              "\". It is a symbolic link that leads to no file"});
    EXPECT_EQ(KindOf(dir / "dangling.bin"), static_cast<mode_t>(S_IFLNK));
    DeleteFile(dir / "dangling.bin");
    EXPECT_EQ(NamesIn(dir.path()), before);
}

// -o naming a link (in another folder than its target, as /dev/stdout leads into /proc):
// the link stays, the result replaces what it leads to, and the temporary is made there.
TEST(OutputTargets, ALinkKeepsItsLinkAndWhatItLeadsToGetsTheResult) {
    TempDir dir;
    MakeInputs(dir);
    WriteFile(dir / "more/c.txt", "gamma\n");
    ForceDirectories(dir / "links");
    ForceDirectories(dir / "real");
    for (const std::string job : {"ZIP", "FIX", "SFX", "COPYFILE"}) {
        SCOPED_TRACE(job);
        const std::string real = dir / "real/out.arc";
        // ZIP and SFX update the archive the link leads to; the others replace what is there.
        const bool update = job == "ZIP" || job == "SFX";
        if (update)
            ASSERT_EQ(Tarnel("-Action ZIP -i " + Q(dir / "more") + " -o " + Q(real)).exitCode, 0);
        else
            WriteFile(real, "the old file");
        const std::string link = dir / "links/out.arc";
        ASSERT_EQ(::symlink("../real/out.arc", link.c_str()), 0);

        const JobRun r = Tarnel(JobArgs(job, dir, link) + " -Quiet");
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(KindOf(link), static_cast<mode_t>(S_IFLNK));
        EXPECT_EQ(KindOf(real), static_cast<mode_t>(S_IFREG));
        if (job == "COPYFILE") {
            EXPECT_TRUE(ReadFile(real) == ReadFile(dir / "in.bin"));
        } else {
            std::vector<std::string> expected = SortedEntryNames(dir / "in.zip");
            if (update) expected.insert(expected.begin() + 1, "c.txt");
            EXPECT_EQ(SortedEntryNames(real), expected);
        }
        if (job == "SFX") {
            EXPECT_EQ(ReadFile(real).substr(0, 4),
                      "\x7f"
                      "ELF");
        }
        EXPECT_EQ(NamesIn(dir / "links"), std::set<std::string>{"out.arc"});
        EXPECT_EQ(NamesIn(dir / "real"), std::set<std::string>{"out.arc"});
        DeleteFile(link);
        DeleteFile(real);
    }
}

// What /dev/stdout is, a link to /proc/self/fd/1, made in the test's folder: with standard
// output redirected to a file the archive goes into that file; into a pipe it is refused.
TEST(OutputTargets, ALinkToStandardOutputLeadsToWhereItIsRedirected) {
    TempDir dir;
    WriteFile(dir / "tree/a.txt", "alpha\n");
    ASSERT_EQ(::symlink("/proc/self/fd/1", (dir / "stdout").c_str()), 0);
    const std::string zip = "-Action ZIP -Quiet -i " + Q(dir / "tree") + " -o " + Q(dir / "stdout");
    JobRun r = Tarnel(zip, "", " >" + Q(dir / "out.zip"));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(SortedEntryNames(dir / "out.zip"), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(KindOf(dir / "stdout"), static_cast<mode_t>(S_IFLNK));
    r = Tarnel(zip);  // standard output is the test's pipe
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, std::vector<std::string>{"EFOpenError: Cannot open file \"" + dir / "stdout" +
                                              "\". Not a regular file"});
    EXPECT_EQ(NamesIn(dir.path()), (std::set<std::string>{"out.zip", "stdout", "tree"}));
}

// Each part of a split set follows the same rules: the last one, named -o, goes where its
// link leads; a part name that is a device is refused before the set takes any name.
TEST(OutputTargets, SplitPartsFollowTheRulesOfTheirNames) {
    TempDir dir;
    for (int i = 0; i < 6; ++i)
        WriteFile(dir / "tree/f" + std::to_string(i) + ".bin",
                  test::RandomBytesString(30000, 10 + i));
    WriteFile(dir / "real/set.zip", "the old file");
    ForceDirectories(dir / "links");
    ASSERT_EQ(::symlink("../real/set.zip", (dir / "links/set.zip").c_str()), 0);
    const std::string split = "-Action ZIP -i " + Q(dir / "tree") + " -Split 64k -Quiet -o ";

    JobRun r = Tarnel(split + Q(dir / "links/set.zip"));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(KindOf(dir / "links/set.zip"), static_cast<mode_t>(S_IFLNK));
    EXPECT_EQ(NamesIn(dir / "real"), std::set<std::string>{"set.zip"});
    EXPECT_TRUE(NamesIn(dir / "links").contains("set.z01"));
    // Read through the name it was given, the set is whole.
    r = Tarnel("-Action UNZIP -i " + Q(dir / "links/set.zip") + " -o " + Q(dir / "back"));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(test::ReadTree(dir / "back"), test::ReadTree(dir / "tree"));

    ForceDirectories(dir / "dev");
    if (!test::MakeCharDevice(dir / "dev/set.z02", 3))
        GTEST_SKIP() << "device nodes cannot be made here";
    r = Tarnel(split + Q(dir / "dev/set.zip"));
    EXPECT_EQ(r.exitCode, 2);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), "EFCreateError: Cannot create file \"" + dir / "dev/set.z02" +
                                "\". It is a character device, not a regular file");
    EXPECT_EQ(KindOf(dir / "dev/set.z02"), static_cast<mode_t>(S_IFCHR));
    EXPECT_EQ(NamesIn(dir / "dev"), std::set<std::string>{"set.z02"});
}

std::vector<std::string> NumberedNames(const std::string& stem, int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back(stem + std::to_string(i) + ".txt");
    return names;
}

// Two runs started together on one archive: the second builds on the first one's result,
// whichever comes first, and both succeed. Repeated, since one try may not meet the other.
TEST(OutputTargets, TwoZipRunsOnOneArchiveKeepBothRunsFiles) {
    TempDir dir;
    std::vector<std::string> expected;
    for (const char* side : {"one", "two"}) {
        for (const std::string& name : NumberedNames(side, 40)) {
            WriteFile(dir / side + "/" + name, test::RandomBytesString(5000, 7) + name);
            expected.push_back(name);
        }
    }
    std::sort(expected.begin(), expected.end());
    const auto zip = [&](const char* side) {
        return ShellQuote(test::TarnelExe()) + " -Action ZIP -Quiet -ExitCode -i " + Q(dir / side) +
               " -o " + Q(dir / "out.zip") + " >/dev/null 2>&1";
    };
    for (int attempt = 0; attempt < 6; ++attempt) {
        SCOPED_TRACE(attempt);
        DeleteFile(dir / "out.zip");
        const test::CommandResult r =
            test::RunCommand("timeout 120 sh -c " + Q(zip("one") + " & a=$!; " + zip("two") +
                                                      " || exit 1; wait $a || exit 1; exit 0"));
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(SortedEntryNames(dir / "out.zip"), expected);
        EXPECT_EQ(NamesIn(dir.path()), (std::set<std::string>{"one", "out.zip", "two"}));
    }
    test::ExpectPeersAccept(dir / "out.zip");
}

// The same through the library, two writers on two threads of one process.
TEST(OutputTargets, WritersOnTwoThreadsTakeTurnsOnOneArchive) {
    TempDir dir;
    for (const char* side : {"one", "two"})
        for (const std::string& name : NumberedNames(side, 20))
            WriteFile(dir / side + "/" + name, test::RandomBytesString(20000, 3) + name);
    for (int attempt = 0; attempt < 4; ++attempt) {
        SCOPED_TRACE(attempt);
        DeleteFile(dir / "out.zip");
        const auto pack = [&](const std::string& side) {
            TVexaPack z;
            z.SetZipName(dir / "out.zip");
            z.SetThreads(1);
            z.FilesList() = {dir / side + "/*.txt"};
            z.SetRootDir(dir / side + "/");
            z.SetRelativePaths(true);
            z.Zip();
        };
        std::thread other(pack, "one");
        pack("two");
        other.join();
        EXPECT_EQ(SortedEntryNames(dir / "out.zip").size(), 40u);
    }
    EXPECT_TRUE(test::TemporaryFilesIn(dir.path()).empty());
}

// A run that cannot have the archive in time gives up with a clear message, exit code 2, and
// the archive as it was; once the holder lets go, the next run goes ahead.
TEST(OutputTargets, ARunThatWaitsTooLongFailsAndChangesNothing) {
    TempDir dir;
    MakeInputs(dir);
    const std::string archive = dir / "in.zip";
    const std::string before = ReadFile(archive);
    ASSERT_TRUE(test::RunCommand("cp " + Q(archive) + " " + Q(dir / "copy.zip")).exitCode == 0);
    WriteFile(dir / "more/c.txt", "gamma\n");
    const std::string zip = "-Action ZIP -Quiet -i " + Q(dir / "more") + " -o " + Q(archive);
    const std::string gaveUp = "Cannot create file \"" + archive + "\". Another run is writing it";
    {
        const TTargetLock other(archive, 0);
        JobRun r = Tarnel(zip, "TARNEL_LOCK_WAIT=1");
        EXPECT_EQ(r.exitCode, 2);
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.back().rfind("EFCreateError: " + gaveUp, 0), 0u) << r.out.back();
        r = Tarnel("-Action FIX -Quiet -i " + Q(dir / "copy.zip") + " -o " + Q(archive),
                   "TARNEL_LOCK_WAIT=1");
        EXPECT_EQ(r.exitCode, 2);
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.back().rfind("Failed:" + gaveUp, 0), 0u) << r.out.back();
        EXPECT_TRUE(ReadFile(archive) == before);
        // Another archive in the same folder is not held up.
        EXPECT_EQ(Tarnel(zip + "2", "TARNEL_LOCK_WAIT=0").exitCode, 0);
        EXPECT_EQ(Tarnel(zip, "TARNEL_LOCK_WAIT=x").out,
                  std::vector<std::string>{"EConvertError: Invalid TARNEL_LOCK_WAIT \"x\" "
                                           "(seconds to wait for another run, 0 to 999999)"});
    }
    EXPECT_EQ(Tarnel(zip, "TARNEL_LOCK_WAIT=0").exitCode, 0);
    EXPECT_EQ(SortedEntryNames(archive), (std::vector<std::string>{"a.txt", "c.txt", "sub/b.txt"}));
}

// The lock lives in a file beside the target that goes with the lock; a waiter that took the
// lock of a file its holder removed takes the new one, so one run at a time holds it.
TEST(OutputTargets, TheTargetLockIsHeldByOneAtATimeAndLeavesNoFile) {
    TempDir dir;
    const std::string target = dir / "out.zip";
    std::atomic<int> inside = 0;
    std::atomic<int> most = 0;
    std::atomic<int> done = 0;
    {
        auto first = std::make_unique<TTargetLock>(target, 0);
        EXPECT_EQ(NamesIn(dir.path()), std::set<std::string>{".out.zip.QVZlock"});
        EXPECT_THROW(TTargetLock(target, 0), EFCreateError);
        std::vector<std::thread> waiters;
        for (int i = 0; i < 4; ++i) {
            waiters.emplace_back([&] {
                const TTargetLock mine(target, 30);
                most = std::max(most.load(), ++inside);
                SleepMs(20);
                --inside;
                ++done;
            });
        }
        SleepMs(100);
        EXPECT_EQ(done, 0);
        first.reset();
        for (std::thread& t : waiters) t.join();
    }
    EXPECT_EQ(done, 4);
    EXPECT_EQ(most, 1);
    EXPECT_TRUE(NamesIn(dir.path()).empty());
}

// A writer that read the directory before another run replaced the archive (same size, same
// time: only the file's identity tells) copies the entries of the archive that is there now.
TEST(OutputTargets, AWriterWhoseArchiveWasReplacedReadsItAgain) {
    TempDir dir;
    WriteFile(dir / "x.txt", "aaaa");
    WriteFile(dir / "y.txt", "yyyy");
    const auto packStored = [&](const std::string& name) {
        TVexaPack z;
        z.SetZipName(dir / "out.zip");
        z.SetPackLevel(0);
        z.FilesList() = {dir / name};
        z.SetRootDir(dir.path() + "/");
        z.SetRelativePaths(true);
        z.SetZipAction(zaReplace);
        z.Zip();
    };
    packStored("x.txt");
    test::SetModified(dir / "out.zip", 1577872800);
    TVexaPack late;
    late.SetZipName(dir / "out.zip");
    late.ReadZip();
    // Another run replaces x.txt by as many other bytes.
    WriteFile(dir / "x.txt", "bbbb");
    test::SetModified(dir / "x.txt", 1577872800);
    packStored("x.txt");
    test::SetModified(dir / "out.zip", 1577872800);

    late.FilesList() = {dir / "y.txt"};
    late.SetRootDir(dir.path() + "/");
    late.SetRelativePaths(true);
    late.SetPackLevel(0);
    EXPECT_EQ(late.Zip(), 1);
    EXPECT_EQ(test::PythonRead(dir / "out.zip", "x.txt"), "bbbb");
    EXPECT_EQ(test::PythonRead(dir / "out.zip", "y.txt"), "yyyy");
    test::ExpectPeersAccept(dir / "out.zip");
}

// A folder packed, hidden files included, into an archive inside it: the run's lock file
// is there while the folder is walked, and is no file of the folder.
TEST(OutputTargets, TheLockFileNeverGoesIntoTheArchive) {
    TempDir dir;
    WriteFile(dir / ".hidden.txt", "h");
    for (int run = 0; run < 2; ++run) {
        TVexaPack z;
        z.SetZipName(dir / "self.zip");
        z.SetIncludeHiddenFiles(true);
        z.FilesList() = {dir / "*"};
        z.SetRootDir(dir.path() + "/");
        z.SetRelativePaths(true);
        z.Zip();
    }
    EXPECT_EQ(SortedEntryNames(dir / "self.zip"), std::vector<std::string>{".hidden.txt"});
    EXPECT_EQ(NamesIn(dir.path()), (std::set<std::string>{".hidden.txt", "self.zip"}));
}

}  // namespace
}  // namespace vexa
