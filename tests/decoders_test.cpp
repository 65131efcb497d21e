/*
 * Feeds the entry decoders real archives, hand-built bit streams, damaged data and wrong declared
 * sizes, and compares the bytes, the reported problem and the amount written. Small encoders build
 * streams whose result can be worked out by hand, while zlib supplies the Deflate data. Decoding
 * goes through a run object tied to a target; the run may be reused from entry to entry, so state
 * left by one must not leak into the next. Deflate data are also decoded along several routes,
 * streamed, into room offered by the target and on two threads, which must agree even on damaged
 * input.
 */
#include "engine/codec/decoders.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "engine/codec/decode_tables.h"
#include "engine/codec/split_inflate.h"
#include "engine/vexa_exceptions.h"
#include "testlib/entry_harness.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

using test::DecodeInto;
using test::TCappedUnZipIO;
using test::TMemoryUnZipIO;

using test::LegacyFixtureDir;

std::vector<uint8_t> Bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// Least-significant-bit-first bit writer, the order every legacy method uses.
class TBitWriter {
  public:
    // Sends the low bit first: the value 6 in 3 bits goes out as 0, 1, 1. Bits of the value above
    // the given count are ignored.
    void Put(uint32_t value, uint32_t bits) {
        for (uint32_t i = 0; i < bits; ++i) PutBit((value >> i) & 1);
    }
    void PutBit(uint32_t bit) {
        // FCount is the next free bit of the last byte, and 0 means that a new byte is needed.
        // After the bits 1, 0, 1 the byte is 5 and FCount is 3. Unused high bits of the last byte
        // stay zero.
        if (FCount == 0) FBytes.push_back(0);
        FBytes.back() |= static_cast<uint8_t>(bit << FCount);
        FCount = (FCount + 1) & 7;
    }
    void PutByte(uint8_t b) {  // whole byte, only on a byte boundary
        // A failed assertion returns from the method, so a misplaced byte is not added.
        ASSERT_EQ(FCount, 0u);
        FBytes.push_back(b);
    }
    std::vector<uint8_t> FBytes;
    uint32_t FCount = 0;
};

// Decodes hand-made data with a fresh run; returns the output, `error` gets the problem.
std::vector<uint8_t> DecodeBytes(std::span<const uint8_t> data, uint16_t method, uint16_t flags,
                                 int64_t size, std::string* error = nullptr,
                                 uint32_t* tableEntries = nullptr) {
    TMemoryUnZipIO io;
    TDecodeRun run(io);
    const auto result = DecodeInto(run, io, data, method, flags, size, 0);
    const std::string problem = result.Problem();
    // A caller that expects trouble passes a string and checks it itself; without one, any problem
    // fails the test here.
    if (error) {
        *error = problem;
    } else {
        EXPECT_EQ(problem, "");
    }
    if (tableEntries) *tableEntries = run.TableEntries;
    // Holds for every stream decoded through this helper: output may fall short of the declared
    // size but not pass it. A negative size counts as 0.
    EXPECT_LE(io.Written, static_cast<uint64_t>(std::max<int64_t>(size, 0)));
    return io.Output;
}

// ---- Every legacy archive decodes to the files its digest list names ----

std::map<std::string, std::string> ReadDigestList(const std::string& path) {
    // Extraction with >> splits at white space, so the list needs names without blanks. A leading
    // "./" is removed to match the names in the archive, and a repeated name keeps its last
    // digest.
    std::map<std::string, std::string> digests;
    std::istringstream in(test::ReadFile(path));
    std::string digest, name;
    while (in >> digest >> name) {
        if (name.rfind("./", 0) == 0) name.erase(0, 2);
        digests[name] = digest;
    }
    return digests;
}

TEST(Decoders, LegacyArchivesDecodeToTheirListedFiles) {
    const char* archives[] = {
        "PKZ80B1",          "PKZ110",           "hw-shrink",        "hw-reduce1",
        "hw-reduce2",       "hw-reduce3",       "hw-reduce4",       "hw-implode-4k-2t",
        "hw-implode-4k-3t", "hw-implode-8k-2t", "hw-implode-8k-3t", "hw-deflate",
        "hw-store",         "small-shrink",     "small-reduce4",    "small-implode"};
    TMemoryUnZipIO io;
    TDecodeRun run(io);  // one run for everything, as the extraction loop uses it
    for (const std::string name : archives) {
        SCOPED_TRACE(name);
        std::string zip = LegacyFixtureDir() + "/" + name + ".zip";
        if (!std::filesystem::exists(zip)) zip = LegacyFixtureDir() + "/" + name + ".ZIP";
        const auto archive = test::LoadFileBytes(zip);
        auto expected = ReadDigestList(LegacyFixtureDir() + "/" + name + ".sha256");
        ASSERT_FALSE(expected.empty());
        for (const auto& entry : test::ParseLocalEntries(archive)) {
            SCOPED_TRACE(entry.Name);
            const auto result = DecodeInto(run, io, entry.Data, entry.Method, entry.Flags,
                                           entry.UncompressedSize, entry.Crc);
            EXPECT_TRUE(result.CrcOk()) << result.Error;
            EXPECT_EQ(io.Output.size(), entry.UncompressedSize);
            // Checked before the map is indexed, since indexing an absent name would insert an
            // empty digest. The name is erased after its comparison, so an entry that occurs twice
            // fails here and a listed file that never comes is left over at the end.
            ASSERT_EQ(expected.count(entry.Name), 1u);
            EXPECT_EQ(test::Sha256Hex(io.Output), expected[entry.Name]);
            expected.erase(entry.Name);
        }
        EXPECT_TRUE(expected.empty()) << expected.size() << " listed files not in the archive";
    }
}

// ---- Shrunk ----

std::vector<uint8_t> ShrunkStream(std::initializer_list<std::pair<uint32_t, uint32_t>> codes) {
    // The test spells out the width of each code, so a decoder that widens its codes too early or
    // too late reads different codes from there on.
    TBitWriter w;
    for (const auto& [code, bits] : codes) w.Put(code, bits);
    return w.FBytes;
}

