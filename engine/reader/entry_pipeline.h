// One entry's byte path, built the same way wherever an entry is decoded:
//   window (the entry's stored bytes in the archive, on across parts) -> cipher -> decoder
//   -> verdict -> progress -> the entry's target
// The decoders reach both ends through IO() and see nothing else; the verdict layer keeps the
// count and CRC of what reached the target. Workers that decode ahead read the same window at
// offsets (TEntryWindow) and judge their whole buffers as the run's decoder would.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "engine/codec/decode_run.h"
#include "engine/layers/byte_layers.h"
#include "engine/layers/entry_verdict.h"
#include "platform/platform.h"
#include "support/stream.h"

namespace vexa {

class TAesCrypto;
class TAesWorker;
class TEntryTarget;

// An entry's stored bytes in a single-file archive, read at offsets from any thread (pread):
// for the workers that decode ahead and the second thread of a split inflate.
struct TEntryWindow {
    THandle File = InvalidHandle;
    int64_t DataAt = 0;  // the first stored byte (an AES entry's salt, say)
    int64_t Size = 0;    // stored bytes

    // Up to into.size() bytes from `offset`; 0 past the end or on failure.
    size_t ReadAt(int64_t offset, std::span<uint8_t> into) const;
    // All Size bytes into `into` (as large); false when fewer arrive.
    bool ReadAll(std::span<uint8_t> into) const;
    // The window of the entry whose local header is at HeaderOffset of File, holding Size
    // stored bytes; none when no local header is there.
    static std::optional<TEntryWindow> AtLocalHeader(THandle File, int64_t HeaderOffset,
                                                     int64_t Size);
};

class TEntryPipeline {
  public:
    struct TParts {
        // The archive at the entry's data (past its encryption header), and the stored
        // bytes still to be read there, which the pipeline counts down.
        TStream& Archive;
        int64_t& CompressedLeft;
        std::function<void()> CheckPoint;  // cancel and pause, before every block read
        // Decrypts (and authenticates) stored bytes before they are decoded; null: plain.
        TCipherLayer::TCipher DecryptStored;
        // A large AES entry's worker: then it, not DecryptStored, decrypts the stored bytes.
        TAesWorker* AesWorker = nullptr;
        // Decrypts decoded bytes (data encrypted before compression); null: none.
        TCipherLayer::TCipher DecryptDecoded;
        TEntryTarget& Target;
        std::function<void(int64_t)> OnDecoded;  // progress, once the target took the bytes
        // The stored bytes are not encrypted: the decoded ones may go into the target's room.
        bool Plain = false;
        // Plain data only: the compressed bytes start again from the first (for a decoder that
        // gives back the target's room), and the window to read them at offsets (when it is
        // a single file).
        std::function<void()> Rewind;
        std::optional<TEntryWindow> Window;
        // The stored bytes from a source that knows where they end (an archive read in one
        // pass, whose sizes may come after the data); then Archive and CompressedLeft are
        // not read.
        TByteSource* Source = nullptr;
    };
    explicit TEntryPipeline(TParts Parts);
    ~TEntryPipeline();
    TEntryPipeline(const TEntryPipeline&) = delete;
    TEntryPipeline& operator=(const TEntryPipeline&) = delete;

    TUnZipIO& IO();
    // What reached the target: its count and CRC, judged by the entry's verdict.
    const TVerdictSink& Verdict() const;

  private:
    struct TLayers;
    std::unique_ptr<TLayers> F;
};

// The end of an AES entry's window: the stored bytes the decoder left (Left of them, hashed
// unless HashRest is false, for data that were hashed as they were decrypted after decoding)
// and the code after them. True when the code matches all that was hashed; an archive that
// ends before the code is a mismatch.
bool AesCodeMatches(TStream& Archive, int64_t& Left, TAesCrypto& Aes, bool HashRest);

}  // namespace vexa
