// The archive as one stream over the parts of a split or spanned set. Positions are offsets
// within the current part, as the directory and the local headers record them next to a part
// number; a read or a forward skip that runs past the end of a part goes on in the next one,
// which the reader opens by its naming rules and disk requests. Over a single-part archive
// every call goes straight to the one stream.
#pragma once

#include <cstdint>
#include <functional>

#include "support/stream.h"

namespace vexa {

class TSpannedArchive final : public TStream {
  public:
    // Makes part `Part` (zero-based) the open one and returns its stream at offset 0, or null
    // when there is no such part (reads then end at the end of the current part). May raise.
    using TOpenPart = std::function<TStream*(uint32_t Part)>;

    // Current is part Part of the set; without OpenPart the archive is a single part.
    explicit TSpannedArchive(TStream& Current, uint32_t Part = 0, TOpenPart OpenPart = {})
        : FCurrent(&Current), FPart(Part), FOpenPart(std::move(OpenPart)) {}

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;  // read-only: 0
    // Within the current part, except a move from the current position: forward past the end
    // of the part it goes on in the next parts, backward before its start it goes back into
    // the part a read or skip just left.
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t GetSize() override { return FCurrent->Size(); }  // of the current part
    void SetSize(int64_t newSize) override;                  // raises EStreamError

    // Offset within part Part, opening that part when it is not the current one (a
    // single-part archive has only the one).
    void SeekPart(uint32_t Part, int64_t Offset);
    uint32_t Part() const { return FPart; }

  private:
    bool Spanning() const { return static_cast<bool>(FOpenPart); }
    bool OpenPart(uint32_t Part);
    bool NextPart();

    TStream* FCurrent;  // not owned: the opener's stream
    uint32_t FPart;
    TOpenPart FOpenPart;
    int64_t FLeftPartSize = -1;  // of part FPart - 1 when a read or skip came from there
};

}  // namespace vexa
