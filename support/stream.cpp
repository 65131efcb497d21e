/*
 * Builds the shared stream operations on the virtual Read, Write and Seek, and implements streams
 * over an OS handle, a named file and a memory buffer. Read and Write report only a count;
 * ReadBuffer and WriteBuffer turn a short count into an exception, and CopyFrom and the memory
 * stream's load and save rely on that to stop at the first loss. Position is part of each stream's
 * state, so a copy starts where the destination stands and leaves both streams moved on.
 */
#include "support/stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "support/exceptions.h"

namespace vexa {

void RaiseInvalidSeekOrigin(TSeekOrigin origin) {
    throw EStreamError(Format(kInvalidSeekOriginText, static_cast<int>(origin)));
}

int64_t TStream::GetSize() {
    // Measures by moving: the old position must be read before the seek to the end, and put back
    // afterwards, or the caller's next read would start at the end.
    const int64_t pos = Seek(0, soCurrent);
    const int64_t size = Seek(0, soEnd);
    Seek(pos, soBeginning);
    return size;
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
    // One Read call has to deliver everything, so an override of Read may return less than asked
    // only when no more data can be had. A count of zero or less never reaches Read.
    if (count > 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
    if (count > 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
    // Zero means the whole source, so a caller with a computed count of 0 gets everything, not
    // nothing. An empty source leaves count at 0, and the loop is skipped.
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    constexpr int64_t kChunk = 1 << 16;
    // The buffer is no larger than the copy needs and never empty. With count 150000 it holds
    // 65536 bytes and the loop moves 65536, 65536 and 18928.
    std::vector<uint8_t> buf(
        static_cast<size_t>(std::min(count, kChunk) > 0 ? std::min(count, kChunk) : 1));
    int64_t done = 0;
    while (done < count) {
        const int64_t n = std::min<int64_t>(static_cast<int64_t>(buf.size()), count - done);
        source.ReadBuffer(buf.data(), n);
        WriteBuffer(buf.data(), n);
        done += n;
    }
    return done;
}

// ---- THandleStream

int64_t THandleStream::Read(void* buffer, int64_t count) {
    const int64_t n = FileRead(FHandle, buffer, count);
    // A short read, end of file included, is a normal result and leaves FLastError alone; only a
    // negative result records an error and is reported as 0 bytes.
    if (n >= 0) return n;
    FLastError = GetLastOSError();
    return 0;
}

int64_t THandleStream::Write(const void* buffer, int64_t count) {
    const int64_t n = FileWrite(FHandle, buffer, count);
    // Covers both outright failure (n negative) and a partial write, since either means bytes were
    // lost.
    if (n < count) FLastError = GetLastOSError();
    return n < 0 ? 0 : n;
}

int64_t THandleStream::Seek(int64_t offset, TSeekOrigin origin) {
    return FileSeek(FHandle, offset, static_cast<int>(origin));
}

void THandleStream::SetSize(int64_t newSize) {
    if (!FileTruncate(FHandle, newSize)) {
        // Taken before the message is built, because later system calls may overwrite it.
        const int error = GetLastOSError();
        throw EStreamError(SysErrorMessage(error), error);
    }
    // After shrinking, a position beyond the new end is pulled back to it, so the next write does
    // not leave a gap.
    if (Position() > newSize) Seek(newSize, soBeginning);
}

// ---- TFileStream

namespace {
THandle OpenOrRaise(const std::string& fileName, uint16_t mode) {
    // All bits of fmCreate must be set; a mode sharing just some of them opens an existing file.
    if ((mode & fmCreate) == fmCreate) {
        const THandle h = FileCreate(fileName, mode);
        if (h == InvalidHandle) {
            const int error = GetLastOSError();
            throw EFCreateError(Format("Cannot create file \"%s\". %s", fileName.c_str(),
                                       SysErrorMessage(error).c_str()),
                                error);
        }
        return h;
    }
    const THandle h = FileOpen(fileName, mode);
    if (h == InvalidHandle) {
        const int error = GetLastOSError();
        throw EFOpenError(
            Format("Cannot open file \"%s\". %s", fileName.c_str(), SysErrorMessage(error).c_str()),
            error);
    }
    return h;
}
}  // namespace

// The handle is opened before the base is constructed, so when opening raises, no destructor runs
// and no handle is left to close.
TFileStream::TFileStream(const std::string& fileName, uint16_t mode)
    : THandleStream(OpenOrRaise(fileName, mode)), FFileName(fileName) {}

TFileStream::TFileStream(THandle adoptedHandle, std::string fileName)
    : THandleStream(adoptedHandle), FFileName(std::move(fileName)) {}

TFileStream::~TFileStream() {
    // The base class does not own its handle, so this is where it is closed, whichever constructor
    // supplied it.
    FileClose(FHandle);
}

std::unique_ptr<TFileStream> TFileStream::OpenRegular(const std::string& fileName, uint16_t mode) {
    bool notRegular = false;
    const THandle h = FileOpenRegular(fileName, mode, notRegular);
    if (h == InvalidHandle) {
        const int error = GetLastOSError();
        throw EFOpenError(
            Format("Cannot open file \"%s\". %s", fileName.c_str(),
                   notRegular ? "Not a regular file" : SysErrorMessage(error).c_str()),
            error);
    }
    return std::make_unique<TFileStream>(h, fileName);
}

// ---- TMemoryStream

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
    // Negative when the position lies past the end; the clamp below then makes the read return 0
    // bytes.
    const int64_t avail = static_cast<int64_t>(FData.size()) - FPosition;
    const int64_t n = std::max<int64_t>(0, std::min(count, avail));
    if (n > 0) std::memcpy(buffer, FData.data() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    const int64_t end = FPosition + count;
    // Grows only when the write passes the end, so overwriting in the middle keeps the tail.
    // Writing past the end fills the gap with zero bytes.
    if (end > static_cast<int64_t>(FData.size())) FData.resize(static_cast<size_t>(end));
    std::memcpy(FData.data() + FPosition, buffer, static_cast<size_t>(count));
    FPosition = end;
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
    switch (origin) {
        case soBeginning:
            FPosition = offset;
            break;
        case soCurrent:
            FPosition += offset;
            break;
        case soEnd:
            FPosition = static_cast<int64_t>(FData.size()) + offset;
            break;
        default:
            RaiseInvalidSeekOrigin(origin);
    }
    // A target before the start lands on 0: in a 10-byte stream, Seek(-15, soEnd) gives -5, then
    // 0. A target past the end is kept and does not grow the data.
    if (FPosition < 0) FPosition = 0;
    return FPosition;
}

void TMemoryStream::SetSize(int64_t newSize) {
    FData.resize(static_cast<size_t>(std::max<int64_t>(0, newSize)));
    FPosition = std::min(FPosition, static_cast<int64_t>(FData.size()));
}

void TMemoryStream::Clear() {
    FData.clear();
    FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream& source) {
    source.SetPosition(0);
    const int64_t size = source.Size();
    FData.resize(static_cast<size_t>(size));
    source.ReadBuffer(FData.data(), size);
    FPosition = 0;
}

void TMemoryStream::SaveToStream(TStream& dest) {
    // Writes the whole buffer whatever FPosition is, and leaves FPosition unchanged.
    dest.WriteBuffer(FData.data(), static_cast<int64_t>(FData.size()));
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
    TFileStream f(fileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(f);
}

void TMemoryStream::SaveToFile(const std::string& fileName) {
    TFileStream f(fileName, fmCreate);
    SaveToStream(f);
}

}  // namespace vexa
