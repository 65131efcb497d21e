#include "support/lfn_file_stream.h"

namespace vexa {

TLFNFileStream::TLFNFileStream(const std::string& fileName, uint16_t mode, bool flushOut,
                               uint32_t bufSize)
    : TLFNFileStream(std::make_unique<TFileStream>(fileName, mode), mode, flushOut, bufSize) {}

TLFNFileStream::TLFNFileStream(THandle adoptedHandle, const std::string& fileName, bool flushOut,
                               uint32_t bufSize)
    : TLFNFileStream(std::make_unique<TFileStream>(adoptedHandle, fileName), fmCreate, flushOut,
                     bufSize) {}

TLFNFileStream::TLFNFileStream(std::unique_ptr<TFileStream> file, uint16_t mode, bool flushOut,
                               uint32_t bufSize)
    : TS_BufferStream(*file, bufSize, 0), FFile(std::move(file)) {
    SetFlushOnDestroy(flushOut && ModeWrites(mode));
}

// The pending bytes must reach the file before it is closed, which happens when FFile dies,
// ahead of the base destructor.
TLFNFileStream::~TLFNFileStream() {
    FinishQuietly();
}

}  // namespace vexa
