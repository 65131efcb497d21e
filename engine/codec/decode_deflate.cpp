// Method 8 (deflated): raw Deflate. An entry small enough to hold whole is inflated in one
// call by libdeflate, which is markedly faster than zlib's streaming inflate; anything else,
// and any entry libdeflate does not inflate cleanly to exactly its declared size, goes
// through zlib, block by block, so that damaged data meet the usual size and CRC checks.

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "engine/codec/decoders.h"
#include "engine/codec/raw_inflater.h"
#include "engine/vexa_exceptions.h"

namespace vexa {

namespace {

[[noreturn]] void RaiseZLibError() {
    throw EZCompressionError("error");
}

using TNextBlock = std::function<std::span<const uint8_t>()>;

void InflateStreaming(TUnZipRun& run, const TNextBlock& nextBlock) {
    TRawInflater inflater;
    z_stream& zs = inflater.Stream();
    uint8_t* const out = run.OutBuffer->data();
    zs.next_out = out;
    zs.avail_out = UnZipBlockSize;

    for (;;) {
        if (zs.avail_in == 0) {
            const std::span<const uint8_t> block = nextBlock();
            // The data ended before the Deflate stream did: what came out so far stands and
            // the CRC verdict judges the entry. zlib is never fed bytes that are not there.
            if (block.empty()) break;
            zs.next_in = const_cast<Bytef*>(block.data());
            zs.avail_in = static_cast<uInt>(block.size());
        }
        const int result = inflate(&zs, Z_NO_FLUSH);
        // Invalid data fail this entry only; zlib itself failing ends the run.
        if (result == Z_DATA_ERROR || result == Z_NEED_DICT) {
            run.FailData(kBadCompressedData);
            break;
        }
        if (result < 0) RaiseZLibError();
        if (zs.avail_out == 0 || result == Z_STREAM_END) {
            run.OutCount = UnZipBlockSize - zs.avail_out;
            run.FlushOutput();
            zs.next_out = out;
            zs.avail_out = UnZipBlockSize;
        }
        if (result == Z_STREAM_END) break;
    }
    run.OutCount = UnZipBlockSize - zs.avail_out;
    run.OutPos = run.OutCount;
    run.FlushOutput();
    inflater.End();
}

// Whole entries up to this size (compressed and uncompressed) are inflated in memory.
constexpr int64_t kWholeEntryLimit = 64ll << 20;

struct TDecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

libdeflate_decompressor* Decompressor() {
    thread_local std::unique_ptr<libdeflate_decompressor, TDecompressorFree> d(
        libdeflate_alloc_decompressor());
    return d.get();
}

}  // namespace

void DecodeDeflated(TUnZipRun& run) {
    const int64_t compressed = run.CompressedLeft;
    if (run.EntrySize <= 0 || run.EntrySize > kWholeEntryLimit || compressed <= 0 ||
        compressed > kWholeEntryLimit || Decompressor() == nullptr) {
        InflateStreaming(run, [&run] { return run.TakeInputBlock(); });
        return;
    }
    const std::span<uint8_t> in = run.WholeInput.Take(static_cast<size_t>(compressed));
    size_t inSize = 0;
    for (auto block = run.TakeInputBlock(); !block.empty(); block = run.TakeInputBlock()) {
        const size_t n = std::min(block.size(), in.size() - inSize);
        std::memcpy(in.data() + inSize, block.data(), n);
        inSize += n;
    }
    const std::span<uint8_t> out = run.WholeOutput.Take(static_cast<size_t>(run.EntrySize));
    size_t inUsed = 0;
    const libdeflate_result result = libdeflate_deflate_decompress_ex(
        Decompressor(), in.data(), inSize, out.data(), out.size(), &inUsed, nullptr);
    if (result == LIBDEFLATE_SUCCESS) {
        run.WriteDecoded(out);
        return;
    }
    // Damaged, truncated or larger than declared: zlib decides what comes out.
    bool given = false;
    InflateStreaming(run, [&] {
        if (given) return std::span<const uint8_t>();
        given = true;
        return std::span<const uint8_t>(in.first(inSize));
    });
}

}  // namespace vexa
