// TVexaPack: compression of plain data into the zlib format or raw Deflate, outside any
// archive.
#include "engine/codec/zlib_helpers.h"
#include "engine/vexa_pack.h"

namespace vexa {

void TVexaPack::ZLibCompressStream(TStream& inStream, TStream& outStream, bool HttpCompression) {
    const TOperationGuard operation(*this, FOperationMode, false);
    TZLibProgress progress;
    progress.CheckPoint = [this] { CheckCancelAndPause(); };
    if (OnFilePercentDone)
        progress.Percent = [this](int percent) { OnFilePercentDone(this, percent); };
    ZLibCompressStreamData(inStream, outStream, FPackLevel, HttpCompression, progress);
}

void TVexaPack::ZLibCompressBuffer(const void* inBuffer, int64_t inSize,
                                   std::vector<uint8_t>& outBuffer, int64_t& outSize,
                                   bool HttpCompression) {
    // inSize must not be negative: the cast to size_t would turn it into a huge length. Earlier
    // contents of outBuffer are replaced, not appended to.
    outBuffer =
        ZLibCompressBytes({static_cast<const uint8_t*>(inBuffer), static_cast<size_t>(inSize)},
                          FPackLevel, HttpCompression);
    outSize = static_cast<int64_t>(outBuffer.size());
}

std::u16string TVexaPack::ZLibCompressStr(const std::u16string& s, bool HttpCompression) {
    return ZLibCompressText(s, FPackLevel, HttpCompression);
}

}  // namespace vexa
