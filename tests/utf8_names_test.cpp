// Names as the console program and the plain face write them: every non-ASCII name in UTF-8
// with flag bit 11, read back byte for byte by Java's jar, unzip, 7-Zip, bsdtar and Python;
// ASCII names as they always were; a kept entry keeps the bytes of its name.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/vexa_pack.h"
#include "testlib/pack_fixtures.h"
#include "testlib/test_util.h"
#include "testlib/zip_oracle.h"
#include "vexa/zip.hpp"

namespace vexa {
namespace {

using test::RunCommand;
using test::ShellQuote;
using test::SplitLines;
using test::TempDir;

// Latin letters CP437 holds, CJK, an emoji (four UTF-8 bytes), and an "e" with a combining
// acute accent (not to be composed into one character).
const std::vector<std::string> kNames = [] {
    std::vector<std::string> v = {"caf\xC3\xA9.txt",
                                  "Gr\xC3\xBC\xC3\x9F"
                                  "e.txt",
                                  "\xE6\x97\xA5\xE6\x9C\xAC/\xE8\xAA\x9E.txt",
                                  "\xF0\x9F\x98\x80.txt",
                                  "e\xCC\x81.txt",
                                  "plain.txt"};
    std::sort(v.begin(), v.end());
    return v;
}();

bool IsAscii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
}

// What a peer lists, sorted; its exit code must be 0. The peers print names in the locale's
// encoding: UTF-8 here.
std::vector<std::string> Listed(const std::string& command) {
    const auto r = RunCommand("LC_ALL=C.UTF-8 " + command);
    EXPECT_EQ(r.exitCode, 0) << command;
    std::vector<std::string> names;
    for (const std::string& line : SplitLines(r.out))
        if (!line.empty() && line.back() != '/') names.push_back(line);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> SevenZipPaths(const std::string& archive) {
    std::vector<std::string> paths;
    for (const std::string& line :
         SplitLines(RunCommand("LC_ALL=C.UTF-8 7zz l -ba -slt " + ShellQuote(archive)).out))
        if (line.rfind("Path = ", 0) == 0) paths.push_back(line.substr(7));
    std::sort(paths.begin(), paths.end());
    return paths;
}

void ExpectPeersListTheNames(const std::string& archive, const TempDir& dir) {
    const std::string a = ShellQuote(archive);
    if (test::HaveTool("jar")) {
        // Java's ZipFile refused the whole archive over one CP437 name.
        EXPECT_EQ(Listed("jar tf " + a), kNames) << "jar";
    }
    if (test::HaveTool("unzip")) {
        EXPECT_EQ(Listed("unzip -Z1 " + a), kNames) << "unzip";
        // And the files it makes carry the names.
        ASSERT_EQ(RunCommand("LC_ALL=C.UTF-8 unzip -qq -d " + ShellQuote(dir / "byunzip") + " " + a)
                      .exitCode,
                  0);
        EXPECT_EQ(test::ListFiles(dir / "byunzip"), kNames);
    }
    if (test::HaveTool("7zz")) {
        EXPECT_EQ(SevenZipPaths(archive), kNames) << "7zz";
    }
    if (test::HaveTool("bsdtar")) {
        // libarchive composes what it lists (it does so for Python's archives too): the
        // combining accent comes out as the one character.
        std::vector<std::string> composed = kNames;
        std::replace(composed.begin(), composed.end(), std::string("e\xCC\x81.txt"),
                     std::string("\xC3\xA9.txt"));
        std::sort(composed.begin(), composed.end());
        EXPECT_EQ(Listed("bsdtar -tf " + a), composed) << "bsdtar";
    }
    if (test::HavePython()) {
        std::vector<std::string> names;
        for (const test::OracleEntry& e : test::PythonInfoList(archive)) {
            if (e.name.back() == '/') continue;
            names.push_back(e.name);
            // Bit 11 marks exactly the names that need it, as Python and Go write them.
            EXPECT_EQ((e.flags & 0x0800) != 0, !IsAscii(e.name)) << e.name;
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, kNames) << "python";
    }
}

TEST(Utf8Names, TarnelWritesEveryNonAsciiNameInUtf8ForEveryPeer) {
    TempDir dir;
    for (const std::string& name : kNames) test::WriteFile(dir / ("in/" + name), name + "\n");
    const auto r = RunCommand(ShellQuote(test::TarnelExe()) + " -Action ZIP -Quiet -i " +
                              ShellQuote(dir / "in") + " -o " + ShellQuote(dir / "t.zip"));
    ASSERT_EQ(r.exitCode, 0);
    ExpectPeersListTheNames(dir / "t.zip", dir);
    test::ExpectPeersAccept(dir / "t.zip");
}

TEST(Utf8Names, TheFaceWritesThemTheSameWay) {
    TempDir dir;
    zip_writer writer(dir / "f.zip");
    for (const std::string& name : kNames)
        writer.add_buffer(name, std::as_bytes(std::span(name.data(), name.size())));
    writer.commit();
    ExpectPeersListTheNames(dir / "f.zip", dir);
    zip_reader reader(dir / "f.zip");
    for (const std::string& name : kNames) EXPECT_NE(reader.find(name), nullptr) << name;
}

// An entry the component wrote in CP437 (its default) stays CP437 when tarnel adds to the
// archive: its local and central headers are written anew, with the same name bytes.
TEST(Utf8Names, AKeptEntryKeepsTheBytesOfItsName) {
    TempDir dir;
    const std::string cafe = "caf\xC3\xA9.txt";
    {
        TVexaPack z;
        z.SetZipName(dir / "k.zip");
        const std::string data = "old";
        ASSERT_EQ(z.ZipFromBuffer(reinterpret_cast<const uint8_t*>(data.data()),
                                  static_cast<int>(data.size()), cafe),
                  1);
    }
    const std::string added =
        "Gr\xC3\xBC\xC3\x9F"
        "e.txt";
    test::WriteFile(dir / ("in/" + added), "new");
    ASSERT_EQ(RunCommand(ShellQuote(test::TarnelExe()) + " -Action ZIP -Quiet -i " +
                         ShellQuote(dir / "in") + " -o " + ShellQuote(dir / "k.zip"))
                  .exitCode,
              0);
    const auto entries = test::PythonInfoList(dir / "k.zip");
    ASSERT_EQ(entries.size(), 2u);
    for (const test::OracleEntry& e : entries) {
        SCOPED_TRACE(e.name);
        // Python reads a name without bit 11 as CP437.
        EXPECT_EQ((e.flags & 0x0800) != 0, e.name != cafe);
        EXPECT_TRUE(e.name == cafe || e.name == added);
    }
    test::ExpectPeersAccept(dir / "k.zip");
}

}  // namespace
}  // namespace vexa
