// The state of one new entry while it is packed, and the caller's source of a run that packs
// a stream or a buffer instead of files.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "engine/codec/aes_framing.h"
#include "engine/codec/zip_crypto.h"
#include "engine/format/zip_header_info.h"
#include "engine/writer/pack_ahead.h"
#include "engine/writer/pack_source.h"
#include "platform/platform.h"
#include "support/stream.h"

namespace vexa {

// The most bytes the data of an entry can take: deflate may grow incompressible data a
// little, and an encryption header and trailer add their own.
inline uint64_t WorstCompressedSize(uint64_t uncompressed, bool stored) {
    constexpr uint64_t kCipherOverhead = TZipCrypto::HeaderSize + TAesFraming::MostOverhead;
    if (stored) return uncompressed + kCipherOverhead;
    return uncompressed + (uncompressed >> 12) + (uncompressed >> 14) + 64 + kCipherOverhead;
}

// What a ZipFromStream or ZipFromBuffer run packs in place of files.
struct TCallerSource {
    // A stream run: the current stream, and that stream again when the run owns it.
    TStream* Stream = nullptr;
    std::unique_ptr<TStream> Owned;
    bool OwnsStreams = false;  // streams OnGetNextStream hands over are owned too
    // A buffer run: the caller's bytes.
    std::span<const uint8_t> Buffer;
    bool BufferRun = false;

    int64_t Size() const {
        return BufferRun ? static_cast<int64_t>(Buffer.size()) : Stream->Size();
    }
    std::unique_ptr<TPackSource> Open() const;
    // The next stream takes the current one's place (null ends a stream run).
    void TakeNext(TStream* next);
};

struct TPackEntry {
    TPackEntry(std::string name, TZipHeaderInfo& header, const TSearchRec* found)
        : Name(std::move(name)), Header(header), Found(found) {}

    std::string Name;  // as listed; becomes the stored name
    TZipHeaderInfo& Header;
    const TSearchRec* Found;  // the walk's look at a listed file (null: none)
    bool Folder = false;
    bool FromFile = true;  // a file of the list, not the caller's stream or buffer
    std::unique_ptr<TPackSource> Source;
    std::unique_ptr<TReadAhead> Ahead;  // the file read (and deflated) by a worker, when it was
    std::string LinkText;               // the data of an entry stored as a symbolic link
    int64_t SourceSize = 0;
    int64_t BytesReported = 0;  // read so far, for the entry's percentage
    bool Store = false;
    // Stored because deflate did not make the data smaller: read as the deflating codec reads.
    bool Incompressible = false;
    // The data go out a second time, stored; their bytes were reported the first time.
    bool Replaying = false;
    int64_t CodecBytes = 0;  // what the codec wrote, without the cipher's framing
    bool Encrypted = false;
    bool CrcKnown = false;          // the header carries the CRC of a source read once already
    uint64_t Offset = 0;            // of the local header
    uint32_t ProvisionalZip64 = 0;  // the Zip64 block of the provisional local header
    uint16_t Reserve = 0;           // room kept for a Zip64 block the final header may need
};

}  // namespace vexa
