/*
 * Moves one entry's bytes between the IO object and the decoders. Compressed blocks come in
 * through InBuffer or straight into the caller's memory, and decoded bytes go out through HandOn,
 * which alone enforces EntrySize. StartEntry has to run before an entry's first read or write,
 * since the counters shared by both directions are reset there.
 */
#include "engine/codec/decode_run.h"

#include <algorithm>
#include <cstring>

namespace vexa {

TDecodeRun::TDecodeRun(TUnZipIO& io)
    : IO(&io),
      SlideBuffer(std::make_unique<TSlideBuffer>()),
      InBuffer(std::make_unique<TUnZipIOBuffer>()),
      OutBuffer(std::make_unique<TUnZipIOBuffer>()) {}

TDecodeRun::TDecodeRun()
    : SlideBuffer(std::make_unique<TSlideBuffer>()),
      InBuffer(std::make_unique<TUnZipIOBuffer>()),
      OutBuffer(std::make_unique<TUnZipIOBuffer>()) {}

void TDecodeRun::StartEntry(int64_t compressedSize, int64_t uncompressedSize) {
    // Assigning just the base part renews the counters, bit input and Outcome; IO, the buffers and
    // the settings in TDecodeRun survive.
    static_cast<TDecodeEntryState&>(*this) = TDecodeEntryState{};
    CompressedLeft = compressedSize;
    EntrySize = uncompressedSize;
}

bool TDecodeRun::RefillInput() {
    // CompressedLeft > 0 here and InCount == 0: everything read so far was delivered, so the
    // bytes still unread are exactly CompressedLeft.
    const size_t want = static_cast<size_t>(std::min<int64_t>(UnZipBlockSize, CompressedLeft));
    const size_t got = IO->ReadCompressed(std::span<uint8_t>(InBuffer->data(), want));
    // Clamped so that InCount never exceeds what was asked for, whatever the source reports.
    InCount = static_cast<uint32_t>(std::min(got, want));
    InPos = 0;
    return InCount > 0;
}

std::span<const uint8_t> TDecodeRun::TakeInputBlock() {
    if (InCount == 0) {
        if (CompressedLeft <= 0) {
            --CompressedLeft;
            return {};
        }
        if (!RefillInput()) {
            // Below zero, later calls return at the check above without asking the source again.
            CompressedLeft = -1;
            return {};
        }
    }
    // The span points into InBuffer, so it holds only until the next refill overwrites it.
    const std::span<const uint8_t> block(InBuffer->data() + InPos, InCount);
    CompressedLeft -= InCount;
    InPos += InCount;
    InCount = 0;
    return block;
}

void TDecodeRun::FlushOutput() {
    const uint32_t n = OutCount;
    OutCount = 0;
    OutPos = 0;
    HandOn(std::span<const uint8_t>(OutBuffer->data(), n));
}

void TDecodeRun::HandOn(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    // With EntrySize 100 and 90 bytes written, a 32-byte block has room for 10: those go out, 22
    // are dropped and the input is ended.
    const int64_t room = std::max<int64_t>(EntrySize - BytesWritten, 0);
    const auto fits =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(bytes.size()), room));
    if (fits > 0) {
        IO->WriteDecompressed(bytes.first(fits));
        BytesWritten += static_cast<int64_t>(fits);
    }
    if (fits < bytes.size()) {
        Outcome.Oversized = true;
        InCount = 0;
        CompressedLeft = std::min<int64_t>(CompressedLeft, 0);
    }
}

std::span<const uint8_t> TDecodeRun::TakeInputInto(std::span<uint8_t> Room) {
    // Buffered bytes must leave first to keep the order.
    if (InCount > 0 || CompressedLeft <= 0 || Room.size() <= UnZipBlockSize)
        return TakeInputBlock();
    const auto want = static_cast<size_t>(std::min<int64_t>(CompressedLeft, Room.size()));
    size_t got = 0;
    while (got < want) {
        const size_t n = IO->ReadCompressed(Room.subspan(got, want - got));
        if (n == 0) break;
        got += std::min(n, want - got);
    }
    if (got == 0) {
        CompressedLeft = -1;  // the source ran dry before the declared size
        return {};
    }
    CompressedLeft -= static_cast<int64_t>(got);
    return Room.first(got);
}

void TDecodeRun::WriteDecoded(std::span<const uint8_t> bytes) {
    // Bytes still waiting in OutBuffer precede these.
    FlushOutput();
    while (!bytes.empty() && !Outcome.Oversized) {
        const size_t piece = std::min<size_t>(bytes.size(), UnZipBlockSize);
        HandOn(bytes.first(piece));
        bytes = bytes.subspan(piece);
    }
}

void TDecodeRun::FlushBytesInPieces(const uint8_t* bytes, uint32_t n) {
    while (n > 0) {
        // With OutCount 32760 and n 20, 8 bytes fill the block and flush it, then 12 start the
        // next.
        const uint32_t piece = std::min(n, UnZipBlockSize - OutCount);
        std::memcpy(OutBuffer->data() + OutPos, bytes, piece);
        OutPos += piece;
        OutCount += piece;
        bytes += piece;
        n -= piece;
        if (OutCount == UnZipBlockSize) FlushOutput();
    }
}

}  // namespace vexa
