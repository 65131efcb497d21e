// The output of a multi-part run (split files or spanned disks) as one stream. Positions are
// offsets within the part being written, which is what headers record next to a part number;
// a write that does not fit the part goes on in the next one, which the writer's NextPart
// names and opens.
//
// Every part is written under a temporary name beside the one it will have, so a run that
// fails or is killed never leaves a part under a name of the set. Split parts keep their
// temporary names until the whole set is written and take their names together at the end,
// the part holding the directory last: an older archive of those names stays whole until the
// new set is. A spanned part is handed over (takes its name) as soon as it is full, since the
// caller may change the medium before the next one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/owned_temp_file.h"
#include "support/stream.h"

namespace vexa {

class TPartStream final : public TStream {
  public:
    // nextPart moves the run to its next part (it calls FinishPart and OpenPart).
    TPartStream(uint32_t bufferSize, bool flushOnClose, bool handOverFullParts,
                std::function<void()> nextPart);
    ~TPartStream() override;  // abandons whatever was not committed

    // Starts the part that will be named finalName, with room for room bytes.
    void OpenPart(const std::string& finalName, int64_t room);
    // Writes out the part being written; a spanned part takes its name here.
    void FinishPart();
    // Bytes that still fit the part being written (0 or less when it is full).
    int64_t RoomLeft();
    // Moves to the next part unless needed bytes fit this one; true when it moved. Something
    // that does not fit a fresh part raises ENotEnoughRoom.
    bool MakeRoom(int64_t needed);
    // Gives the parts their names, the last part lastName, which comes last. Raises when a
    // part cannot be written out or renamed; the parts renamed so far stay.
    void Commit(const std::string& lastName);
    // Removes every part still under its temporary name.
    void Abandon() noexcept;

    const std::string& PartName() const { return FParts.back().FinalName; }
    const std::string& FirstPartName() const { return FParts.front().FinalName; }
    // Whether a part of the set, the last named lastName, would take the place of path.
    bool WouldReplace(const std::string& path, const std::string& lastName) const;

    int64_t Read(void* buffer, int64_t count) override;         // write-only: 0
    int64_t Write(const void* buffer, int64_t count) override;  // on into the next parts
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;  // within the current part
    int64_t GetSize() override;                                 // of the current part
    void SetSize(int64_t newSize) override;                     // raises EStreamError
    void Close() override { FinishPart(); }

  private:
    struct TPart {
        std::string FinalName;
        std::string TempName;
        std::unique_ptr<TOwnedTempFile> Temp;  // held while the part is written
        bool HandedOver = false;
    };
    void MoveOn();

    uint32_t FBufferSize;
    bool FFlushOnClose;
    bool FHandOver;
    std::function<void()> FNextPart;
    std::vector<TPart> FParts;
    std::unique_ptr<TStream> FCurrent;  // the part being written; null between parts
    int64_t FRoom = 0;
};

}  // namespace vexa
