// The COPYFILE action and the driver's option handling, run through the built tarnel.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

using Lines = std::vector<std::string>;

// Each test here makes files in a fresh temporary folder, runs the built tarnel on them through
// the shell, then compares the printed lines and the bytes of the destination with what it
// expects. RunTarnel does the run and returns the exit code and the lines; BlockPercentages works
// out the progress lines for sizes too large to list by hand. No run passes -ExitCode, so code 0
// is expected even where the job is refused, and the printed lines and the destination tell
// success from failure.
struct TarnelRun {
    int exitCode;
    Lines lines;
};

// A run that hangs is stopped after two minutes and ends with 124.
TarnelRun RunTarnel(const std::string& args) {
    // The arguments go to the shell as they are, so callers quote their paths with Q and can
    // append a redirection such as >/dev/full.
    const test::CommandResult r =
        test::RunCommand("timeout 120 " + test::ShellQuote(test::TarnelExe()) + " " + args);
    return {r.exitCode, test::SplitLines(r.out)};
}

std::string Q(const std::string& s) {
    return test::ShellQuote(s);
}

// The lines of a copy in blocks of 8194 bytes, each reporting the share copied so far.
Lines BlockPercentages(int64_t size) {
    // For 20000 bytes the loop stops at 8194, 16388 and 20000, which are 40.97, 81.94 and 100
    // percent and print as 41, 82 and 100. Size 0 never enters the loop and gives no lines, so
    // nothing is divided by zero.
    Lines lines;
    for (int64_t done = 0; done < size;) {
        // The cap makes a short last block end exactly at size, so the last line is 100 and the
        // loop stops.
        done = std::min<int64_t>(done + 8194, size);
        lines.push_back(std::to_string(static_cast<int>(
            std::nearbyint(100.0 * static_cast<double>(done) / static_cast<double>(size)))));
    }
    return lines;
}

