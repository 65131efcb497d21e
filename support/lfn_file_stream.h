// The buffered file stream every archive, source file and extracted file is opened with.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/buffered_stream.h"

namespace vexa {

// A TFileStream it owns, behind a TS_BufferStream. Modes are the platform's fm* values:
// fmCreate (new or truncated, for writing), fmCreate | fmOpenWrite (write-only),
// fmOpenRead with or without a sharing flag. Opening raises EFOpenError / EFCreateError.
// Writers call Close() before destroying it to learn whether everything reached the disk.
class TLFNFileStream : public TS_BufferStream {
  public:
    // flushOut asks for a commit to disk on close; it applies only to modes that write.
    TLFNFileStream(const std::string& fileName, uint16_t mode, bool flushOut, uint32_t bufSize);
    // A file just created elsewhere, still at its start (the handle is taken over), written
    // through the buffer.
    TLFNFileStream(THandle adoptedHandle, const std::string& fileName, bool flushOut,
                   uint32_t bufSize);
    // Over a file just opened (TFileStream::OpenRegular), still at its start; mode is the one
    // it was opened with.
    TLFNFileStream(std::unique_ptr<TFileStream> file, uint16_t mode, bool flushOut,
                   uint32_t bufSize);
    ~TLFNFileStream() override;

    THandle GetHandle() const { return FFile->Handle(); }
    const std::string& FileName() const { return FFile->FileName(); }

  private:
    std::unique_ptr<TFileStream> FFile;
};

}  // namespace vexa
