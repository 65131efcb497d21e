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

// Writes an entry's data into the archive being built, or, in a multi-part run, into the
// spill file they wait in until they are copied into the parts (part_stream.h), and counts
// what it received.
class TArchiveSink : public TByteSink {
  public:
    TArchiveSink(TStream& archive, int64_t& partBytes, std::function<void()> afterWrite)
        : FArchive(archive), FPartBytes(partBytes), FAfterWrite(std::move(afterWrite)) {}
    void Write(uint8_t* buffer, int64_t count) override;
    TStream& Archive() { return FArchive; }

  private:
    TStream& FArchive;
    int64_t& FPartBytes;
    std::function<void()> FAfterWrite;
};

}  // namespace vexa
