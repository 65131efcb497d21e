/*
 * Runs each method's own library decoder over the bytes it is fed and lets that decoder say when
 * its stream is over. For picks the class by method, and each object keeps one decoder state
 * across Feed calls, so a stream may be cut into pieces anywhere. Feed hands over the whole piece,
 * then decodes into the same scratch buffer again and again until the stream ends, the decoder
 * fails, or the input is used up with scratch room left. Each round adds its output to FDecoded,
 * including the last one before an end or an error.
 */
#include "engine/codec/stream_end.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <vector>

#include "engine/codec/decoders.h"
#include "engine/format/le_bytes.h"

namespace vexa {

namespace {

// Room for one decoding round only; larger output just takes more rounds.
constexpr size_t kScratchSize = 65536;

class TDeflateEnd final : public TStreamEnd {
  public:
    // Negative window bits select raw Deflate, with no zlib header or trailer; FZ must already be
    // zeroed so that zlib takes its default allocators.
    TDeflateEnd() : FScratch(kScratchSize) { FOk = inflateInit2(&FZ, -MAX_WBITS) == Z_OK; }
    ~TDeflateEnd() override {
        // Only a state whose init succeeded may be ended.
        if (FOk) inflateEnd(&FZ);
    }
    TFed Feed(std::span<const uint8_t> bytes) override {
        if (!FOk) return {0, false, true};
        FZ.next_in = const_cast<Bytef*>(bytes.data());
        FZ.avail_in = static_cast<uInt>(bytes.size());
        for (;;) {
            FZ.next_out = FScratch.data();
            FZ.avail_out = static_cast<uInt>(FScratch.size());
            const int result = inflate(&FZ, Z_NO_FLUSH);
            FDecoded += FScratch.size() - FZ.avail_out;
            // zlib leaves the bytes after the stream's end unread: 1000 bytes fed with 300 left in
            // avail_in gives 700 used.
            const size_t used = bytes.size() - FZ.avail_in;
            if (result == Z_STREAM_END) return {used, true, false};
            // Z_BUF_ERROR only means no progress was possible, as when the round before filled the
            // scratch exactly and used the last input; the next line then ends the call.
            if (result != Z_OK && result != Z_BUF_ERROR) return {used, false, true};
            // A full scratch may hide output still held by zlib, so empty input alone is not
            // enough. If a piece decodes to 100000 bytes, the first round writes 65536 and goes
            // on; the second writes 34464, leaves room and returns.
            if (FZ.avail_in == 0 && FZ.avail_out != 0) return {used, false, false};
        }
    }

  private:
    z_stream FZ{};
    bool FOk = false;
    std::vector<uint8_t> FScratch;
};

class TBzip2End final : public TStreamEnd {
  public:
    TBzip2End() : FScratch(kScratchSize) { FOk = BZ2_bzDecompressInit(&FS, 0, 0) == BZ_OK; }
    ~TBzip2End() override {
        if (FOk) BZ2_bzDecompressEnd(&FS);
    }
    TFed Feed(std::span<const uint8_t> bytes) override {
        if (!FOk) return {0, false, true};
        FS.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(bytes.data()));
        FS.avail_in = static_cast<unsigned>(bytes.size());
        for (;;) {
            FS.next_out = reinterpret_cast<char*>(FScratch.data());
            FS.avail_out = static_cast<unsigned>(FScratch.size());
            const int result = BZ2_bzDecompress(&FS);
            FDecoded += FScratch.size() - FS.avail_out;
            const size_t used = bytes.size() - FS.avail_in;
            if (result == BZ_STREAM_END) return {used, true, false};
            // Unlike zlib, a call that can make no progress still gives BZ_OK here, so no other
            // code needs to be let through.
            if (result != BZ_OK) return {used, false, true};
            if (FS.avail_in == 0 && FS.avail_out != 0) return {used, false, false};
        }
    }

  private:
    bz_stream FS{};
    bool FOk = false;
    std::vector<uint8_t> FScratch;
};

class TZstdEnd final : public TStreamEnd {
  public:
    TZstdEnd() : FContext(ZSTD_createDCtx()), FScratch(kScratchSize) {
        // Window logs up to 28 allow frames with windows of 256 MiB, above the library's default
        // limit.
        if (FContext != nullptr)
            ZSTD_DCtx_setParameter(FContext, ZSTD_d_windowLogMax, 28);  // as the decoder allows
    }
    ~TZstdEnd() override { ZSTD_freeDCtx(FContext); }
    TFed Feed(std::span<const uint8_t> bytes) override {
        if (FContext == nullptr) return {0, false, true};
        ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
        for (;;) {
            ZSTD_outBuffer out{FScratch.data(), FScratch.size(), 0};
            const size_t result = ZSTD_decompressStream(FContext, &out, &in);
            FDecoded += out.pos;
            // Must come before the test for 0: error codes are large nonzero values in the same
            // size_t.
            if (ZSTD_isError(result)) return {in.pos, false, true};
            // One frame per entry: its end is the entry's.
            if (result == 0) return {in.pos, true, false};
            if (in.pos == in.size && out.pos < out.size) return {in.pos, false, false};
        }
    }

