// zlib-format and raw Deflate data outside archives, through the components' doors, with
// Python's zlib as the other side.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/vexa_pack.h"
#include "testlib/test_util.h"
#include "testlib/zip_oracle.h"

namespace vexa {
namespace {

// Copies byte for byte, zero bytes included, so compressed data can go through the std::string
// helpers and the files.
std::string Text(const std::vector<uint8_t>& b) {
    return {b.begin(), b.end()};
}

// Text and noise, long enough to cross many 32 KiB blocks.
std::string SampleData() {
    // The standard fixes mt19937's output for a given seed, so each call returns the same bytes
    // and a failure can be repeated.
    std::mt19937 gen(7);
    std::string data;
    // The size is checked only between rounds, so the result ends somewhat above 300000 bytes,
    // never cut inside a line.
    for (int i = 0; data.size() < 300000; ++i) {
        data += "line " + std::to_string(i) + " of the sample\n";
        // Fifty lines take roughly 1200 bytes, then come 500 bytes of noise: matches and
        // incompressible stretches alternate throughout the data.
        if (i % 50 == 0)
            for (int k = 0; k < 500; ++k) data += static_cast<char>(gen() & 0xFF);
    }
    return data;
}

// These words are also part of the file names the Python script builds, so the two must stay the
// same.
std::string FormName(bool raw) {
    return raw ? "raw" : "zlib";
}

std::string CompressStream(TVexaPack& pack, const std::string& data, bool raw) {
    TMemoryStream in, out;
    in.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
    // Writing leaves the position behind the last byte; go back so that the data is read from its
    // start.
    in.SetPosition(0);
    pack.ZLibCompressStream(in, out, raw);
    return Text(out.Data());
}

std::string DecompressStream(TVexaUnpack& unpack, const std::string& data, bool raw) {
    TMemoryStream in, out;
    in.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
    in.SetPosition(0);
    unpack.ZLibDecompressStream(in, out, raw);
    return Text(out.Data());
}

// An exception from the call passes straight through to the caller, which the EXPECT_THROW checks
// below rely on. An estimate of 0 gives no hint of the result's size.
std::string DecompressBuffer(TVexaUnpack& unpack, const std::string& data, bool raw,
                             int64_t estimate = 0) {
    std::vector<uint8_t> out;
    // No vector has this size, so a call that leaves outSize unset fails the check below.
    int64_t outSize = -1;
    unpack.ZLibDecompressBuffer(data.data(), static_cast<int64_t>(data.size()), out, outSize,
                                estimate, raw);
    EXPECT_EQ(outSize, static_cast<int64_t>(out.size()));
    return Text(out);
}

// Every level, both forms, both directions, streams and buffers: what one side writes the
// other reads back whole.
TEST(ZLibHelpers, InteroperateWithPythonAtEveryLevel) {
    if (!test::HavePython()) GTEST_SKIP() << "python3 is the other side";
    test::TempDir dir;
    const std::string data = SampleData();
    test::WriteFile(dir / "data", data);
    TVexaPack pack;
    for (const bool raw : {false, true}) {
        for (int level = 0; level <= 9; ++level) {
            // The level stays set on the shared object, so the stream and the buffer call below
            // both use it.
            pack.SetPackLevel(level);
            // For example raw3 leads to raw3.stream and raw3.buffer from here and raw3.py from
            // Python, where negative window bits select the form without header and checksum.
            const std::string stem = dir / (FormName(raw) + std::to_string(level));
            test::WriteFile(stem + ".stream", CompressStream(pack, data, raw));
            std::vector<uint8_t> out;
            int64_t outSize = 0;
            pack.ZLibCompressBuffer(data.data(), static_cast<int64_t>(data.size()), out, outSize,
                                    raw);
            test::WriteFile(stem + ".buffer", Text(out));
        }
    }
    // Python reads ours and writes its own with the same names.
    ASSERT_TRUE(test::RunPython(R"(
import sys, zlib
d = sys.argv[1]
data = open(d + '/data', 'rb').read()
for form, wbits in (('zlib', 15), ('raw', -15)):
    for level in range(10):
        stem = f'{d}/{form}{level}'
        for kind in ('stream', 'buffer'):
            assert zlib.decompress(open(f'{stem}.{kind}', 'rb').read(), wbits) == data, (stem, kind)
        c = zlib.compressobj(level, zlib.DEFLATED, wbits)
        open(stem + '.py', 'wb').write(c.compress(data) + c.flush())
)",
                                {dir.path()}));
    // The other direction: one object unpacks all twenty Python files, each by stream and by
    // buffer, so state left over from one run would spoil the next.
    TVexaUnpack unpack;
    for (const bool raw : {false, true}) {
        for (int level = 0; level <= 9; ++level) {
            SCOPED_TRACE(FormName(raw) + std::to_string(level));
            const std::string packed =
                test::ReadFile(dir / (FormName(raw) + std::to_string(level) + ".py"));
            EXPECT_EQ(DecompressStream(unpack, packed, raw), data);
            EXPECT_EQ(DecompressBuffer(unpack, packed, raw), data);
        }
    }
}

// pigz -z and zlib-flate write and read the zlib format too (pigz in its own parallel way).
TEST(ZLibHelpers, InteroperateWithPigzAndZlibFlate) {
    struct TTool {
        const char* name;
        const char* pack;    // reads standard input, writes the zlib form
        const char* unpack;  // the other way
    };
    const TTool tools[] = {{"pigz", "pigz -z -6 -p 2 -c", "pigz -d -z -c"},
                           {"zlib-flate", "zlib-flate -compress", "zlib-flate -uncompress"}};
    // Over 600000 bytes, which pigz by default cuts into 128 KiB blocks: five of them, joined into
    // one zlib stream.
    const std::string data = SampleData() + test::RandomBytesString(300000, 9);
    int ran = 0;
    for (const TTool& tool : tools) {
        // A missing tool is passed over; the test counts as skipped only when none of them ran.
        if (!test::HaveTool(tool.name)) continue;
        ++ran;
        SCOPED_TRACE(tool.name);
        test::TempDir dir;
        TVexaPack pack;
        test::WriteFile(dir / "ours.z", CompressStream(pack, data, false));
        test::WriteFile(dir / "data", data);
        const auto back =
            test::RunCommand(std::string(tool.unpack) + " < " + test::ShellQuote(dir / "ours.z"));
        EXPECT_EQ(back.exitCode, 0);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing 600 KB of binary data.
        EXPECT_TRUE(back.out == data);
        const auto theirs =
            test::RunCommand(std::string(tool.pack) + " < " + test::ShellQuote(dir / "data"));
        ASSERT_EQ(theirs.exitCode, 0);
        TVexaUnpack unpack;
        EXPECT_TRUE(DecompressStream(unpack, theirs.out, false) == data);
        EXPECT_TRUE(DecompressBuffer(unpack, theirs.out, false) == data);
    }
    if (ran == 0) GTEST_SKIP() << "neither pigz nor zlib-flate is installed";
}

TEST(ZLibHelpers, EmptyInputAndTheSmallestEncodings) {
    TVexaPack pack;
    TVexaUnpack unpack;
    // Level 0 stays out: a stored block takes 5 bytes even when empty, which would not match the
    // sizes below.
    for (int level = 1; level <= 9; ++level) {
        pack.SetPackLevel(level);
        for (const bool raw : {false, true}) {
            std::vector<uint8_t> out;
            int64_t outSize = 0;
            // A null pointer must be accepted when the size is 0.
            pack.ZLibCompressBuffer(nullptr, 0, out, outSize, raw);
            // An empty fixed-Huffman block is 3 header bits and a 7-bit end code, 10 bits in 2
            // bytes. The zlib form adds a 2-byte header and a 4-byte Adler-32: 8.
            EXPECT_EQ(outSize, raw ? 2 : 8) << level;
            EXPECT_EQ(DecompressBuffer(unpack, Text(out), raw), "");
            EXPECT_EQ(DecompressStream(unpack, CompressStream(pack, "", raw), raw), "");
        }
    }
}

// A result far larger than the guess (100 MB from about 100 KB) comes back exact, and the
// buffer grows without copying itself once per input-sized step.
TEST(ZLibHelpers, LargeResultsGrowFromAnyEstimate) {
    TVexaPack pack;
    TVexaUnpack unpack;
    pack.SetPackLevel(1);
    std::string data(100'000'000, '\0');
    // One byte in each 4096 carries a running number that repeats after 256 steps, so output
    // shifted by anything but a multiple of 1 MiB differs from the input.
    for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i / 4096);
    std::vector<uint8_t> packed;
    int64_t packedSize = 0;
    pack.ZLibCompressBuffer(data.data(), static_cast<int64_t>(data.size()), packed, packedSize,
                            false);
    // No guess at all, then twice the true size: the first must grow the buffer, the second must
    // still return exactly 100000000 bytes.
    for (const int64_t estimate : {int64_t{0}, int64_t{200'000'000}}) {
        EXPECT_TRUE(DecompressBuffer(unpack, Text(packed), false, estimate) == data) << estimate;
    }
    EXPECT_TRUE(DecompressStream(unpack, Text(packed), false) == data);
}

