// bzip2, LZMA, xz and Zstandard entries: the decoders on their own (streams made here with
// the same libraries' encoders), then archives written by 7-Zip and by a small Python writer
// through every way out of the reader.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/codec/decoders.h"
#include "engine/vexa_unpack.h"
#include "testlib/entry_harness.h"
#include "testlib/peer_archives.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Plain() {
    std::string text;
    for (int i = 0; text.size() < 300000; ++i) text += "line " + std::to_string(i) + " of text\n";
    text += test::RandomBytesString(40000, 11);
    return {text.begin(), text.end()};
}

Bytes Bzip2(const Bytes& plain) {
    Bytes out(plain.size() + plain.size() / 100 + 700);
    auto size = static_cast<unsigned>(out.size());
    char none = 0;  // libbz2 refuses a null source, even for no bytes
    char* source =
        plain.empty() ? &none : const_cast<char*>(reinterpret_cast<const char*>(plain.data()));
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size, source,
                                       static_cast<unsigned>(plain.size()), 9, 0, 0),
              BZ_OK);
    out.resize(size);
    return out;
}

// The ZIP form: 4-byte header (SDK version 16.2, properties size 5), the 5 property bytes,
// then the raw LZMA1 stream, which liblzma ends with an end marker.
Bytes Lzma(const Bytes& plain, uint32_t claimedDictionary = 0) {
    lzma_options_lzma options{};
    lzma_lzma_preset(&options, 6);
    options.dict_size = 1 << 20;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes out{16, 2, 5, 0, 0, 0, 0, 0, 0};
    uint32_t propsSize = 0;
    EXPECT_EQ(lzma_properties_size(&propsSize, filters), LZMA_OK);
    EXPECT_EQ(propsSize, 5u);
    EXPECT_EQ(lzma_properties_encode(filters, out.data() + 4), LZMA_OK);
    if (claimedDictionary != 0) {
        for (int i = 0; i < 4; ++i) out[5 + i] = static_cast<uint8_t>(claimedDictionary >> (8 * i));
    }
    out.resize(9 + plain.size() + plain.size() / 2 + 1000);
    size_t pos = 9;
    EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, plain.data(), plain.size(), out.data(), &pos,
                                     out.size()),
              LZMA_OK);
    out.resize(pos);
    return out;
}

Bytes Xz(const Bytes& plain) {
    Bytes out(lzma_stream_buffer_bound(plain.size()));
    size_t pos = 0;
    EXPECT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, plain.data(), plain.size(),
                                      out.data(), &pos, out.size()),
              LZMA_OK);
    out.resize(pos);
    return out;
}

