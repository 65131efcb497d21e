// TVexaUnpack: the byte path of one entry's decoding, assembled once per entry from small
// layers (engine/layers/byte_layers.h):
//   archive, limited to the compressed size -> cipher -> decoder -> CRC and size -> progress
//   -> the entry's target
// The decoders reach both ends through the entry's TUnZipIO and see nothing else.
#include <algorithm>
#include <functional>
#include <optional>

#include "engine/codec/aes_worker.h"
#include "engine/codec/decoders.h"
#include "engine/layers/byte_layers.h"
#include "engine/messages.h"
#include "engine/reader/decode_ahead.h"
#include "engine/reader/entry_target.h"
#include "engine/reader/unzip_entry.h"
#include "engine/reader/unzip_run.h"
#include "engine/vexa_unpack.h"
#include "support/lfn_file_stream.h"
#include "support/utils.h"
#include "support/worker_pool.h"

namespace vexa {

namespace {

// The entry's compressed bytes in the archive (going on in the next part of a set): never
// more than the entry holds, cancel and pause honoured before every block, and an archive
// that ends before them is a fatal error.
class TEntryDataSource final : public TByteSource {
  public:
    TEntryDataSource(TStream& Archive, int64_t& Left, std::function<void()> CheckPoint)
        : FArchive(Archive), FLeft(Left), FCheckPoint(std::move(CheckPoint)) {}
    int64_t Read(uint8_t* buffer, int64_t count) override {
        FCheckPoint();
        const int64_t n = std::min(count, FLeft);
        if (n <= 0) return 0;
        FLeft -= n;
        ReadEntryBytes(FArchive, buffer, n);
        return n;
    }

  private:
    TStream& FArchive;
    int64_t& FLeft;
    std::function<void()> FCheckPoint;
};

// The stored bytes of a large AES entry, read through the room of its worker (which hashes
// them) and decrypted from there into the decoder's buffer with the key stream the worker
// made: every read is the one the decoder asked for, as it would be without the worker.
class TAesWorkerSource final : public TByteSource {
  public:
    TAesWorkerSource(TByteSource& Below, TAesWorker& Worker) : FBelow(Below), FWorker(Worker) {}
    int64_t Read(uint8_t* buffer, int64_t count) override {
        int64_t done = 0;
        while (done < count) {
            const std::span<uint8_t> room = FWorker.Room(static_cast<size_t>(count - done));
            const int64_t n = FBelow.Read(room.data(), static_cast<int64_t>(room.size()));
            if (n <= 0) break;
            FWorker.Place(static_cast<size_t>(n));
            FWorker.ApplyKeyStream(room.first(static_cast<size_t>(n)),
                                   std::span(buffer + done, static_cast<size_t>(n)));
            done += n;
        }
        return done;
    }

  private:
    TByteSource& FBelow;
    TAesWorker& FWorker;
};

// The seam the decoders see: compressed bytes up from the one layer, decoded ones down to the
// other.
class TEntryIO final : public TUnZipIO {
  public:
    // Direct: the target when the decoded bytes reach it unchanged, so a decoder may put them
    // there at once; else null. Rewind starts the compressed bytes again from the first.
    // ReadAt: the compressed bytes at an offset, from any thread (empty when they cannot be).
    TEntryIO(TByteSource& In, TConstByteSink& Out, TEntryTarget* Direct,
             std::function<void()> Rewind,
             std::function<size_t(int64_t, std::span<uint8_t>)> ReadAt)
        : FIn(In),
          FOut(Out),
          FDirect(Direct),
          FRewind(std::move(Rewind)),
          FReadAt(std::move(ReadAt)) {}
    size_t ReadCompressed(std::span<uint8_t> into) override {
        return static_cast<size_t>(FIn.Read(into.data(), static_cast<int64_t>(into.size())));
    }
    void WriteDecompressed(std::span<const uint8_t> bytes) override {
        if (!bytes.empty()) FOut.Write(bytes);
    }
    bool OffersRoom() const override { return FDirect != nullptr && FDirect->OffersRoom(); }
    std::span<uint8_t> RoomForWhole(int64_t size) override {
        return OffersRoom() ? FDirect->RoomForWhole(size) : std::span<uint8_t>();
    }
    bool GrowRoom(int64_t upTo, bool makeReady) override {
        return OffersRoom() && FDirect->GrowRoom(upTo, makeReady);
    }
    void GiveBackRoom() override {
        if (!OffersRoom()) return;
        FDirect->GiveBackRoom();
        FRewind();
    }
    bool ReadsCompressedAt() const override { return static_cast<bool>(FReadAt); }
    size_t ReadCompressedAt(int64_t offset, std::span<uint8_t> into) override {
        return FReadAt ? FReadAt(offset, into) : 0;
    }

