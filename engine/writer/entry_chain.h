// The byte chain of one new entry, built here for every way an entry is packed: files,
// streams and buffers, on the caller's thread alone or behind pack-ahead workers, encrypted
// after compressing or before, or known whole before its turn:
//   source -> progress -> CRC and size -> codec -> cipher -> archive
// (with the cipher before the codec when the data are encrypted before compressing). The
// source side is pulled, the archive side pushed; the codec (engine/codec/encoders.h, picked
// by the method table) sits between the two. Data read whole take the same steps in memory:
// EncodeWhole is the codec, SealAesWhole the cipher; the AES framing around the data is
// written by WriteAesHeader and WriteAesCode alone.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "engine/codec/aes_crypto.h"
#include "engine/codec/encoders.h"
#include "engine/layers/byte_layers.h"
#include "engine/writer/archive_sinks.h"

namespace vexa {

// The entry's cipher as the chain runs it; none when Transform and OnWorker are both empty.
struct TChainCipher {
    // Encrypts and authenticates a block in place (the component's: OnEncrypt may do it).
    TCipherLayer::TCipher Transform;
    bool BeforeCodec = false;  // the codec sees the encrypted bytes
    // A large AES entry's key stream and authentication on a worker, Transform empty: the
    // cipher, asked for once the header has made it.
    std::function<TAesCrypto*()> OnWorker;
    TWorkerPool* Workers = nullptr;  // the run's, which OnWorker's worker runs on
    // The cipher's own bytes before and after the data.
    std::function<void(TByteSink&)> Header;
    std::function<void(TByteSink&)> Trailer;
};

// What the chain did with the entry's data.
struct TChainResult {
    bool Stored = false;     // stored: chosen, or deflate did not make them smaller
    int64_t CodecBytes = 0;  // what the codec wrote, without the cipher's framing
    int64_t DataBytes = 0;   // all the entry's bytes after its local header
    int64_t Count = 0;       // of the source, read
    uint32_t Crc = 0;        // of the source's bytes
};

// An AES entry encrypted and authenticated whole: what frames its data.
struct TAesSealed {
    std::span<const uint8_t> Salt;
    TAesCrypto::TVerifier Verifier{};
    TAesCrypto::TCode Code{};
};

class TEntryChain {
  public:
    // onBytes hears of every block read from the source (the percentages).
    TEntryChain(TByteSource& source, TArchiveSink& archive, std::function<void(int64_t)> onBytes)
        : FArchive(archive), FProgress(source, std::move(onBytes)), FCounter(FProgress) {}

    // The source through the encoder of `method` and the cipher into the archive.
    TChainResult Encode(uint16_t method, const TEncodeJob& job, const TChainCipher& cipher);
    // The same with data deflated elsewhere: the source is read to its end only for what the
    // layers above the codec count.
    TChainResult SendPacked(std::span<uint8_t> packed, const TChainCipher& cipher);

    // An entry known whole: the source read to its end, in the codec's blocks, for its count
    // and CRC, before anything is written ...
    const TCrcTally& ReadThrough(bool stored);
    // ... and then its data as they are, framed when sealed (null: not encrypted).
    void SendKnown(std::span<uint8_t> data, const TAesSealed* sealed);

  private:
    TChainResult Run(const TChainCipher& cipher,
                     const std::function<bool(TByteSource&, TByteSink&)>& codec);

    TArchiveSink& FArchive;
    TProgressLayer FProgress;
    TCrcCounter FCounter;
};

// The salt and verifier in front of an AES entry's data, and the code after them.
void WriteAesHeader(TByteSink& out, std::span<const uint8_t> salt,
                    const TAesCrypto::TVerifier& verifier);
void WriteAesCode(TByteSink& out, const TAesCrypto::TCode& code);

// The cipher's whole-data form: `plain` encrypted into `sealed` (the same bytes or as many)
// and authenticated with the keys of `aes`, which are spent; what frames them.
TAesSealed SealAesWhole(TAesCrypto& aes, std::span<const uint8_t> salt,
                        std::span<const uint8_t> plain, std::span<uint8_t> sealed);

}  // namespace vexa
