/*
 * Checks ParallelDeflate by running it between an in-memory source and sink and having zlib
 * inflate what comes out. The source notes the request sizes and how far it was read, the sink
 * notes its largest write, and either can throw at a chosen point, so the tests can also check the
 * I/O pattern and how errors travel. Input comes from seeded generators, which makes each run
 * repeatable.
 */
#include "engine/codec/parallel_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "engine/vexa_exceptions.h"
#include "support/exceptions.h"
#include "testlib/test_util.h"

namespace vexa {
namespace {

using test::RandomBytesString;

// A source over a string that notes the block sizes asked for and may fail part way.
class StringSource : public TByteSource {
  public:
    explicit StringSource(std::string data, int64_t failAt = -1)
        : FData(std::move(data)), FFailAt(failAt) {}
    // The failure test comes before the copy, so a read that starts below FFailAt is served whole:
    // with 32 * 16384 and reads of 4096, 128 reads succeed and the next one throws. At the end of
    // the data the minimum is 0, which is returned as the end of input.
    int64_t Read(uint8_t* buffer, int64_t count) override {
        Asked.insert(count);
        if (FFailAt >= 0 && FPos >= FFailAt) throw EReadError("the disk went away");
        const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(FData.size()) - FPos);
        std::memcpy(buffer, FData.data() + FPos, static_cast<size_t>(n));
        FPos += n;
        return n;
    }
    int64_t Position() const { return FPos; }
    std::set<int64_t> Asked;

  private:
    std::string FData;
    int64_t FFailAt;
    int64_t FPos = 0;
};

// Collects the output and can cancel at one write, counted from 0; the default of -1 matches no
// write.
class StringSink : public TByteSink {
  public:
    explicit StringSink(int failOnWrite = -1) : FFailOnWrite(failOnWrite) {}
    void Write(uint8_t* buffer, int64_t count) override {
        if (FWrites++ == FFailOnWrite) throw EUserCanceled("User Aborted Operation");
        Data.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(count));
        MaxWrite = std::max(MaxWrite, count);
    }
    std::string Data;
    int64_t MaxWrite = 0;

  private:
    int FFailOnWrite;
    int FWrites = 0;
};

// The whole raw Deflate stream inflated by zlib; fails unless it ends exactly at its last byte.
std::string Inflate(const std::string& packed) {
    // Zeroed fields leave the allocator hooks null, which makes zlib use its own.
    z_stream zs{};
    // Negative window bits select raw Deflate, with no zlib header or checksum, and a 32 KiB
    // window.
    EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
    std::string out;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    zs.avail_in = static_cast<uInt>(packed.size());
    int result = Z_OK;
    // A truncated stream cannot loop here forever: once inflate can make no progress it returns
    // Z_BUF_ERROR, which ends the loop and fails the check below.
    while (result == Z_OK) {
        char block[65536];
        zs.next_out = reinterpret_cast<Bytef*>(block);
        zs.avail_out = sizeof block;
        result = inflate(&zs, Z_NO_FLUSH);
        out.append(block, sizeof block - zs.avail_out);
    }
    EXPECT_EQ(result, Z_STREAM_END);
    EXPECT_EQ(zs.avail_in, 0u) << "bytes after the end of the stream";
    inflateEnd(&zs);
    return out;
}

// Text-like bytes that compress about 3:1, with long repeats now and then.
std::string Compressible(size_t n, uint32_t seed) {
    const std::string words = RandomBytesString(4096, seed);
    std::string s;
    uint32_t x = seed;
    while (s.size() < n) {
        x = x * 1103515245 + 12345;
        // Offsets stay below 4032 and slices are 3 to 42 bytes long, so a slice never runs past
        // the 4096 bytes of words.
        const size_t at = (x >> 8) % (words.size() - 64);
        s.append(words, at, 3 + (x >> 24) % 40);
        // Repeats up to 3000 bytes starting 5000 back, well inside Deflate's window. The
        // conditional yields a temporary copy, so s is not appended to from its own buffer.
        if ((x & 0xFF) == 7) s.append(s.size() < 5000 ? s : s.substr(s.size() - 5000), 0, 3000);
    }
    s.resize(n);
    return s;
}

constexpr size_t kChunk = 16384;
constexpr size_t kRead = 4096;

