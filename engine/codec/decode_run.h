// The decoders' side of an extraction: the state every decoder works on for the current entry,
// and the byte-level seam through which it reads compressed bytes and hands on decoded ones.
// Nothing here knows the run around the decoders (targets, progress, the archive).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "engine/codec/decode_outcome.h"
#include "platform/platform.h"

namespace vexa {

// Room in an entry's target for all of its decoded bytes at once: a decoder fills it in
// place, then hands the bytes on from there through WriteDecompressed as usual (they are not
// copied again). Only the first bytes GrowRoom made usable may be touched; it grows as the
// data arrive, never from the declared size alone. Asked for only before the entry's first
// decoded byte. MakeReady: map the new pages at once (false: the writer takes the faults, for
// bytes copied from memory that is let go as they go).
class TDecodedRoom {
  public:
    // Empty when the target cannot make it.
    virtual std::span<uint8_t> RoomForWhole(int64_t size) = 0;
    virtual bool GrowRoom(int64_t upTo, bool makeReady) = 0;
    // The room was not used (the data did not fill it exactly): nothing of it stays, and
    // the target takes its bytes through writes again.
    virtual void GiveBackRoom() = 0;

  protected:
    ~TDecodedRoom() = default;
};

class TWorkerPool;

// Where compressed bytes come from and decoded bytes go. The extraction plugs in here:
// decryption and continuation onto the next part on the way in; CRC, the target, progress
// on the way out. The decoders see nothing of the run around them but this interface.
class TUnZipIO {
  public:
    virtual ~TUnZipIO() = default;
    // Reads up to into.size() compressed bytes of the current entry (already decrypted) and
    // returns how many arrived; 0 means none are left. The run never asks for more than the
    // entry's remaining compressed size, nor more than 32768 at a time.
    virtual size_t ReadCompressed(std::span<uint8_t> into) = 0;
    // Takes the next block of decoded bytes of the current entry (at most 32768).
    virtual void WriteDecompressed(std::span<const uint8_t> bytes) = 0;
    // The target's room for the whole entry, only for an entry whose data are not encrypted;
    // null when the target offers none.
    virtual TDecodedRoom* Room() { return nullptr; }
    // The room was given back: the entry's compressed bytes start again from the first, for
    // another decoder.
    virtual void StartAgain() {}
    // Reads compressed bytes of the current entry at `offset` from its first, from any thread,
    // without moving the reads above (for a decoder that splits one entry's work); 0 at the
    // end or on failure. Only where ReadsCompressedAt says so: plain data of a single file.
    virtual bool ReadsCompressedAt() const { return false; }
    virtual size_t ReadCompressedAt(int64_t /*offset*/, std::span<uint8_t> /*into*/) { return 0; }
};

// The sizes of an entry read in one pass before its data descriptor gives them: the data
// end where their stream ends, and nothing is cut.
inline constexpr int64_t UnknownDecodedSize = INT64_MAX;

inline constexpr uint32_t UnZipBlockSize = 32768;  // reads and flushes never exceed this
inline constexpr size_t UnZipIOBufferSize = 32769;
inline constexpr size_t UnZipSlideBufferSize = 32780;

// Entry n is 2^n - 1.
inline constexpr std::array<uint32_t, 17> MaskBits = {
    0x0000, 0x0001, 0x0003, 0x0007, 0x000F, 0x001F, 0x003F, 0x007F, 0x00FF,
    0x01FF, 0x03FF, 0x07FF, 0x0FFF, 0x1FFF, 0x3FFF, 0x7FFF, 0xFFFF};

// The legacy decoders' working memory; one decoder uses it at a time, each through its own
// view, and each reads only what it has written for the current entry.
union TSlideBuffer {
    std::array<uint8_t, UnZipSlideBufferSize> Bytes;
    struct {
        int16_t Prefix[8193];  // -1: free slot; index 8192 stays free as a scan sentinel
        uint8_t Suffix[8192];
        uint8_t Stack[8192];  // strings are built backwards from the top
    } Shrink;
    struct {
        uint8_t Window[16384];
        uint8_t Followers[256][64];
    } Reduce;
    struct {
        uint8_t Window[32768];
    } Implode;
};
static_assert(sizeof(TSlideBuffer) == UnZipSlideBufferSize);

using TUnZipIOBuffer = std::array<uint8_t, UnZipIOBufferSize>;

// The decoders' state for one entry; StartEntry makes it new, so each field's initial value
// is written once, here.
struct TDecodeEntryState {
    uint32_t InPos = 0;      // next unread byte in InBuffer
    uint32_t InCount = 0;    // bytes left there
    uint32_t OutPos = 0;     // next free byte in OutBuffer
    uint32_t OutCount = 0;   // bytes waiting there
    uint32_t BitBuffer = 0;  // bits above BitCount are always zero
    uint32_t BitCount = 0;
    bool InputEnded = false;
    TDecodeOutcome Outcome;
    int64_t CompressedLeft = 0;  // compressed bytes not yet delivered; negative past the end
    int64_t EntrySize = 0;       // uncompressed size of the entry
    int64_t BytesWritten = 0;    // bytes of this entry handed to the IO
    uint32_t TableEntries = 0;   // decode-table entries allocated for this entry
};

// The decoders' state: the input block and bit reader over the entry's compressed bytes, the
// output buffer and the working memory. Made once per run; the buffers are reused by every
// entry.
struct TDecodeRun : TDecodeEntryState {
    explicit TDecodeRun(TUnZipIO& io);
    TDecodeRun();  // IO is set for each entry

