/*
 * Reads a set of parts as one stream by holding the current part's stream and swapping it when a
 * read or forward move passes its end. Read and Seek step on through NextPart, while SeekPart goes
 * to a part by number. Both rely on OpenPart, which changes the state only once the opener has
 * returned a stream. FLeftPartSize is known only after a step forward and lets a backward move
 * re-enter the part before.
 */
#include "engine/reader/spanned_archive.h"

#include <algorithm>

#include "support/exceptions.h"

namespace vexa {

int64_t TSpannedArchive::Read(void* buffer, int64_t count) {
    int64_t done = FCurrent->Read(buffer, count);
    if (done >= count || !Spanning()) return done;
    auto* out = static_cast<uint8_t*>(buffer);
    done = std::max<int64_t>(done, 0);
    // Only the end of a part sends the read on: a short read inside one is the file's answer.
    while (done < count && FCurrent->Position() >= FCurrent->Size() && NextPart())
        done += std::max<int64_t>(FCurrent->Read(out + done, count - done), 0);
    return done;
}

int64_t TSpannedArchive::Write(const void* /*buffer*/, int64_t /*count*/) {
    return 0;
}

int64_t TSpannedArchive::Seek(int64_t offset, TSeekOrigin origin) {
    if (!Spanning() || origin != soCurrent || offset == 0) return FCurrent->Seek(offset, origin);
    if (offset < 0) {
        const int64_t at = FCurrent->Position();
        if (-offset <= at || FLeftPartSize < 0) return FCurrent->Seek(offset, soCurrent);
        // With 1000 bytes in the part before, position 10 and offset -30, this lands at 980 there.
        // A longer move back stops at that part's start.
        SeekPart(FPart - 1, std::max<int64_t>(FLeftPartSize + at + offset, 0));
        return FCurrent->Position();
    }
    for (;;) {
        const int64_t room = std::max<int64_t>(FCurrent->Size() - FCurrent->Position(), 0);
        if (offset <= room || !NextPart()) break;
        offset -= room;
    }
    return FCurrent->Seek(offset, soCurrent);
}

void TSpannedArchive::SetSize(int64_t /*newSize*/) {
    throw EStreamError("Stream is read-only");
}

void TSpannedArchive::SeekPart(uint32_t Part, int64_t Offset) {
    if (Spanning() && Part != FPart) OpenPart(Part);
    FCurrent->Seek(Offset, soBeginning);
}

bool TSpannedArchive::OpenPart(uint32_t Part) {
    TStream* next = FOpenPart(Part);
    if (next == nullptr) return false;
    FCurrent = next;
    FPart = Part;
    FLeftPartSize = -1;
    return true;
}

bool TSpannedArchive::NextPart() {
    // Taken first: opening the next part may close this one.
    const int64_t size = FCurrent->Size();
    if (!OpenPart(FPart + 1)) return false;
    FLeftPartSize = size;
    return true;
}

}  // namespace vexa
