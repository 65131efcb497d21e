// TVexaUnpack: decompression of plain zlib or raw Deflate data, outside any archive.
#include "engine/codec/zlib_helpers.h"
#include "engine/vexa_unpack.h"

namespace vexa {

// Ties the stream helper to this component: cancel, pause and percent events reach the running
// decompression only through the hooks set in progress.
void TVexaUnpack::ZLibDecompressStream(TStream& inStream, TStream& outStream,
                                       bool HttpCompression) {
    const TOperationGuard operation(*this, FOperationMode, false);
    TZLibProgress progress;
    progress.CheckPoint = [this] { CheckCancelAndPause(); };
    // With no handler assigned, Percent is left unset, so the helper is not given a lambda that
    // would call an empty event.
    if (OnFilePercentDone)
        progress.Percent = [this](int percent) { OnFilePercentDone(this, percent); };
    ZLibDecompressStreamData(inStream, outStream, HttpCompression, progress);
}

void TVexaUnpack::ZLibDecompressBuffer(const void* inBuffer, int64_t inSize,
                                       std::vector<uint8_t>& outBuffer, int64_t& outSize,
                                       int64_t outEstimate, bool HttpCompression) {
    // Assigned only once the helper has returned, so if it raises, outBuffer and outSize keep
    // their earlier values.
    outBuffer =
        ZLibDecompressBytes({static_cast<const uint8_t*>(inBuffer), static_cast<size_t>(inSize)},
                            outEstimate, HttpCompression);
    // The real length of the result, whatever outEstimate said.
    outSize = static_cast<int64_t>(outBuffer.size());
}

// Takes no operation guard and passes no progress hooks, so OnFilePercentDone is not wired up
// here.
std::u16string TVexaUnpack::ZLibDecompressString(const std::u16string& s, bool HttpCompression) {
    return ZLibDecompressText(s, HttpCompression);
}

}  // namespace vexa