// The sizes sit around block borders. 8195 bytes make a full block and one of a single byte: 8194
// of 8195 already rounds to 100, so 100 must appear twice, once per block. The largest case is
// 1024 full blocks and 3 bytes, so 1025 lines.
TEST(TarnelCopy, CopiesByteForByteAndPrintsAPercentagePerBlock) {
    struct Case {
        int64_t size;
        Lines expected;
    } cases[] = {
        {20000, {"41", "82", "100"}},
        {16388, {"50", "100"}},
        {8195, {"100", "100"}},
        {1, {"100"}},
        {0, {}},
        // Crosses the job's internal transfer size; the lines must still be those of blocks.
        {8194 * 512 * 2 + 3, BlockPercentages(8194 * 512 * 2 + 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        test::TempDir dir;
        const std::string data = test::RandomBytesString(static_cast<size_t>(c.size), 3);
        test::WriteFile(dir / "in.bin", data);
        const TarnelRun r =
            RunTarnel("-Action COPYFILE -i " + Q(dir / "in.bin") + " -o " + Q(dir / "out.bin"));
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.lines, c.expected);
        // An empty source prints no lines, so the destination's existence is what shows that the
        // copy took place.
        ASSERT_TRUE(FileExists(dir / "out.bin"));
        // Comparing inside EXPECT_TRUE keeps a mismatch from dumping megabytes of random bytes
        // into the test log.
        EXPECT_TRUE(test::ReadFile(dir / "out.bin") == data);
    }
}

// Between file systems the kernel cannot copy for us and plain reads and writes take over.
TEST(TarnelCopy, CopiesAcrossFileSystems) {
    if (!DirectoryExists("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    test::TempDir shm("/dev/shm");
    test::TempDir dir;
    // The default temporary folder may itself be on the file system of /dev/shm; the copy would
    // then cross nothing, so the test is skipped.
    if (SameFileSystem(shm.path(), dir.path()))
        GTEST_SKIP() << "/dev/shm is not a second file system";
    // 512 full blocks and 20000 bytes more, which take three further blocks (8194, 8194 and 3612):
    // 515 lines in all.
    const int64_t size = 8194 * 512 + 20000;
    const std::string data = test::RandomBytesString(static_cast<size_t>(size), 9);
    test::WriteFile(shm / "in.bin", data);
    const TarnelRun r =
        RunTarnel("-Action COPYFILE -i " + Q(shm / "in.bin") + " -o " + Q(dir / "out.bin"));
    EXPECT_EQ(r.lines, BlockPercentages(size));
    EXPECT_TRUE(test::ReadFile(dir / "out.bin") == data);
}

TEST(TarnelCopy, DriverCases) {
    // Lines are compared character for character, so this text must stay spelled exactly as tarnel
    // prints it.
    const std::string inputMissing = "FInputPath not exitssssss~~~";
    const std::string noSuchFile = "EInOutError: " + SysErrorMessage(ENOENT);
    const std::string noOutput = "EInOutError: No output path given (-o)";
    const auto notRegular = [](const std::string& name) {
        return "EFOpenError: Cannot open file \"" + name + "\". Not a regular file";
    };
    struct Case {
        const char* what;
        std::string args;  // {in} is a 20000-byte file, {out} the copy, {dir} the test folder,
                           // {fifo} a FIFO nobody writes to
        Lines expected;
        bool copied;  // OUT then holds IN's bytes
    } cases[] = {
        {"plain", "-Action COPYFILE -i {in} -o {out}", {"41", "82", "100"}, true},
        {"names by prefix and any case",
         "-action copyfile -I {in} -O {out}",
         {"41", "82", "100"},
         true},
        {"long option names",
         "-ACTION CopyFile -input {in} -output {out}",
         {"41", "82", "100"},
         true},
        {"pairs in any order", "-o {out} -i {in} -Action COPYFILE", {"41", "82", "100"}, true},
        {"missing input", "-Action COPYFILE -i {dir}/none -o {out}", {inputMissing}, false},
        {"input is a folder", "-Action COPYFILE -i {dir} -o {out}", {inputMissing}, false},
        // An option without its value is a usage error: the usage goes to standard error.
        {"input option without value", "-Action COPYFILE -o {out} -i", {}, false},
        {"output in a missing folder",
         "-Action COPYFILE -i {in} -o {dir}/no/such/out",
         {noSuchFile},
         false},
        {"unknown action", "-Action MOVE -i {in} -o {out}", {}, false},
        {"no options", "", {}, false},
        {"ZIP of a file", "-Action ZIP -i {in} -o {out}", {inputMissing}, false},
        {"UNZIP of a folder", "-Action UNZIP -i {dir} -o {out}", {inputMissing}, false},
        {"COPYFILE of a FIFO",
         "-Action COPYFILE -i {fifo} -o {out}",
         {notRegular("{fifo}")},
         false},
        {"COPYFILE of a device",
         "-Action COPYFILE -i /dev/zero -o {out}",
         {notRegular("/dev/zero")},
         false},
        {"UNZIP of a FIFO", "-Action UNZIP -i {fifo} -o {dir}/x", {notRegular("{fifo}")}, false},
        {"empty output, COPYFILE", "-Action COPYFILE -i {in} -o ''", {noOutput}, false},
        {"empty output, ZIP", "-Action ZIP -i {dir} -o ''", {noOutput}, false},
        {"empty output, UNZIP", "-Action UNZIP -i {in} -o ''", {noOutput}, false},
        {"output option without value", "-Action ZIP -i {dir} -o", {}, false},
        {"both empty: the input is told first", "-Action ZIP -i '' -o ''", {inputMissing}, false},
    };
    // A new folder per case means that an out.bin found afterwards can come only from this case's
    // run.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const std::string data = test::RandomBytesString(20000, 5);
        test::WriteFile(dir / "in.bin", data);
        // Opening a FIFO for reading normally blocks until a writer comes. A tarnel that tried it
        // would hang until the timeout and end with 124 instead of 0.
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
        std::string args = c.args;
        Lines expected = c.expected;
        // Paths are quoted in the arguments, which the shell parses, but put in bare in the
        // expected lines, since tarnel prints them without shell quotes. Each search starts again
        // from the beginning, so a value must not contain its own token or the loop would not end.
        for (auto [token, value] : {std::pair{"{in}", dir / "in.bin"},
                                    {"{out}", dir / "out.bin"},
                                    {"{dir}", dir.path()},
                                    {"{fifo}", dir / "fifo"}}) {
            for (size_t p; (p = args.find(token)) != std::string::npos;)
                args.replace(p, std::string(token).size(), Q(value));
            for (std::string& line : expected)
                for (size_t p; (p = line.find(token)) != std::string::npos;)
                    line.replace(p, std::string(token).size(), value);
        }
        const TarnelRun r = RunTarnel(args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.lines, expected);
        // Checked in both directions: a refused job must not leave even an empty destination
        // behind.
        EXPECT_EQ(FileExists(dir / "out.bin"), c.copied);
        if (c.copied) {
            EXPECT_TRUE(test::ReadFile(dir / "out.bin") == data);
        }
    }
}

// The old destination is far longer than the 5-byte source, so any of its bytes surviving past the
// new end would show in the comparison.
TEST(TarnelCopy, ReplacesAnExistingDestination) {
    test::TempDir dir;
    test::WriteFile(dir / "in.bin", "short");
    test::WriteFile(dir / "out.bin", std::string(100000, 'x'));
    const TarnelRun r =
        RunTarnel("-Action COPYFILE -i " + Q(dir / "in.bin") + " -o " + Q(dir / "out.bin"));
    EXPECT_EQ(r.lines, Lines{"100"});
    EXPECT_EQ(test::ReadFile(dir / "out.bin"), "short");
}

TEST(TarnelCopy, RefusesAReadOnlySourceAndACopyOntoItself) {
    test::TempDir dir;
    test::WriteFile(dir / "in.bin", "content");
    // Ends after -o so that each run below adds its own destination.
    const std::string copy = "-Action COPYFILE -i " + Q(dir / "in.bin") + " -o ";

    // Copying a file onto itself would empty it before it is read.
    TarnelRun r = RunTarnel(copy + Q(dir / "in.bin"));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.lines, Lines{"EInOutError: Source and destination are the same file"});
    EXPECT_EQ(test::ReadFile(dir / "in.bin"), "content");

    // A read-only source is refused although it could be read, as it always was.
    ASSERT_TRUE(FileSetMode(dir / "in.bin", 0444));
    r = RunTarnel(copy + Q(dir / "out.bin"));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.lines, Lines{"EInOutError: " + SysErrorMessage(EACCES)});
    EXPECT_FALSE(FileExists(dir / "out.bin"));
}