// In the first case 257 becomes "ab" when b is read. The pair 256, 1 then widens the codes, and c
// and 257 follow in 10 bits, which gives "abcab". In the second case four such pairs go from 9 to
// 13 bits, and a fifth must change nothing.
TEST(Decoders, ShrunkEscapesWidenCodesAndPartialClearFreesLeaves) {
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        std::string expected;
    } cases[] = {
        {"256,1 switches to 10-bit codes from the next code on",
         ShrunkStream({{'a', 9}, {'b', 9}, {256, 9}, {1, 9}, {'c', 10}, {257, 10}}), "abcab"},
        {"codes never grow past 13 bits",
         ShrunkStream({{'a', 9},
                       {256, 9},
                       {1, 9},
                       {256, 10},
                       {1, 10},
                       {256, 11},
                       {1, 11},
                       {256, 12},
                       {1, 12},
                       {256, 13},
                       {1, 13},
                       {'b', 13},
                       {'c', 13}}),
         "abc"},
        // Slots: 257 "ab", 258 "ba", 259 "abb" (on 257), 260 "bac" (on 258). The clear
        // keeps 257 and 258, frees 259 and 260; "cd" then lands in 259.
        {"a partial clear keeps prefixes and reuses the lowest freed slot",
         ShrunkStream({{'a', 9},
                       {'b', 9},
                       {257, 9},
                       {258, 9},
                       {'c', 9},
                       {256, 9},
                       {2, 9},
                       {'d', 9},
                       {259, 9},
                       {257, 9}}),
         "ababbacdcdab"},
        {"other escape values do nothing", ShrunkStream({{'a', 9}, {256, 9}, {7, 9}, {'b', 9}}),
         "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The declared 1000 bytes are more than any case produces, so the end of the data ends the
        // entry. At most 7 padding bits remain, fewer than the shortest code, and add nothing.
        const auto out = DecodeBytes(c.data, METHOD_SHRUNK, 0, 1000);
        EXPECT_EQ(std::string(out.begin(), out.end()), c.expected);
    }
}

TEST(Decoders, ShrunkSlotChainedToItselfEndsTheEntry) {
    // After the clear frees 258 (the last code), the next string is filed in 258 with 258 as
    // its own prefix; expanding 258 then would never end.
    const auto data = ShrunkStream(
        {{'a', 9}, {'b', 9}, {257, 9}, {258, 9}, {256, 9}, {2, 9}, {'x', 9}, {258, 9}, {'y', 9}});
    const auto out = DecodeBytes(data, METHOD_SHRUNK, 0, 100000);
    // The first four codes give a, b, ab and ba, then x follows. Code 258 now leads to itself and
    // ends the entry, so y does not appear although the declared size has ample room.
    EXPECT_EQ(std::string(out.begin(), out.end()), "ababbax");
}

// ---- Reduced ----

// All follower sets empty, so every byte follows as 8 plain bits.
std::vector<uint8_t> ReducedStream(const std::vector<uint8_t>& bytes) {
    TBitWriter w;
    // The 256 empty sets take 6 bits each, 1536 bits or 192 bytes, so the plain bytes after them
    // start on a byte boundary.
    for (int x = 0; x < 256; ++x) w.Put(0, 6);
    for (const uint8_t b : bytes) w.Put(b, 8);
    return w.FBytes;
}

std::vector<uint8_t> Letters(size_t n) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>('a' + i % 26));
    return out;
}
// Gives the expected text for the long-distance cases. With 260 letters, distance 259 points at
// index 1, the letter b, so five copied bytes are "bcdef".
std::string Letters(size_t n, const std::string& tail) {
    const auto letters = Letters(n);
    return std::string(letters.begin(), letters.end()) + tail;
}
std::vector<uint8_t> Concat(std::vector<uint8_t> a, std::initializer_list<uint8_t> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Decoders, ReducedLiteralsEscapesAndMatches) {
    using namespace std::string_literals;
    // A length field with all its bits set takes one more byte. For factor 1 that is 127 + 10 + 3
    // = 140 copies of the A, 141 bytes with the A itself; for factor 4 it is 15 + 200 + 3 = 218,
    // so 219. With factor 4, the byte 0x12 holds length 2 in its low four bits and 1 as the high
    // part of the distance.
    struct Case {
        const char* what;
        int factor;
        std::vector<uint8_t> data;
        std::string expected;
    } cases[] = {
        {"144 then 0 is one byte 144", 1, ReducedStream({'A', 144, 0, 'B'}),
         "A\x90"
         "B"},
        // Length 2+3 from distance 3 right after "AB": one byte before the start, then the
        // match overlaps its own output.
        {"a match reaching before the start yields zeros", 1, ReducedStream({'A', 'B', 144, 2, 2}),
         "AB\0AB\0A"s},
        // 260 letters, then length 2+3 from distance 1*256 + 2 + 1.
        {"factor 4 takes the distance's high bits from the length byte", 4,
         ReducedStream(Concat(Letters(260), {144, 0x12, 2})), Letters(260, "bcdef")},
        {"factor 1 takes one high distance bit", 1,
         ReducedStream(Concat(Letters(260), {144, 0x82, 2})), Letters(260, "bcdef")},
        {"a full length field adds the next byte", 1, ReducedStream({'A', 144, 127, 10, 0}),
         std::string(141, 'A')},
        {"a full length field, factor 4", 4, ReducedStream({'A', 144, 15, 200, 0}),
         std::string(219, 'A')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The four methods have consecutive numbers, so factor 1 maps to METHOD_REDUCED1 and
        // factor 4 to the number three above it.
        const auto method = static_cast<uint16_t>(METHOD_REDUCED1 + c.factor - 1);
        const auto out = DecodeBytes(c.data, method, 0, static_cast<int64_t>(c.expected.size()));
        EXPECT_EQ(std::string(out.begin(), out.end()), c.expected);
    }
}

TEST(Decoders, ReducedFollowerSetsPickBytesByIndex) {
    TBitWriter w;
    // The sets are sent from byte value 255 down to 0; in ascending order the followers would be
    // filed under the wrong byte.
    for (int x = 255; x >= 0; --x) {
        if (x == 'a') {  // after 'a' come 'b', 'c' or 'd': 2 index bits
            w.Put(3, 6);
            w.Put('b', 8);
            w.Put('c', 8);
            w.Put('d', 8);
        } else {
            w.Put(0, 6);
        }
    }
    w.Put('a', 8);  // last byte 0 has no followers: 8 plain bits
    w.PutBit(0);    // from the set:
    w.Put(2, 2);    // follower 2 of 'a'
    // The last byte is now d, whose set is empty, so the next byte again comes as 8 plain bits
    // without a leading choice bit.
    w.Put('a', 8);
    w.PutBit(1);  // not from the set
    w.Put('z', 8);
    const auto out = DecodeBytes(w.FBytes, METHOD_REDUCED1 + 1, 0, 4);
    EXPECT_EQ(std::string(out.begin(), out.end()), "adaz");
}

// ---- Imploded ----

struct TImplodeOp {
    bool literal;
    // A distance of 1 means the byte just written.
    uint32_t value;  // the byte, or the distance
    uint32_t length = 0;
};

// Code lengths as the imploded method sends them: a group count, then groups of repeats.
void PutCodeLengths(TBitWriter& w, const std::vector<uint8_t>& lengths) {
    // A group byte holds the repeat count less one in its high half and the code length less one
    // in its low half, so runs stop at 16 and lengths must lie between 1 and 16. Sixty-four
    // lengths of 6 become four bytes 0xF5, preceded by the group count less one, 3.
    std::vector<uint8_t> groups;
    for (size_t i = 0; i < lengths.size();) {
        size_t run = 1;
        while (i + run < lengths.size() && lengths[i + run] == lengths[i] && run < 16) ++run;
        groups.push_back(static_cast<uint8_t>(((run - 1) << 4) | (lengths[i] - 1)));
        i += run;
    }
    w.PutByte(static_cast<uint8_t>(groups.size() - 1));
    for (const uint8_t g : groups) w.PutByte(g);
}

// Canonical codes, sent inverted, most significant bit first.
std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t>& lengths) {
    // Codes are counted upwards within a length, in symbol order, and shifted left when the length
    // grows. For the lengths 2, 1, 2 the middle symbol gets 0, the first gets binary 10 and the
    // last gets binary 11.
    std::vector<uint32_t> codes(lengths.size());
    uint32_t code = 0;
    for (uint32_t len = 1; len <= 16; ++len) {
        for (size_t s = 0; s < lengths.size(); ++s) {
            if (lengths[s] == len) codes[s] = code++;
        }
        code <<= 1;
    }
    return codes;
}
void PutCode(TBitWriter& w, const std::vector<uint8_t>& lengths, uint32_t symbol) {
    // All bits are inverted, but the loop sends just as many as the code is long. The first of 64
    // six-bit codes is 000000 and goes out as six ones.
    const uint32_t code = ~CanonicalCodes(lengths)[symbol];
    for (int i = lengths[symbol] - 1; i >= 0; --i) w.PutBit((code >> i) & 1);
}