    // Prepares for the next entry: counters and bit input cleared, sizes set.
    void StartEntry(int64_t compressedSize, int64_t uncompressedSize);

    // The next compressed byte into `byte`; false when the entry's compressed bytes are
    // exhausted (CompressedLeft then keeps counting below zero, one per request).
    bool ReadInputByte(uint8_t& byte) {
        if (CompressedLeft <= 0) {
            --CompressedLeft;
            return false;
        }
        if (InCount == 0 && !RefillInput()) {
            CompressedLeft = -1;  // the source ran dry before the declared size
            return false;
        }
        --CompressedLeft;
        --InCount;
        byte = (*InBuffer)[InPos++];
        return true;
    }

    // Everything still buffered or, when nothing is, the next block read; the bytes
    // count as delivered. Empty when the compressed data are exhausted. For decoders that
    // hand whole blocks to a library.
    std::span<const uint8_t> TakeInputBlock();
    // The same, but a block read afresh goes into Room and may fill it: for libraries that
    // work best on large blocks. What is still buffered comes first, as from TakeInputBlock.
    std::span<const uint8_t> TakeInputInto(std::span<uint8_t> Room);

    // After Oversized nothing the decoder finds counts: the data were already cut.
    void FailData(TDataError why) {
        if (Outcome.Error == TDataError::None && !Outcome.Oversized) Outcome.Error = why;
    }

    // Hands OutBuffer[0, OutCount) on. Never passes on more than EntrySize bytes in all: the
    // part that still fits goes out, the rest is dropped and Oversized set.
    void FlushOutput();

    void PutByte(uint8_t c) {
        (*OutBuffer)[OutPos++] = c;
        if (++OutCount == UnZipBlockSize) FlushOutput();
    }

    // Decoded data held whole elsewhere: handed on in the same blocks as through the output
    // buffer (so progress is reported alike), without being copied there first.
    void WriteDecoded(std::span<const uint8_t> bytes);

    // Passes the first n bytes of the slide buffer to the output.
    void FlushBytes(const uint8_t* bytes, uint32_t n) {
        if (n < UnZipBlockSize - OutCount) {  // the common case: fits without a flush
            std::memcpy(OutBuffer->data() + OutPos, bytes, n);
            OutPos += n;
            OutCount += n;
        } else {
            FlushBytesInPieces(bytes, n);
        }
    }

    // Bit input of the shrunk and reduced decoders, least significant bit first.
    void FillBitBuffer() {
        InputEnded = true;
        uint8_t byte;
        while (BitCount < 25 && ReadInputByte(byte)) {
            BitBuffer |= static_cast<uint32_t>(byte) << BitCount;
            BitCount += 8;
            InputEnded = false;
        }
    }

    // n bits, n <= 16. Bits missing past the end of the data read as zero and set
    // InputEnded; BitCount never wraps.
    uint32_t ReadBits(uint32_t n) {
        if (n > BitCount) {
            FillBitBuffer();
            if (n > BitCount) InputEnded = true;
        }
        const uint32_t bits = BitBuffer & MaskBits[n];
        BitBuffer >>= n;
        BitCount = n > BitCount ? 0 : BitCount - n;
        return bits;
    }

    TUnZipIO* IO = nullptr;  // not owned
    std::unique_ptr<TSlideBuffer> SlideBuffer;
    std::unique_ptr<TUnZipIOBuffer> InBuffer;
    std::unique_ptr<TUnZipIOBuffer> OutBuffer;
    // Entries up to this size (compressed and uncompressed) are decoded whole in memory.
    int64_t WholeEntryLimit = int64_t{64} << 20;
    // A deflated entry going into its target's room with at least this many compressed bytes
    // is decoded on two threads (0: never, as with one thread).
    int64_t TwoThreadInflateFrom = 0;
    int64_t EntriesSplit = 0;        // entries whose two parts were decoded apart and joined
    TWorkerPool* Workers = nullptr;  // the run's, when it has workers; not owned
    // Whole-entry buffers, kept from entry to entry.
    TScratchMemory WholeInput;
    TScratchMemory WholeOutput;

  private:
    void HandOn(std::span<const uint8_t> bytes);
    bool RefillInput();
    void FlushBytesInPieces(const uint8_t* bytes, uint32_t n);
};

}  // namespace vexa
