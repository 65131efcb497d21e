// The face in one pass: zip_writer into an ostream and zip_stream_reader from an istream,
// neither of which can seek (as a pipe or a socket).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testlib/peer_archives.h"
#include "testlib/test_util.h"
#include "vexa/zip.hpp"

namespace vexa {
namespace {

using test::Bytes;
using test::ReadFile;
using test::TempDir;
using test::Text;
using test::WriteFile;

// A string buffer that refuses every seek and tell, as a pipe does.
class TNoSeekBuf final : public std::stringbuf {
  public:
    explicit TNoSeekBuf(const std::string& s = {}) : std::stringbuf(s) {}

  protected:
    pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override {
        return pos_type(off_type(-1));
    }
    pos_type seekpos(pos_type, std::ios_base::openmode) override { return pos_type(off_type(-1)); }
};

// Takes the first `room` bytes, then fails every write, as a pipe whose reader went away.
class TShortBuf final : public std::streambuf {
  public:
    explicit TShortBuf(size_t room) : FRoom(room) {}

  protected:
    std::streamsize xsputn(const char*, std::streamsize n) override {
        const auto taken = std::min<std::streamsize>(n, static_cast<std::streamsize>(FRoom));
        FRoom -= static_cast<size_t>(taken);
        return taken;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof()) || FRoom == 0)
            return traits_type::eof();
        --FRoom;
        return c;
    }

  private:
    size_t FRoom;
};

struct StreamedEntry {
    zip_entry entry;  // as it stands once the bytes are read
    std::string bytes;
};

// Every entry of the archive read in one pass from a stream that cannot seek, by name.
std::map<std::string, StreamedEntry> ReadInOnePass(const std::string& archive,
                                                   const std::string& password = {}) {
    TNoSeekBuf buf(archive);
    std::istream in(&buf);
    zip_stream_reader reader(in, password);
    std::map<std::string, StreamedEntry> got;
    while (const zip_entry* e = reader.next()) {
        std::string bytes = Text(reader.read());
        EXPECT_TRUE(got.emplace(e->name, StreamedEntry{*e, std::move(bytes)}).second) << e->name;
    }
    return got;
}

std::map<std::string, std::string> BytesOf(const std::map<std::string, StreamedEntry>& entries) {
    std::map<std::string, std::string> bytes;
    for (const auto& [name, e] : entries) bytes[name] = e.bytes;
    return bytes;
}

// What the stream told of each entry (once its bytes were read) is what the directory says.
void ExpectTheDirectorySays(const std::map<std::string, StreamedEntry>& streamed,
                            const std::string& file, const std::string& password) {
    zip_reader seeking(file, password);
    EXPECT_EQ(seeking.entries().size(), streamed.size());
    for (const zip_entry& d : seeking.entries()) {
        ASSERT_TRUE(streamed.contains(d.name)) << d.name;
        const StreamedEntry& s = streamed.at(d.name);
        EXPECT_EQ(s.entry.size, d.size) << d.name;
        EXPECT_EQ(s.entry.compressed_size, d.compressed_size) << d.name;
        EXPECT_EQ(s.entry.crc32, d.crc32) << d.name;
        EXPECT_EQ(s.entry.method, d.method) << d.name;
        EXPECT_EQ(s.entry.modified, d.modified) << d.name;
        EXPECT_EQ(s.entry.encrypted, d.encrypted) << d.name;
        if (!d.is_directory()) {
            EXPECT_EQ(Text(seeking.read(d.name)), s.bytes) << d.name;
        }
    }
}

struct StreamWriteCase {
    const char* name;
    int level;
    const char* password;
    bool aes;
};

class ZipStreamFaceWrite : public ::testing::TestWithParam<StreamWriteCase> {};

