// An archive read in one pass from its first byte, from a stream that cannot seek (standard
// input, a socket): the entries in stored order, each from its local header, its data
// through the same pipeline as any extraction, its verdict; then the central directory,
// which must list exactly the entries the stream held. What only the directory holds
// (comments, external attributes) is not known while the entries are read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/codec/decode_run.h"
#include "engine/layers/entry_verdict.h"
#include "engine/reader/one_pass_source.h"
#include "platform/platform.h"
#include "support/stream.h"

namespace vexa {

class TEntryTarget;
class TZipHeaderInfo;

struct TOnePassEntry {
    std::string Name;     // full name, '/' separated, as decoded
    uint16_t Method = 0;  // the real one (an AES entry's inner method)
    uint16_t Flags = 0;
    uint32_t DosDateTime = 0;
    TFileTime Modified{};
    TDateTime DateTime = 0;  // as a listing shows it
    bool Encrypted = false;
    int AesStrength = 0;  // 1..3 for AES, 0 otherwise
    // From the local header, or once the data are read from their descriptor (or what they
    // were seen to be).
    bool SizesKnown = false;
    uint64_t CompressedSize = 0;
    uint64_t UncompressedSize = 0;
    uint32_t Crc = 0;
    int64_t HeaderOffset = 0;

    bool IsFolder() const { return !Name.empty() && Name.back() == '/'; }
};

class TOnePassReader {
  public:
    explicit TOnePassReader(TStream& In);
    ~TOnePassReader();
    TOnePassReader(const TOnePassReader&) = delete;
    TOnePassReader& operator=(const TOnePassReader&) = delete;

    void SetPassword(const std::string& Password) { FPassword = Password; }
    // Called before every block read (it may raise to cancel).
    void SetCheckPoint(std::function<void()> CheckPoint) { FCheckPoint = std::move(CheckPoint); }

    // The next entry (the one before it is skipped unless it was read); none once the
    // central directory begins. Raises on what is no local header.
    const TOnePassEntry* Next();
    // The current entry's data into Target (progress through OnDecoded); its verdict. Raises
    // when the stream cannot go on after it (its end cannot be found, the archive ends).
    TEntryVerdict Read(TEntryTarget& Target, const std::function<void(int64_t)>& OnDecoded);
    // After the last entry: reads the central directory to its end record and checks it
    // against the entries seen; raises when they disagree or the archive ends without it.
    void Finish();
    // Bytes taken from the stream so far.
    int64_t Position() const { return FArchive.Position(); }

  private:
    struct TCurrent;
    struct TSeen {
        std::string Name;
        int64_t Offset;
        uint32_t Crc;
        uint64_t Compressed;
        uint64_t Uncompressed;
    };
    void ReadLocalHeader(int64_t At);
    struct TKeys;
    TOnePassEntrySource::TSetup SetupData(TKeys& Keys);
    TEntryVerdict Decode(TOnePassEntrySource& Source, TKeys& Keys, TEntryTarget& Target,
                         const std::function<void(int64_t)>& OnDecoded);
    bool ReadDescriptor(uint64_t Stored);
    void CheckCentralHeader(size_t Index);
    void SkipEndRecords(uint32_t Signature);

    TStream& FIn;  // only for the pipeline's parts: the bytes come through FArchive
    TPushBackSource FArchive;
    std::string FPassword;
    std::function<void()> FCheckPoint;
    TDecodeRun FRun;
    std::unique_ptr<TCurrent> FCurrent;
    std::vector<TSeen> FSeen;
    bool FAtDirectory = false;
};

}  // namespace vexa
