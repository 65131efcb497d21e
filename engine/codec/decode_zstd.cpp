// Method 93 (Zstandard) through libzstd's streaming decoder, its window capped.

#include <zstd.h>
#include <zstd_errors.h>

#include <memory>

#include "engine/base/engine_exceptions.h"
#include "engine/codec/decoders.h"
#include "engine/codec/library_decoder.h"

namespace vexa {

namespace {

struct TZstdFree {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// 2^28 bytes: kMaxDecoderWindow.
constexpr int kMaxWindowLog = 28;
// 1 << 28 is 268,435,456, the same as 256 << 20; changing only one of the two limits stops the
// build.
static_assert(uint64_t{1} << kMaxWindowLog == kMaxDecoderWindow);

class TZstdStep {
  public:
    explicit TZstdStep(TLibraryEnds& ends) : FEnds(ends), FContext(ZSTD_createDCtx()) {
        // FContext is already built when this throws, so its deleter frees the context even though
        // the destructor of the half-made step does not run.
        if (!FContext || ZSTD_isError(ZSTD_DCtx_setParameter(FContext.get(), ZSTD_d_windowLogMax,
                                                             kMaxWindowLog)))
            throw EZDecompressionError("error");
    }

    // Moves in and out past what zstd consumed and produced, so the caller sees the progress in
    // the shrunken spans.
    TDecodeStep operator()(std::span<const uint8_t>& in, std::span<uint8_t>& out, bool inputEnded) {
        ZSTD_inBuffer input{in.data(), in.size(), 0};
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        const size_t result = ZSTD_decompressStream(FContext.get(), &output, &input);
        in = in.subspan(input.pos);
        out = out.subspan(output.pos);
        if (ZSTD_isError(result)) {
            // Only a window over the limit set in the constructor is told apart; other zstd errors
            // count as bad data.
            FEnds.Fail(ZSTD_getErrorCode(result) == ZSTD_error_frameParameter_windowTooLarge
                           ? TDataError::WindowTooLarge
                           : TDataError::BadCompressedData);
            return TDecodeStep::Bad;
        }
        // 0: a frame is complete and flushed; another may follow in the same entry.
        if (result == 0 && in.empty() && inputEnded) return TDecodeStep::End;
        // A finished frame with input left also gets here, and the next call starts the following
        // frame.
        return TDecodeStep::More;
    }

  private:
    TLibraryEnds& FEnds;
    std::unique_ptr<ZSTD_DCtx, TZstdFree> FContext;
};

}  // namespace

void DecodeZstd(TLibraryEnds& ends) {
    TZstdStep step(ends);
    RunLibraryDecoder(ends, step);
}

}  // namespace vexa
