#include "support/buffered_stream.h"

#include <algorithm>
#include <cstring>

#include "support/exceptions.h"

namespace vexa {

// The stream must outlive this object, which keeps a plain pointer to it. A negative startPosition
// asks the stream, and a failed query counts as 0. FHandleStream stays null for a stream that is
// not a file, which turns off commits and system error texts.
TS_BufferStream::TS_BufferStream(TStream& stream, uint32_t bufferSize, int64_t startPosition)
    : FStream(&stream),
      FHandleStream(dynamic_cast<THandleStream*>(&stream)),
      FBuffer(std::make_unique_for_overwrite<uint8_t[]>(bufferSize)),
      FBufSize(bufferSize),
      FStreamPos(startPosition >= 0 ? startPosition
                                    : std::max<int64_t>(0, stream.Seek(0, soCurrent))) {}

TS_BufferStream::~TS_BufferStream() {
    FinishQuietly();
}

// Safe to run twice, as when a derived destructor calls it before the base one: the first run
// leaves no pending bytes and clears FUncommitted. A short flush goes unreported here.
void TS_BufferStream::FinishQuietly() noexcept {
    try {
        if (FState == bsWrite) FlushBuffer();
        if (FFlushOnDestroy && FUncommitted && FHandleStream) FileCommit(FHandleStream->Handle());
        FUncommitted = false;
    } catch (...) {
        // Destruction cannot report; Close() is the call that does.
    }
}

// The wrapped stream is ahead of the caller when reading and behind when writing. After a
// 4096-byte fill from position 0 with 10 bytes consumed, this gives 4096 - 4086 = 10; with the
// stream at 100 and 6 bytes pending it gives 106.
int64_t TS_BufferStream::LogicalPosition() const {
    switch (FState) {
        case bsRead:
            return FStreamPos - static_cast<int64_t>(FBufEnd - FBufPtr);
        case bsWrite:
            return FStreamPos + static_cast<int64_t>(FBufPtr);
        default:
            return FStreamPos;
    }
}

// ---- reading

int64_t TS_BufferStream::Read(void* buffer, int64_t count) {
    // The count > 0 test must come before the cast, or a negative count would turn into a huge
    // unsigned one.
    if (FState == bsRead && count > 0 && static_cast<uint64_t>(count) <= FBufEnd - FBufPtr) {
        std::memcpy(buffer, FBuffer.get() + FBufPtr, static_cast<size_t>(count));
        FBufPtr += static_cast<size_t>(count);
        return count;
    }
    return ReadThrough(static_cast<uint8_t*>(buffer), count);
}

int64_t TS_BufferStream::ReadThrough(uint8_t* dest, int64_t count) {
    if (FState == bsWrite && !FlushBuffer()) RaiseLostWrite();
    // Pointers left from writing mean nothing for reading; making them equal forces a refill.
    if (FState != bsRead) FBufPtr = FBufEnd = 0;
    int64_t total = 0;
    while (count > 0) {
        if (FBufPtr == FBufEnd) {
            // Tested again after the buffer runs out. With a 4096-byte buffer holding 100 unread
            // bytes, a request for 10000 copies 100 and reads the other 9900 directly.
            if (static_cast<uint64_t>(count) >= FBufSize) return total + ReadDirect(dest, count);
            if (!FillBuffer()) break;
        }
        const size_t n = std::min(static_cast<size_t>(count), FBufEnd - FBufPtr);
        std::memcpy(dest, FBuffer.get() + FBufPtr, n);
        FBufPtr += n;
        dest += n;
        count -= static_cast<int64_t>(n);
        total += static_cast<int64_t>(n);
    }
    return total;
}

// A block at least as large as the buffer goes straight to the caller: copying it through
// the buffer would only cost time.
int64_t TS_BufferStream::ReadDirect(uint8_t* dest, int64_t count) {
    int64_t total = 0;
    while (total < count) {
        // The wrapped stream may deliver less than asked, so reading goes on until the block is
        // complete or nothing more comes.
        const int64_t n = FStream->Read(dest + total, count - total);
        if (n <= 0) break;
        total += n;
    }
    FStreamPos += total;
    if (total > 0) {
        // An empty read buffer whose whole length is room for PutBack.
        FState = bsRead;
        FBufPtr = FBufEnd = FBufSize;
    }
    return total;
}

// Call this only when the read-ahead is used up: unread bytes are overwritten, and the position
// would jump past them. At the end of the stream the state becomes bsUnknown, and the event still
// fires.
bool TS_BufferStream::FillBuffer() {
    if (FState == bsWrite && !FlushBuffer()) RaiseLostWrite();
    const int64_t n =
        std::max<int64_t>(0, FStream->Read(FBuffer.get(), static_cast<int64_t>(FBufSize)));
    FStreamPos += n;
    FBufPtr = 0;
    FBufEnd = static_cast<size_t>(n);
    FState = n > 0 ? bsRead : bsUnknown;
    DoFillBuffer();
    return n > 0;
}

// Changes only the buffer, never the wrapped stream. The logical position moves back by one
// because FBufPtr does.
void TS_BufferStream::PutBack(uint8_t byte) {
    if (FState != bsRead || FBufPtr == 0) throw EStreamError(kPutbackOverflowText);
    FBuffer[--FBufPtr] = byte;
}

bool TS_BufferStream::IsEof() {
    // Unread bytes settle the question without asking for the size. Otherwise the position is
    // compared with >=, since a seek may have gone past the end.
    if (FState == bsRead && FBufPtr != FBufEnd) return false;
    return LogicalPosition() >= WrappedSize();
}

// ---- writing

int64_t TS_BufferStream::Write(const void* buffer, int64_t count) {
    // Strictly less than the room left: a buffer that becomes full is flushed at once.
    if (FState == bsWrite && count > 0 && static_cast<uint64_t>(count) < FBufSize - FBufPtr) {
        // FWritten and FUncommitted need no update here: bsWrite is entered only through
        // WriteThrough, which has already set both.
        std::memcpy(FBuffer.get() + FBufPtr, buffer, static_cast<size_t>(count));
        FBufPtr += static_cast<size_t>(count);
        return count;
    }
    return WriteThrough(static_cast<const uint8_t*>(buffer), count);
}

int64_t TS_BufferStream::WriteThrough(const uint8_t* src, int64_t count) {
    if (count <= 0) return 0;
    if (FState == bsRead) DropBuffer();  // write at the logical position, not past read-ahead
    if (FState != bsWrite) FBufPtr = 0;
    FWritten = true;
    FUncommitted = true;

    int64_t reached = 0;   // the caller's bytes now in the wrapped stream
    int64_t buffered = 0;  // the caller's bytes waiting in the buffer
    while (count > 0) {
        // The bypass needs an empty buffer, or the large block would overtake bytes written
        // earlier. With a buffer size of 0 this branch takes every write.
        if (FBufPtr == 0 && static_cast<uint64_t>(count) >= FBufSize) {
            // Bypass the buffer for a large block; what gets through is all we can claim.
            FState = bsUnknown;
            return reached + WriteDirect(src, count);
        }
        const size_t n = std::min(static_cast<size_t>(count), FBufSize - FBufPtr);
        std::memcpy(FBuffer.get() + FBufPtr, src, n);
        FBufPtr += n;
        src += n;
        count -= static_cast<int64_t>(n);
        buffered += static_cast<int64_t>(n);
        FState = bsWrite;
        if (FBufPtr == FBufSize) {
            // Bytes of earlier calls sit in front of ours; they were counted back then.
            const int64_t earlier = static_cast<int64_t>(FBufSize) - buffered;
            // Say the buffer holds 8 bytes, 6 of them from earlier calls, and 5 more arrive: 2 fit
            // and trigger the flush. If only 7 bytes get out, earlier is 6 and this call reports 7
            // - 6 = 1.
            if (!FlushBuffer()) return reached + std::max<int64_t>(0, FLastFlushWritten - earlier);
            reached += buffered;
            buffered = 0;
        }
    }
    FState = FBufPtr > 0 ? bsWrite : bsUnknown;
    return reached + buffered;
}

int64_t TS_BufferStream::WriteDirect(const uint8_t* src, int64_t count) {
    // An error result below zero counts as nothing written, so a failed write of 10 bytes records
    // 10 lost bytes.
    const int64_t n = std::clamp<int64_t>(FStream->Write(src, count), 0, count);
    FStreamPos += n;
    if (n < count) NoteLostBytes(count - n);
    return n;
}

bool TS_BufferStream::FlushBuffer() {
    if (FState != bsWrite) return true;  // read-ahead must never be written back
    const auto pending = static_cast<int64_t>(FBufPtr);
    // The buffer is emptied before writing, so bytes that fail are recorded as lost and not tried
    // again by a later flush. It also means the event handler sees a settled state.
    FBufPtr = 0;
    FState = bsUnknown;
    FLastFlushWritten = WriteDirect(FBuffer.get(), pending);
    DoFlushBuffer();
    return FLastFlushWritten == pending;
}

void TS_BufferStream::NoteLostBytes(int64_t count) {
    FLostBytes += count;
    if (FHandleStream) FLostError = FHandleStream->LastError();
}

namespace {
// The file's name for messages, or "" when the stream is not a named file.
std::string QuotedFileName(const TStream* stream) {
    const auto* file = dynamic_cast<const TFileStream*>(stream);
    return file ? " \"" + file->FileName() + "\"" : std::string();
}
}  // namespace

void TS_BufferStream::RaiseLostWrite() const {
    const auto lost = static_cast<long long>(FLostBytes);
    if (!FHandleStream)
        throw EWriteError(Format("Stream write error: %lld bytes were not written", lost));
    const std::string reason = FLostError ? " " + SysErrorMessage(FLostError) : std::string();
    throw EWriteError(Format("Cannot write file%s: %lld bytes were not written.%s",
                             QuotedFileName(FStream).c_str(), lost, reason.c_str()),
                      FLostError);
}

// ---- positioning and size

void TS_BufferStream::DropBuffer() {
    if (FState == bsWrite && !FlushBuffer()) RaiseLostWrite();
    // With unread bytes the wrapped stream stands too far ahead and is moved back to the caller's
    // position. Once all are consumed the two positions agree and no seek is needed.
    if (FState == bsRead && FBufPtr != FBufEnd) {
        const int64_t pos = LogicalPosition();
        const int64_t r = FStream->Seek(pos, soBeginning);
        if (r != pos) throw Exception(kSeekErrorText);
        FStreamPos = r;
    }
    FState = bsUnknown;
    FBufPtr = FBufEnd = 0;
}

int64_t TS_BufferStream::Seek(int64_t offset, TSeekOrigin origin) {
    const int64_t current = LogicalPosition();
    int64_t target = 0;
    switch (origin) {
        case soBeginning:
            target = offset;
            break;
        case soCurrent:
            if (__builtin_add_overflow(current, offset, &target)) throw Exception(kSeekErrorText);
            break;
        case soEnd: {
            // LogicalSize includes pending bytes, so the target is right before anything is
            // flushed. With a size of 104, offsets -4 and 4 both give 100.
            const int64_t size = LogicalSize();
            target = offset < 0 ? size + offset : size - offset;
            break;
        }
        default:
            RaiseInvalidSeekOrigin(origin);
    }
    if (target == current) return current;

    if (FState == bsWrite && !FlushBuffer()) throw Exception(kSeekErrorText);
    FState = bsUnknown;
    FBufPtr = FBufEnd = 0;
    // The target is passed as an absolute position because the wrapped stream's own position can
    // differ from the caller's.
    const int64_t r = FStream->Seek(target, soBeginning);
    if (r < 0) {
        // Refused (a negative target): stay where we were, read-ahead given back.
        const int64_t back = FStream->Seek(current, soBeginning);
        if (back >= 0) FStreamPos = back;
        return r;
    }
    FStreamPos = r;
    return r;
}

int64_t TS_BufferStream::WrappedSize() {
    if (FHandleStream) {
        const int64_t size = FileSizeOf(FHandleStream->Handle());
        if (size >= 0) return size;
    }
    return FStream->GetSize();
}

// Pending bytes may reach past the wrapped stream's end; a mere position past it does not
// make the stream any larger.
int64_t TS_BufferStream::LogicalSize() {
    const int64_t wrapped = WrappedSize();
    // With 100 bytes in the wrapped stream and 6 pending from position 98, the size is 104.
    return FState == bsWrite ? std::max(LogicalPosition(), wrapped) : wrapped;
}

int64_t TS_BufferStream::GetSize() {
    return LogicalSize();
}

void TS_BufferStream::SetSize(int64_t newSize) {
    DropBuffer();
    FStream->SetSize(newSize);
    // Resizing may have moved the wrapped stream, so its position is asked for again.
    FStreamPos = FStream->Seek(0, soCurrent);
}

// ---- finishing

void TS_BufferStream::Close() {
    // The flush result can be ignored because a shortfall is already in FLostBytes. That count is
    // never reset, so after a loss each further Close raises again. Raising comes before the
    // commit and leaves FUncommitted set.
    if (FState == bsWrite) FlushBuffer();
    if (FLostBytes > 0) RaiseLostWrite();
    if (FFlushOnDestroy && FUncommitted) Commit();
    FUncommitted = false;
}

void TS_BufferStream::Commit() {
    if (!FHandleStream || FileCommit(FHandleStream->Handle())) return;
    // Read the error before building the message, as the calls in between could change it.
    const int error = GetLastOSError();
    throw EInOutError(Format("Cannot commit file%s to disk. %s", QuotedFileName(FStream).c_str(),
                             SysErrorMessage(error).c_str()),
                      error);
}

void TS_BufferStream::DoFillBuffer() {
    if (OnFillBuffer) OnFillBuffer(this);
}

void TS_BufferStream::DoFlushBuffer() {
    if (OnFlushBuffer) OnFlushBuffer(this);
}

}  // namespace vexa
