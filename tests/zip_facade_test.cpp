// The plain C++ face: batched additions written in one pass, entries as values, failures as
// exceptions naming the entry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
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

using test::Bytes;
using test::ReadFile;
using test::TempDir;
using test::Text;
using test::WriteFile;

// Each way of adding gets its own name prefix, so a mixed-up source shows as a wrong key or value
// in the map compared below. The archive is checked three ways: through zip_reader, through
// Python's zipfile, and by extracting it to disk.
TEST(ZipFacade, WriterBatchesEveryKindOfAdditionAndTheReaderGivesThemBack) {
    TempDir dir;
    WriteFile(dir / "file.txt", "from a file\n");
    // 0750 is an unusual mode for a new file, so finding it in the archive later shows that it
    // came from this file and not from a default.
    ASSERT_EQ(::chmod((dir / "file.txt").c_str(), 0750), 0);
    WriteFile(dir / "tree/a.txt", "a");
    WriteFile(dir / "tree/deep/b.bin", test::RandomBytesString(70000, 2));
    const std::string streamed = test::RandomBytesString(5000, 3);
    TMemoryStream stream;
    // The stream is not rewound after this write, yet all 5000 bytes are expected back from the
    // archive.
    stream.WriteBuffer(streamed.data(), static_cast<int64_t>(streamed.size()));

    const std::string archive = dir / "out.zip";
    zip_writer writer(archive);
    writer.add_file(dir / "file.txt", "docs/file.txt")
        .add_buffer("mem/hello.txt", Bytes("hello"))
        .add_stream("mem/stream.bin", stream)
        .add_folder(dir / "tree", "tree/");
    EXPECT_FALSE(FileExists(archive));  // nothing before commit
    writer.commit();

    // Comparing whole maps also catches surplus entries: tree/deep must not appear as an entry of
    // its own, since only files are listed here. Keying by name leaves the order of the entries
    // open.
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
        // The size the entry declares must equal the number of bytes actually read. The line above
        // has already filled the key, so this lookup adds nothing to the map.
        EXPECT_EQ(e.size, got[e.name].size()) << e.name;
        EXPECT_FALSE(e.encrypted);
    }
    EXPECT_EQ(got, expected);
    // The file kept its time and permissions; the oracle agrees on the names.
    const zip_entry* file = reader.find("docs/file.txt");
    ASSERT_NE(file, nullptr);
    const auto onDisk = std::chrono::system_clock::from_time_t(
        static_cast<std::time_t>(test::ModificationTime(dir / "file.txt")));
    // MS-DOS times in a zip count in steps of two seconds, so an odd second such as 7 may come
    // back as 6 or 8.
    EXPECT_LE(std::chrono::abs(file->modified - onDisk), std::chrono::seconds(2));
    EXPECT_EQ(reader.find("no/such.txt"), nullptr);
    // The upper 16 bits of external_attr hold the Unix mode, and masking with 0o777 drops the file
    // type, so 0o100750 becomes 0o750. testzip returns None only when every entry reads back with
    // a matching CRC.
    ASSERT_TRUE(test::RunPython(
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert sorted(z.namelist()) == ['docs/file.txt', 'mem/hello.txt', 'mem/stream.bin',"
        " 'tree/a.txt', 'tree/deep/b.bin'], z.namelist()\n"
        "assert (z.getinfo('docs/file.txt').external_attr >> 16) & 0o777 == 0o750\n"
        "assert z.testzip() is None\n",
        {archive}));

    // Neither out nor the folders below it exist yet, so extraction has to create the whole path.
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
    // The temporary writer lives until the end of the full expression, so the chained commit still
    // runs on a live object.
    zip_writer(archive).add_stream("a.bin", source).add_buffer("b.txt", Bytes("bee")).commit();

    std::ifstream file(archive, std::ios::binary);
    zip_reader reader(file);
    ASSERT_EQ(reader.entries().size(), 2u);
    std::ostringstream out;
    reader.read("a.bin", out);
    EXPECT_EQ(out.str(), data);
    EXPECT_EQ(Text(reader.read("b.txt")), "bee");

    // A hundred bytes are more than the 22 of the smallest end record, so the refusal comes from
    // the content and not from the length.
    std::istringstream notAnArchive(std::string(100, 'x'));
    // The braces matter: with parentheses the statement would declare a new variable called
    // notAnArchive instead of opening the stream.
    EXPECT_THROW(zip_reader{notAnArchive}, zip_error);
}

