/*
 * Carries one entry's data from its source into the archive and measures them on the way. Encode
 * and SendPacked differ in the codec they hand to Run, which puts the cipher on one side of it and
 * the framing around both. Data known whole skip Run: ReadThrough gives their count and CRC, then
 * SendKnown writes them.
 */
#include "engine/writer/entry_chain.h"

#include <algorithm>
#include <vector>

#include "engine/codec/aes_framing.h"
#include "engine/codec/methods.h"

namespace vexa {

TChainResult TEntryChain::Encode(uint16_t method, const TEncodeJob& job,
                                 const TChainCipher& cipher) {
    return Run(cipher, [&](TByteSource& in, TByteSink& out) {
        return EncodeByMethod(method, in, out, job);
    });
}

TChainResult TEntryChain::SendPacked(std::span<uint8_t> packed, const TChainCipher& cipher) {
    return Run(cipher, [&](TByteSource& in, TByteSink& out) {
        WritePackedEntryData(in, out, packed);
        // The data arrive already deflated, so the result is not marked Stored.
        return false;
    });
}

TChainResult TEntryChain::Run(const TChainCipher& cipher,
                              const std::function<bool(TByteSource&, TByteSink&)>& codec) {
    // Of the two cipher layers at most one gets the transform. FCounter sits ahead of both, so the
    // count and CRC are of the plain source bytes either way.
    TCipherLayer readCipher(FCounter, cipher.BeforeCodec ? cipher.Transform : nullptr);
    TAesWorkerSink onWorker(FArchive, cipher.OnWorker, cipher.Workers);
    TByteSink& belowCipher = cipher.OnWorker ? static_cast<TByteSink&>(onWorker) : FArchive;
    TCipherLayer writeCipher(belowCipher, cipher.BeforeCodec ? nullptr : cipher.Transform);

    TStream& out = FArchive.Archive();
    const int64_t dataStart = out.Position();
    // The header goes out before the codec runs because OnWorker's cipher exists only after it,
    // and it bypasses the cipher layers.
    if (cipher.Header) cipher.Header(FArchive);
    const int64_t codecStart = out.Position();
    TChainResult result;
    result.Stored = codec(readCipher, writeCipher);
    result.CodecBytes = out.Position() - codecStart;
    // Every byte hashed before the code is asked for.
    onWorker.Finish();
    if (cipher.Trailer) cipher.Trailer(FArchive);
    // With 18 bytes of header, 100 from the codec and 10 of trailer, DataBytes is 128 and
    // CodecBytes 100.
    result.DataBytes = out.Position() - dataStart;
    result.Count = FCounter.Count();
    result.Crc = FCounter.Crc();
    return result;
}

const TCrcTally& TEntryChain::ReadThrough(bool stored) {
    DrainSource(FCounter, stored);
    return FCounter;
}

void TEntryChain::SendKnown(std::span<uint8_t> data, const TAesSealed* sealed) {
    if (sealed != nullptr) WriteAesHeader(FArchive, sealed->Salt, sealed->Verifier);
    WriteInCodecPieces(FArchive, data);
    if (sealed != nullptr) WriteAesCode(FArchive, sealed->Code);
}

void WriteAesHeader(TByteSink& out, std::span<const uint8_t> salt,
                    const TAesCrypto::TVerifier& verifier) {
    std::vector<uint8_t> header = AesHeader(salt, verifier);
    out.Write(header.data(), static_cast<int64_t>(header.size()));
}

void WriteAesCode(TByteSink& out, const TAesCrypto::TCode& code) {
    TAesCrypto::TCode bytes = code;  // a sink may change what it is given
    out.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
}

TAesSealed SealAesWhole(TAesCrypto& aes, std::span<const uint8_t> salt,
                        std::span<const uint8_t> plain, std::span<uint8_t> sealed) {
    aes.ApplyKeyStream(plain, sealed);
    // The code is computed over the encrypted bytes, so this must follow the key stream.
    aes.Authenticate(sealed);
    TAesSealed result;
    // Only a view is kept: the caller's salt bytes must outlive the result.
    result.Salt = salt;
    result.Code = aes.Finish();
    result.Verifier = aes.Verifier();
    return result;
}

}  // namespace vexa
