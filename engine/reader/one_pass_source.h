// The bytes of an archive read once, front to back, from a stream that cannot seek (a pipe),
// and the three ways an entry's stored bytes are cut out of them: by the size its local
// header gives, by the end of its compressed stream, or by the data descriptor after them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/codec/stream_end.h"
#include "engine/codec/zip_crypto.h"
#include "engine/layers/byte_layers.h"
#include "support/stream.h"

namespace vexa {

// A read buffer over the stream that takes bytes back: a decoder's source reads ahead of
// the entry's end, and what it read past it is the start of the next record.
class TPushBackSource {
  public:
    explicit TPushBackSource(TStream& In) : FIn(In) {}
    // Up to into.size() bytes; 0 only at the stream's end.
    size_t Read(std::span<uint8_t> into);
    // Exactly into.size() bytes, or fewer at the stream's end (the count).
    size_t ReadFull(std::span<uint8_t> into);
    // The bytes go back in front of what is still to be read.
    void Unread(std::span<const uint8_t> bytes);
    // The next bytes without taking them (fewer at the stream's end).
    std::span<const uint8_t> Peek(size_t count);
    void Skip(size_t count);
    // Bytes taken from the front so far: the position in the archive.
    int64_t Position() const { return FTaken; }

  private:
    bool Fill(size_t atLeast);
    size_t Held() const { return FBuffer.size() - FAt; }

    TStream& FIn;
    std::vector<uint8_t> FBuffer;
    size_t FAt = 0;
    int64_t FTaken = 0;
    bool FEnded = false;
};

// How the stored bytes of one entry end.
enum class TDataEnd : uint8_t {
    Sized,       // the local header gave their size
    StreamEnd,   // the end of their compressed stream
    Descriptor,  // the first data descriptor whose size is the distance travelled
};

// One entry's stored bytes out of the archive. Traditional encryption is undone here, so a
// compressed stream's end is found in the plain bytes; AES is left to the entry's pipeline
// (its data end by size or by descriptor, found in the stored bytes).
class TOnePassEntrySource final : public TByteSource {
  public:
    struct TSetup {
        TDataEnd End = TDataEnd::Sized;
        uint64_t Size = 0;         // Sized: the stored bytes after any Before
        uint64_t Before = 0;       // stored bytes already taken (an encryption header)
        size_t Trailer = 0;        // Descriptor: bytes before it that are no data (AES code)
        bool PlainStored = false;  // Descriptor: its CRC must be the bytes' own
        std::unique_ptr<TStreamEnd> Finder;     // StreamEnd
        std::optional<TZipCrypto> Traditional;  // keys past the header
        std::function<void()> CheckPoint;
    };
    TOnePassEntrySource(TPushBackSource& Archive, TSetup Setup);
    int64_t Read(uint8_t* buffer, int64_t count) override;

    // After the data: where they were found to end, and how many stored bytes they took
    // (with Before). False for an entry whose end could not be found: the archive ended
    // inside it, or its compressed stream is damaged.
    bool EndFound() const { return FEndFound; }
    uint64_t StoredBytes() const { return FSetup.Before + FDelivered + FTrailerBytes.size(); }
    uint64_t DecodedByFinder() const { return FSetup.Finder ? FSetup.Finder->Decoded() : 0; }
    // Descriptor: the bytes between the data and the descriptor (an AES code).
    std::span<const uint8_t> Trailer() const { return FTrailerBytes; }
    // Reads the rest of the entry's data without handing them on (an entry skipped or failed
    // early): afterwards the archive is at whatever follows them.
    void Drain(const std::function<void(std::span<const uint8_t>)>& Seen);
    // Sized: the data bytes (after Before).
    uint64_t DataSize() const { return FSetup.Size; }

  private:
    int64_t ReadSized(uint8_t* buffer, int64_t count);
    int64_t ReadToStreamEnd(uint8_t* buffer, int64_t count);
    int64_t ReadToDescriptor(uint8_t* buffer, int64_t count);
    std::optional<size_t> DescriptorAt(std::span<const uint8_t> held, size_t at) const;

    TPushBackSource& FArchive;
    TSetup FSetup;
    uint64_t FDelivered = 0;  // stored bytes handed on
    uint32_t FCrc = CrcSeed;  // of the bytes handed on (PlainStored)
    bool FDone = false;
    bool FEndFound = false;
    std::vector<uint8_t> FRaw;
    std::vector<uint8_t> FTrailerBytes;
};

}  // namespace vexa