std::vector<uint8_t> ImplodedStream(
    uint16_t flags, const std::vector<TImplodeOp>& ops,
    const std::vector<uint8_t>& distanceLengths = std::vector<uint8_t>(64, 6)) {
    const bool big = flags & 2, literalTree = flags & 4;
    const std::vector<uint8_t> literalLengths(256, 8), lengthLengths(64, 6);
    TBitWriter w;
    // The order is fixed: the literal tree if the flags ask for one, then the length tree, then
    // the distance tree. The trees consist of whole bytes, so they have to precede the operations,
    // which do not keep to byte boundaries.
    if (literalTree) PutCodeLengths(w, literalLengths);
    PutCodeLengths(w, lengthLengths);
    PutCodeLengths(w, distanceLengths);
    // Flag 2 moves one more bit of the distance into the plain low part; flag 4 brings the literal
    // tree and raises the shortest match from 2 to 3. An operation shorter than this base would
    // wrap around in the subtraction below.
    const uint32_t lowBits = big ? 7 : 6, lengthBase = literalTree ? 3 : 2;
    for (const auto& op : ops) {
        if (op.literal) {
            w.PutBit(1);
            if (literalTree)
                PutCode(w, literalLengths, op.value);
            else
                w.Put(op.value, 8);
            continue;
        }
        w.PutBit(0);
        // The distance is stored less one. Distance 130 gives 129: with 6 low bits these are 1 and
        // the code is 2, with 7 low bits they are 1 and the code is 1.
        const uint32_t d = op.value - 1;
        w.Put(d & ((1u << lowBits) - 1), lowBits);
        PutCode(w, distanceLengths, d >> lowBits);
        // Code 63 announces an extra byte. Length 75 with base 2 leaves 73, sent as code 63 and
        // the byte 10; a remainder of exactly 63 still needs the byte, with value 0.
        const uint32_t code = std::min(op.length - lengthBase, 63u);
        PutCode(w, lengthLengths, code);
        if (code == 63) w.Put(op.length - lengthBase - 63, 8);
    }
    return w.FBytes;
}

// What the operations mean: literals, and copies from `distance` back, zeros before the start.
std::string Expand(const std::vector<TImplodeOp>& ops) {
    std::string out;
    for (const auto& op : ops) {
        if (op.literal) {
            out += static_cast<char>(op.value);
            continue;
        }
        // Copies byte by byte, so that a match can read what it has just written. After "AB",
        // distance 3 and length 5 give a zero, A, B, the zero again and A.
        for (uint32_t i = 0; i < op.length; ++i) {
            out += out.size() >= op.value ? out[out.size() - op.value] : '\0';
        }
    }
    return out;
}

TEST(Decoders, ImplodedDictionarySizesTreesAndLongLengths) {
    // "AB", a match reaching one byte before the start and overlapping itself, a match of
    // length code 63 with its extra byte, then distances that need the upper distance codes
    // and low bits of both dictionary sizes.
    std::vector<TImplodeOp> ops = {{true, 'A'}, {true, 'B'}, {false, 3, 5}, {false, 1, 75}};
    // The varied literals make a copy from a wrong distance visible, which a run of equal bytes
    // would hide.
    for (uint32_t i = 0; i < 300; ++i) ops.push_back({true, (i * 7 + 3) & 0xFF});
    for (const auto& [distance, length] : std::vector<std::pair<uint32_t, uint32_t>>{
             {290, 4}, {130, 66}, {65, 3}, {377, 67}, {64, 300}, {1000, 9}}) {
        // Length 66 is the edge of the long form when the shortest match is 3: code 63 with an
        // extra byte of 0. The last distance, 1000, exceeds the 822 bytes made by then, so that
        // match yields nine zeros.
        ops.push_back({false, distance, length});
    }
    const std::string expected = Expand(ops);
    // Covers both dictionary sizes with and without the literal tree; the expected text is the
    // same because the flags change the encoding, not the meaning.
    for (const uint16_t flags : {0, 2, 4, 6}) {
        SCOPED_TRACE(flags);
        const auto out = DecodeBytes(ImplodedStream(flags, ops), METHOD_IMPLODED, flags,
                                     static_cast<int64_t>(expected.size()));
        EXPECT_EQ(std::string(out.begin(), out.end()), expected);
    }
}

