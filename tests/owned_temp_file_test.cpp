#include "support/owned_temp_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "support/exceptions.h"
#include "testlib/bounded_child.h"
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
    const test::ChildResult r = test::RunInBoundedChild(
        [&] {
            auto temp = std::make_unique<TOwnedTempFile>(folder, target, 0600);
            const std::string name = temp->Name();
            temp.release();  // the child ends without cleaning up, as a killed run would
            return name;
        },
        test::ChildLimits{});
    EXPECT_TRUE(r.Exited()) << r.Describe();
    return r.out;
}

TEST(OwnedTempFile, IsHiddenBesideItsTargetAndGoesUnlessCommitted) {
    test::TempDir dir;
    const std::string target = dir / "out.zip";
    std::string name;
    {
        TOwnedTempFile temp("", target, 0600);
        name = temp.Name();
        const std::string stem = dir / ".out.zip.QVZ";
        ASSERT_EQ(name.size(), stem.size() + 6 + 4) << name;
        EXPECT_EQ(name.substr(0, stem.size()), stem);
        EXPECT_TRUE(std::all_of(name.begin() + static_cast<long>(stem.size()), name.end() - 4,
                                [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
            << name;
        EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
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

// Writing goes through the maker's own open file, and closing that writer keeps the lock:
// no cleaner takes the file for an orphan while its maker still holds it.
TEST(OwnedTempFile, IsWrittenThroughItsOwnHandleAndStaysLocked) {
    test::TempDir dir;
    const std::string target = dir / "out.zip";
    TOwnedTempFile temp("", target, 0600);
    const THandle h = temp.WriteHandle();
    ASSERT_NE(h, InvalidHandle);
    ASSERT_EQ(FileWrite(h, "data", 4), 4);
    ASSERT_TRUE(FileClose(h));
    RemoveOrphanedTempFilesFor("", target);
    EXPECT_EQ(test::ReadFile(temp.Name()), "data");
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
