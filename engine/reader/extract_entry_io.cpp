// TVexaUnpack: the bytes of one entry's decoding. Compressed bytes come from the archive in
// blocks of at most 32768 (decrypted, continuing onto the next part of a multi-part
// archive); decoded bytes go to the entry's target with their CRC kept and progress
// reported. The decoders reach both through the entry's TUnZipIO.
#include <algorithm>
#include <functional>

#include "engine/codec/decoders.h"
#include "engine/messages.h"
#include "engine/reader/unzip_entry.h"
#include "engine/reader/unzip_run.h"
#include "engine/vexa_unpack.h"
#include "support/crc32.h"
#include "support/utils.h"

namespace vexa {

namespace {

// The seam the decoders see, forwarding to the component that runs the entry.
class TEntryIO final : public TUnZipIO {
  public:
    using TRead = std::function<size_t(std::span<uint8_t>)>;
    using TWrite = std::function<void(std::span<const uint8_t>)>;
    TEntryIO(TRead read, TWrite write) : FRead(std::move(read)), FWrite(std::move(write)) {}
    size_t ReadCompressed(std::span<uint8_t> into) override { return FRead(into); }
    void WriteDecompressed(std::span<const uint8_t> bytes) override { FWrite(bytes); }

  private:
    TRead FRead;
    TWrite FWrite;
};

}  // namespace

void TVexaUnpack::DecodeEntry(TUnZipRun& Run, TUnZipEntry& E) {
    E.CompressedLeft = static_cast<int64_t>(E.Header.compressed_size());
    E.Crc = CrcSeed;
    TEntryIO io([&](std::span<uint8_t> into) { return ReadCompressedBlock(Run, E, into); },
                [&](std::span<const uint8_t> bytes) { WriteDecodedBlock(Run, E, bytes); });
    Run.IO = &io;
    const TScopeExit detach([&Run] { Run.IO = nullptr; });
    DecodeByMethod(Run, E.Header.compression_method(), E.Header.general_purpose_bit_flag());
}

// ---- input

int64_t TVexaUnpack::ReadArchiveBlock(TUnZipRun& Run, uint8_t* Dest, int64_t N) {
    int64_t got = std::max<int64_t>(Run.Archive->Read(Dest, N), 0);
    if (ecrec->this_disk() == 0) {
        if (got < N) throw EFatalUnzipError(LoadStr(PREMATURE_EOF));
        return got;
    }
    // The data go on in the next part; a missing part ends in the open error of the switch.
    while (got < N) {
        TStream* next = SwitchToDisk(static_cast<int>(CurrentDisk) + 2);
        if (next == nullptr) throw EUserCanceled(LoadStr(USER_ABORTED));
        Run.Archive = next;
        got += std::max<int64_t>(next->Read(Dest + got, N - got), 0);
    }
    return got;
}

size_t TVexaUnpack::ReadCompressedBlock(TUnZipRun& Run, TUnZipEntry& E, std::span<uint8_t> Into) {
    CheckCancelAndPause();
    const int64_t N = std::min<int64_t>(static_cast<int64_t>(Into.size()), E.CompressedLeft);
    if (N <= 0) return 0;
    E.CompressedLeft -= N;
    const int64_t got = ReadArchiveBlock(Run, Into.data(), N);
    if (E.Header.Encrypted() && !FEncryptBeforeCompress) DecryptBlock(E, Into.data(), got);
    return static_cast<size_t>(got);
}

// ---- output

void TVexaUnpack::WriteDecodedBlock(TUnZipRun& Run, TUnZipEntry& E,
                                    std::span<const uint8_t> Bytes) {
    if (Bytes.empty()) return;
    // Data encrypted before compression are decrypted after decompression. (Stored data were
    // decrypted on their way in, so this covers the remaining case.)
    if (E.Header.Encrypted() && !FPassword.empty() && FEncryptBeforeCompress) {
        E.DecryptScratch.assign(Bytes.begin(), Bytes.end());
        DecryptBlock(E, E.DecryptScratch.data(), static_cast<int64_t>(Bytes.size()));
        Bytes = E.DecryptScratch;
    }
    E.Target->Write(Bytes);
    E.Crc = CrcUpdate(E.Crc, Bytes.data(), Bytes.size());

    const auto N = static_cast<int64_t>(Bytes.size());
    const int64_t written = Run.BytesWritten + N;  // the run adds N when we return
    if (OnFilePercentDone) OnFilePercentDone(this, PercentOf(written, Run.EntrySize));
    if (OnTotalPercentDone) {
        Run.BytesDone += N;
        OnTotalPercentDone(this, PercentOf(Run.BytesDone, Run.TotalBytes));
    }
}

}  // namespace vexa
