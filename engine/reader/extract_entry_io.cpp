// TVexaUnpack: the bytes of one entry's decoding. Compressed bytes come from the archive in
// blocks of at most 32768 (decrypted, continuing onto the next part of a multi-part
// archive); decoded bytes go to the target with their CRC kept and progress reported. The
// decoders reach both through the run's TUnZipIO.
#include <algorithm>
#include <cstring>
#include <functional>

#include "engine/messages.h"
#include "engine/reader/unzip_run.h"
#include "engine/vexa_unpack.h"
#include "support/crc32.h"
#include "support/utils.h"

namespace vexa {

namespace {

// The seam the decoders see, forwarding to the component that owns the run.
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

std::unique_ptr<TUnZipIO> TVexaUnpack::MakeEntryIO() {
    return std::make_unique<TEntryIO>(
        [this](std::span<uint8_t> into) { return ReadCompressedBlock(into); },
        [this](std::span<const uint8_t> bytes) { WriteDecodedBlock(bytes); });
}

// ---- input

int64_t TVexaUnpack::ReadArchiveBlock(uint8_t* Dest, int64_t N) {
    int64_t got = std::max<int64_t>(FPartStream->Read(Dest, N), 0);
    if (ecrec->this_disk() == 0) {
        if (got < N) throw EFatalUnzipError(LoadStr(PREMATURE_EOF));
        return got;
    }
    // The data go on in the next part; a missing part ends in the open error of the switch.
    while (got < N) {
        TStream* next = SwitchToDisk(static_cast<int>(CurrentDisk) + 2);
        if (next == nullptr) throw EUserCanceled(LoadStr(USER_ABORTED));
        FPartStream = next;
        got += std::max<int64_t>(next->Read(Dest + got, N - got), 0);
    }
    return got;
}

size_t TVexaUnpack::ReadCompressedBlock(std::span<uint8_t> Into) {
    CheckCancelAndPause();
    // file_info's compressed size counts down what is still to be read.
    const int64_t left = static_cast<int64_t>(file_info->compressed_size());
    const int64_t N = std::min<int64_t>(static_cast<int64_t>(Into.size()), left);
    if (N <= 0) return 0;
    file_info->set_compressed_size(static_cast<uint64_t>(left - N));
    const int64_t got = ReadArchiveBlock(Into.data(), N);
    if (file_info->Encrypted() && !FEncryptBeforeCompress) DecryptBlock(Into.data(), got);
    return static_cast<size_t>(got);
}

// ---- output

void TVexaUnpack::WriteDecodedBlock(std::span<const uint8_t> Bytes) {
    if (Bytes.empty()) return;
    const uint8_t* data = Bytes.data();
    const int64_t N = static_cast<int64_t>(Bytes.size());
    // Data encrypted before compression are decrypted after decompression. (Stored data were
    // decrypted on their way in, so this covers the remaining case.)
    if (file_info->Encrypted() && !FPassword.empty() && FEncryptBeforeCompress) {
        FDecryptScratch.assign(Bytes.begin(), Bytes.end());
        DecryptBlock(FDecryptScratch.data(), N);
        data = FDecryptScratch.data();
    }

    if (MemZipping) {
        CopyToMemory(data, N);
    } else if (FOutStream->Write(data, N) < N) {
        throw ECantWriteUCF(LoadStr(CANT_WRITE_UCF));
    }
    Crc32Val = CrcUpdate(Crc32Val, data, static_cast<size_t>(N));

    const int64_t written = FCurrentRun->BytesWritten + N;  // the run adds N when we return
    if (OnFilePercentDone) OnFilePercentDone(this, PercentOf(written, FCurrentRun->EntrySize));
    if (OnTotalPercentDone) {
        TotalBytesDone += N;
        OnTotalPercentDone(this, PercentOf(TotalBytesDone, TotalUncompressedSize));
    }
}

void TVexaUnpack::CopyToMemory(const uint8_t* Data, int64_t N) {
    if (FTestMode) {
        MemLeft -= N;
        return;
    }
    for (;;) {
        int64_t chunk = N;
        if (FBufferLength > 0)
            chunk = std::min<int64_t>(chunk, FBufferLength - (CurrMem - MemBuffer));
        chunk = std::clamp<int64_t>(chunk, 0, MemLeft);
        if (chunk > 0) {
            GrowAllocatedBlock((CurrMem - MemBuffer) + chunk);
            std::memcpy(CurrMem, Data, static_cast<size_t>(chunk));
            CurrMem += chunk;
            MemLeft -= chunk;
            Data += chunk;
            N -= chunk;
        }
        const bool bufferFull = N > 0;
        if (FBufferLength <= 0 || (!bufferFull && MemLeft > 0)) return;
        HandOverFullBuffer();
        if (!bufferFull) return;
    }
}

void TVexaUnpack::HandOverFullBuffer() {
    bool Quit = MemLeft == 0;
    const int AmountUsed = static_cast<int>(CurrMem - MemBuffer);
    if (OnGetNextBuffer) {
        OnGetNextBuffer(this, MemBuffer, file_info->directory() + file_info->filename(), AmountUsed,
                        ++FBufferNum, Quit);
    } else {
        Quit = true;  // nobody takes the full buffer: stop rather than overrun it
    }
    if (MemLeft > 0 && (Quit || MemBuffer == nullptr)) {
        throw ECanceledUnzipToBuffer("User canceled Buffered Memory UnZip");
    }
    CurrMem = MemBuffer;
}

}  // namespace vexa
