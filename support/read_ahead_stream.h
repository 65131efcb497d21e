// A read-only view of another stream that keeps one large block of it in memory and, unlike
// the buffered file stream, keeps that block across seeks that land inside it. Parsers that
// read a small record, look ahead and step back (the directory reader) then cost one system
// call per block instead of one or two per record.
#pragma once

#include <cstdint>
#include <vector>

#include "support/stream.h"

namespace vexa {

class TReadAheadStream : public TStream {
  public:
    // Starts at the source's current position; moves the source as it reads.
    TReadAheadStream(TStream& source, uint32_t blockSize);

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;  // refused: 0
    // A negative target is refused (-1) and the position stays.
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t GetSize() override { return FSize; }
    void SetSize(int64_t newSize) override;  // raises EStreamError

  private:
    bool Fill();

    TStream& FSource;
    std::vector<uint8_t> FBlock;
    int64_t FBlockStart = 0;  // source position of FBlock[0]
    int64_t FBlockLength = 0;
    int64_t FPosition;
    int64_t FSize;
};

}  // namespace vexa
