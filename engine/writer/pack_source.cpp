/*
 * Feeds an entry's bytes from a file, a stream or a memory block through one reading interface. A
 * file is opened against the walk's record, and the facts taken then give its announced size. In a
 * caller's run, TakeNext sets the current stream, and Open wraps it or the buffer without owning
 * it.
 */
#include "engine/writer/pack_source.h"

#include <algorithm>
#include <cstring>

#include "engine/writer/pack_entry.h"
#include "support/exceptions.h"
#include "support/lfn_file_stream.h"
#include "support/utils.h"

namespace vexa {

namespace {

// The walk's look at the file stands for the opener's own: one look per file.
std::unique_ptr<TFileStream> OpenSeenFile(const std::string& name, const TSearchRec& seen,
                                          uint16_t mode, TFileFacts& opened) {
    bool notRegular = false;
    const THandle h = FileOpenSeenRegular(name, seen.Mode, mode, notRegular, &opened);
    if (h == InvalidHandle)
        throw EFOpenError(
            Format("Cannot open file \"%s\". %s", name.c_str(),
                   notRegular ? "Not a regular file" : SysErrorMessage(GetLastOSError()).c_str()));
    return std::make_unique<TFileStream>(h, name);
}

}  // namespace

// FOpened must stay declared before FFile: opening fills it while FFile is being initialized.
TFileSource::TFileSource(const std::string& name, const TSearchRec& seen, uint16_t mode,
                         uint32_t bufSize)
    : FFile(std::make_unique<TLFNFileStream>(OpenSeenFile(name, seen, mode, FOpened), mode, false,
                                             bufSize)) {}

// A result equal to into.size() leaves open whether the file goes on, so callers pass spare room.
// With 100 bytes announced and room for 150, one read returning 100 ends the loop.
size_t TFileSource::ReadWhole(std::span<uint8_t> into) {
    size_t total = 0;
    while (total < into.size()) {
        const size_t asked = into.size() - total;
        const int64_t n =
            FileRead(FFile->GetHandle(), into.data() + total, static_cast<int64_t>(asked));
        if (n < 0) throw EReadError(SysErrorMessage(GetLastOSError()));
        if (n == 0) break;
        total += static_cast<size_t>(n);
        // A regular file reads short only at its end: once the size it had is reached, a
        // second read to see the end again is saved.
        if (static_cast<size_t>(n) < asked && static_cast<int64_t>(total) >= FOpened.Size) break;
    }
    return total;
}

bool TStreamSource::TryRewind() {
    try {
        return FStream.Seek(0, soBeginning) == 0;
    } catch (const Exception&) {
        return false;
    }
}

int64_t TBufferSource::Read(uint8_t* buffer, int64_t count) {
    // A negative count becomes 0 before the unsigned cast would make it huge. With 10 bytes,
    // position 8 and count 5, n is 2; at the end it is 0.
    const size_t n =
        std::min(static_cast<size_t>(std::max<int64_t>(count, 0)), FBytes.size() - FPosition);
    if (n > 0) std::memcpy(buffer, FBytes.data() + FPosition, n);
    FPosition += n;
    return static_cast<int64_t>(n);
}

std::unique_ptr<TPackSource> TCallerSource::Open() const {
    if (BufferRun) return std::make_unique<TBufferSource>(Buffer);
    return std::make_unique<TStreamSource>(*Stream);
}

void TCallerSource::TakeNext(TStream* next) {
    // Frees the previous stream if it was owned.
    Owned.reset(OwnsStreams ? next : nullptr);
    Stream = next;
    if (Stream != nullptr) Stream->SetPosition(0);
}

}  // namespace vexa
