// The stream abstraction every reader and writer of the engine works through.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace vexa {

// Plain enum: callers may pass any number, and the streams reject the unknown ones.
enum TSeekOrigin : int { soBeginning = 0, soCurrent = 1, soEnd = 2 };

// The streams' own texts; the engine's message table refers to these under its numbers.
inline constexpr const char* kSeekErrorText = "Seek error";
inline constexpr const char* kInvalidSeekOriginText = "Invalid seek origin (%d)";
inline constexpr const char* kPutbackOverflowText = "Putback overflow";

// Raises EStreamError "Invalid seek origin (<n>)": every stream's answer to an unknown origin.
[[noreturn]] void RaiseInvalidSeekOrigin(TSeekOrigin origin);

class TStream {
  public:
    TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;
    virtual ~TStream() = default;

    // Both return the number of bytes moved; fewer than asked is not an error here.
    virtual int64_t Read(void* buffer, int64_t count) = 0;
    virtual int64_t Write(const void* buffer, int64_t count) = 0;
    // Returns the new position.
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
    virtual int64_t GetSize();
    virtual void SetSize(int64_t newSize) = 0;
    // Finishes writing: whatever the stream still holds goes out, and a loss of written bytes
    // raises. Streams that hold nothing back have nothing to do. May be called again.
    virtual void Close() {}

    int64_t Position() { return Seek(0, soCurrent); }
    void SetPosition(int64_t pos) { Seek(pos, soBeginning); }
    int64_t Size() { return GetSize(); }

    // All or nothing: raise EReadError "Stream read error" / EWriteError "Stream write error".
    void ReadBuffer(void* buffer, int64_t count);
    void WriteBuffer(const void* buffer, int64_t count);
    // Copies count bytes from source's current position (count 0: all of source from its
    // start). Returns the bytes copied; raises when source or this stream comes up short.
    int64_t CopyFrom(TStream& source, int64_t count);
};

// A stream over an operating-system file handle it does not own.
class THandleStream : public TStream {
  public:
    explicit THandleStream(THandle handle) : FHandle(handle) {}
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    void SetSize(int64_t newSize) override;
    THandle Handle() const { return FHandle; }
    // Why the last read that failed or write that fell short did (an errno; 0: none did).
    // Read and Write only count bytes, so the reason stays with the stream.
    int LastError() const { return FLastError; }

  protected:
    THandle FHandle;

  private:
    int FLastError = 0;
};

// A named file, opened or created with the platform open modes (fmCreate, fmOpenRead, ...).
// Raises EFCreateError / EFOpenError with the system's message when that fails.
class TFileStream : public THandleStream {
  public:
    TFileStream(const std::string& fileName, uint16_t mode);
    // Takes over a handle opened elsewhere (closed with the stream); fileName only names it.
    TFileStream(THandle adoptedHandle, std::string fileName);
    ~TFileStream() override;
    const std::string& FileName() const { return FFileName; }

    // An existing regular file, never created: a FIFO, device or socket raises EFOpenError at
    // once instead of waiting for a writer or reading without end.
    static std::unique_ptr<TFileStream> OpenRegular(const std::string& fileName, uint16_t mode);

  private:
    std::string FFileName;
};

// A growable stream in memory.
class TMemoryStream : public TStream {
  public:
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t GetSize() override { return static_cast<int64_t>(FData.size()); }
    void SetSize(int64_t newSize) override;

    uint8_t* Memory() { return FData.data(); }
    const std::vector<uint8_t>& Data() const { return FData; }
    void Clear();
    void LoadFromFile(const std::string& fileName);
    void SaveToFile(const std::string& fileName);
    void LoadFromStream(TStream& source);
    void SaveToStream(TStream& dest);

  private:
    std::vector<uint8_t> FData;
    int64_t FPosition = 0;
};

}  // namespace vexa
