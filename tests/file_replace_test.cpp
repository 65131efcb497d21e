/*
 * Puts a new file in the place of an old one through two calls: RenameOverFile, which reports
 * failure in its result, with the errno value in Error, and MoveOrCopyFile, which raises. The
 * fixture's parameter decides whether source and target share a file system, and so whether a
 * rename can do the work or the content has to be copied. After a failure the tests check that the
 * target still has its old content, and most also compare the names in its folder, where a
 * leftover temporary file would show.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "platform/platform.h"
#include "support/exceptions.h"
#include "support/utils.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

// Lists direct children only, as a set, since the order of directory iteration is unspecified.
std::set<std::string> NamesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.insert(e.path().filename());
    return names;
}

// A folder on another file system than the test's temporary folder, or none.
std::unique_ptr<test::TempDir> OtherFileSystemDir(const test::TempDir& here) {
    if (!DirectoryExists("/dev/shm")) return nullptr;
    auto other = std::make_unique<test::TempDir>("/dev/shm");
    // The temporary folder may itself lie on /dev/shm; a rename would then work and the copy would
    // go untested.
    if (SameFileSystem(other->path(), here.path())) return nullptr;
    return other;
}

struct Sides {
    std::string sourceFolder;  // where the new content lives
    std::string targetFolder;  // where the file it replaces lives
};

// The parameter is true when source and target lie on different file systems.
class FileReplace : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        if (GetParam()) {
            other = OtherFileSystemDir(dir);
            // A skip in SetUp also keeps the test body from running, so no test sees the empty
            // paths.
            if (!other) GTEST_SKIP() << "no second file system (/dev/shm) to copy across";
            sides = {other->path(), dir.path()};
        } else {
            sides = {dir.path() + "/src", dir.path() + "/dst"};
        }
        ForceDirectories(sides.sourceFolder);
        ForceDirectories(sides.targetFolder);
        source = sides.sourceFolder + "/new.zip";
        target = sides.targetFolder + "/archive.zip";
        test::WriteFile(source, newContent);
        test::WriteFile(target, oldContent);
    }

    test::TempDir dir;
    // Null when both folders share a file system; otherwise it owns the source folder for the
    // length of the test.
    std::unique_ptr<test::TempDir> other;
    Sides sides;
    std::string source, target;
    // Must stay larger than the 100000 byte limit of ACopyCutShortKeepsTheTarget, or that copy
    // would finish.
    const std::string newContent = test::RandomBytesString(300000, 11);
    const std::string oldContent = "the old archive";
};

TEST_P(FileReplace, RenameOverFileReplacesTheTargetAndRemovesTheOld) {
    // The new file's mode has to arrive with its content, also where the file is copied and a
    // fresh one would get default permissions.
    FileSetMode(source, 0640);
    ASSERT_TRUE(RenameOverFile(source, target));
    EXPECT_EQ(test::ReadFile(target), newContent);
    // Holds across file systems too, unlike MoveOrCopyFile, which leaves a copied source in place.
    EXPECT_FALSE(FileExists(source));
    EXPECT_EQ(NamesIn(sides.targetFolder), std::set<std::string>{"archive.zip"});
    // The mask drops the file type bits and keeps the permissions.
    EXPECT_EQ(FileGetMode(target) & 0777, 0640u);
}

TEST_P(FileReplace, MoveOrCopyFilePutsTheSourceAtTheTarget) {
    ASSERT_NO_THROW(MoveOrCopyFile(source, target));
    EXPECT_EQ(test::ReadFile(target), newContent);
    EXPECT_EQ(NamesIn(sides.targetFolder), std::set<std::string>{"archive.zip"});
    // A rename takes the source along; a copy leaves it for the caller to remove.
    if (GetParam()) {
        EXPECT_EQ(test::ReadFile(source), newContent);
    }
}

TEST_P(FileReplace, AFailedStepKeepsTheTargetAndLeavesNoTemporaryFile) {
    struct Case {
        const char* what;
        std::string target;
    } cases[] = {
        {"target folder missing", sides.targetFolder + "/missing/archive.zip"},
        {"target is a non-empty folder", sides.targetFolder + "/occupied"},
    };
    test::WriteFile(sides.targetFolder + "/occupied/keep.txt", "kept");
    // Taken after "occupied" is made, so the expected names are archive.zip and occupied.
    const auto before = NamesIn(sides.targetFolder);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(RenameOverFile(source, c.target));
        try {
            MoveOrCopyFile(source, c.target);
            ADD_FAILURE() << "MoveOrCopyFile did not raise";
        } catch (const Exception& e) {
            // The catch would also accept a derived class; the name check insists on the plain
            // Exception, as opposed to the EFOpenError of a missing source.
            EXPECT_STREQ(e.ClassName(), "Exception");
            EXPECT_EQ(e.Message(), "Error: Could not copy from " + source + " -> " + c.target);
        }
        EXPECT_EQ(test::ReadFile(source), newContent);
        // This is the fixture's archive.zip, a neighbour of the failing c.target, which must not
        // be touched either.
        EXPECT_EQ(test::ReadFile(target), oldContent);
        EXPECT_EQ(test::ReadFile(sides.targetFolder + "/occupied/keep.txt"), "kept");
        EXPECT_EQ(NamesIn(sides.targetFolder), before);
    }
}

TEST_P(FileReplace, AReadOnlyTargetFolderKeepsTheTarget) {
    if (::geteuid() == 0) GTEST_SKIP() << "folder permissions do not bind root";
    // Without write permission on the folder no name in it can be added, replaced or removed,
    // though archive.zip itself stays writable.
    FileSetMode(sides.targetFolder, 0555);
    EXPECT_FALSE(RenameOverFile(source, target));
    EXPECT_THROW(MoveOrCopyFile(source, target), Exception);
    // Restored before the fixture goes, since the files in a 0555 folder could not be deleted.
    FileSetMode(sides.targetFolder, 0755);
    EXPECT_EQ(test::ReadFile(target), oldContent);
    EXPECT_EQ(NamesIn(sides.targetFolder), std::set<std::string>{"archive.zip"});
}

TEST_P(FileReplace, ACopyCutShortKeepsTheTarget) {
    if (!GetParam()) GTEST_SKIP() << "a rename copies nothing";
    {
        // The limit object lives only in this block. The source has 300000 bytes, so the write
        // fails with EFBIG partway through the copy.
        test::FileSizeLimit limit(100000);
        // The reason is the write's, not that of whatever failed after it.
        EXPECT_EQ(RenameOverFile(source, target).Error, EFBIG);
        EXPECT_THROW(MoveOrCopyFile(source, target), Exception);
    }
    EXPECT_EQ(test::ReadFile(source), newContent);
    EXPECT_EQ(test::ReadFile(target), oldContent);
    EXPECT_EQ(NamesIn(sides.targetFolder), std::set<std::string>{"archive.zip"});
}

TEST_P(FileReplace, AMissingSourceRaisesTheOpenError) {
    // One missing source, two reports: ENOENT in the result here, an exception of the more
    // specific type from MoveOrCopyFile.
    EXPECT_EQ(RenameOverFile(source + ".gone", target).Error, ENOENT);
    EXPECT_THROW(MoveOrCopyFile(source + ".gone", target), EFOpenError);
    EXPECT_EQ(test::ReadFile(target), oldContent);
}

INSTANTIATE_TEST_SUITE_P(Replace, FileReplace, ::testing::Values(false, true),
                         [](const auto& info) {
                             return info.param ? "AcrossFileSystems" : "OneFileSystem";
                         });

}  // namespace
}  // namespace vexa