TEST(Decoders, ImplodedDistanceTableWidensAbove200000CompressedBytes) {
    // A complete distance code whose longest codes take 8 bits: 7 lookup bits need a
    // sub-table, 8 do not, so the entry count shows which width was used.
    std::vector<uint8_t> distanceLengths(64, 7);
    // The lengths fill the code space exactly. In units of 1/256 the single 1-bit code takes 128,
    // the 59 codes of 7 bits take 118, the two of 6 bits take 8 and the two of 8 bits take 2,
    // together 256.
    distanceLengths[0] = 1;
    distanceLengths[60] = distanceLengths[61] = 6;
    distanceLengths[62] = distanceLengths[63] = 8;
    uint32_t narrow = 0, wide = 0, bits7 = 7, bits8 = 8;
    TDecodeTable table;
    // The bit count is also an output, so each width has its own variable. Both builds must
    // succeed, and with different entry counts, or the comparison at the end would prove nothing.
    ASSERT_EQ(BuildDecodeTable(distanceLengths, 0, {}, {}, table, bits7, narrow), BUILD_COMPLETE);
    ASSERT_EQ(BuildDecodeTable(distanceLengths, 0, {}, {}, table, bits8, wide), BUILD_COMPLETE);
    ASSERT_NE(narrow, wide);

    const std::vector<TImplodeOp> ops = {{true, 'x'}, {true, 'y'}, {false, 2, 6}};
    const auto stream = ImplodedStream(0, ops, distanceLengths);
    uint32_t at200000 = 0, at200001 = 0;
    auto data = stream;
    data.resize(200000);  // trailing bytes the decoder never needs
    EXPECT_EQ(Bytes("xyxyxyxy"), DecodeBytes(data, METHOD_IMPLODED, 0, 8, nullptr, &at200000));
    data.resize(200001);
    EXPECT_EQ(Bytes("xyxyxyxy"), DecodeBytes(data, METHOD_IMPLODED, 0, 8, nullptr, &at200001));
    // The length tree costs the same in both runs and cancels out, which leaves the difference
    // made by the distance table. Unsigned subtraction wraps alike on both sides, so it does not
    // matter which table is larger.
    EXPECT_EQ(at200001 - at200000, wide - narrow);
}

TEST(Decoders, ImplodedBadTreesEndTheEntryWithoutOutput) {
    struct Case {
        const char* what;
        // Sixty-four codes of 5 bits need twice the available space, since 5 bits give 32 codes.
        // With 7 bits they fill half of 128, and 63 codes of 6 bits leave one of 64 unused.
        std::vector<uint8_t> lengths;  // of the length tree
    } cases[] = {
        {"over-subscribed", std::vector<uint8_t>(64, 5)},
        {"incomplete", std::vector<uint8_t>(64, 7)},
        {"too few lengths", std::vector<uint8_t>(63, 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TBitWriter w;
        PutCodeLengths(w, c.lengths);
        // The distance tree is sound and data follow it, so the length tree is the sole reason for
        // the empty output.
        PutCodeLengths(w, std::vector<uint8_t>(64, 6));
        for (int i = 0; i < 100; ++i) w.PutByte(0x55);
        std::string error;
        EXPECT_TRUE(DecodeBytes(w.FBytes, METHOD_IMPLODED, 0, 50, &error).empty());
        // A bad tree ends the entry without an error text; the missing output is what tells it
        // from a good one.
        EXPECT_EQ(error, "");
    }
}

TEST(Decoders, BuildDecodeTableResultsAndLookupBits) {
    struct Case {
        std::vector<uint8_t> lengths;
        uint32_t wantBits;
        int result;
        uint32_t usedBits;
    } cases[] = {
        {{1, 1}, 9, BUILD_COMPLETE, 1},  // lowered to the longest code
        {{1}, 9, BUILD_COMPLETE, 1},     // one 1-bit code: accepted
        {{2, 2, 2}, 9, BUILD_INCOMPLETE, 2},
        {{1, 1, 1}, 9, BUILD_OVERSUBSCRIBED, 9},
        {{0, 0, 0}, 9, BUILD_COMPLETE, 0},                 // no codes at all
        {{3, 3, 3, 3, 3, 3, 3, 3}, 1, BUILD_COMPLETE, 3},  // raised to the shortest code
    };
    for (const auto& c : cases) {
        TDecodeTable table;
        // Goes in as the wanted width and comes back as the width used. An over-subscribed set
        // leaves it as it was, 9 in the table above.
        uint32_t bits = c.wantBits, entries = 0;
        EXPECT_EQ(BuildDecodeTable(c.lengths, 256, {}, {}, table, bits, entries), c.result);
        EXPECT_EQ(bits, c.usedBits);
    }
}

// ---- Deflated and the size bound ----

std::vector<uint8_t> RawDeflate(std::span<const uint8_t> data) {
    z_stream zs{};
    // Negative window bits select raw Deflate without the zlib header and trailer, the form stored
    // in archives.
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives room for the worst case, so the single call with Z_FINISH below can
    // complete the stream.
    std::vector<uint8_t> out(deflateBound(&zs, data.size()));
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

TEST(Decoders, DeflatedTruncatedCorruptAndOversizedData) {
    // The random part hardly shrinks while the run of q takes little space, so half of the packed
    // data ends inside the random part, and 50000 lies inside the run.
    const std::string text = test::RandomBytesString(30000, 7) + std::string(100000, 'q');
    const auto plain = Bytes(text);
    const auto packed = RawDeflate(plain);
    std::string error;

    auto out = DecodeBytes(packed, METHOD_DEFLATED, 0, static_cast<int64_t>(plain.size()), &error);
    EXPECT_EQ(out, plain);
    EXPECT_EQ(error, "");

    // Cut short: what came out is a prefix of the data, nothing is made up, no error.
    out = DecodeBytes(std::span(packed).first(packed.size() / 2), METHOD_DEFLATED, 0,
                      static_cast<int64_t>(plain.size()), &error);
    EXPECT_EQ(error, "");
    // The shortfall is the sign of the cut: with an empty error text, a caller has to compare
    // sizes or the checksum to notice it.
    EXPECT_LT(out.size(), plain.size());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), plain.begin()));

    // Declared smaller than the data inflate to: output stops exactly at the declared size.
    out = DecodeBytes(packed, METHOD_DEFLATED, 0, 50000, &error);
    EXPECT_EQ(error, test::TDecodeResult::kPastDeclaredSize);
    EXPECT_EQ(out, std::vector<uint8_t>(plain.begin(), plain.begin() + 50000));

    // A block type 3 is invalid Deflate: the entry fails, nothing is raised.
    out = DecodeBytes(Bytes("\x07\x00\x00\x00"), METHOD_DEFLATED, 0, 100, &error);
    // The byte 7 is binary 111: the last-block bit and both type bits are set, and type 3 does not
    // exist in Deflate.
    EXPECT_EQ(error, "bad compressed data");
    EXPECT_TRUE(out.empty());
}

