// The plain C++ face: batched additions written in one pass, entries as values, failures as
// exceptions naming the entry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/stream.h"
#include "testlib/peer_archives.h"
#include "testlib/test_util.h"
#include "testlib/zip_oracle.h"
#include "vexa/zip.hpp"

namespace vexa {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

std::span<const std::byte> Bytes(const std::string& s) {
    return std::as_bytes(std::span(s.data(), s.size()));
}

std::string Text(const std::vector<std::byte>& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

TEST(ZipFacade, WriterBatchesEveryKindOfAdditionAndTheReaderGivesThemBack) {
    TempDir dir;
    WriteFile(dir / "file.txt", "from a file\n");
    ASSERT_EQ(::chmod((dir / "file.txt").c_str(), 0750), 0);
    WriteFile(dir / "tree/a.txt", "a");
    WriteFile(dir / "tree/deep/b.bin", test::RandomBytesString(70000, 2));
    const std::string streamed = test::RandomBytesString(5000, 3);
    TMemoryStream stream;
    stream.WriteBuffer(streamed.data(), static_cast<int64_t>(streamed.size()));

    const std::string archive = dir / "out.zip";
    zip_writer writer(archive);
    writer.add_file(dir / "file.txt", "docs/file.txt")
        .add_buffer("mem/hello.txt", Bytes("hello"))
        .add_stream("mem/stream.bin", stream)
        .add_folder(dir / "tree", "tree/");
    EXPECT_FALSE(FileExists(archive));  // nothing before commit
    writer.commit();

    const std::map<std::string, std::string> expected{
        {"docs/file.txt", "from a file\n"},
        {"mem/hello.txt", "hello"},
        {"mem/stream.bin", streamed},
        {"tree/a.txt", "a"},
        {"tree/deep/b.bin", ReadFile(dir / "tree/deep/b.bin")}};
    zip_reader reader(archive);
    std::map<std::string, std::string> got;
    for (const zip_entry& e : reader.entries()) {
        got[e.name] = Text(reader.read(e.name));
        EXPECT_EQ(e.size, got[e.name].size()) << e.name;
        EXPECT_FALSE(e.encrypted);
    }
    EXPECT_EQ(got, expected);
    // The file kept its time and permissions; the oracle agrees on the names.
    const zip_entry* file = reader.find("docs/file.txt");
    ASSERT_NE(file, nullptr);
    const auto onDisk = std::chrono::system_clock::from_time_t(
        static_cast<std::time_t>(test::ModificationTime(dir / "file.txt")));
    EXPECT_LE(std::chrono::abs(file->modified - onDisk), std::chrono::seconds(2));
    EXPECT_EQ(reader.find("no/such.txt"), nullptr);
    ASSERT_TRUE(test::RunPython(
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert sorted(z.namelist()) == ['docs/file.txt', 'mem/hello.txt', 'mem/stream.bin',"
        " 'tree/a.txt', 'tree/deep/b.bin'], z.namelist()\n"
        "assert (z.getinfo('docs/file.txt').external_attr >> 16) & 0o777 == 0o750\n"
        "assert z.testzip() is None\n",
        {archive}));

    reader.extract_all(dir / "out");
    EXPECT_EQ(ReadFile(dir / "out/tree/deep/b.bin"), expected.at("tree/deep/b.bin"));
}

// Standard streams work wherever the engine's streams do: an entry's source, the archive
// read from an istream, and an entry read into an ostream.
TEST(ZipFacade, StandardStreamsBothWays) {
    TempDir dir;
    const std::string data = test::RandomBytesString(200000, 5);
    std::istringstream source(data);
    const std::string archive = dir / "std.zip";
    zip_writer(archive).add_stream("a.bin", source).add_buffer("b.txt", Bytes("bee")).commit();

    std::ifstream file(archive, std::ios::binary);
    zip_reader reader(file);
    ASSERT_EQ(reader.entries().size(), 2u);
    std::ostringstream out;
    reader.read("a.bin", out);
    EXPECT_EQ(out.str(), data);
    EXPECT_EQ(Text(reader.read("b.txt")), "bee");

    std::istringstream notAnArchive(std::string(100, 'x'));
    EXPECT_THROW(zip_reader{notAnArchive}, zip_error);
}

// A bad CRC raises, naming the entry and the reason, from read() and from extract_all().
TEST(ZipFacade, FailuresNameTheEntry) {
    TempDir dir;
    const std::string archive = dir / "a.zip";
    zip_writer(archive)
        .level(0)
        .add_buffer("good.txt", Bytes("fine"))
        .add_buffer("bad.txt", Bytes("damaged soon"))
        .commit();
    std::string bytes = ReadFile(archive);
    bytes[bytes.find("damaged")] = 'D';
    WriteFile(archive, bytes);

    zip_reader reader(archive);
    EXPECT_EQ(Text(reader.read("good.txt")), "fine");
    try {
        reader.read("bad.txt");
        ADD_FAILURE() << "a bad CRC must raise";
    } catch (const zip_error& e) {
        EXPECT_EQ(e.entry(), "bad.txt");
        EXPECT_EQ(e.reason(), "CRC error");
    }
    try {
        reader.extract_all(dir / "out");
        ADD_FAILURE() << "extract_all must raise";
    } catch (const zip_error& e) {
        EXPECT_EQ(e.entry(), "bad.txt");
    }
    EXPECT_EQ(ReadFile(dir / "out/good.txt"), "fine");  // the rest came out
    EXPECT_THROW(reader.read("missing.txt"), zip_error);
    EXPECT_THROW(reader.read("*.txt"), zip_error);  // a name, never a pattern

    WriteFile(dir / "not.zip", "no archive at all");
    EXPECT_THROW(zip_reader{dir / "not.zip"}, zip_error);
    zip_writer twice(dir / "b.zip");
    twice.add_buffer("x", Bytes("1"));
    EXPECT_THROW(twice.add_buffer("x", Bytes("2")), zip_error);
}

TEST(ZipFacade, PasswordsBothWays) {
    TempDir dir;
    const std::string archive = dir / "secret.zip";
    zip_writer(archive).password("pw").add_buffer("s.txt", Bytes("secret")).commit();
    EXPECT_TRUE(zip_reader(archive).entries().at(0).encrypted);
    EXPECT_EQ(Text(zip_reader(archive, "pw").read("s.txt")), "secret");
    zip_reader wrong(archive, "nope");
    EXPECT_THROW(wrong.read("s.txt"), zip_error);
}

}  // namespace
}  // namespace vexa
