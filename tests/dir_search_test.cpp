#include "support/dir_search.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testlib/test_util.h"

namespace vexa {
namespace {

using test::TempDir;
using test::WriteFile;

constexpr int kWriterMask = 0x1F9;  // the writer's default: no hidden or system entries

// At most `limit` results: a walk that would not end fails the test instead of hanging it.
std::vector<std::string> Walk(const std::string& start, const std::string& pattern, bool recurse,
                              int attr = kWriterMask, size_t limit = 100000) {
    TDirSearch search(start, pattern, recurse, attr);
    std::vector<std::string> found;
    TSearchRec rec;
    for (std::string name = search.NextFile(rec); !name.empty() && found.size() < limit;
         name = search.NextFile(rec))
        found.push_back(name);
    return found;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

class DirSearch : public ::testing::Test {
  protected:
    void SetUp() override {
        WriteFile(dir / "README", "r");
        WriteFile(dir / "a.txt", "a");
        WriteFile(dir / "b.dat", "b");
        WriteFile(dir / ".hidden.txt", "h");
        WriteFile(dir / "sub/c.txt", "c");
        WriteFile(dir / "sub/deep/d.txt", "d");
        WriteFile(dir / ".git/config.txt", "g");
    }
    TempDir dir;
    TempDir outside;
    std::string root() const { return dir.path() + "/"; }
};

TEST_F(DirSearch, FlatWalkMatchesNamesWithoutExtensionAndNeverReturnsFolders) {
    EXPECT_EQ(Sorted(Walk(dir.path(), "*.*", false)),
              Sorted({root() + "README", root() + "a.txt", root() + "b.dat"}));
    EXPECT_EQ(Walk(dir.path(), "*.txt", false), std::vector<std::string>{root() + "a.txt"});
    // A start folder with and without its trailing separator is the same walk.
    EXPECT_EQ(Sorted(Walk(dir.path(), "*", false)), Sorted(Walk(root(), "*", false)));
    // Hidden entries appear only when the filter asks for them.
    const auto all = Walk(dir.path(), "*.txt", false, faAnyFile);
    EXPECT_NE(std::find(all.begin(), all.end(), root() + ".hidden.txt"), all.end());
}

TEST_F(DirSearch, RecursiveWalkReturnsEachFolderBeforeItsContentsAndLeavesTheRecordAlone) {
    TDirSearch search(dir.path(), "*.txt", true, kWriterMask);
    std::vector<std::string> found;
    TSearchRec rec;
    std::string lastFile;
    for (std::string name = search.NextFile(rec); !name.empty(); name = search.NextFile(rec)) {
        if (name.back() == '/') {
            EXPECT_EQ(rec.Name, lastFile) << "a folder result must not touch the record";
        } else {
            EXPECT_EQ(rec.Name, ExtractFileName(name));
            EXPECT_EQ(rec.Size, 1);
            lastFile = rec.Name;
        }
        found.push_back(name);
    }
    const auto at = [&](const std::string& s) {
        return std::find(found.begin(), found.end(), s) - found.begin();
    };
    EXPECT_EQ(Sorted(found), Sorted({root() + "a.txt", root() + "sub/", root() + "sub/c.txt",
                                     root() + "sub/deep/", root() + "sub/deep/d.txt"}));
    EXPECT_LT(at(root() + "sub/"), at(root() + "sub/c.txt"));
    EXPECT_LT(at(root() + "sub/deep/"), at(root() + "sub/deep/d.txt"));
    // Once over, the walk stays over.
    EXPECT_EQ(search.NextFile(rec), "");
}

TEST_F(DirSearch, WildcardFoldersInTheStartPath) {
    WriteFile(dir / "data/a1/b1/x.txt", "x");
    WriteFile(dir / "data/a2/b2/y.txt", "y");
    WriteFile(dir / "data/a2/bxy/z.txt", "z");  // bxy does not match b?
    WriteFile(dir / "data/c1/b1/w.txt", "w");   // c1 does not match a*
    EXPECT_EQ(Sorted(Walk(root() + "data/a*/b?/", "*.txt", false)),
              Sorted({root() + "data/a1/b1/x.txt", root() + "data/a2/b2/y.txt"}));
    EXPECT_TRUE(Walk(root() + "data/q*/", "*", true).empty());
    EXPECT_TRUE(Walk(root() + "missing", "*", true).empty());
}

TEST_F(DirSearch, RealNamesEndingInADotAndBracketsComeBackAsTheyAre) {
    WriteFile(dir / "odd/name.", "1");
    WriteFile(dir / "odd/x[1].txt", "2");
    EXPECT_EQ(Sorted(Walk(root() + "odd", "*", false)),
              Sorted({root() + "odd/name.", root() + "odd/x[1].txt"}));
    // A plain name containing brackets is found by an exact search too.
    TSearchRec rec;
    EXPECT_EQ(FindFirst(root() + "odd/x[1].txt", kWriterMask, rec), 0);
    FindClose(rec);
}

TEST_F(DirSearch, HoldsTwentyLevelsBelowTheStart) {
    std::string path = root() + "deep";
    for (int level = 1; level <= 22; ++level) {
        path += "/l" + std::to_string(level);
        WriteFile(path + "/f.txt", "f");
    }
    const auto found = Walk(root() + "deep", "*.txt", true);
    const auto files = std::count_if(found.begin(), found.end(),
                                     [](const std::string& s) { return s.back() != '/'; });
    // The start folder is level 0: files of the levels 1 to 20 are reached, deeper ones not.
    EXPECT_EQ(files, 20);
}

TEST_F(DirSearch, LinksAreFollowedButEachFolderIsWalkedOnce) {
    // Loops (up the tree, to itself) and a second way into a folder.
    ASSERT_EQ(::symlink("..", (dir / "sub/up").c_str()), 0);
    ASSERT_EQ(::symlink(".", (dir / "self").c_str()), 0);
    ASSERT_EQ(::symlink("sub", (dir / "alias").c_str()), 0);
    // A folder outside the walk and a file are reached through their links.
    WriteFile(outside / "o.txt", "o");
    ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "elsewhere").c_str()), 0);
    ASSERT_EQ(::symlink("a.txt", (dir / "link.txt").c_str()), 0);

    const auto found = Walk(dir.path(), "*.txt", true, kWriterMask, 1000);
    ASSERT_LT(found.size(), 1000u) << "the walk goes round in circles";
    std::vector<std::string> files;
    for (const auto& f : found)
        if (f.back() != '/') files.push_back(f.substr(root().size()));
    // sub is walked once, under whichever of its two names the walk meets first.
    const std::string via =
        std::find(found.begin(), found.end(), root() + "alias/") != found.end() ? "alias/" : "sub/";
    EXPECT_EQ(Sorted(files),
              Sorted({"a.txt", "link.txt", "elsewhere/o.txt", via + "c.txt", via + "deep/d.txt"}));
    for (const std::string loop : {"self/", "sub/up/", "alias/up/"})
        EXPECT_EQ(std::find(found.begin(), found.end(), root() + loop), found.end()) << loop;
}

}  // namespace
}  // namespace vexa