// A target that offers room for the whole entry, as a file does, in memory.
class TRoomUnZipIO final : public TMemoryUnZipIO, private TDecodedRoom {
  public:
    // Keeps a reference to the run and a view of the input, so both must outlive this object.
    TRoomUnZipIO(TDecodeRun& run, std::span<const uint8_t> input) : FRun(run), FInput(input) {}
    size_t ReadCompressed(std::span<uint8_t> into) override {
        if (ReadsBeforeCancel < 0) return TMemoryUnZipIO::ReadCompressed(into);
        // With the counter at 10, ten reads are served and the eleventh raises. The counter is
        // lowered before the throw and ends at -1.
        if (ReadsBeforeCancel-- == 0) throw EUserCanceled("canceled");
        // Serving at most 65536 bytes at a time makes a large entry need many reads, so a cancel
        // can fall in the middle of it.
        return TMemoryUnZipIO::ReadCompressed(into.first(std::min<size_t>(into.size(), 65536)));
    }
    bool ReadsCompressedAt() const override { return true; }
    size_t ReadCompressedAt(int64_t offset, std::span<uint8_t> into) override {
        // An offset outside the input is moved to its nearest end, so reading past the end returns
        // 0 bytes. The position of the sequential reads is left alone.
        const auto at = static_cast<size_t>(std::clamp<int64_t>(offset, 0, ssize(FInput)));
        const size_t n = std::min(into.size(), FInput.size() - at);
        std::copy_n(FInput.begin() + static_cast<ptrdiff_t>(at), n, into.begin());
        return n;
    }
    TDecodedRoom* Room() override { return this; }
    void StartAgain() override {
        // Taken before target and run are reset, because the run needs the same declared size to
        // start the entry over.
        const int64_t size = FRun.EntrySize;
        Start(FInput);
        FRun.StartEntry(static_cast<int64_t>(FInput.size()), size);
    }
    std::vector<uint8_t> Space;  // the room handed out
    int64_t Usable = 0;
    bool GivenBack = false;
    int ReadsBeforeCancel = -1;  // then the next read raises EUserCanceled

  private:
    std::span<uint8_t> RoomForWhole(int64_t size) override {
        // The filler makes a byte that was not written stand out against the expected data.
        Space.assign(static_cast<size_t>(size), 0xEE);
        return Space;
    }
    bool GrowRoom(int64_t upTo, bool /*makeReady*/) override {
        // Remembers the furthest point asked for, even when the answer is that it lies beyond the
        // room.
        Usable = std::max(Usable, upTo);
        return upTo <= static_cast<int64_t>(Space.size());
    }
    void GiveBackRoom() override {
        GivenBack = true;
        // Empties the storage behind the span handed out earlier, so that span must not be used
        // any more.
        Space.clear();
    }

    TDecodeRun& FRun;
    std::span<const uint8_t> FInput;
};

// What a deflated entry decodes to and how: its bytes, the blocks they came in, the reason.
struct TDeflatedOutcome {
    std::vector<uint8_t> Output;
    // Part of the comparison, so two routes agree only if they also deliver their output in the
    // same number of writes.
    uint64_t Writes = 0;
    std::string Problem;
    bool operator==(const TDeflatedOutcome&) const = default;
};

TDeflatedOutcome DecodeDeflatedWith(TMemoryUnZipIO& io, TDecodeRun& run,
                                    std::span<const uint8_t> data, int64_t size) {
    const auto result = DecodeInto(run, io, data, METHOD_DEFLATED, 0, size, 0);
    return {io.Output, io.Writes, result.Problem()};
}

TEST(Decoders, DeflatedIntoRoomEndsAsStreamedWhateverTheData) {
    const std::string text = test::RandomBytesString(70000, 9) + std::string(300000, 'z');
    const auto plain = Bytes(text);
    const auto packed = RawDeflate(plain);
    // A single changed byte in the middle; where the decoder notices it is left open, since the
    // streamed result sets the standard.
    auto corrupt = packed;
    corrupt[corrupt.size() / 2] ^= 0x55;
    const auto invalid = Bytes("\x07\x00\x00\x00");  // block type 3
    const auto size = static_cast<int64_t>(plain.size());
    struct TCase {
        const char* Name;
        std::span<const uint8_t> Data;
        int64_t Size;
    } cases[] = {
        {"sound", packed, size},
        {"cut short", std::span(packed).first(packed.size() / 2), size},
        {"declared too small", packed, size - 1},
        {"declared too large", packed, size + 1},
        {"corrupt", corrupt, size},
        {"invalid block type", invalid, 100},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Too large to decode in memory, so only a target's room or zlib takes it.
        TMemoryUnZipIO streamedIO;
        TDecodeRun streamedRun(streamedIO);
        streamedRun.WholeEntryLimit = 64;
        const TDeflatedOutcome streamed =
            DecodeDeflatedWith(streamedIO, streamedRun, c.Data, c.Size);

        TDecodeRun roomRun;
        // The same low limit as in the streamed run, so the room is the one difference between the
        // two.
        roomRun.WholeEntryLimit = 64;
        TRoomUnZipIO roomIO(roomRun, c.Data);
        const TDeflatedOutcome inRoom = DecodeDeflatedWith(roomIO, roomRun, c.Data, c.Size);

        EXPECT_EQ(inRoom, streamed);
        // The room stays only when the data fill it exactly.
        const bool exact = streamed.Problem.empty() && streamed.Output.size() == size_t(c.Size);
        EXPECT_EQ(roomIO.GivenBack, !exact);
        if (exact) {
            // The decoder must have asked for the room up to the last byte, not merely written
            // there.
            EXPECT_EQ(roomIO.Usable, c.Size);
        }
        // Holds for the sound case alone, the one with the whole packed data and the true size.
        // The others have no full text to compare with.
        if (c.Data.data() == packed.data() && c.Data.size() == packed.size() && c.Size == size) {
            EXPECT_EQ(inRoom.Output, plain);
        }
    }
}

