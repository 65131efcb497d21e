// The output of an archive written in one pass (standard output, a pipe, a socket, a caller's
// stream that cannot seek): bytes go out in order through a buffer and nothing is ever read,
// sought or sized, so the writer learns its offsets from the count of bytes written.
#pragma once

#include <cstdint>
#include <vector>

#include "support/stream.h"

namespace vexa {

class TOnePassStream final : public TStream {
  public:
    // target stays the caller's; it is only ever written to.
    explicit TOnePassStream(TStream& target, size_t bufferSize = 1 << 20);
    // Hands over what is left, never raising: writers call Close() first.
    ~TOnePassStream() override;

    // Nothing written can be read back: 0 bytes.
    int64_t Read(void* buffer, int64_t count) override;
    // Raises EWriteError, with the system's reason when the target is a file handle, once
    // the target takes fewer bytes than it was given: a broken pipe is the run's failure.
    int64_t Write(const void* buffer, int64_t count) override;
    // Only to where the stream stands (its end): any other place raises EStreamError.
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t GetSize() override { return FWritten; }
    void SetSize(int64_t newSize) override;  // only the size it has
    void Close() override;

  private:
    void Flush();

    TStream& FTarget;
    std::vector<uint8_t> FBuffer;
    size_t FUsed = 0;
    int64_t FWritten = 0;  // accepted, in the buffer or beyond
    bool FBroken = false;
};

}  // namespace vexa