TEST(TarnelCopy, TheSourceIsOnlyEverOpenedForReading) {
    test::TempDir dir;
    test::WriteFile(dir / "in.bin", test::RandomBytesString(100000, 5));
    // Non-blocking, so that the read below fails at once instead of hanging when no event was
    // queued.
    const int watch = ::inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    // The watch starts after the test has written in.bin, so the test's own writing is not
    // reported, and before tarnel runs, so its events queue up until they are read.
    ASSERT_GE(::inotify_add_watch(watch, (dir / "in.bin").c_str(),
                                  IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_MODIFY),
              0);
    const TarnelRun r =
        RunTarnel("-Action COPYFILE -i " + Q(dir / "in.bin") + " -o " + Q(dir / "out.bin"));
    EXPECT_EQ(r.lines.back(), "100");
    // Watchers of the source (backup tools, build systems) must not see it written.
    alignas(inotify_event) char events[4096];
    const ssize_t n = ::read(watch, events, sizeof events);
    ::close(watch);
    ASSERT_GT(n, 0);
    bool closedAfterReading = false;
    for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        EXPECT_EQ(e->mask & (IN_CLOSE_WRITE | IN_MODIFY), 0u) << std::hex << e->mask;
        // Without a read-only close on record, the absence of write events would prove nothing:
        // the watch might have missed the run.
        closedAfterReading |= (e->mask & IN_CLOSE_NOWRITE) != 0;
        // Events vary in length: a fixed header, then len bytes of name, so the step must count
        // both.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
    EXPECT_TRUE(closedAfterReading);
}

// Writes to /dev/full fail as if the disk were full. The redirection leaves no lines to compare,
// so the exit code alone is checked.
TEST(TarnelCopy, AFailedWriteToStandardOutputStillEndsWithCodeZero) {
    if (!FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    test::TempDir dir;
    test::WriteFile(dir / "in.bin", "content");
    const TarnelRun r = RunTarnel("-Action COPYFILE -i " + Q(dir / "in.bin") + " -o " +
                                  Q(dir / "out.bin") + " >/dev/full");
    EXPECT_EQ(r.exitCode, 0);
}

}  // namespace
}  // namespace vexa
