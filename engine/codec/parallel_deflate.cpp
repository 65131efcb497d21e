#include "engine/codec/parallel_deflate.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/base/engine_exceptions.h"

namespace vexa {

namespace {

struct TCompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Where the last block of a raw Deflate stream starts and where the stream ends, in bits.
struct TBlockBounds {
    uint64_t LastHeaderBit = 0;
    uint64_t EndBit = 0;
};

// A raw Deflate stream read bit by bit, least significant bit first, through a 64-bit buffer.
// Reads past the end give zeros; Overrun() tells.
class TBitCursor {
  public:
    explicit TBitCursor(std::span<const uint8_t> data) : FData(data) { Seek(0); }

    // At least 56 bits in the buffer: enough for a length and a distance with their extra bits.
    void Refill() {
        if constexpr (std::endian::native == std::endian::little) {
            if (FNext + 8 <= FData.size()) {
                uint64_t word;
                std::memcpy(&word, FData.data() + FNext, 8);
                FBuffer |= word << FCount;
                FNext += (63 - FCount) / 8;
                FCount |= 56;
                return;
            }
        }
        for (; FCount <= 56; FCount += 8) {
            if (FNext < FData.size())
                FBuffer |= static_cast<uint64_t>(FData[FNext++]) << FCount;
            else
                ++FPadding;
        }
    }
    // The next n bits (n <= FCount, after a Refill).
    uint32_t Peek(unsigned n) const { return static_cast<uint32_t>(FBuffer & ((1ull << n) - 1)); }
    void Drop(unsigned n) {
        FBuffer >>= n;
        FCount -= n;
    }
    uint32_t Take(unsigned n) {
        Refill();
        const uint32_t v = Peek(n);
        Drop(n);
        return v;
    }
    void Seek(size_t bit) {
        FNext = std::min(bit / 8, FData.size());
        FPadding = bit / 8 - FNext;
        FBuffer = 0;
        FCount = 0;
        Refill();
        Drop(bit % 8);
    }
    size_t Bit() const { return (FNext + FPadding) * 8 - FCount; }
    // A few zero bytes read past the end: no sound code goes on that long.
    bool FarPastEnd() const { return FPadding > 16; }
    bool Overrun() const { return Bit() > FData.size() * 8; }

  private:
    std::span<const uint8_t> FData;
    size_t FNext = 0;     // the next byte to load
    size_t FPadding = 0;  // zero bytes loaded past the end
    uint64_t FBuffer = 0;
    unsigned FCount = 0;  // bits in FBuffer
};

// A canonical Huffman code as lookup tables: a first one indexed by the next 10 bits (small
// enough to stay in the first-level cache) and, for longer codes, one more per first entry.
// An entry holds symbol << 4 | code length; 0 where no code starts; kMore | offset << 4 for
// an entry whose codes go on in the second table.
class THuffmanTable {
  public:
    // False for lengths that over-subscribe the code.
    bool Build(std::span<const uint8_t> lengths) {
        std::array<int, 16> count{};
        unsigned longest = 0;
        for (const uint8_t len : lengths) {
            ++count[len];
            longest = std::max<unsigned>(longest, len);
        }
        count[0] = 0;
        int left = 1;
        for (unsigned len = 1; len < 16; ++len) {
            left = left * 2 - count[len];
            if (left < 0) return false;
        }
        std::array<uint32_t, 16> next{};
        for (unsigned len = 1; len < 16; ++len)
            next[len] = (next[len - 1] + static_cast<uint32_t>(count[len - 1])) << 1;
        FFirstBits = std::min(longest, kFirstBits);
        FMoreBits = longest - FFirstBits;
        FFirst.assign(size_t{1} << FFirstBits, 0);
        FMore.clear();
        for (size_t symbol = 0; symbol < lengths.size(); ++symbol) {
            const unsigned len = lengths[symbol];
            if (len == 0) continue;
            uint32_t code = next[len]++;
            uint32_t reversed = 0;
            for (unsigned i = 0; i < len; ++i, code >>= 1) reversed = reversed << 1 | (code & 1);
            const auto entry = static_cast<uint32_t>(symbol << 4 | len);
            if (len <= FFirstBits) {
                for (size_t i = reversed; i < FFirst.size(); i += size_t{1} << len)
                    FFirst[i] = entry;
                continue;
            }
            uint32_t& first = FFirst[reversed & ((1u << FFirstBits) - 1)];
            if ((first & kMore) == 0) {
                first = kMore | static_cast<uint32_t>(FMore.size() << 4);
                FMore.resize(FMore.size() + (size_t{1} << FMoreBits), 0);
            }
            const size_t base = (first & ~kMore) >> 4;
            for (size_t i = reversed >> FFirstBits; i < (size_t{1} << FMoreBits);
                 i += size_t{1} << (len - FFirstBits))
                FMore[base + i] = entry;
        }
        return true;
    }
    // The next symbol, or -1 where no code starts. At least 15 bits must be buffered.
    int Decode(TBitCursor& in) const {
        uint32_t entry = FFirst[in.Peek(FFirstBits)];
        if (entry & kMore)
            entry =
                FMore[((entry & ~kMore) >> 4) + ((in.Peek(FFirstBits + FMoreBits)) >> FFirstBits)];
        if ((entry & 15) == 0) return -1;
        in.Drop(entry & 15);
        return static_cast<int>(entry >> 4);
    }

