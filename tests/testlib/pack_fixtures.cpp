/*
 * Checks archives by running command-line tools on them and judging the exit codes, and prepares
 * or lists the files that tests compare. Paths pass through ShellQuote before they enter a
 * command. The two name searches return an empty list for a missing folder, while ListFiles lets
 * the iterator's exception out.
 */
#include "testlib/pack_fixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "testlib/test_util.h"

namespace vexa::test {

namespace fs = std::filesystem;

void ExpectPeersAccept(const std::string& archive) {
    const std::string a = ShellQuote(archive);
    // EXPECT, not ASSERT, so that one tool's refusal doesn't keep the others from giving their
    // verdict.
    if (HaveTool("unzip")) {
        EXPECT_EQ(RunCommand("unzip -tqq " + a).exitCode, 0) << "unzip -t " << archive;
    }
    if (HaveTool("7zz")) {
        EXPECT_EQ(RunCommand("7zz t -bd " + a).exitCode, 0) << "7zz t " << archive;
    }
    if (HaveTool("bsdtar")) {
        EXPECT_EQ(RunCommand("bsdtar -tf " + a).exitCode, 0) << "bsdtar -tf " << archive;
    }
    if (HaveTool("python3")) {
        // testzip returns the name of the first damaged entry or None, which the script turns into
        // exit code 1 or 0; an archive that can't be opened raises, and that exits non-zero too.
        EXPECT_EQ(RunCommand("python3 -c 'import sys,zipfile\n"
                             "z=zipfile.ZipFile(sys.argv[1])\n"
                             "sys.exit(0 if z.testzip() is None else 1)' " +
                             a)
                      .exitCode,
                  0)
            << "zipfile.testzip " << archive;
    }
}

std::string PythonRead(const std::string& archive, const std::string& name) {
    const CommandResult r = RunCommand(
        "python3 -c 'import sys,zipfile\n"
        "sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))' " +
        ShellQuote(archive) + " " + ShellQuote(name));
    return r.exitCode == 0 ? r.out : "<missing>";
}

std::vector<std::string> ListFiles(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
    // Directory iteration has no defined order, so sorting is what makes the lists of two trees
    // comparable.
    std::sort(out.begin(), out.end());
    return out;
}

void SetModified(const std::string& path, int64_t unixTime) {
    // The first element is the access time, the second the modification time; both get the same
    // whole second.
    const struct timespec times[2] = {{static_cast<time_t>(unixTime), 0},
                                      {static_cast<time_t>(unixTime), 0}};
    // A failed ASSERT leaves only this function; the calling test runs on with the failure
    // recorded.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::vector<std::string> FilesStartingWith(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        // Searching backwards from position 0 can match only at the start: prefix "ab" finds "abc"
        // but not "cab". An empty prefix matches every name.
        if (name.rfind(prefix, 0) == 0) out.push_back(name);
    }
    return out;
}

std::vector<std::string> TemporaryFilesIn(const std::string& folder) {
    std::vector<std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        // Matches anywhere in the name, since the marker may follow a dot and the archive's name.
        if (name.find("QVZ") != std::string::npos) out.push_back(name);
    }
    return out;
}

}  // namespace vexa::test
