#include "engine/codec/encoders.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/base/engine_exceptions.h"
#include "engine/codec/parallel_deflate.h"

namespace vexa {

namespace {

constexpr int64_t kStoreBlock = 32768;

// The encoders' bodies, in the rows' shape below.
void StoreEntryData(TByteSource& in, TByteSink& out, int64_t readBlock = 0);
bool DeflateEntryData(TByteSource& in, TByteSink& out, int level, int64_t expected,
                      TDeflateScratch& scratch, bool storeIfLarger = false);
// One libdeflate call into `packed` (DeflateWholeBound bytes); the bytes made.
size_t DeflateWholeInto(std::span<const uint8_t> source, std::span<uint8_t> packed, int level);

// Sources up to this size are read whole and deflated in one libdeflate call: about twice as
// fast as zlib at the same level, and no larger. Bigger ones stream through zlib.
constexpr int64_t kWholeSourceLimit = 64ll << 20;

// True when the source went out stored, deflate not making it smaller.
bool DeflateWhole(std::span<uint8_t> source, TByteSink& out, int level,
                  TScratchMemory& packedMemory, bool storeIfLarger) {
    const TWholeEncoded encoded = EncodeWhole(
        source, packedMemory.Take(DeflateWholeBound(source.size(), level)), level, storeIfLarger);
    WriteInCodecPieces(out, encoded.Bytes);
    return encoded.Stored;
}

// Appends n bytes to the used part of `held`, growing it (keeping what it holds) as needed.
void AppendGrowing(TScratchMemory& memory, std::span<uint8_t>& held, size_t& used,
                   const uint8_t* bytes, size_t n) {
    if (used + n > held.size()) held = memory.Take(std::max(2 * held.size(), used + n), used);
    std::memcpy(held.data() + used, bytes, n);
    used += n;
}

// Keeps a copy of what is read through it while that stays within a limit.
class TKeptSource final : public TByteSource {
  public:
    TKeptSource(TByteSource& below, TScratchMemory& memory, size_t expected)
        : FBelow(below), FMemory(memory), FKept(memory.Take(expected)) {}
    int64_t Read(uint8_t* buffer, int64_t count) override {
        const int64_t n = FBelow.Read(buffer, count);
        if (n > 0 && FWhole) Keep(buffer, static_cast<size_t>(n));
        return n;
    }
    // Every byte read, or nothing when there were too many.
    std::span<uint8_t> Kept() const { return FWhole ? FKept.first(FUsed) : std::span<uint8_t>(); }
    bool Whole() const { return FWhole; }

  private:
    void Keep(const uint8_t* bytes, size_t n) {
        if (FUsed + n > static_cast<size_t>(kWholeSourceLimit)) {
            FWhole = false;
            return;
        }
        AppendGrowing(FMemory, FKept, FUsed, bytes, n);
    }
    TByteSource& FBelow;
    TScratchMemory& FMemory;
    std::span<uint8_t> FKept;
    size_t FUsed = 0;
    bool FWhole = true;
};

// Holds what is written to it while that stays within a limit; past it, what it holds and
// whatever follows go on to the sink below.
class THeldSink final : public TByteSink {
  public:
    THeldSink(TByteSink& below, TScratchMemory& memory, size_t expected)
        : FBelow(below), FMemory(memory), FHeld(memory.Take(expected)) {}
    void Write(uint8_t* buffer, int64_t count) override {
        const auto n = static_cast<size_t>(count);
        if (FHolding && FUsed + n <= static_cast<size_t>(2 * kWholeSourceLimit)) {
            AppendGrowing(FMemory, FHeld, FUsed, buffer, n);
            return;
        }
        Release();
        FBelow.Write(buffer, count);
    }
    // What is held goes on, and so will the rest.
    void Release() {
        if (!FHolding) return;
        FHolding = false;
        WriteInCodecPieces(FBelow, FHeld.first(FUsed));
    }
    bool Holding() const { return FHolding; }
    size_t Held() const { return FUsed; }

