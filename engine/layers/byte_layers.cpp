/*
 * Passes an entry's bytes through layers that report, checksum or cipher them. Reads fetch from
 * below first and handle only the bytes obtained; the progress and CRC sinks write first, so a
 * raise below leaves that block unreported and uncounted.
 */
#include "engine/layers/byte_layers.h"

#include <algorithm>

#include "support/crc32.h"

namespace vexa {

void WriteInPieces(TByteSink& out, std::span<uint8_t> bytes, size_t piece) {
    // piece must be above 0 for the loop to advance; 10 bytes with a piece of 4 go out as 4, 4 and
    // 2.
    for (size_t done = 0; done < bytes.size();) {
        const size_t n = std::min(piece, bytes.size() - done);
        out.Write(bytes.data() + done, static_cast<int64_t>(n));
        done += n;
    }
}

int64_t TProgressLayer::Read(uint8_t* buffer, int64_t count) {
    const int64_t n = FBelow.Read(buffer, count);
    if (n <= 0) return 0;
    if (FOnBytes) FOnBytes(n);
    return n;
}

void TProgressSink::Write(std::span<const uint8_t> bytes) {
    FBelow.Write(bytes);
    if (FOnBytes) FOnBytes(static_cast<int64_t>(bytes.size()));
}

void TCrcTally::Add(const uint8_t* bytes, int64_t count) {
    FCrc = CrcUpdate(FCrc, bytes, static_cast<size_t>(count));
    FCount += count;
}

uint32_t TCrcTally::Crc() const {
    return ~FCrc;
}

int64_t TCrcCounter::Read(uint8_t* buffer, int64_t count) {
    const int64_t n = FBelow.Read(buffer, count);
    if (n <= 0) return 0;
    Add(buffer, n);
    return n;
}

void TCrcSink::Write(std::span<const uint8_t> bytes) {
    FBelow.Write(bytes);
    Add(bytes.data(), static_cast<int64_t>(bytes.size()));
}

// Each constructor sets one of the three pointers, so only the matching call may be used.
void TCipherLayer::Write(uint8_t* buffer, int64_t count) {
    if (FCipher) FCipher(buffer, count);
    FSink->Write(buffer, count);
}

int64_t TCipherLayer::Read(uint8_t* buffer, int64_t count) {
    const int64_t n = FSource->Read(buffer, count);
    if (n > 0 && FCipher) FCipher(buffer, n);
    return n;
}

void TCipherLayer::Write(std::span<const uint8_t> bytes) {
    if (!FCipher) {
        FConstSink->Write(bytes);
        return;
    }
    // The next call overwrites this buffer, so the sink must not keep the span.
    FCopy.assign(bytes.begin(), bytes.end());
    FCipher(FCopy.data(), static_cast<int64_t>(FCopy.size()));
    FConstSink->Write(FCopy);
}

}  // namespace vexa
