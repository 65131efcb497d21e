#include "support/owned_temp_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "support/exceptions.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

std::set<std::string> NamesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.insert(e.path().filename());
    return names;
}

// A temporary file for target made by a process that then ends without cleaning up, as a
// killed run would.
std::string OrphanFor(const std::string& folder, const std::string& target) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        try {
            TOwnedTempFile temp(folder, target, 0600);
            const std::string& name = temp.Name();
            [[maybe_unused]] const auto n = ::write(fds[1], name.data(), name.size());
            ::_exit(0);  // no destructors: the file stays
        } catch (...) {
        }
        ::_exit(1);
    }
    ::close(fds[1]);
    std::string name;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        name.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return name;
}

TEST(OwnedTempFile, IsHiddenBesideItsTargetAndGoesUnlessCommitted) {
    test::TempDir dir;
    const std::string target = dir / "out.zip";
    std::string name;
    {
        TOwnedTempFile temp("", target, 0600);
        name = temp.Name();
        EXPECT_TRUE(std::regex_match(
            name, std::regex(dir.path() + R"(/\.out\.zip\.QVZ[A-Za-z0-9]{6}\.tmp)")))
            << name;
        EXPECT_TRUE(FileExists(name));
        EXPECT_EQ(FileGetMode(name) & 0777, 0600u);
    }
    EXPECT_FALSE(FileExists(name));
    {
        TOwnedTempFile temp("", target, 0600);
        ASSERT_TRUE(RenameFile(temp.Name(), target));
        temp.Committed();
    }
    EXPECT_EQ(NamesIn(dir.path()), std::set<std::string>{"out.zip"});

    // A very long target name is cut to keep the temporary name within the limit.
    const std::string longTarget = dir / std::string(250, 'n');
    TOwnedTempFile temp("", longTarget, 0600);
    EXPECT_LE(ExtractFileName(temp.Name()).size(), 255u);
    EXPECT_THROW(TOwnedTempFile(dir / "missing", target, 0600), EFCreateError);
}

TEST(OwnedTempFile, OnlyTheFilesOfEndedMakersAreRemoved) {
    test::TempDir dir;
    const std::string target = dir / "out.zip";
    const std::string orphan = OrphanFor("", target);
    ASSERT_TRUE(FileExists(orphan)) << orphan;
    const std::string otherOrphan = OrphanFor("", dir / "other.zip");
    TOwnedTempFile alive("", target, 0600);
    // Names that are not quite the pattern, whatever made them.
    const std::set<std::string> kept = {".out.zip.QVZabcde.tmp",  ".out.zip.QVZabcdefg.tmp",
                                        "out.zip.QVZabcdef.tmp",  ".out.zip.QVZabcdef.tmp.bak",
                                        ".out.zip.QVZabc-ef.tmp", "out.zip"};
    for (const auto& n : kept) test::WriteFile(dir / n, "user data");
    // Neither a folder nor a link of the pattern is a temporary file.
    ASSERT_TRUE(CreateDir(dir / ".out.zip.QVZfolder.tmp"));
    ASSERT_EQ(::symlink("out.zip", (dir / ".out.zip.QVZlinked.tmp").c_str()), 0);

    RemoveOrphanedTempFilesFor("", target);
    std::set<std::string> expected = kept;
    expected.insert({ExtractFileName(alive.Name()), ExtractFileName(otherOrphan),
                     ".out.zip.QVZfolder.tmp", ".out.zip.QVZlinked.tmp"});
    EXPECT_EQ(NamesIn(dir.path()), expected);

    // The same in a folder of the caller's choosing.
    test::TempDir temps;
    const std::string there = OrphanFor(temps.path(), target);
    ASSERT_TRUE(FileExists(there));
    RemoveOrphanedTempFilesFor(temps.path(), target);
    EXPECT_TRUE(NamesIn(temps.path()).empty());
}

}  // namespace
}  // namespace vexa
