// Where the bytes of a new entry come from: a file, a caller's stream or a caller's buffer,
// all read through one interface at the bottom of the entry's byte path.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "engine/layers/byte_layers.h"
#include "platform/platform.h"
#include "support/lfn_file_stream.h"
#include "support/stream.h"

namespace vexa {

class TPackSource : public TByteSource {
  public:
    virtual int64_t Size() = 0;  // the bytes announced before reading
    virtual void Rewind() = 0;   // back to the first byte
    // The same where the source may be unable to go back: false then, and nothing changed.
    virtual bool TryRewind() {
        Rewind();
        return true;
    }
    // Why a read came up short, when the system said (an errno); 0 otherwise.
    virtual int ReadError() const { return 0; }
};

// A regular file the walk has seen, opened and owned by the source (closed with it).
class TFileSource : public TPackSource {
  public:
    // Raises EFOpenError when the file cannot be opened or is no longer a regular file.
    TFileSource(const std::string& name, const TSearchRec& seen, uint16_t mode, uint32_t bufSize);
    int64_t Size() override { return FOpened.Size; }
    int64_t Read(uint8_t* buffer, int64_t count) override { return FFile->Read(buffer, count); }
    void Rewind() override { FFile->Seek(0, soBeginning); }
    int ReadError() const override { return FFile->FileError(); }
    // The file as it was when opened.
    const TFileFacts& Opened() const { return FOpened; }
    // Reads a file nothing was read from yet into `into`, straight from the file: stops at
    // its end or when `into` is full. The bytes read.
    size_t ReadWhole(std::span<uint8_t> into);

  private:
    TFileFacts FOpened;
    std::unique_ptr<TLFNFileStream> FFile;
};

// A stream of the caller's, read from its start; it stays the caller's.
class TStreamSource : public TPackSource {
  public:
    explicit TStreamSource(TStream& stream) : FStream(stream) {}
    int64_t Size() override { return FStream.Size(); }
    int64_t Read(uint8_t* buffer, int64_t count) override { return FStream.Read(buffer, count); }
    void Rewind() override { FStream.Seek(0, soBeginning); }
    bool TryRewind() override;  // a stream that cannot seek cannot be read again

  private:
    TStream& FStream;
};

// A block of the caller's memory, only ever read.
class TBufferSource : public TPackSource {
  public:
    explicit TBufferSource(std::span<const uint8_t> bytes) : FBytes(bytes) {}
    int64_t Size() override { return static_cast<int64_t>(FBytes.size()); }
    int64_t Read(uint8_t* buffer, int64_t count) override;
    void Rewind() override { FPosition = 0; }

  private:
    std::span<const uint8_t> FBytes;
    size_t FPosition = 0;
};

// A file read whole before its turn: its bytes, and the size its source announced.
class TReadAheadSource : public TBufferSource {
  public:
    TReadAheadSource(std::span<const uint8_t> bytes, int64_t announced)
        : TBufferSource(bytes), FAnnounced(announced) {}
    int64_t Size() override { return FAnnounced; }

  private:
    int64_t FAnnounced;
};

}  // namespace vexa