// ---- One large deflated entry on two threads ----

// Text made of a few thousand words, as the benchmark's large file: window bytes stay in use
// for megabytes after any point.
std::vector<uint8_t> WordText(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::string> words(3000);
    // Words have 2 to 9 letters.
    for (std::string& word : words) {
        word.resize(2 + random() % 8);
        for (char& c : word) c = static_cast<char>('a' + random() % 26);
    }
    std::vector<uint8_t> text;
    // The loop overshoots by at most 9 bytes, when a word of nine letters and its blank start one
    // byte before the end, so 16 spare bytes avoid a reallocation. The excess is cut off below.
    text.reserve(size + 16);
    while (text.size() < size) {
        const std::string& word = words[random() % words.size()];
        text.insert(text.end(), word.begin(), word.end());
        text.push_back(' ');
    }
    text.resize(size);
    return text;
}

// Raw Deflate at level 6, switching to level 0 (stored blocks) every `storedEvery` bytes for
// one piece when it is not 0.
std::vector<uint8_t> RawDeflatePieces(std::span<const uint8_t> data, size_t storedEvery) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // Stored pieces and the changes of level add headers, for which the plain bound gets an extra
    // eighth and 1024 bytes.
    std::vector<uint8_t> out(deflateBound(&zs, data.size()) + data.size() / 8 + 1024);
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    // Without stored pieces, the whole data form one piece and the loop runs once.
    const size_t piece = storedEvery == 0 ? data.size() : storedEvery;
    for (size_t at = 0, n = 0; at < data.size(); at += piece, ++n) {
        if (storedEvery != 0) {
            // Odd pieces are stored and even ones compressed. The level is changed before the new
            // piece becomes the input, so it applies to the piece from its first byte.
            EXPECT_EQ(deflateParams(&zs, n % 2 == 1 ? 0 : 6, Z_DEFAULT_STRATEGY), Z_OK);
        }
        zs.next_in = const_cast<Bytef*>(data.data() + at);
        zs.avail_in = static_cast<uInt>(std::min(piece, data.size() - at));
        EXPECT_EQ(deflate(&zs, Z_NO_FLUSH), Z_OK);
    }
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Where zlib's inflate finds the dynamic blocks (not the last) of a raw Deflate stream.
std::vector<uint64_t> DynamicBlockStarts(std::span<const uint8_t> packed, size_t size) {
    std::vector<uint64_t> starts;
    std::vector<uint8_t> out(size);
    z_stream zs{};
    EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
    zs.next_in = const_cast<Bytef*>(packed.data());
    zs.avail_in = static_cast<uInt>(packed.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    for (;;) {
        // The position in bits is what zlib has taken less the bits it has not used yet, which the
        // low bits of data_type give. Ten bytes taken with 3 bits unused means bit 77.
        const uint64_t bit =
            (packed.size() - zs.avail_in) * uint64_t{8} - static_cast<uint64_t>(zs.data_type & 7);
        // A block begins at the start of the stream and wherever inflate stopped right after a
        // block, marked by 128, unless that was the last one, marked by 64.
        const bool atBlock = zs.total_in == 0 || ((zs.data_type & 128) && !(zs.data_type & 64));
        // The three header bits may reach into the next byte, so two bytes are joined before the
        // shift. The value 4 is a clear last-block bit followed by type 2, dynamic codes.
        if (atBlock && bit / 8 < packed.size() &&
            ((packed[bit / 8] | (bit / 8 + 1 < packed.size() ? packed[bit / 8 + 1] << 8 : 0)) >>
                 (bit % 8) &
             7) == 4)
            starts.push_back(bit);
        // Z_BLOCK makes inflate return at block boundaries, so that the loop sees each of them.
        // The end of the stream or an error leaves the loop.
        const int result = inflate(&zs, Z_BLOCK);
        if (result != Z_OK) break;
    }
    inflateEnd(&zs);
    return starts;
}

TEST(Decoders, BlockFinderFindsZlibsBlocksAndNothingInNoise) {
    const auto text = WordText(3 << 20, 5);
    const auto packed = RawDeflate(text);
    const std::vector<uint64_t> starts = DynamicBlockStarts(packed, text.size());
    // Makes sure that the loop below has enough blocks to walk over.
    ASSERT_GT(starts.size(), 20u);
    // From just past each block's start, the next one found is the next block.
    for (size_t i = 0; i + 1 < starts.size(); ++i) {
        SCOPED_TRACE(i);
        // A search range of one bit must be enough to accept the block itself. Starting one bit
        // later has to skip it and find the next one, without a false hit in the compressed bits
        // between.
        EXPECT_EQ(FindDynamicBlock(packed, starts[i], starts[i] + 1), starts[i]);
        EXPECT_EQ(FindDynamicBlock(packed, starts[i] + 1, packed.size() * 8), starts[i + 1]);
    }
    const std::string noise = test::RandomBytesString(256 << 10, 11);
    // The noise offers 2097152 bit positions, and a header must be rejected at all of them.
    EXPECT_EQ(FindDynamicBlock(Bytes(noise), 0, noise.size() * 8), std::nullopt);
    // Headers cut off by the end of the data are not found.
    EXPECT_EQ(
        FindDynamicBlock(std::span(packed).first(starts[1] / 8 + 4), starts[1], packed.size() * 8),
        std::nullopt);
}

struct TRoomOutcome {
    TDeflatedOutcome Outcome;
    bool GivenBack = false;
    // How many entries the run decoded in two parts; with one entry it is 0 or 1.
    int64_t Split = 0;
};

// Decoded into a room; on two threads from `twoFrom` compressed bytes (0: one thread).
TRoomOutcome DecodeIntoRoom(std::span<const uint8_t> data, int64_t size, int64_t twoFrom,
                            int readsBeforeCancel = -1) {
    // Declared before the run, which holds a pointer to it, so the pool is destroyed last.
    TWorkerPool workers(2);
    TDecodeRun run;
    run.WholeEntryLimit = 64;
    // A threshold of 1 lets even the smallest input qualify; the data then decide whether a split
    // works out.
    run.TwoThreadInflateFrom = twoFrom;
    run.Workers = &workers;
    TRoomUnZipIO io(run, data);
    io.ReadsBeforeCancel = readsBeforeCancel;
    TRoomOutcome result;
    result.Outcome = DecodeDeflatedWith(io, run, data, size);
    result.GivenBack = io.GivenBack;
    result.Split = run.EntriesSplit;
    return result;
}

TEST(Decoders, TwoThreadsDecodeExactlyAsOne) {
    const auto text = WordText(6 << 20, 7);
    std::vector<uint8_t> mixed = WordText(3 << 20, 8);
    const std::string noise = test::RandomBytesString(2 << 20, 9);
    // The noise takes the place from 1 MiB to 3 MiB of a 5 MiB text, with compressible data on
    // both sides.
    mixed.insert(mixed.begin() + (1 << 20), noise.begin(), noise.end());
    // A 20 000-byte pattern over and over: every later byte comes from the window.
    const std::string unit = test::RandomBytesString(20000, 10);
    std::vector<uint8_t> repeated;
    while (repeated.size() < (4u << 20)) repeated.insert(repeated.end(), unit.begin(), unit.end());
    struct TCase {
        const char* Name;
        std::vector<uint8_t> Plain;
        std::vector<uint8_t> Packed;
        bool Splits;
    } cases[] = {
        {"text", text, RawDeflate(text), true},
        {"text and noise", mixed, RawDeflate(mixed), true},
        {"noise (stored blocks only)", Bytes(noise), RawDeflate(Bytes(noise)), false},
        {"window bytes never end", repeated, RawDeflate(repeated), false},
        {"stored blocks between", text, RawDeflatePieces(text, 300000), true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto size = static_cast<int64_t>(c.Plain.size());
        const TRoomOutcome two = DecodeIntoRoom(c.Packed, size, 1);
        // Where no split is expected, the output must still be right, so falling back to one
        // thread may cost time but not bytes.
        EXPECT_EQ(two.Split, c.Splits ? 1 : 0);
        EXPECT_FALSE(two.GivenBack);
        EXPECT_EQ(two.Outcome.Problem, "");
        EXPECT_TRUE(two.Outcome.Output == c.Plain);
        // Compares the number of writes and the problem text as well as the bytes.
        EXPECT_EQ(two.Outcome, DecodeIntoRoom(c.Packed, size, 0).Outcome);
    }
}

TEST(Decoders, DamagedDataEndOnTwoThreadsAsOnOne) {
    const auto text = WordText(5 << 20, 12);
    const auto packed = RawDeflate(text);
    const auto size = static_cast<int64_t>(text.size());
    auto lateFlip = packed;
    // One flipped bit at three quarters of the packed data is meant for the part the second thread
    // decodes; the flip at one quarter is meant for the first.
    lateFlip[lateFlip.size() * 3 / 4] ^= 0x10;
    auto earlyFlip = packed;
    earlyFlip[earlyFlip.size() / 4] ^= 0x10;
    auto trailing = packed;
    trailing.push_back(0);
    struct TCase {
        const char* Name;
        std::span<const uint8_t> Data;
        int64_t Size;
    } cases[] = {
        {"bit flipped in the second part", lateFlip, size},
        {"bit flipped in the first part", earlyFlip, size},
        {"cut short in the second part", std::span(packed).first(packed.size() * 3 / 4), size},
        {"last byte missing", std::span(packed).first(packed.size() - 1), size},
        {"declared too small", packed, size - 1},
        {"declared too large", packed, size + 1},
        {"trailing byte", trailing, size},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The result on one thread is the standard, so the test need not say how much output
        // survives the damage. Whether the entry was split is not compared.
        const TRoomOutcome one = DecodeIntoRoom(c.Data, c.Size, 0);
        const TRoomOutcome two = DecodeIntoRoom(c.Data, c.Size, 1);
        EXPECT_EQ(two.Outcome, one.Outcome);
        EXPECT_EQ(two.GivenBack, one.GivenBack);
    }
}

TEST(Decoders, CancelStopsBothThreads) {
    const auto text = WordText(6 << 20, 13);
    const auto packed = RawDeflate(text);
    // With 0, the first read already raises. With 30, up to 30 times 65536 bytes are served first,
    // so the packed text has to be longer than about 1.9 MiB for the cancel to come in time.
    for (const int reads : {0, 10, 30}) {
        SCOPED_TRACE(reads);
        const TRoomOutcome two =
            DecodeIntoRoom(packed, static_cast<int64_t>(text.size()), 1, reads);
        EXPECT_EQ(two.Outcome.Problem, "EUserCanceled: canceled");
        // A canceled entry must not be counted as split, even if both threads had begun.
        EXPECT_EQ(two.Split, 0);
    }
}

TEST(Decoders, ShrunkOutputStopsAtTheDeclaredSize) {
    const auto data = ShrunkStream({{'a', 9}, {'b', 9}, {257, 9}, {258, 9}, {'c', 9}});
    std::string error;
    // The codes stand for a, b, ab, ba and c, seven bytes in all. The limit of 5 falls inside
    // "ba", so the output has to stop in the middle of a string and report the excess.
    const auto out = DecodeBytes(data, METHOD_SHRUNK, 0, 5, &error);
    EXPECT_EQ(std::string(out.begin(), out.end()), "ababb");
    EXPECT_EQ(error, test::TDecodeResult::kPastDeclaredSize);
}

// ---- Data that end before the declared size end the entry ----

TEST(Decoders, LegacyDataEndingEarlyEndTheEntryWhateverSizeIsDeclared) {
    // The first compressed entry of each archive, cut; the sizes a 32-bit field and a Zip64
    // record can declare. A prefix of sound data never makes more than the whole entry.
    const char* archives[] = {
        "hw-shrink.zip",        "hw-reduce1.zip",       "hw-reduce2.zip",
        "hw-reduce3.zip",       "hw-reduce4.zip",       "hw-implode-4k-2t.zip",
        "hw-implode-4k-3t.zip", "hw-implode-8k-2t.zip", "hw-implode-8k-3t.zip",
        "hw-deflate.zip",       "PKZ80B1.ZIP",          "small-reduce4.zip"};
    // Both sizes lie far above what the entries hold, so the end of the data is what has to stop
    // the decoder.
    const int64_t declared[] = {int64_t{0xFFFFFFFF}, int64_t{1} << 40};
    TCappedUnZipIO io(1u << 20);
    TDecodeRun run(io);
    for (const std::string name : archives) {
        const auto archive = test::LoadFileBytes(LegacyFixtureDir() + "/" + name);
        const auto entries = test::ParseLocalEntries(archive);
        // Picks the first entry that is not stored, as stored data have nothing to decode.
        const auto entry = std::find_if(entries.begin(), entries.end(),
                                        [](const auto& e) { return e.Method != METHOD_STORED; });
        ASSERT_NE(entry, entries.end()) << name;
        // No data at all, a single byte and half of the entry: the cut falls before, at the start
        // of and inside the compressed data.
        for (const size_t kept : {size_t{0}, size_t{1}, entry->Data.size() / 2}) {
            for (const int64_t size : declared) {
                SCOPED_TRACE(name + " " + entry->Name + ": " + std::to_string(kept) +
                             " bytes kept, " + std::to_string(size) + " declared");
                const auto result = DecodeInto(run, io, entry->Data.first(kept), entry->Method,
                                               entry->Flags, size, entry->Crc, false);
                EXPECT_EQ(result.Error, "");
                // Measured against the true size, since the declared one would allow a decoder to
                // pad with zeros for gigabytes.
                EXPECT_LE(io.Written, entry->UncompressedSize);
            }
        }
    }
}

TEST(Decoders, OneReducedByteDeclaringFourGiBMakesNothing) {
    // What a 109-byte archive held: one byte of follower sets for 4 GiB of output.
    const std::vector<uint8_t> data{0x00};
    for (int factor = 1; factor <= 4; ++factor) {
        SCOPED_TRACE(factor);
        TCappedUnZipIO io(1u << 20);
        TDecodeRun run(io);
        const auto method = static_cast<uint16_t>(METHOD_REDUCED1 + factor - 1);
        const auto result = DecodeInto(run, io, data, method, 0, int64_t{0xFFFFFFFF}, 0);
        EXPECT_EQ(result.Error, "");
        EXPECT_EQ(io.Written, 0u);
    }
    // Sound literals, then the data end: what they hold comes out, nothing more.
    TCappedUnZipIO io(1u << 20);
    TDecodeRun run(io);
    const auto result =
        DecodeInto(run, io, ReducedStream({'A', 'B', 'C'}), METHOD_REDUCED1, 0, 1ll << 40, 0);
    EXPECT_EQ(result.Error, "");
    EXPECT_EQ(std::string(io.Output.begin(), io.Output.end()), "ABC");
}

// ---- Robustness: mutated fixture entries always end in a verdict ----

TEST(Decoders, MutatedEntriesEndInAVerdict) {
    const char* archives[] = {
        "PKZ80B1.ZIP",          "PKZ110.ZIP",           "hw-shrink.zip",
        "hw-reduce1.zip",       "hw-reduce2.zip",       "hw-reduce3.zip",
        "hw-reduce4.zip",       "hw-implode-4k-2t.zip", "hw-implode-4k-3t.zip",
        "hw-implode-8k-2t.zip", "hw-implode-8k-3t.zip", "hw-deflate.zip",
        "small-shrink.zip",     "small-reduce4.zip",    "small-implode.zip"};
    // A fixed seed keeps the same mutations from run to run, so a failure can be repeated.
    std::mt19937 random(20240601);
    TMemoryUnZipIO io;
    TDecodeRun run(io);
    int verdicts = 0, errors = 0;
    for (const std::string name : archives) {
        const auto archive = test::LoadFileBytes(LegacyFixtureDir() + "/" + name);
        for (const auto& entry : test::ParseLocalEntries(archive)) {
            if (entry.Method == METHOD_STORED) continue;
            SCOPED_TRACE(name + " " + entry.Name);
            // Many rounds for small entries, a few for big ones: the sanitizer run stays short.
            const int rounds =
                std::clamp(static_cast<int>(4000000 / (entry.UncompressedSize + 4000)), 2, 800);
            // An entry of 1000 bytes gets 800 rounds and one of 96000 bytes gets 40; the clamp
            // keeps at least 2 for the largest.
            for (int round = 0; round < rounds; ++round) {
                std::vector<uint8_t> data(entry.Data.begin(), entry.Data.end());
                const int kind = static_cast<int>(random() % 4);
                if (data.empty()) continue;
                if (kind == 0) {
                    // The remainder is smaller than the size, so at least one byte is cut off.
                    data.resize(random() % data.size());
                } else {
                    // Kind 3 damages up to 40 bytes, kinds 1 and 2 up to 4.
                    const int flips = 1 + static_cast<int>(random() % (kind == 3 ? 40 : 4));
                    for (int i = 0; i < flips; ++i) {
                        // The mask is between 1 and 255 and so changes the byte it hits, though a
                        // second hit on the same byte may undo it.
                        data[random() % data.size()] ^= static_cast<uint8_t>(1 + random() % 255);
                    }
                }
                // Now and then the declared size is wrong too.
                int64_t size = entry.UncompressedSize;
                // Evaluated from left to right, this gives an even number from 0 to twice the true
                // size: for 100 bytes, 0 to 200.
                if (random() % 8 == 0) size = random() % (size + 1) * 2;
                const auto result =
                    DecodeInto(run, io, data, entry.Method, entry.Flags, size, entry.Crc, false);
                ASSERT_LE(io.Written, static_cast<uint64_t>(size));
                // Damage is a verdict, never an exception.
                EXPECT_EQ(result.Error, "");
                // Output that ran past the declared size is counted apart from the rest; neither
                // outcome fails the test.
                ++(result.Oversized ? errors : verdicts);
            }
        }
    }
    // Guards against a loop that passes because it had hardly any entries to mutate.
    EXPECT_GT(verdicts + errors, 10000);
}

}  // namespace
}  // namespace vexa
