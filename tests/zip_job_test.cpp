// The ZIP job as its callers run it: the built tarnel, its output lines and the archive it
// leaves, judged by the peers and unpacked again by tarnel.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "testlib/pack_fixtures.h"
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
    for (const std::string& name : kJobNames) {
        SCOPED_TRACE(name);
        // 7zz keeps a DOS name's CP437 bytes as they are stored.
        const std::string stored = name == kUmlautName ? std::string(
                                                             "gr\x81\xE1"
                                                             "e.txt")
                                                       : name;
        EXPECT_EQ(ReadFile(dir / "x7/" + stored), ReadFile(dir / "in/" + name));
    }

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
    EXPECT_TRUE(test::FilesStartingWith(dir.path(), "QVZ").empty());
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

}  // namespace
}  // namespace vexa