TEST(ZLibHelpers, StringsRoundTripAsTheirCodeUnits) {
    TVexaPack pack;
    TVexaUnpack unpack;
    // Empty, a single unit, text with a surrogate pair (U+1F600 takes two units), and a long run
    // that compresses well.
    for (const std::u16string& s : {std::u16string(), std::u16string(u"x"),
                                    std::u16string(u"Gr\u00FC\u00DFe \u65E5\u672C \U0001F600"),
                                    std::u16string(5000, u'\u2554')}) {
        for (const bool raw : {false, true}) {
            const std::u16string packed = pack.ZLibCompressString(s, raw);
            EXPECT_EQ(unpack.ZLibDecompressString(packed, raw), s);
        }
    }
    // Two bytes to a character: "" in the zlib form is 8 bytes, 4 characters; raw is 2, 1.
    EXPECT_EQ(pack.ZLibCompressStr(u"", false).size(), 4u);
    EXPECT_EQ(pack.ZLibCompressStr(u"", true).size(), 1u);
}

// Short, damaged and dictionary-bound data raise the decompression error; what follows the
// end of the data is left alone.
TEST(ZLibHelpers, DamagedDataRaiseAndTrailingBytesAreIgnored) {
    TVexaPack pack;
    TVexaUnpack unpack;
    const std::string data = SampleData();
    for (const bool raw : {false, true}) {
        SCOPED_TRACE(FormName(raw));
        const std::string packed = CompressStream(pack, data, raw);
        // Half the data has no final block, so the decoder runs out of input before the end.
        const std::string truncated = packed.substr(0, packed.size() / 2);
        EXPECT_THROW(DecompressStream(unpack, truncated, raw), EZDecompressionError);
        EXPECT_THROW(DecompressBuffer(unpack, truncated, raw), EZDecompressionError);
        // Even an empty result needs 2 bytes raw or 8 in the zlib form, so no input at all is an
        // error.
        EXPECT_THROW(DecompressStream(unpack, "", raw), EZDecompressionError);
        std::string damaged = packed;
        // The zlib form has a 2-byte header first, so its Deflate data begin at offset 2. The low
        // three bits of 0xFF read as last block, type 3, which Deflate reserves.
        damaged[raw ? 0 : 2] = static_cast<char>(0xFF);  // an invalid block type
        EXPECT_THROW(DecompressStream(unpack, damaged, raw), EZDecompressionError);
        EXPECT_THROW(DecompressBuffer(unpack, damaged, raw), EZDecompressionError);
        EXPECT_EQ(DecompressStream(unpack, packed + "trailing", raw), data);
        EXPECT_EQ(DecompressBuffer(unpack, packed + "trailing", raw), data);
    }
    // zlib header asking for a preset dictionary (FDICT set), then a dictionary id.
    const std::string needsDict("\x78\xBB\x00\x00\x00\x01\x03\x00", 8);
    // The header passes its own check, 0x78BB being 30907 = 31 * 997, so it is the missing
    // dictionary that must raise. The explicit length 8 above keeps the zero bytes in the string.
    EXPECT_THROW(DecompressBuffer(unpack, needsDict, false), EZDecompressionError);
    EXPECT_THROW(DecompressStream(unpack, needsDict, false), EZDecompressionError);
}

TEST(ZLibHelpers, StreamsReportProgressAndStopOnCancel) {
    const std::string data = SampleData();
    TVexaPack pack;
    std::vector<int> seen;
    pack.OnFilePercentDone = [&](TVexaUnpack*, int percent) { seen.push_back(percent); };
    const std::string packed = CompressStream(pack, data, false);
    ASSERT_FALSE(seen.empty());
    // Repeated percentages are allowed; only a step backwards fails.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 100);

    TVexaUnpack unpack;
    // Cancelling from inside the event must end the running call with EUserCanceled. The data were
    // packed before, under a handler that only records.
    unpack.OnFilePercentDone = [&](TVexaUnpack* sender, int) { sender->CancelTheOperation(); };
    EXPECT_THROW(DecompressStream(unpack, packed, false), EUserCanceled);
    // This replaces the recording handler, on an object that has already finished one run.
    pack.OnFilePercentDone = [&](TVexaUnpack* sender, int) { sender->CancelTheOperation(); };
    EXPECT_THROW(CompressStream(pack, data, false), EUserCanceled);
}

}  // namespace
}  // namespace vexa