TEST(ParallelDeflate, TheJoinedStreamInflatesToTheSourceAtEverySizeAndThreadCount) {
    struct Case {
        const char* label;
        std::string data;
    };
    // Sizes sit on both sides of a chunk boundary, and the contents push the encoder towards
    // stored blocks, coded blocks or both.
    const Case cases[] = {
        {"empty", ""},
        {"one byte", "x"},
        {"a chunk less one", Compressible(kChunk - 1, 1)},
        {"one chunk", Compressible(kChunk, 2)},
        {"a chunk and one", Compressible(kChunk + 1, 3)},
        {"many chunks and a piece", Compressible(40 * kChunk + 7, 4)},
        {"incompressible (stored blocks)", RandomBytesString(5 * kChunk + 3, 5)},
        {"zeros (long matches)", std::string(9 * kChunk, '\0')},
        {"a short last read", Compressible(3 * kChunk + kRead / 2, 6)},
        {"text and random stretches (stored and coded blocks in a chunk)",
         Compressible(kChunk / 3, 7) + RandomBytesString(kChunk / 2, 8) + Compressible(kChunk, 9) +
             RandomBytesString(kChunk / 4, 10)},
    };
    for (const int threads : {1, 2, 3}) {
        TWorkerPool pool(threads);
        for (const int level : {1, 3, 6, 9}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.label) + ", threads " + std::to_string(threads) +
                             ", level " + std::to_string(level));
                StringSource in(c.data);
                StringSink out;
                ParallelDeflate(in, out, level, pool, kChunk, kRead, 1000);
                EXPECT_TRUE(Inflate(out.Data) == c.data);
                // The layers above see the reads of the one-thread path; writes stay small.
                EXPECT_EQ(in.Asked, std::set<int64_t>{kRead});
                EXPECT_LE(out.MaxWrite, 1000);
            }
        }
    }
}

// Words of 2 to 9 letters from a vocabulary of 5000, like prose or a log: about 3:1.
std::string Text(size_t n, uint32_t seed) {
    std::vector<std::string> words;
    uint32_t x = seed;
    // Drops the low 8 bits, which repeat with a short period in this kind of generator.
    const auto next = [&x] { return (x = x * 1103515245 + 12345) >> 8; };
    for (int i = 0; i < 5000; ++i) {
        std::string w;
        for (uint32_t k = 2 + next() % 8; k > 0; --k) w += static_cast<char>('a' + next() % 26);
        words.push_back(w);
    }
    std::string s;
    while (s.size() < n) s += words[next() % words.size()] + (next() % 12 == 0 ? "\n" : " ");
    s.resize(n);
    return s;
}

TEST(ParallelDeflate, ChunksCostLittleAgainstOneCall) {
    // libdeflate without a shared dictionary: each chunk starts afresh.
    const std::string data = Text(8 << 20, 9);
    TWorkerPool pool(2);
    StringSource in(data);
    StringSink out;
    ParallelDeflate(in, out, 6, pool);
    // Holds the buffer's capacity going in; compress2 replaces it with the real packed size, which
    // the comparison below uses.
    uLongf whole = compressBound(static_cast<uLong>(data.size()));
    std::string zlib(whole, '\0');
    ASSERT_EQ(
        compress2(reinterpret_cast<Bytef*>(zlib.data()), &whole,
                  reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()), 6),
        Z_OK);
    EXPECT_LT(out.Data.size(), whole + whole / 100) << "within 1 % of zlib at the same level";
    EXPECT_TRUE(Inflate(out.Data) == data);
}

TEST(ParallelDeflate, FailuresReachTheCallerAndStopTheReading) {
    const std::string data = Compressible(64 * kChunk, 7);
    // One pool serves all the cases, so each failed call must leave it usable for the next.
    TWorkerPool pool(2);
    {
        SCOPED_TRACE("the source fails half way");
        StringSource in(data, 32 * kChunk);
        StringSink out;
        EXPECT_THROW(ParallelDeflate(in, out, 6, pool, kChunk, kRead, 65535), EReadError);
    }
    {
        SCOPED_TRACE("the sink cancels at its first write");
        StringSource in(data);
        StringSink out(0);
        EXPECT_THROW(ParallelDeflate(in, out, 6, pool, kChunk, kRead, 65535), EUserCanceled);
        // A bounded window: no more than a few chunks were read ahead of the first write.
        EXPECT_LE(in.Position(), static_cast<int64_t>((pool.Size() + 3) * kChunk));
    }
    {
        SCOPED_TRACE("a chunk's job fails on a worker");
        StringSource in(data);
        StringSink out;
        // Level 99 is outside the range Deflate encoders accept.
        EXPECT_THROW(ParallelDeflate(in, out, 99, pool, kChunk, kRead, 65535), EZCompressionError);
    }
    // The pool is still whole afterwards.
    std::promise<void> ran;
    pool.Post([&] { ran.set_value(); });
    // Returns only if a worker still takes jobs; a pool left stuck would show as a hang here, not
    // as a failed check.
    ran.get_future().wait();
}

}  // namespace
}  // namespace vexa