// A bad CRC raises, naming the entry and the reason, from read() and from extract_all().
TEST(ZipFacade, FailuresNameTheEntry) {
    TempDir dir;
    const std::string archive = dir / "a.zip";
    // Level 0 stores the data uncompressed, so the text can be found and altered in the archive
    // bytes below.
    zip_writer(archive)
        .level(0)
        .add_buffer("good.txt", Bytes("fine"))
        .add_buffer("bad.txt", Bytes("damaged soon"))
        .commit();
    std::string bytes = ReadFile(archive);
    // One letter is swapped for another, so sizes and offsets stay right and only the CRC no
    // longer matches.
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
    // The duplicate must be refused when it is added; commit is never called on this writer.
    EXPECT_THROW(twice.add_buffer("x", Bytes("2")), zip_error);
}

TEST(ZipFacade, PasswordsBothWays) {
    TempDir dir;
    const std::string archive = dir / "secret.zip";
    zip_writer(archive).password("pw").add_buffer("s.txt", Bytes("secret")).commit();
    // Opened without a password, the archive still lists its entries; only reading the content
    // needs one.
    EXPECT_TRUE(zip_reader(archive).entries().at(0).encrypted);
    EXPECT_EQ(Text(zip_reader(archive, "pw").read("s.txt")), "secret");
    // The constructor accepts a wrong password, and the error comes only when an entry is read.
    // The reader is therefore built outside EXPECT_THROW.
    zip_reader wrong(archive, "nope");
    EXPECT_THROW(wrong.read("s.txt"), zip_error);
}

// A stored entry's method field, local and central, set to one no build decodes.
std::string WithUnknownMethod(std::string bytes) {
    // The method is a little-endian 16-bit field at offset 8 of a local header and 10 of a central
    // one. A stored entry has 0 there, so writing the low byte alone gives 99. Only the first
    // header of each kind is changed, which is enough for an archive of one entry; both signatures
    // must be present, as the result of find is used unchecked.
    for (const std::string_view signature : {"PK\x03\x04", "PK\x01\x02"}) {
        const size_t at = bytes.find(signature);
        bytes[at + (signature[2] == '\x03' ? 8 : 10)] = 99;
    }
    return bytes;
}