  private:
    TByteSource& FIn;
    TConstByteSink& FOut;
    TEntryTarget* FDirect;
    std::function<void()> FRewind;
    std::function<size_t(int64_t, std::span<uint8_t>)> FReadAt;
};

}  // namespace

void ReadEntryBytes(TStream& Archive, uint8_t* Dest, int64_t N) {
    if (std::max<int64_t>(Archive.Read(Dest, N), 0) < N)
        throw EFatalUnzipError(LoadStr(PREMATURE_EOF));
}

void TVexaUnpack::DecodeEntry(TUnZipRun& Run, TUnZipEntry& E) {
    E.CompressedLeft = static_cast<int64_t>(E.Header.compressed_size());
    const TCipherLayer::TCipher decrypt = [this, &E](uint8_t* Data, int64_t Count) {
        DecryptBlock(E, Data, Count);
    };
    const bool encrypted = E.Header.Encrypted();
    // Data encrypted before compression are decrypted after decompression.
    const bool decryptFirst = encrypted && !FEncryptBeforeCompress;
    const bool decryptLast = encrypted && !FPassword.empty() && FEncryptBeforeCompress;

    TEntryDataSource archive(*Run.Archive, E.CompressedLeft, [this] { CheckCancelAndPause(); });
    TCipherLayer compressed(archive, decryptFirst ? decrypt : nullptr);
    std::optional<TAesWorkerSource> onWorker;
    if (decryptFirst && Run.Workers != nullptr && AesOnWorker(E)) {
        E.AesWorker = std::make_unique<TAesWorker>(*E.Cipher.Aes(), *Run.Workers);
        onWorker.emplace(archive, *E.AesWorker);
    }
    TProgressSink progress(*E.Target, [&](int64_t N) { ReportDecodedBytes(Run, N); });
    TCrcSink crc(progress);
    TCipherLayer decoded(crc, decryptLast ? decrypt : nullptr);
    // Plain data can be read again from the start, and reach the target unchanged.
    const auto rewind = [&Run, &E] {
        E.CompressedLeft = static_cast<int64_t>(E.Header.compressed_size());
        Run.Archive->SeekPart(E.DataPart, E.DataOffset);
        Run.StartEntry(E.CompressedLeft, Run.EntrySize);
    };
    // Plain data of a single-file archive can also be read at fixed offsets (pread), from any
    // thread, for a decoder that splits the entry's work.
    const auto* file = dynamic_cast<const TLFNFileStream*>(theZipFile);
    std::function<size_t(int64_t, std::span<uint8_t>)> readAt;
    if (!encrypted && file != nullptr && ecrec->this_disk() == 0 && E.DataPart == 0) {
        readAt = [handle = file->GetHandle(), at = E.DataOffset,
                  size = static_cast<int64_t>(E.Header.compressed_size())](
                     int64_t offset, std::span<uint8_t> into) -> size_t {
            const int64_t want = std::min(static_cast<int64_t>(into.size()), size - offset);
            if (offset < 0 || want <= 0) return 0;
            return static_cast<size_t>(
                std::max<int64_t>(FileReadAt(handle, into.data(), want, at + offset), 0));
        };
    }
    TByteSource& source =
        onWorker ? static_cast<TByteSource&>(*onWorker) : static_cast<TByteSource&>(compressed);
    TEntryIO io(source, decoded, encrypted ? nullptr : E.Target.get(), rewind, std::move(readAt));

    Run.IO = &io;
    const TScopeExit detach([&] {
        Run.IO = nullptr;
        E.Crc = crc.Crc();
    });
    const uint16_t method = E.Header.compression_method();
    // An encrypted entry has its bytes from ahead only when its password check took them.
    const auto ahead = encrypted   ? E.DecodedAhead
                       : Run.Ahead ? Run.Ahead->Take(E.Index)
                                   : std::nullopt;
    if (ahead) {
        HandOnDecodedAhead(Run, method == METHOD_STORED, *ahead);
        return;
    }
    DecodeByMethod(Run, method, E.Header.general_purpose_bit_flag());
}

// Cancel and pause are honoured where the entry's reads would have honoured them: before the
// data of a deflated entry (read whole before any byte goes out), before each block of a
// stored one.
void TVexaUnpack::HandOnDecodedAhead(TUnZipRun& Run, bool Stored, std::span<const uint8_t> Bytes) {
    if (!Stored) {
        CheckCancelAndPause();
        Run.WriteDecoded(Bytes);
        return;
    }
    while (!Bytes.empty()) {
        const size_t piece = std::min<size_t>(Bytes.size(), UnZipBlockSize);
        CheckCancelAndPause();
        Run.WriteDecoded(Bytes.first(piece));
        Bytes = Bytes.subspan(piece);
    }
}

// Only where the worker pays for itself, and only where the caller's thread would authenticate
// every byte it decrypts (no OnDecrypt handler, no data encrypted before compression).
bool TVexaUnpack::AesOnWorker(const TUnZipEntry& E) const {
    return E.Cipher.Aes() != nullptr && RunHasWorkers() && !OnDecrypt && !FEncryptBeforeCompress &&
           E.Header.compressed_size() >= TAesWorker::kWorthFrom;
}

void TVexaUnpack::ReportDecodedBytes(TUnZipRun& Run, int64_t N) {
    const int64_t written = Run.BytesWritten + N;  // the run adds N when the write returns
    if (OnFilePercentDone) OnFilePercentDone(this, PercentOf(written, Run.EntrySize));
    if (OnTotalPercentDone) {
        Run.BytesDone += N;
        OnTotalPercentDone(this, PercentOf(Run.BytesDone, Run.TotalBytes));
    }
}

}  // namespace vexa
