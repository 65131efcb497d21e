// A read/write buffer in front of another stream, so that the many 2- and 4-byte header
// reads and writes cost no system call each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "support/stream.h"

namespace vexa {

// bsRead: the buffer holds bytes read ahead from the wrapped stream; bsWrite: it holds
// bytes not yet written to it; bsUnknown: nothing pending.
enum TS_BufferState : int { bsUnknown = 0, bsRead = 1, bsWrite = 2 };

// Wraps a stream it does not own. While wrapped, move that stream only through this one:
// its position is remembered rather than asked for, which keeps Position() free.
//
// A failed write is never hidden. Write returns how many of the caller's bytes reached the
// wrapped stream or still wait in the buffer; when a flush comes up short, the Write that
// triggered it counts only its own bytes that really got through, and the loss is kept.
// A Read or SetSize that has to flush raises EWriteError when the flush fails, Seek raises
// "Seek error". Writers call Close() before destroying the stream: it flushes, commits the
// file to disk when FlushOnDestroy applies, and raises when anything written was lost or
// the commit failed. The destructor does the same on a best-effort basis and never raises.
class TS_BufferStream : public TStream {
  public:
    // bufferSize 0 makes an unbuffered pass-through. startPosition: where the wrapped stream
    // stands, when the caller knows it (a file just opened is at 0); -1 asks the stream.
    TS_BufferStream(TStream& stream, uint32_t bufferSize, int64_t startPosition = -1);
    ~TS_BufferStream() override;

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    // soEnd counts back from the logical end whatever the offset's sign. A seek to the
    // current position keeps the buffer as it is.
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    // The wrapped stream's size, or the end of pending bytes past it; flushes nothing.
    int64_t GetSize() override;
    // Writes out pending bytes and drops read-ahead first, so the new size is exact.
    void SetSize(int64_t newSize) override;

    // Refills from the wrapped stream; true when at least one byte came.
    virtual bool FillBuffer();
    // Writes the pending bytes; true when the wrapped stream accepted all of them.
    virtual bool FlushBuffer();
    // Pushes one byte back in front of the read position; raises EStreamError
    // "Putback overflow" when no byte was read from the current buffer (after a seek, a
    // write or before the first read).
    virtual void PutBack(uint8_t byte);
    bool IsEof();

    // Flush, commit when FlushOnDestroy applies, raise EWriteError when written bytes were
    // lost (now or earlier) and EInOutError when the commit fails. May be called again.
    void Close() override;

    bool FlushOnDestroy() const { return FFlushOnDestroy; }
    void SetFlushOnDestroy(bool value) { FFlushOnDestroy = value; }
    bool Written() const { return FWritten; }  // some Write has been made
    // The system's reason for the bytes lost so far (0: none lost, or no reason known).
    int LostError() const { return FLostError; }
    // The wrapped file's last failed read or short write (THandleStream::LastError); 0 for
    // a stream that is not a file.
    int FileError() const { return FHandleStream ? FHandleStream->LastError() : 0; }
    TS_BufferState State() const { return FState; }

    // Fired after every refill and every flush of the buffer (a large block that bypasses
    // the buffer fires neither).
    std::function<void(TS_BufferStream* Sender)> OnFillBuffer;
    std::function<void(TS_BufferStream* Sender)> OnFlushBuffer;

  protected:
    virtual void DoFillBuffer();
    virtual void DoFlushBuffer();
    int64_t LogicalPosition() const;
    // The destructor's work, for a derived class that must run it before its members die.
    void FinishQuietly() noexcept;

  private:
    int64_t ReadThrough(uint8_t* dest, int64_t count);
    int64_t WriteThrough(const uint8_t* src, int64_t count);
    int64_t ReadDirect(uint8_t* dest, int64_t count);
    int64_t WriteDirect(const uint8_t* src, int64_t count);
    void DropBuffer();  // flush or give back read-ahead; afterwards bsUnknown
    int64_t WrappedSize();
    int64_t LogicalSize();
    void NoteLostBytes(int64_t count);
    [[noreturn]] void RaiseLostWrite() const;
    void Commit();

    TStream* FStream;
    THandleStream* FHandleStream;  // the same stream when it is a file: it can be committed
    std::unique_ptr<uint8_t[]> FBuffer;
    size_t FBufSize;
    size_t FBufPtr = 0;  // reading: next byte to hand out; writing: next free byte
    size_t FBufEnd = 0;  // reading: one past the last valid byte
    int64_t FStreamPos;  // position of the wrapped stream
    TS_BufferState FState = bsUnknown;
    bool FFlushOnDestroy = false;
    bool FWritten = false;
    bool FUncommitted = false;      // written since the last Close
    int64_t FLastFlushWritten = 0;  // bytes the last FlushBuffer got through
    int64_t FLostBytes = 0;         // written bytes that never reached the wrapped stream
    int FLostError = 0;             // the system's reason, for a file
};

}  // namespace vexa
