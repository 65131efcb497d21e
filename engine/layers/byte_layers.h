// The small layers an entry's bytes pass through, on both sides: the writer pulls a source
// up through them and pushes the result down into the archive; the reader pulls compressed
// bytes up out of the archive and pushes decoded ones down to the entry's target.
// Each layer sits over the one below it and does one thing to the bytes that pass.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "support/crc32.h"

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

// Writes all of `bytes` to `out` in pieces of at most `piece` bytes.
void WriteInPieces(TByteSink& out, std::span<uint8_t> bytes, size_t piece);

// A sink that leaves the bytes as they are: decoded bytes, which belong to the decoder.
class TConstByteSink {
  public:
    virtual ~TConstByteSink() = default;
    // All the bytes or a raise.
    virtual void Write(std::span<const uint8_t> bytes) = 0;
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

// The same on the way down: a block is reported once the sink below has taken it.
class TProgressSink : public TConstByteSink {
  public:
    TProgressSink(TConstByteSink& below, std::function<void(int64_t)> onBytes)
        : FBelow(below), FOnBytes(std::move(onBytes)) {}
    void Write(std::span<const uint8_t> bytes) override;

  private:
    TConstByteSink& FBelow;
    std::function<void(int64_t)> FOnBytes;
};

// The CRC-32 and the number of the bytes that passed: an entry's uncompressed data.
class TCrcTally {
  public:
    void Add(const uint8_t* bytes, int64_t count);
    uint32_t Crc() const;  // finished (inverted) value
    int64_t Count() const { return FCount; }

  private:
    uint32_t FCrc = CrcSeed;
    int64_t FCount = 0;
};

// Counts what is read through it (the writer's source).
class TCrcCounter : public TByteSource, public TCrcTally {
  public:
    explicit TCrcCounter(TByteSource& below) : FBelow(below) {}
    int64_t Read(uint8_t* buffer, int64_t count) override;

  private:
    TByteSource& FBelow;
};

// Counts what is written through it (the reader's decoded bytes).
class TCrcSink : public TConstByteSink, public TCrcTally {
  public:
    explicit TCrcSink(TConstByteSink& below) : FBelow(below) {}
    void Write(std::span<const uint8_t> bytes) override;

  private:
    TConstByteSink& FBelow;
};

// Encrypts or decrypts the bytes on their way; with no cipher the bytes pass unchanged.
// Over a source or a sink the bytes change in place; over a sink that leaves bytes as they
// are, a copy is changed and passed on.
class TCipherLayer : public TByteSink, public TByteSource, public TConstByteSink {
  public:
    using TCipher = std::function<void(uint8_t* buffer, int64_t count)>;
    // Below one side only: a sink for after the codec, a source for before it.
    TCipherLayer(TByteSink& below, TCipher cipher) : FSink(&below), FCipher(std::move(cipher)) {}
    TCipherLayer(TByteSource& below, TCipher cipher)
        : FSource(&below), FCipher(std::move(cipher)) {}
    TCipherLayer(TConstByteSink& below, TCipher cipher)
        : FConstSink(&below), FCipher(std::move(cipher)) {}
    void Write(uint8_t* buffer, int64_t count) override;
    int64_t Read(uint8_t* buffer, int64_t count) override;
    void Write(std::span<const uint8_t> bytes) override;

  private:
    TByteSink* FSink = nullptr;
    TByteSource* FSource = nullptr;
    TConstByteSink* FConstSink = nullptr;
    TCipher FCipher;
    std::vector<uint8_t> FCopy;
};

}  // namespace vexa