  private:
    TByteSink& FBelow;
    TScratchMemory& FMemory;
    std::span<uint8_t> FHeld;
    size_t FUsed = 0;
    bool FHolding = true;
};

// Chunks deflated on the workers, held back beside a copy of the source while both fit in
// memory, so that the source goes out stored, written once, when deflate did not make it
// smaller: true then. Beyond the limit (a source that grew) the deflated form streams out.
bool DeflateInChunksOrStore(TByteSource& in, TByteSink& out, int level, int64_t expected,
                            TDeflateScratch& scratch) {
    const auto room = static_cast<size_t>(expected) + TRawDeflater::BlockSize;
    TKeptSource kept(in, scratch.Source, room);
    THeldSink held(out, scratch.Packed, room);
    ParallelDeflate(kept, held, level, *scratch.Workers, kDeflateChunkBytes,
                    TRawDeflater::BlockSize, TRawDeflater::BlockSize);
    const bool store = kept.Whole() && held.Holding() && held.Held() >= kept.Kept().size();
    if (store)
        WriteInCodecPieces(out, kept.Kept());
    else
        held.Release();
    return store;
}

// zlib's streaming deflate; `prefix` holds bytes already read from `in`.
void DeflateStreaming(TByteSource& in, TByteSink& out, std::span<const uint8_t> prefix,
                      TRawDeflater& deflater) {
    constexpr uInt kBlock = TRawDeflater::BlockSize;
    uint8_t* const inBlock = deflater.InBlock();
    uint8_t* const outBlock = deflater.OutBlock();
    z_stream& zs = deflater.Stream();

    size_t prefixUsed = 0;
    auto nextInput = [&]() -> int64_t {
        if (prefixUsed < prefix.size()) {
            const size_t n = std::min<size_t>(prefix.size() - prefixUsed, kBlock);
            std::memcpy(inBlock, prefix.data() + prefixUsed, n);
            prefixUsed += n;
            return static_cast<int64_t>(n);
        }
        return in.Read(inBlock, kBlock);
    };

    int64_t n = nextInput();
    zs.next_in = inBlock;
    zs.avail_in = static_cast<uInt>(n);
    zs.next_out = outBlock;
    zs.avail_out = kBlock;
    int flush = Z_NO_FLUSH;
    for (;;) {
        if (zs.avail_in == 0 && flush == Z_NO_FLUSH) {
            n = nextInput();
            zs.next_in = inBlock;
            zs.avail_in = static_cast<uInt>(n);
            if (n == 0) flush = Z_FINISH;
        }
        const int result = deflate(&zs, flush);
        // No progress possible is not a failure: more room or input follows.
        if (result != Z_BUF_ERROR) TRawDeflater::Check(result);
        if (zs.avail_out == 0 || flush == Z_FINISH) {
            const int64_t produced = kBlock - zs.avail_out;
            if (produced > 0) out.Write(outBlock, produced);
            zs.next_out = outBlock;
            zs.avail_out = kBlock;
        }
        if (result == Z_STREAM_END) break;
    }
}

}  // namespace

void WriteInCodecPieces(TByteSink& out, std::span<uint8_t> bytes) {
    WriteInPieces(out, bytes, TRawDeflater::BlockSize);
}

size_t DeflateWholeBound(size_t size, int level) {
    return libdeflate_deflate_compress_bound(ThreadCompressor(level), size);
}

namespace {

size_t DeflateWholeInto(std::span<const uint8_t> source, std::span<uint8_t> packed, int level) {
    const size_t produced = libdeflate_deflate_compress(
        ThreadCompressor(level), source.data(), source.size(), packed.data(), packed.size());
    if (produced == 0) throw EZCompressionError("error");
    return produced;
}

}  // namespace

TWholeEncoded EncodeWhole(std::span<uint8_t> source, std::span<uint8_t> room, int level,
                          bool storeIfLarger) {
    if (source.empty()) {
        if (storeIfLarger) return {source, true};
        // zlib's stream for no bytes, as the streaming codec writes it.
        std::copy(std::begin(kDeflateStreamEnd), std::end(kDeflateStreamEnd), room.begin());
        return {room.first(sizeof kDeflateStreamEnd), false};
    }
    const size_t made = DeflateWholeInto(source, room, level);
    if (storeIfLarger && made >= source.size()) return {source, true};
    return {room.first(made), false};
}

bool StoreEncoded(TByteSource& in, TByteSink& out, const TEncodeJob& job) {
    StoreEntryData(in, out, job.ReadBlock);
    return true;
}

bool DeflateEncoded(TByteSource& in, TByteSink& out, const TEncodeJob& job) {
    return DeflateEntryData(in, out, job.Level, job.Expected, *job.Scratch, job.StoreIfLarger);
}

int64_t CodecReadBlock(bool stored) {
    return stored ? kStoreBlock : TRawDeflater::BlockSize;
}

int64_t DrainSource(TByteSource& in, bool stored) {
    const int64_t block = CodecReadBlock(stored);
    thread_local std::vector<uint8_t> scratch;
    scratch.resize(static_cast<size_t>(block));
    int64_t total = 0;
    for (int64_t n = in.Read(scratch.data(), block); n > 0; n = in.Read(scratch.data(), block))
        total += n;
    return total;
}

void WritePackedEntryData(TByteSource& in, TByteSink& out, std::span<uint8_t> packed) {
    DrainSource(in, false);
    WriteInCodecPieces(out, packed);
}

namespace {

void StoreEntryData(TByteSource& in, TByteSink& out, int64_t readBlock) {
    const int64_t size = readBlock > 0 ? readBlock : kStoreBlock;
    std::vector<uint8_t> block(static_cast<size_t>(size));
    for (int64_t n = in.Read(block.data(), size); n > 0; n = in.Read(block.data(), size))
        out.Write(block.data(), n);
}

bool DeflateEntryData(TByteSource& in, TByteSink& out, int level, int64_t expected,
                      TDeflateScratch& scratch, bool storeIfLarger) {
    if (scratch.Workers && expected >= kParallelDeflateFrom) {
        if (storeIfLarger && expected <= kWholeSourceLimit)
            return DeflateInChunksOrStore(in, out, level, expected, scratch);
        ParallelDeflate(in, out, level, *scratch.Workers, kDeflateChunkBytes,
                        TRawDeflater::BlockSize, TRawDeflater::BlockSize);
        return false;
    }
    std::span<uint8_t> whole;
    size_t read = 0;
    if (expected <= kWholeSourceLimit) {
        // Room for the declared size and one block more, to see the end (or a grown source).
        const auto blockSize = static_cast<size_t>(TRawDeflater::BlockSize);
        whole = scratch.Source.Take(static_cast<size_t>(expected) + blockSize);
        for (;;) {
            if (whole.size() - read < blockSize) {
                if (read >= static_cast<size_t>(kWholeSourceLimit)) break;  // zlib takes the rest
                whole = scratch.Source.Take(whole.size() * 2, read);
            }
            const int64_t n = in.Read(whole.data() + read, TRawDeflater::BlockSize);
            if (n <= 0) {
                // No bytes are stored in none; zlib ends an empty deflate stream in two
                // bytes, libdeflate in five.
                if (read == 0 && storeIfLarger) return true;
                if (read == 0) break;
                return DeflateWhole(whole.first(read), out, level, scratch.Packed, storeIfLarger);
            }
            read += static_cast<size_t>(n);
        }
    }
    // One deflate state serves every entry of a run at one level.
    if (!scratch.Deflater || scratch.Deflater->Level() != level)
        scratch.Deflater = std::make_unique<TRawDeflater>(level);
    else
        scratch.Deflater->Reset();
    DeflateStreaming(in, out, whole.first(read), *scratch.Deflater);
    return false;
}

}  // namespace

}  // namespace vexa