// Every failure of the face tells its kind through code(), and the entry it concerns.
TEST(ZipFacade, FailuresCarryTheirCode) {
    TempDir dir;
    const std::string plain = dir / "plain.zip";
    zip_writer(plain).level(0).add_buffer("a.txt", Bytes("stored text")).commit();
    WriteFile(dir / "unknown.zip", WithUnknownMethod(ReadFile(plain)));
    std::string damaged = ReadFile(plain);
    damaged[damaged.find("stored")] = 'S';
    WriteFile(dir / "damaged.zip", damaged);
    const std::string secret = dir / "secret.zip";
    zip_writer(secret).password("pw").add_buffer("s.txt", Bytes("secret")).commit();
    WriteFile(dir / "text.zip", "no archive at all");

    // An empty entry means the error must name no entry. An empty reasonHolds accepts any reason,
    // because searching for an empty string succeeds at position 0.
    struct Case {
        const char* what;
        std::function<void()> fails;
        zip_errc code;
        const char* entry;
        const char* reasonHolds;
    };
    // Each lambda builds its own reader or writer, so no case depends on the one before. The two
    // writer cases share w.zip but never commit: their errors must come from the add call itself.
    const Case cases[] = {
        {"missing archive", [&] { zip_reader{dir / "none.zip"}; }, zip_errc::io_error, "",
         "No such file or directory"},
        {"not an archive", [&] { zip_reader{dir / "text.zip"}; }, zip_errc::not_an_archive, "", ""},
        {"missing entry", [&] { zip_reader(plain).read("b.txt"); }, zip_errc::no_such_entry,
         "b.txt", ""},
        {"wrong password", [&] { zip_reader(secret, "nope").read("s.txt"); },
         zip_errc::wrong_password, "s.txt", ""},
        {"no password", [&] { zip_reader(secret).read("s.txt"); }, zip_errc::wrong_password,
         "s.txt", ""},
        {"bad CRC", [&] { zip_reader(dir / "damaged.zip").read("a.txt"); }, zip_errc::bad_data,
         "a.txt", "CRC"},
        {"unknown method", [&] { zip_reader(dir / "unknown.zip").read("a.txt"); },
         zip_errc::unsupported_method, "a.txt", "99"},
        {"extracting an unknown method",
         [&] { zip_reader(dir / "unknown.zip").extract_all(dir / "out"); },
         zip_errc::unsupported_method, "a.txt", ""},
        {"added twice",
         [&] { zip_writer(dir / "w.zip").add_buffer("x", Bytes("1")).add_buffer("x", Bytes("2")); },
         zip_errc::invalid_argument, "x", ""},
        {"missing source", [&] { zip_writer(dir / "w.zip").add_file(dir / "none.txt", "n"); },
         zip_errc::io_error, "n", "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.fails();
            ADD_FAILURE() << "no zip_error";
        } catch (const zip_error& e) {
            EXPECT_EQ(e.code(), c.code) << e.what();
            // Error categories compare by identity, so this holds only if zip_category returns the
            // very object the code carries.
            EXPECT_EQ(e.code().category(), zip_category());
            EXPECT_EQ(e.entry(), c.entry);
            EXPECT_NE(e.reason().find(c.reasonHolds), std::string::npos) << e.reason();
            // For the entry a.txt and the reason "CRC error", what() must read "a.txt: CRC error";
            // without an entry it is the reason alone, with no leading colon.
            EXPECT_EQ(std::string(e.what()),
                      e.entry().empty() ? e.reason() : e.entry() + ": " + e.reason());
        }
    }
    // No case above raises these two codes, so only their messages are checked, and only for being
    // different.
    EXPECT_NE(make_error_code(zip_errc::archive_changed).message(),
              make_error_code(zip_errc::cancelled).message());
}

// A streambuf that takes nothing, as a full disk would.
class TRefusingBuffer : public std::streambuf {
  protected:
    // The buffer never sets up a put area, so every character written ends up here. Returning eof
    // makes the ostream set badbit.
    int_type overflow(int_type) override { return traits_type::eof(); }
};

// Standard streams with every exception switched on still fail as zip_error, and a read
// that meets their end is no failure; their masks come back as they were.
TEST(ZipFacade, StandardStreamExceptionsBecomeZipErrors) {
    TempDir dir;
    const std::string data = test::RandomBytesString(100000, 8);
    const auto all = std::ios::badbit | std::ios::failbit | std::ios::eofbit;
    std::istringstream source(data);
    // From here on, reading past the end throws std::ios_base::failure from inside the stream. The
    // writer has to meet that end to know the entry is complete, so it must not let the exception
    // out.
    source.exceptions(all);
    const std::string archive = dir / "a.zip";
    zip_writer(archive).add_stream("a.bin", source).commit();

    std::ifstream file(archive, std::ios::binary);
    file.exceptions(all);
    zip_reader reader(file);
    EXPECT_EQ(Text(reader.read("a.bin")), data);
    // The reader may change the mask while it works, but the caller must find its own setting
    // again.
    EXPECT_EQ(file.exceptions(), all);

    TRefusingBuffer refusing;
    std::ostream full(&refusing);
    // A refused write sets badbit, so this mask is enough to make the stream throw in the middle
    // of the read.
    full.exceptions(std::ios::badbit);
    try {
        reader.read("a.bin", full);
        ADD_FAILURE() << "no zip_error";
    } catch (const zip_error& e) {
        // The entry itself is intact, as the read above showed, so the error must blame the output
        // and not the data.
        EXPECT_EQ(e.code(), zip_errc::io_error) << e.what();
    }
    EXPECT_EQ(full.exceptions(), std::ios::badbit);

    std::istringstream garbage(std::string(300, 'x'));
    garbage.exceptions(all);
    try {
        zip_reader{garbage};
        ADD_FAILURE() << "no zip_error";
    } catch (const zip_error& e) {
        EXPECT_EQ(e.code(), zip_errc::not_an_archive) << e.what();
    }
}