Bytes Zstd(const Bytes& plain) {
    Bytes out(ZSTD_compressBound(plain.size()));
    const size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

uint32_t Crc(const Bytes& data) {
    return static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
}

struct Method {
    const char* name;
    uint16_t number;
    Bytes (*pack)(const Bytes&);
    bool selfEnding;  // the stream marks its own end (LZMA is told the size instead)
};

const Method kMethods[] = {
    {"bzip2", METHOD_BZIP2, Bzip2, true},
    {"lzma", METHOD_LZMA, [](const Bytes& p) { return Lzma(p); }, false},
    {"xz", METHOD_XZ, Xz, true},
    {"zstd", METHOD_ZSTD, Zstd, true},
};

TEST(LibraryMethods, DecodeWholeShortAndOverlongStreams) {
    const Bytes plain = Plain();
    const auto size = static_cast<int64_t>(plain.size());
    test::TMemoryUnZipIO io;
    TDecodeRun run(io);
    for (const Method& m : kMethods) {
        SCOPED_TRACE(m.name);
        const Bytes packed = m.pack(plain);

        auto r = test::DecodeInto(run, io, packed, m.number, 2, size, Crc(plain));
        EXPECT_TRUE(r.CrcOk()) << r.Error << r.DataError;
        EXPECT_TRUE(io.Output == plain);

        // Cut short: a prefix of the data comes out, never more than there is.
        r = test::DecodeInto(run, io, std::span(packed).first(packed.size() / 2), m.number, 2, size,
                             Crc(plain));
        EXPECT_EQ(r.Error, "");
        EXPECT_LT(io.Output.size(), plain.size());
        EXPECT_TRUE(std::equal(io.Output.begin(), io.Output.end(), plain.begin()));

        // Declared smaller than the stream: output stops there; a stream that marks its own
        // end and goes on past the declared size fails the entry.
        r = test::DecodeInto(run, io, packed, m.number, 2, 100000, Crc(plain));
        EXPECT_EQ(r.Error, "");
        EXPECT_TRUE(io.Output == Bytes(plain.begin(), plain.begin() + 100000));
        if (m.selfEnding) {
            EXPECT_EQ(r.DataError, kLongerThanDeclared);
        }

        // Garbage: fails with a reason, nothing comes out.
        const Bytes garbage(5000, 0x5A);
        r = test::DecodeInto(run, io, garbage, m.number, 2, size, Crc(plain));
        EXPECT_EQ(r.Error, "");
        EXPECT_EQ(r.DataError, kBadCompressedData);
        EXPECT_TRUE(io.Output.empty());

        // An empty entry.
        r = test::DecodeInto(run, io, m.pack({}), m.number, 2, 0, 0);
        EXPECT_TRUE(r.CrcOk()) << r.Error << r.DataError;
    }
}

// Data that end before the declared size end the entry there, whatever size is declared:
// what comes out is never more than the stored bytes hold.
TEST(LibraryMethods, DataEndingEarlyEndTheEntryWhateverSizeIsDeclared) {
    const Bytes plain = Plain();
    test::TCappedUnZipIO io(2 * plain.size());
    TDecodeRun run(io);
    for (const Method& m : kMethods) {
        const Bytes packed = m.pack(plain);
        for (const size_t kept : {size_t{0}, size_t{1}, size_t{40}, packed.size() / 2}) {
            for (const int64_t size : {int64_t{0xFFFFFFFF}, int64_t{1} << 40}) {
                SCOPED_TRACE(std::string(m.name) + ": " + std::to_string(kept) + " bytes kept, " +
                             std::to_string(size) + " declared");
                const auto r = test::DecodeInto(run, io, std::span(packed).first(kept), m.number, 2,
                                                size, Crc(plain), false);
                EXPECT_EQ(r.Error, "");
                EXPECT_LT(io.Written, plain.size());
            }
        }
    }
}

// Decoded whole in memory (as for an entry decoded ahead), a stream is clean exactly when the
// run's decoder ends it without a data error at its declared size, with the same bytes.
TEST(LibraryMethods, WholeInMemoryAgreesWithTheRunsDecoder) {
    const Bytes plain = Plain();
    const auto size = static_cast<int64_t>(plain.size());
    test::TMemoryUnZipIO io;
    TDecodeRun run(io);
    const Bytes garbage(5000, 0x5A);
    for (const Method& m : kMethods) {
        SCOPED_TRACE(m.name);
        const Bytes packed = m.pack(plain);
        Bytes damaged = packed;
        damaged[damaged.size() / 2] ^= 0x40;
        const struct {
            const char* what;
            std::span<const uint8_t> data;
            int64_t declared;
        } cases[] = {
            {"whole", packed, size},
            {"cut short", std::span(packed).first(packed.size() / 2), size},
            {"declared smaller", packed, 100000},
            {"declared larger", packed, size + 1},
            {"damaged", damaged, size},
            {"garbage", garbage, size},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const auto r = test::DecodeInto(run, io, c.data, m.number, 2, c.declared, Crc(plain));
            const bool runExact = r.Error.empty() && r.DataError.empty() &&
                                  static_cast<int64_t>(io.Output.size()) == c.declared;
            Bytes out(static_cast<size_t>(c.declared));
            EXPECT_EQ(DecodesWholeExactly(m.number, c.data, out), runExact);
            if (runExact) {
                EXPECT_TRUE(out == io.Output);
            }
        }
        Bytes none;
        EXPECT_TRUE(DecodesWholeExactly(m.number, m.pack({}), none));
    }
}

TEST(LibraryMethods, MutatedStreamsEndInAVerdictWithinTheirSize) {
    Bytes plain = Plain();
    plain.resize(60000);
    std::mt19937 random(77);
    test::TMemoryUnZipIO io;
    TDecodeRun run(io);
    for (const Method& m : kMethods) {
        SCOPED_TRACE(m.name);
        const Bytes packed = m.pack(plain);
        int failed = 0;
        for (int round = 0; round < 150; ++round) {
            Bytes data = packed;
            if (round % 3 == 0) {
                data.resize(random() % data.size());
            } else {
                for (int i = 0, flips = 1 + static_cast<int>(random() % 8); i < flips; ++i)
                    data[random() % data.size()] ^= static_cast<uint8_t>(1 + random() % 255);
            }
            const int64_t size = random() % 6 == 0 ? static_cast<int64_t>(random() % 70000)
                                                   : static_cast<int64_t>(plain.size());
            const auto r = test::DecodeInto(run, io, data, m.number, 2, size, Crc(plain), false);
            ASSERT_LE(io.Written, static_cast<uint64_t>(size));
            EXPECT_EQ(r.Error, "");  // damage fails the entry, never the run
            if (!r.CrcOk()) ++failed;
        }
        EXPECT_GT(failed, 140);
    }
}

// Bytes of a Zstandard frame whose header asks for a 1 GiB window, then one raw block.
Bytes ZstdFrameWithHugeWindow() {
    return {0x28,    0xB5, 0x2F, 0xFD,  // magic
            0x00,                       // no content size, no checksum, not single-segment
            20 << 3,                    // window 2^(10 + 20)
            0x29,    0x00, 0x00,        // last block, raw, 5 bytes
            'h',     'e',  'l',  'l',  'o'};
}

// An xz stream whose block asks for a 4 GiB LZMA2 dictionary (its header CRC made right).
Bytes XzWithHugeDictionary(const Bytes& plain) {
    Bytes xz = Xz(plain);
    // The block header follows the 12-byte stream header: its size, flags (bits 6 and 7:
    // compressed and uncompressed sizes follow as variable-length numbers), then the filter:
    // 0x21 (LZMA2), 1 property byte, the dictionary size.
    constexpr size_t start = 12;
    const size_t headerSize = (xz[start] + 1u) * 4;
    size_t pos = start + 2;
    const auto skipNumber = [&] {
        while (xz[pos++] & 0x80) {
        }
    };
    if (xz[start + 1] & 0x40) skipNumber();
    if (xz[start + 1] & 0x80) skipNumber();
    EXPECT_EQ(xz[pos], 0x21);
    EXPECT_EQ(xz[pos + 1], 0x01);
    xz[pos + 2] = 40;  // 4 GiB - 1
    const auto crc = static_cast<uint32_t>(crc32(0, xz.data() + start, headerSize - 4));
    for (int i = 0; i < 4; ++i)
        xz[start + headerSize - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
    return xz;
}

TEST(LibraryMethods, WindowsAreCappedNotAllocatedFromTheHeader) {
    Bytes plain = Plain();
    plain.resize(20000);
    test::TMemoryUnZipIO io;
    TDecodeRun run(io);
    const Bytes lzma4g = Lzma(plain, 0xFFFFFFFF);
    struct Case {
        const char* what;
        Bytes data;
        uint16_t method;
        int64_t declared;
        bool ok;
    } cases[] = {
        // The dictionary never needs to exceed the entry: a small entry decodes.
        {"LZMA claiming 4 GiB, small entry", lzma4g, METHOD_LZMA,
         static_cast<int64_t>(plain.size()), true},
        {"LZMA claiming 4 GiB, entry declared 1 GiB", lzma4g, METHOD_LZMA, int64_t{1} << 30, false},
        {"xz asking for 4 GiB", XzWithHugeDictionary(plain), METHOD_XZ,
         static_cast<int64_t>(plain.size()), false},
        {"Zstandard asking for 1 GiB", ZstdFrameWithHugeWindow(), METHOD_ZSTD, 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = test::DecodeInto(run, io, c.data, c.method, 2, c.declared, Crc(plain));
        EXPECT_EQ(r.Error, "");
        if (c.ok) {
            EXPECT_TRUE(r.CrcOk()) << r.DataError;
        } else {
            EXPECT_EQ(r.DataError, kWindowTooLarge);
            EXPECT_TRUE(io.Output.empty());
        }
    }
}

// ---- Archives of other programs ----

using test::ShellQuote;
using test::TempDir;

// The files every archive below holds.
std::map<std::string, std::string> SourceFiles() {
    std::string text;
    for (int i = 0; text.size() < 200000; ++i) text += "row " + std::to_string(i) + ", text\n";
    return {{"text.txt", text},
            {"random.bin", test::RandomBytesString(30000, 5)},
            {"empty.txt", ""},
            {"sub/runs.bin", std::string(50000, 'r') + std::string(50000, 's')}};
}

// Writes the source files into folder and packs them into archive with `method`
// (test::PackWithMethod).
bool MakeArchive(const std::string& method, const std::string& folder, const std::string& archive) {
    for (const auto& [name, data] : SourceFiles()) test::WriteFile(folder + "/" + name, data);
    return test::PackWithMethod(folder, archive, method);
}

// The archive gives back SourceFiles() through UNZIP, into memory and in the archive test,
// opened with `password` when one is given.
void ExpectSourceFilesFrom(const TempDir& dir, const std::string& archive,
                           const std::string& password = "") {
    const std::string passwordOption = password.empty() ? "" : " -Password " + password;
    const auto lines = test::SplitLines(
        test::RunCommand(ShellQuote(test::TarnelExe()) + " -Action UNZIP" + passwordOption +
                         " -i " + ShellQuote(archive) + " -o " + ShellQuote(dir / "out"))
            .out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Finish:OK");
    std::map<std::string, std::string> got;
    for (const auto& [name, data] : test::ReadTree(dir / "out"))
        if (name.back() != '/') got[name] = data;
    EXPECT_TRUE(got == SourceFiles());

    TVexaUnpack unpack;
    unpack.SetZipName(archive);
    if (!password.empty()) unpack.SetPassword(password);
    unpack.ReadZip();
    for (const auto& [name, data] : SourceFiles()) {
        SCOPED_TRACE(name);
        uint8_t* buffer = nullptr;
        ASSERT_EQ(unpack.UnZipToBuffer(buffer, name), 1);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), data.size()), data);
        std::free(buffer);
    }
    EXPECT_TRUE(unpack.CheckArchive());
    EXPECT_EQ(unpack.FailedEntryCount(), 0);
}

TEST(LibraryMethods, ArchivesOfOtherProgramsUnpackByteForByte) {
    for (const auto& a : test::kMethodArchives) {
        SCOPED_TRACE(a.method);
        if (!test::HaveTool(a.needs)) {
            ADD_FAILURE() << a.needs << " missing (scripts/setup.sh --peers installs it)";
            continue;
        }
        TempDir dir;
        const std::string archive = dir / "a.zip";
        ASSERT_TRUE(MakeArchive(a.method, dir / "src", archive));
        ExpectSourceFilesFrom(dir, archive);
    }
}

// The real method sits in the AES extra field; the entry's own says 99.
TEST(LibraryMethods, LzmaInsideAesUnpacksByteForByte) {
    if (!test::HaveTool("7zz")) GTEST_SKIP() << "7zz missing";
    TempDir dir;
    const std::string archive = dir / "a.zip";
    for (const auto& [name, data] : SourceFiles()) test::WriteFile(dir / ("src/" + name), data);
    ASSERT_EQ(test::RunCommand("cd " + ShellQuote(dir / "src") +
                               " && 7zz a -tzip -mm=LZMA -mem=AES256 -pSecret " +
                               ShellQuote(archive) + " . > /dev/null")
                  .exitCode,
              0);
    ExpectSourceFilesFrom(dir, archive, "Secret");
}

TEST(LibraryMethods, MethodsStillUnreadFailTheirEntryOnly) {
    if (!test::HaveTool("7zz")) GTEST_SKIP() << "7zz missing";
    for (const auto& [method, number] : {std::pair{"Deflate64", 9}, {"PPMd", 98}}) {
        SCOPED_TRACE(method);
        TempDir dir;
        const std::string archive = dir / "a.zip";
        ASSERT_TRUE(MakeArchive(method, dir / "src", archive));
        const auto lines = test::SplitLines(
            test::RunCommand(ShellQuote(test::TarnelExe()) + " -Action UNZIP -i " +
                             ShellQuote(archive) + " -o " + ShellQuote(dir / "out"))
                .out);
        ASSERT_FALSE(lines.empty());
        // 7-Zip stores what does not shrink (random.bin, empty.txt): those come out.
        EXPECT_EQ(lines.back().rfind("Failed:", 0), 0u) << lines.back();
        EXPECT_NE(
            lines.back().find("(unsupported compression method " + std::to_string(number) + ")"),
            std::string::npos)
            << lines.back();
        EXPECT_EQ(test::ReadFile(dir / "out/random.bin"), SourceFiles()["random.bin"]);
    }
}

}  // namespace
}  // namespace vexa