  private:
    ZSTD_DCtx* FContext;
    std::vector<uint8_t> FScratch;
};

// xz, or LZMA after its own 9-byte header (version, properties' size, properties).
class TLzmaEnd final : public TStreamEnd {
  public:
    // For xz the decoder starts here, with a memory limit 16 MiB above the largest window; for
    // LZMA it has to wait for the properties in the header.
    explicit TLzmaEnd(bool Xz) : FScratch(kScratchSize) {
        if (Xz)
            FReady =
                lzma_stream_decoder(&FS, kMaxDecoderWindow + (uint64_t{16} << 20), 0) == LZMA_OK;
    }
    ~TLzmaEnd() override { lzma_end(&FS); }
    TFed Feed(std::span<const uint8_t> bytes) override {
        size_t header = 0;
        if (!FReady) {
            // The header may arrive split: after a first piece of 5 bytes, the next one gives up 4
            // and the rest goes to the decoder.
            header = std::min(bytes.size(), FHeader.size() - FHeaderHave);
            std::copy_n(bytes.begin(), header, FHeader.begin() + FHeaderHave);
            FHeaderHave += header;
            if (FHeaderHave < FHeader.size()) return {header, false, false};
            if (!StartLzma()) return {header, false, true};
            bytes = bytes.subspan(header);
        }
        FS.next_in = bytes.data();
        FS.avail_in = bytes.size();
        for (;;) {
            FS.next_out = FScratch.data();
            FS.avail_out = FScratch.size();
            const lzma_ret result = lzma_code(&FS, LZMA_RUN);
            FDecoded += FScratch.size() - FS.avail_out;
            // `bytes` no longer holds the header part, so it is added back: 100 bytes fed, 4 of
            // them header, and 30 left over give 4 + 96 - 30 = 70.
            const size_t used = header + bytes.size() - FS.avail_in;
            if (result == LZMA_STREAM_END) return {used, true, false};
            if (result != LZMA_OK && result != LZMA_BUF_ERROR) return {used, false, true};
            if (FS.avail_in == 0 && FS.avail_out != 0) return {used, false, false};
        }
    }

  private:
    bool StartLzma() {
        const uint8_t* props = FHeader.data() + 4;
        lzma_options_lzma options{};
        // The preset fills the fields that the header doesn't carry and returns true on failure.
        // The window is checked before the decoder would allocate it.
        if (le::GetU16(FHeader.data() + 2) != 5 || lzma_lzma_preset(&options, 0) ||
            props[0] >= 9 * 5 * 5 || le::GetU32(props + 1) > kMaxDecoderWindow)
            return false;
        // The byte packs (pb * 5 + lp) * 9 + lc, hence the limit of 225 above. For example, 93
        // gives lc 3, lp 0 and pb 2.
        options.lc = props[0] % 9;
        options.lp = props[0] / 9 % 5;
        options.pb = props[0] / 45;
        // liblzma takes no dictionary below 4096 bytes, so smaller declared sizes are raised; a
        // larger one than declared decodes the same.
        options.dict_size = std::max<uint32_t>(le::GetU32(props + 1), 4096);
        // Without a size the stream must end in its marker.
        const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
        FReady = lzma_raw_decoder(&FS, filters) == LZMA_OK;
        return FReady;
    }

    lzma_stream FS = LZMA_STREAM_INIT;
    bool FReady = false;
    std::array<uint8_t, 9> FHeader{};
    // Header bytes gathered so far, kept between Feed calls.
    size_t FHeaderHave = 0;
    std::vector<uint8_t> FScratch;
};

}  // namespace

std::unique_ptr<TStreamEnd> TStreamEnd::For(uint16_t method, uint16_t flags) {
    switch (method) {
        case METHOD_DEFLATED:
            return std::make_unique<TDeflateEnd>();
        case METHOD_BZIP2:
            return std::make_unique<TBzip2End>();
        case METHOD_ZSTD:
            return std::make_unique<TZstdEnd>();
        case METHOD_XZ:
            return std::make_unique<TLzmaEnd>(true);
        case METHOD_LZMA:
            // Bit 1 set promises an end marker, the only thing that can end a raw LZMA stream of
            // unknown size.
            if ((flags & 0x0002) != 0) return std::make_unique<TLzmaEnd>(false);
            return nullptr;
        default:
            return nullptr;
    }
}

}  // namespace vexa
