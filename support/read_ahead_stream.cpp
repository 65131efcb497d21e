/*
 * Serves reads out of one in-memory block of the source and refills that block when the wanted
 * position lies outside it. Seek only moves FPosition. The source is sought to FPosition before
 * each read from it, so its own position may change between calls. The size is taken once, at
 * construction, and seeks from the end use that value.
 */
#include "support/read_ahead_stream.h"

#include <algorithm>
#include <cstring>

#include "support/exceptions.h"

namespace vexa {

TReadAheadStream::TReadAheadStream(TStream& source, uint32_t blockSize)
    : FSource(source),
      FBlock(std::max<uint32_t>(blockSize, 1)),
      FPosition(source.Position()),
      FSize(source.Size()) {}

bool TReadAheadStream::Fill() {
    // If this seek fails, the old block and its bounds stay as they were and still match each
    // other.
    if (FSource.Seek(FPosition, soBeginning) != FPosition) return false;
    FBlockStart = FPosition;
    // A failed read counts as length 0, an empty block that no position falls inside.
    FBlockLength =
        std::max<int64_t>(FSource.Read(FBlock.data(), static_cast<int64_t>(FBlock.size())), 0);
    return FBlockLength > 0;
}

int64_t TReadAheadStream::Read(void* buffer, int64_t count) {
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    while (count > 0) {
        const bool inBlock = FPosition >= FBlockStart && FPosition < FBlockStart + FBlockLength;
        if (!inBlock) {
            // The block is left alone here, so stepping back into it after a large read still
            // costs no source access.
            if (count >= static_cast<int64_t>(FBlock.size())) {
                // Large reads go straight through.
                if (FSource.Seek(FPosition, soBeginning) != FPosition) break;
                const int64_t got = FSource.Read(out + done, count);
                if (got <= 0) break;
                FPosition += got;
                done += got;
                count -= got;
                continue;
            }
            if (!Fill()) break;
        }
        // After Fill the block starts at FPosition and is not empty, so n is at least 1 and the
        // loop always advances.
        const int64_t at = FPosition - FBlockStart;
        const int64_t n = std::min(count, FBlockLength - at);
        std::memcpy(out + done, FBlock.data() + at, static_cast<size_t>(n));
        FPosition += n;
        done += n;
        count -= n;
    }
    return done;
}

int64_t TReadAheadStream::Write(const void*, int64_t) {
    return 0;
}

int64_t TReadAheadStream::Seek(int64_t offset, TSeekOrigin origin) {
    int64_t target = 0;
    switch (origin) {
        case soBeginning:
            target = offset;
            break;
        case soCurrent:
            if (__builtin_add_overflow(FPosition, offset, &target)) return -1;
            break;
        case soEnd:
            if (__builtin_add_overflow(FSize, offset, &target)) return -1;
            break;
        default:
            RaiseInvalidSeekOrigin(origin);
    }
    // Both refusals, overflow and a negative target, return before FPosition is assigned.
    if (target < 0) return -1;
    FPosition = target;
    return FPosition;
}

void TReadAheadStream::SetSize(int64_t) {
    throw EStreamError("Stream is read-only");
}

}  // namespace vexa