  private:
    static constexpr unsigned kFirstBits = 10;
    static constexpr uint32_t kMore = 1u << 31;
    unsigned FFirstBits = 0;
    unsigned FMoreBits = 0;
    std::vector<uint32_t> FFirst;
    std::vector<uint32_t> FMore;
};

constexpr uint8_t kLengthExtraBits[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t kDistanceExtraBits[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                            6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                          11, 4,  12, 3, 13, 2, 14, 1, 15};

// libdeflate tells nothing of the blocks it wrote, so the chunk's blocks are walked once more:
// codes are decoded but nothing is written, which costs a fraction of an inflate. Kept per
// thread for its tables.
class TBlockScanner {
  public:
    TBlockScanner() {
        std::array<uint8_t, 288> lit{};
        std::fill(lit.begin(), lit.begin() + 144, 8);
        std::fill(lit.begin() + 144, lit.begin() + 256, 9);
        std::fill(lit.begin() + 256, lit.begin() + 280, 7);
        std::fill(lit.begin() + 280, lit.end(), 8);
        std::array<uint8_t, 32> dist{};
        dist.fill(5);
        FFixedLiterals.Build(lit);
        FFixedDistances.Build(dist);
    }

    // Raises EZCompressionError "error" for anything that is no complete Deflate stream.
    TBlockBounds Scan(std::span<const uint8_t> stream) {
        TBitCursor in(stream);
        for (;;) {
            const size_t header = in.Bit();
            const bool final = in.Take(1) != 0;
            const uint32_t type = in.Take(2);
            bool sound = false;
            if (type == 0) {
                in.Seek((in.Bit() + 7) / 8 * 8);
                const uint32_t len = in.Take(16);
                sound = (len ^ in.Take(16)) == 0xFFFF;
                in.Seek(in.Bit() + size_t{len} * 8);
            } else if (type == 1) {
                sound = SkipCodes(in, FFixedLiterals, FFixedDistances);
            } else if (type == 2) {
                sound = ReadTables(in) && SkipCodes(in, FLiterals, FDistances);
            }
            if (!sound || in.Overrun()) throw EZCompressionError("error");
            if (final) return {header, in.Bit()};
        }
    }

  private:
    bool ReadTables(TBitCursor& in) {
        const unsigned literals = in.Take(5) + 257;
        const unsigned distances = in.Take(5) + 1;
        const unsigned lengthCodes = in.Take(4) + 4;
        if (literals > 286 || distances > 30) return false;
        std::array<uint8_t, 19> pre{};
        for (unsigned i = 0; i < lengthCodes; ++i)
            pre[kCodeLengthOrder[i]] = static_cast<uint8_t>(in.Take(3));
        if (!FPrecode.Build(pre)) return false;
        std::array<uint8_t, 286 + 30> lengths{};
        const unsigned total = literals + distances;
        for (unsigned n = 0; n < total;) {
            in.Refill();
            const int symbol = FPrecode.Decode(in);
            if (symbol < 0 || in.FarPastEnd()) return false;
            if (symbol < 16) {
                lengths[n++] = static_cast<uint8_t>(symbol);
                continue;
            }
            uint8_t value = 0;
            unsigned repeat = 0;
            if (symbol == 16) {
                if (n == 0) return false;
                value = lengths[n - 1];
                repeat = 3 + in.Take(2);
            } else if (symbol == 17) {
                repeat = 3 + in.Take(3);
            } else {
                repeat = 11 + in.Take(7);
            }
            if (n + repeat > total) return false;
            std::fill_n(lengths.begin() + n, repeat, value);
            n += repeat;
        }
        if (lengths[256] == 0) return false;
        const std::span<const uint8_t> all(lengths.data(), total);
        return FLiterals.Build(all.first(literals)) && FDistances.Build(all.subspan(literals));
    }

    static bool SkipCodes(TBitCursor& in, const THuffmanTable& literals,
                          const THuffmanTable& distances) {
        for (;;) {
            in.Refill();
            if (in.FarPastEnd()) return false;
            const int symbol = literals.Decode(in);
            if (symbol < 256) {
                if (symbol < 0) return false;
                continue;
            }
            if (symbol == 256) return true;
            if (symbol > 285) return false;
            in.Drop(kLengthExtraBits[symbol - 257]);
            const int distance = distances.Decode(in);
            if (distance < 0 || distance > 29) return false;
            in.Drop(kDistanceExtraBits[distance]);
        }
    }

    THuffmanTable FFixedLiterals;
    THuffmanTable FFixedDistances;
    THuffmanTable FPrecode;
    THuffmanTable FLiterals;
    THuffmanTable FDistances;
};

// The joinable form of a stream whose bytes fill data[0, bounds' end): the last block loses
// its final bit and an empty stored block follows (three zero header bits, padding to the
// byte, then LEN 0 and NLEN 0xFFFF). Returns the new length; data has room for five more bytes.
size_t MakeJoinable(std::span<uint8_t> data, TBlockBounds bounds) {
    data[bounds.LastHeaderBit / 8] &= static_cast<uint8_t>(~(1u << (bounds.LastHeaderBit % 8)));
    const size_t endByte = bounds.EndBit / 8;
    const unsigned endShift = bounds.EndBit % 8;
    // Bits past the end in the last byte are padding; the stored block's header takes them.
    if (endShift != 0) data[endByte] &= static_cast<uint8_t>((1u << endShift) - 1);
    size_t size = (bounds.EndBit + 3 + 7) / 8;
    if (size > endByte + (endShift != 0 ? 1 : 0)) data[size - 1] = 0;
    for (const uint8_t b : {0x00, 0x00, 0xFF, 0xFF}) data[size++] = b;
    return size;
}

TBlockScanner& ThreadScanner() {
    thread_local TBlockScanner scanner;
    return scanner;
}

// One chunk on its way: filled by the caller, deflated by a worker or by the caller.
struct TChunkJob {
    TScratchMemory Source;
    std::span<const uint8_t> Filled;
    TScratchMemory Packed;
    std::span<uint8_t> Result;
    // Whoever sets it runs the job; a job taken by the caller is skipped by its worker.
    std::atomic<bool> Taken{false};
    std::mutex Lock;
    std::condition_variable Finished;
    bool Done = false;
    std::exception_ptr Error;
};

void RunChunk(TChunkJob& job, int level) {
    try {
        job.Result = DeflateJoinableChunk(job.Filled, level, job.Packed);
    } catch (...) {
        job.Error = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> hold(job.Lock);
        job.Done = true;
    }
    job.Finished.notify_all();
}

void WaitFor(TChunkJob& job) {
    std::unique_lock<std::mutex> hold(job.Lock);
    job.Finished.wait(hold, [&] { return job.Done; });
}

// The chunks posted and not yet written, oldest first, and the buffers of written ones for
// reuse. However the run ends, no worker touches a chunk once this is gone: jobs no worker
// has taken are taken here and never run, running ones are waited for.
class TChunkWindow {
  public:
    TChunkWindow(TWorkerPool& workers, int level) : FWorkers(workers), FLevel(level) {}
    ~TChunkWindow() {
        for (const auto& job : FPosted)
            if (job->Taken.exchange(true)) WaitFor(*job);
    }
    TChunkWindow(const TChunkWindow&) = delete;
    TChunkWindow& operator=(const TChunkWindow&) = delete;

    size_t Count() const { return FPosted.size(); }

    std::shared_ptr<TChunkJob> Fresh() {
        auto job = std::make_shared<TChunkJob>();
        if (!FSpare.empty()) {
            job->Source = std::move(FSpare.back().first);
            job->Packed = std::move(FSpare.back().second);
            FSpare.pop_back();
        }
        return job;
    }

    void Post(std::shared_ptr<TChunkJob> job) {
        FPosted.push_back(job);
        FWorkers.Post([job = std::move(job), level = FLevel] {
            if (!job->Taken.exchange(true)) RunChunk(*job, level);
        });
    }

    // The oldest chunk's deflated bytes, free to be changed in place; the caller deflates it
    // when no worker has yet.
    std::span<uint8_t> Oldest() {
        TChunkJob& job = *FPosted.front();
        if (!job.Taken.exchange(true))
            RunChunk(job, FLevel);
        else
            WaitFor(job);
        if (job.Error) std::rethrow_exception(job.Error);
        return job.Result;
    }

    void RetireOldest() {
        TChunkJob& job = *FPosted.front();
        FSpare.emplace_back(std::move(job.Source), std::move(job.Packed));
        FPosted.pop_front();
    }

  private:
    TWorkerPool& FWorkers;
    int FLevel;
    std::deque<std::shared_ptr<TChunkJob>> FPosted;
    std::vector<std::pair<TScratchMemory, TScratchMemory>> FSpare;
};

// Reads about chunkBytes into the job; false once the source has ended.
bool FillChunk(TByteSource& in, TChunkJob& job, size_t chunkBytes, size_t readBlock) {
    const std::span<uint8_t> room = job.Source.Take(chunkBytes + readBlock);
    size_t filled = 0;
    bool more = true;
    while (more && filled < chunkBytes) {
        const int64_t n = in.Read(room.data() + filled, static_cast<int64_t>(readBlock));
        if (n > 0)
            filled += static_cast<size_t>(n);
        else
            more = false;
    }
    job.Filled = room.first(filled);
    return more;
}

}  // namespace

libdeflate_compressor* ThreadCompressor(int level) {
    thread_local std::array<std::unique_ptr<libdeflate_compressor, TCompressorFree>, 13> cache;
    if (level < 0 || static_cast<size_t>(level) >= cache.size()) throw EZCompressionError("error");
    auto& c = cache[static_cast<size_t>(level)];
    if (!c) c.reset(libdeflate_alloc_compressor(level));
    if (!c) throw EZCompressionError("error");
    return c.get();
}

std::span<uint8_t> DeflateJoinableChunk(std::span<const uint8_t> chunk, int level,
                                        TScratchMemory& out) {
    libdeflate_compressor* c = ThreadCompressor(level);
    constexpr size_t kJoinBytes = 6;  // the stored block's header byte or two, LEN and NLEN
    const std::span<uint8_t> packed =
        out.Take(libdeflate_deflate_compress_bound(c, chunk.size()) + kJoinBytes);
    const size_t produced = libdeflate_deflate_compress(c, chunk.data(), chunk.size(),
                                                        packed.data(), packed.size() - kJoinBytes);
    if (produced == 0) throw EZCompressionError("error");
    const TBlockBounds bounds = ThreadScanner().Scan(packed.first(produced));
    return packed.first(MakeJoinable(packed, bounds));
}

void ParallelDeflate(TByteSource& in, TByteSink& out, int level, TWorkerPool& workers,
                     size_t chunkBytes, size_t readBlock, size_t writeBlock) {
    // Enough chunks to keep every worker busy while the caller reads and writes.
    const size_t inFlight = static_cast<size_t>(workers.Size()) + 2;
    TChunkWindow window(workers, level);
    bool more = true;
    for (;;) {
        while (more && window.Count() < inFlight) {
            std::shared_ptr<TChunkJob> job = window.Fresh();
            more = FillChunk(in, *job, chunkBytes, readBlock);
            if (!job->Filled.empty()) window.Post(std::move(job));
        }
        if (window.Count() == 0) break;
        WriteInPieces(out, window.Oldest(), writeBlock);
        window.RetireOldest();
    }
    uint8_t end[2] = {kDeflateStreamEnd[0], kDeflateStreamEnd[1]};
    out.Write(end, 2);
}

}  // namespace vexa