// What the writer puts into an ostream that cannot seek is an archive every peer and the
// one-pass reader take whole: small and large, compressible and not, of known and unknown size.
TEST_P(ZipStreamFaceWrite, PeersAndTheStreamReaderGetEveryEntryBack) {
    const StreamWriteCase& c = GetParam();
    TempDir dir;
    const std::map<std::string, std::string> expected{
        {"a/file.txt", std::string(300000, 'f') + "end"},
        {"mem/small.txt", "hello"},
        {"mem/random.bin", test::RandomBytesString(200000, 7)},
        {"streamed/long.txt", std::string(1 << 20, 's')},
        {"empty", ""},
    };
    WriteFile(dir / "file.txt", expected.at("a/file.txt"));
    std::istringstream streamed(expected.at("streamed/long.txt"));

    TNoSeekBuf outBuf;
    std::ostream out(&outBuf);
    zip_writer writer(out);
    writer.level(c.level).password(c.password, c.aes);
    writer.add_file(dir / "file.txt", "a/file.txt")
        .add_buffer("mem/small.txt", Bytes(expected.at("mem/small.txt")))
        .add_buffer("mem/random.bin", Bytes(expected.at("mem/random.bin")))
        .add_stream("streamed/long.txt", streamed)
        .add_buffer("empty", {});
    writer.commit();
    ASSERT_TRUE(out.good());
    const std::string archive = outBuf.str();
    const std::string file = dir / "out.zip";
    WriteFile(file, archive);

    const std::string pw = c.password;
    if (test::HaveTool("7zz")) {
        EXPECT_EQ(test::RunCommand("7zz t -p" + test::ShellQuote(pw) + " " + file).exitCode, 0);
    }
    if (!c.aes && test::HaveTool("unzip")) {
        EXPECT_EQ(test::RunCommand("unzip -tq -P " + test::ShellQuote(pw) + " " + file).exitCode,
                  0);
    }
    const std::map<std::string, StreamedEntry> streamedEntries = ReadInOnePass(archive, pw);
    EXPECT_EQ(BytesOf(streamedEntries), expected);

    ExpectTheDirectorySays(streamedEntries, file, pw);
}