// Mode, comment, link and time as peers store them; 0 for a mode no Unix host gave.
TEST(ZipFacade, EntriesGiveModeCommentLinkAndTime) {
    TempDir dir;
    const std::string archive = dir / "modes.zip";
    // System 3 is Unix and 0 is MS-DOS, and the mode sits in the upper 16 bits of attr. The
    // untyped entries carry permissions without a file type, and dos-link carries link bits under
    // a host that gives them no meaning. The NTFS block counts 100-nanosecond ticks from 1601; its
    // length of 32 is 4 reserved bytes, 2 each for tag and size, and three 8-byte times.
    ASSERT_TRUE(test::RunPython(R"PY(
import struct, sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    def put(name, attr, system=3, comment=b'', data=b'x', extra=b''):
        i = zipfile.ZipInfo(name, (2020, 5, 6, 7, 8, 10))
        i.create_system = system
        i.external_attr = attr
        i.comment = comment
        i.extra = extra
        z.writestr(i, data)
    ticks = 116444736000000000 + 16000000035000000  # 1600000003.5 s after 1970
    ntfs = struct.pack('<HHIHHQQQ', 10, 32, 0, 1, 24, ticks, ticks, ticks)
    put('ntfs.txt', 0o100644 << 16, extra=ntfs)
    put('file.txt', 0o100640 << 16, comment=b'a note')
    put('link', 0o120777 << 16, data=b'file.txt')
    put('untyped.txt', 0o600 << 16)
    put('untyped/', (0o700 << 16) | 0x10, data=b'')
    put('dos.txt', 0x20, system=0)
    put('dos-link', 0o120777 << 16, system=0)
)PY",
                                {archive}));
    struct Expected {
        const char* name;
        std::uint32_t mode;
        bool link;
        const char* comment;
    };
    // The reader supplies a missing file type: 0600 becomes 0100600, and for a name ending in a
    // slash 0700 becomes 0040700. Rows are looked up by name, so their order need not follow the
    // archive.
    const Expected expected[] = {
        {"file.txt", 0100640, false, "a note"},
        {"link", 0120777, true, ""},
        {"untyped.txt", 0100600, false, ""},
        {"untyped/", 0040700, false, ""},
        {"dos.txt", 0, false, ""},
        {"dos-link", 0, false, ""},
        {"ntfs.txt", 0100644, false, ""},
    };
    const zip_reader reader(archive);
    // The loop only looks up names it expects, so this count is what catches an extra entry.
    ASSERT_EQ(reader.entries().size(), std::size(expected));
    for (const Expected& x : expected) {
        SCOPED_TRACE(x.name);
        const zip_entry* e = reader.find(x.name);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->mode, x.mode);
        EXPECT_EQ(e->is_symlink(), x.link);
        EXPECT_EQ(e->comment, x.comment);
    }
    using namespace std::chrono;
    // The entry's MS-DOS date is in May 2020 and the NTFS time in September, so a match shows that
    // the block won. The half second could not come from the MS-DOS field either.
    EXPECT_EQ(reader.find("ntfs.txt")->modified,
              system_clock::from_time_t(1600000003) + milliseconds(500));
}

}  // namespace
}  // namespace vexa
