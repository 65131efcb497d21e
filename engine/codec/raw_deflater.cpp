/*
 * Sets up, rewinds and frees one zlib stream, passing zlib's results through Check except on
 * release.
 */
#include "engine/codec/raw_deflater.h"

#include "engine/base/engine_exceptions.h"
#include "engine/codec/zlib_helpers.h"

namespace vexa {

// The stream does not point at the blocks yet, so Reset() must come before the first deflate.
TRawDeflater::TRawDeflater(int level) : FLevel(level), FIn(BlockSize), FOut(BlockSize) {
    Check(deflateInit2(&FStream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY));
}

TRawDeflater::~TRawDeflater() {
    deflateEnd(&FStream);
}

void TRawDeflater::Reset() {
    Check(deflateReset(&FStream));
    // deflateReset leaves these four fields as the last entry left them.
    FStream.next_in = FIn.data();
    FStream.avail_in = 0;
    FStream.next_out = FOut.data();
    FStream.avail_out = BlockSize;
}

int TRawDeflater::Check(int result) {
    return CompressionResultCheck(result);
}

}  // namespace vexa
