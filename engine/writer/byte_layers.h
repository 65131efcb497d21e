// The byte path of one entry being packed, assembled from small layers:
//   source -> progress -> CRC-and-size counter -> codec (store or deflate) -> cipher -> archive
// Bytes are pulled up the reading side (a TByteSource over the one below) and pushed down the
// writing side (a TByteSink over the one below); the codec sits between the two.
#pragma once

#include <cstdint>
#include <functional>

#include "support/stream.h"

namespace vexa {

class TByteSource {
  public:
    virtual ~TByteSource() = default;
    // Up to count bytes; 0 at the end (a read error also ends the source early).
    virtual int64_t Read(uint8_t* buffer, int64_t count) = 0;
};

class TByteSink {
  public:
    virtual ~TByteSink() = default;
    // All count bytes or a raise. A layer may change the bytes in place.
    virtual void Write(uint8_t* buffer, int64_t count) = 0;
};

// Reports every block read (the running entry's and the run's percentages).
class TProgressLayer : public TByteSource {
  public:
    TProgressLayer(TByteSource& below, std::function<void(int64_t)> onBytes)
        : FBelow(below), FOnBytes(std::move(onBytes)) {}
    int64_t Read(uint8_t* buffer, int64_t count) override;

  private:
    TByteSource& FBelow;
    std::function<void(int64_t)> FOnBytes;
};

// The CRC-32 and the number of the bytes that passed: the entry's uncompressed data.
class TCrcCounter : public TByteSource {
  public:
    explicit TCrcCounter(TByteSource& below);
    int64_t Read(uint8_t* buffer, int64_t count) override;
    uint32_t Crc() const;  // finished (inverted) value
    int64_t Count() const { return FCount; }

  private:
    TByteSource& FBelow;
    uint32_t FCrc;
    int64_t FCount = 0;
};

// Encrypts the bytes in place on their way (to the archive, or into the codec when the
// entry encrypts before compressing); with no cipher the bytes pass unchanged.
class TCipherLayer : public TByteSink, public TByteSource {
  public:
    using TCipher = std::function<void(uint8_t* buffer, int64_t count)>;
    // Below one side only: a sink for after the codec, a source for before it.
    TCipherLayer(TByteSink& below, TCipher cipher) : FSink(&below), FCipher(std::move(cipher)) {}
    TCipherLayer(TByteSource& below, TCipher cipher)
        : FSource(&below), FCipher(std::move(cipher)) {}
    void Write(uint8_t* buffer, int64_t count) override;
    int64_t Read(uint8_t* buffer, int64_t count) override;
    // The cipher's own bytes around the data: a header before, a trailer after.
    void SetFraming(std::function<void()> header, std::function<void()> trailer) {
        FHeader = std::move(header);
        FTrailer = std::move(trailer);
    }
    void Begin() {
        if (FHeader) FHeader();
    }
    void End() {
        if (FTrailer) FTrailer();
    }

  private:
    TByteSink* FSink = nullptr;
    TByteSource* FSource = nullptr;
    TCipher FCipher;
    std::function<void()> FHeader;
    std::function<void()> FTrailer;
};

// Writes into the archive being built and counts what the current part received. Moving
// between parts lives here: with the part hooks set, data that do not fit the current part
// go on in the next one.
class TArchiveSink : public TByteSink {
  public:
    TArchiveSink(TStream& archive, int64_t& partBytes, std::function<void()> afterWrite)
        : FArchive(archive), FPartBytes(partBytes), FAfterWrite(std::move(afterWrite)) {}
    void SetParts(std::function<int64_t()> roomLeft, std::function<void()> nextPart) {
        FRoomLeft = std::move(roomLeft);
        FNextPart = std::move(nextPart);
    }
    bool MultiPart() const { return static_cast<bool>(FRoomLeft); }
    // Starts a new part when fewer than `needed` bytes fit the current one; true when it did.
    bool MakeRoom(int64_t needed);
    void Write(uint8_t* buffer, int64_t count) override;
    TStream& Archive() { return FArchive; }

  private:
    TStream& FArchive;
    int64_t& FPartBytes;
    std::function<void()> FAfterWrite;
    std::function<int64_t()> FRoomLeft;
    std::function<void()> FNextPart;
};

}  // namespace vexa
