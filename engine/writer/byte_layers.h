// The byte path of one entry being packed, assembled from small layers:
//   source -> progress -> CRC-and-size counter -> codec (store or deflate) -> cipher -> archive
// Bytes are pulled up the reading side (a TByteSource over the one below) and pushed down the
// writing side (a TByteSink over the one below); the codec sits between the two. The layers
// both sides share are in engine/layers/byte_layers.h; the archive sink is the writer's own.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/layers/byte_layers.h"
#include "support/stream.h"

namespace vexa {

// Writes into the archive being built and counts what the current part received. Moving
// between parts lives here: with the part hooks set, data that do not fit the current part
// go on in the next one.
class TArchiveSink : public TByteSink {
  public:
    TArchiveSink(TStream& archive, int64_t& partBytes, std::function<void()> afterWrite)
        : FArchive(archive), FPartBytes(partBytes), FAfterWrite(std::move(afterWrite)) {}
    void SetParts(std::function<int64_t()> roomLeft, std::function<void()> nextPart) {
        FRoomLeft = std::move(roomLeft);
        FNextPart = std::move(nextPart);
    }
    bool MultiPart() const { return static_cast<bool>(FRoomLeft); }
    // Starts a new part when fewer than `needed` bytes fit the current one; true when it did.
    bool MakeRoom(int64_t needed);
    void Write(uint8_t* buffer, int64_t count) override;
    TStream& Archive() { return FArchive; }

  private:
    TStream& FArchive;
    int64_t& FPartBytes;
    std::function<void()> FAfterWrite;
    std::function<int64_t()> FRoomLeft;
    std::function<void()> FNextPart;
};

}  // namespace vexa