INSTANTIATE_TEST_SUITE_P(Cases, ZipStreamFaceWrite,
                         ::testing::Values(StreamWriteCase{"Deflated", 6, "", true},
                                           StreamWriteCase{"Stored", 0, "", true},
                                           StreamWriteCase{"ZipCrypto", 6, "secret", false},
                                           StreamWriteCase{"Aes", 6, "secret", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// zip -r - writes data descriptors (it cannot seek back either): the stream reader gives the
// tree, and each entry's sizes once its bytes are read.
TEST(ZipStreamFace, ReadsInfoZipWritingToAPipe) {
    if (!test::HaveTool("zip")) GTEST_SKIP() << "no zip";
    TempDir dir;
    WriteFile(dir / "src/text.txt", std::string(100000, 't'));
    WriteFile(dir / "src/sub/random.bin", test::RandomBytesString(50000, 3));
    WriteFile(dir / "src/sub/tiny", "x");
    ASSERT_EQ(test::RunCommand("cd " + test::ShellQuote(dir / "src") +
                               " && zip -qr - . | cat > ../piped.zip")
                  .exitCode,
              0);
    std::map<std::string, std::string> expected;
    for (const auto& [name, bytes] : test::ReadTree(dir / "src")) expected[name] = bytes;
    const std::map<std::string, StreamedEntry> got = ReadInOnePass(ReadFile(dir / "piped.zip"));
    EXPECT_EQ(BytesOf(got), expected);
    ExpectTheDirectorySays(got, dir / "piped.zip", "");
}

// A stream that stops taking bytes fails the commit as an I/O error, whatever the caller's
// exceptions() mask, which is left as it was.
TEST(ZipStreamFace, AWriteThatFailsPartWayIsAnIoError) {
    const std::string payload = test::RandomBytesString(300000, 9);
    TShortBuf shortBuf(5000);
    std::ostream broken(&shortBuf);
    broken.exceptions(std::ios::badbit);
    zip_writer writer(broken);
    writer.add_buffer("big.bin", Bytes(payload));
    try {
        writer.commit();
        ADD_FAILURE() << "a failed write reported as success";
    } catch (const zip_error& e) {
        EXPECT_EQ(e.code(), zip_errc::io_error) << e.what();
    }
    EXPECT_EQ(broken.exceptions(), std::ios::badbit);
}

// Two entries, the first with data long enough to be damaged in its middle.
std::string TwoEntries() {
    const std::string payload = test::RandomBytesString(4000, 5) + std::string(20000, 'z');
    std::ostringstream out;
    zip_writer(out)
        .add_buffer("bad.bin", Bytes(payload))
        .add_buffer("good.txt", Bytes("ok"))
        .commit();
    return out.str();
}

struct Failure {
    zip_errc code;
    std::string entry;
};

// The first failure of reading every entry in one pass; none when all went well.
std::optional<Failure> FirstFailure(const std::string& archive, const std::string& password) {
    TNoSeekBuf buf(archive);
    std::istream in(&buf);
    zip_stream_reader reader(in, password);
    try {
        while (reader.next()) reader.read();
    } catch (const zip_error& e) {
        return Failure{static_cast<zip_errc>(e.code().value()), e.entry()};
    }
    return std::nullopt;
}

// Every failure is a zip_error of its kind, naming the entry when one is to blame; the end
// checks the directory against what the stream held.
TEST(ZipStreamFace, FailuresAreZipErrorsOfTheirKind) {
    const std::string good = TwoEntries();
    std::string damaged = good;
    damaged[30 + 7 + 2000] ^= 0x55;  // inside bad.bin's data
    std::string renamed = good;
    renamed[renamed.rfind("good.txt")] = 'G';  // in the directory only

    // A method nobody knows, in both headers of a stored entry: its sizes say where it ends.
    std::ostringstream plain;
    zip_writer(plain).level(0).add_buffer("odd.bin", Bytes("odd")).commit();
    std::string odd = plain.str();
    odd[8] = 77;
    odd[odd.rfind("PK\x01\x02") + 10] = 77;

    std::ostringstream locked;
    zip_writer(locked).password("right").add_buffer("s.txt", Bytes(good)).commit();
    const std::string aes = locked.str();

    const struct {
        const char* what;
        std::string archive;
        const char* password;
        zip_errc code;
        const char* entry;
    } cases[] = {
        {"damaged data", damaged, "", zip_errc::bad_data, "bad.bin"},
        {"a name the stream did not hold", renamed, "", zip_errc::bad_data, ""},
        {"cut short", good.substr(0, good.size() - 10), "", zip_errc::bad_data, ""},
        {"no archive", "not a zip archive at all", "", zip_errc::not_an_archive, ""},
        {"unknown method", odd, "", zip_errc::unsupported_method, "odd.bin"},
        {"wrong password", aes, "wrong", zip_errc::wrong_password, "s.txt"},
        {"no password", aes, "", zip_errc::wrong_password, "s.txt"},
    };
    EXPECT_FALSE(FirstFailure(good, "").has_value());
    for (const auto& c : cases) {
        const std::optional<Failure> f = FirstFailure(c.archive, c.password);
        ASSERT_TRUE(f.has_value()) << c.what;
        EXPECT_EQ(f->code, c.code) << c.what;
        EXPECT_EQ(f->entry, c.entry) << c.what;
    }
}

// An entry that fails its checks does not end the archive: the next one is read whole.
TEST(ZipStreamFace, ABadEntryDoesNotEndTheArchive) {
    std::string damaged = TwoEntries();
    damaged[30 + 7 + 2000] ^= 0x55;
    TNoSeekBuf buf(damaged);
    std::istream in(&buf);
    zip_stream_reader reader(in);
    ASSERT_NE(reader.next(), nullptr);
    EXPECT_THROW(reader.read(), zip_error);
    ASSERT_NE(reader.next(), nullptr);
    EXPECT_EQ(Text(reader.read()), "ok");
    EXPECT_EQ(reader.next(), nullptr);
}

}  // namespace
}  // namespace vexa
