/*
 * Write gathers bytes in a fixed buffer, and Flush hands them to the target when more arrive than
 * fit, on Close and on destruction. Positions and sizes are answered from the count of accepted
 * bytes, so asking where the stream stands works while a real move raises. A short write marks the
 * stream broken, and each later Flush raises at once.
 */
#include "support/one_pass_stream.h"

#include <algorithm>
#include <cstring>

#include "support/exceptions.h"

namespace vexa {

// At least one byte of room: with an empty buffer the loop in Write would never advance.
TOnePassStream::TOnePassStream(TStream& target, size_t bufferSize)
    : FTarget(target), FBuffer(std::max<size_t>(bufferSize, 1)) {}

TOnePassStream::~TOnePassStream() {
    try {
        Flush();
    } catch (...) {
    }
}

int64_t TOnePassStream::Read(void*, int64_t) {
    return 0;
}

int64_t TOnePassStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    auto rest = static_cast<size_t>(count);
    while (rest > 0) {
        // Flushed only when more bytes wait, so an exactly full buffer stays pending. With room
        // for 4 and nothing held, writing 6 sends 4 and keeps 2.
        if (FUsed == FBuffer.size()) Flush();
        const size_t n = std::min(rest, FBuffer.size() - FUsed);
        std::memcpy(FBuffer.data() + FUsed, bytes, n);
        FUsed += n;
        bytes += n;
        rest -= n;
    }
    FWritten += count;
    return count;
}

int64_t TOnePassStream::Seek(int64_t offset, TSeekOrigin origin) {
    const bool here = (origin == soCurrent || origin == soEnd) ? offset == 0
                      : origin == soBeginning                  ? offset == FWritten
                                                               : false;
    // An unknown origin also leaves here false, so it is sorted out first to get its own error.
    if (origin != soBeginning && origin != soCurrent && origin != soEnd)
        RaiseInvalidSeekOrigin(origin);
    if (!here) throw EStreamError(kSeekErrorText);
    return FWritten;
}

void TOnePassStream::SetSize(int64_t newSize) {
    if (newSize != FWritten) throw EStreamError(kSeekErrorText);
}

void TOnePassStream::Close() {
    Flush();
}

void TOnePassStream::Flush() {
    if (FBroken) throw EWriteError("Cannot write the archive: an earlier write failed");
    const auto pending = static_cast<int64_t>(FUsed);
    FUsed = 0;
    if (pending == 0 || FTarget.Write(FBuffer.data(), pending) == pending) return;
    FBroken = true;
    const auto* file = dynamic_cast<const THandleStream*>(&FTarget);
    const int error = file != nullptr ? file->LastError() : 0;
    throw EWriteError(error != 0
                          ? "Cannot write the archive: " + SysErrorMessage(error)
                          : std::string("Cannot write the archive: the output took fewer bytes"),
                      error);
}

}  // namespace vexa
