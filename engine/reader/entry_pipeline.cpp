#include "engine/reader/entry_pipeline.h"

#include <algorithm>
#include <array>

#include "engine/base/engine_exceptions.h"
#include "engine/codec/aes_framing.h"
#include "engine/codec/aes_worker.h"
#include "engine/format/signatures.h"
#include "engine/format/zip_records.h"
#include "engine/messages.h"
#include "engine/reader/entry_target.h"
#include "engine/reader/unzip_entry.h"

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
// other. Direct: the target when the decoded bytes reach it unchanged, so a decoder may put
// them in its room; else null.
class TEntryIO final : public TUnZipIO {
  public:
    TEntryIO(TByteSource& In, TConstByteSink& Out, TEntryTarget* Direct,
             std::function<void()> Rewind, std::optional<TEntryWindow> Window)
        : FIn(In), FOut(Out), FDirect(Direct), FRewind(std::move(Rewind)), FWindow(Window) {}
    size_t ReadCompressed(std::span<uint8_t> into) override {
        return static_cast<size_t>(FIn.Read(into.data(), static_cast<int64_t>(into.size())));
    }
    void WriteDecompressed(std::span<const uint8_t> bytes) override {
        if (!bytes.empty()) FOut.Write(bytes);
    }
    TDecodedRoom* Room() override { return FDirect != nullptr ? FDirect->Room() : nullptr; }
    void StartAgain() override {
        if (FRewind) FRewind();
    }
    bool ReadsCompressedAt() const override { return FWindow.has_value(); }
    size_t ReadCompressedAt(int64_t offset, std::span<uint8_t> into) override {
        return FWindow ? FWindow->ReadAt(offset, into) : 0;
    }

  private:
    TByteSource& FIn;
    TConstByteSink& FOut;
    TEntryTarget* FDirect;
    std::function<void()> FRewind;
    std::optional<TEntryWindow> FWindow;
};

TByteSource& SourceOf(TCipherLayer& Stored, std::optional<TAesWorkerSource>& OnWorker) {
    if (OnWorker) return *OnWorker;
    return Stored;
}

}  // namespace

void ReadEntryBytes(TStream& Archive, uint8_t* Dest, int64_t N) {
    if (std::max<int64_t>(Archive.Read(Dest, N), 0) < N)
        throw EFatalUnzipError(LoadStr(PREMATURE_EOF));
}

bool AesCodeMatches(TStream& Archive, int64_t& Left, TAesCrypto& Aes, bool HashRest) {
    try {
        std::array<uint8_t, 32768> rest;
        while (Left > 0) {
            const int64_t n = std::min<int64_t>(Left, rest.size());
            Left -= n;
            ReadEntryBytes(Archive, rest.data(), n);
            if (HashRest) Aes.Authenticate(std::span(rest).first(static_cast<size_t>(n)));
        }
        TAesCrypto::TCode stored;
        ReadEntryBytes(Archive, stored.data(), stored.size());
        return SameAesCode(stored, Aes.Finish());
    } catch (const EFatalUnzipError&) {
        return false;  // the archive ends before the code
    }
}

size_t TEntryWindow::ReadAt(int64_t offset, std::span<uint8_t> into) const {
    const int64_t want = std::min(static_cast<int64_t>(into.size()), Size - offset);
    if (offset < 0 || want <= 0) return 0;
    return static_cast<size_t>(
        std::max<int64_t>(FileReadAt(File, into.data(), want, DataAt + offset), 0));
}

bool TEntryWindow::ReadAll(std::span<uint8_t> into) const {
    return static_cast<int64_t>(into.size()) == Size &&
           FileReadAt(File, into.data(), Size, DataAt) == Size;
}

std::optional<TEntryWindow> TEntryWindow::AtLocalHeader(THandle File, int64_t HeaderOffset,
                                                        int64_t Size) {
    std::array<uint8_t, local_file_header::SIZE> raw{};
    local_file_header header;
    if (FileReadAt(File, raw.data(), static_cast<int64_t>(raw.size()), HeaderOffset) !=
            static_cast<int64_t>(raw.size()) ||
        !header.Decode(raw) || header.Signature.Sig != LOCAL_FILE_HEADER_SIGNATURE)
        return std::nullopt;
    return TEntryWindow{File, HeaderOffset + header.DataStart(), Size};
}

struct TEntryPipeline::TLayers {
    explicit TLayers(TParts& P)
        : Archive(P.Archive, P.CompressedLeft, std::move(P.CheckPoint)),
          Stored(P.Source != nullptr ? *P.Source : Archive, std::move(P.DecryptStored)),
          Progress(P.Target, std::move(P.OnDecoded)),
          Verdict(Progress),
          Decoded(Verdict, std::move(P.DecryptDecoded)) {
        if (P.AesWorker != nullptr) OnWorker.emplace(Archive, *P.AesWorker);
        IO.emplace(SourceOf(Stored, OnWorker), Decoded, P.Plain ? &P.Target : nullptr,
                   std::move(P.Rewind), std::move(P.Window));
    }

    TEntryDataSource Archive;
    TCipherLayer Stored;
    std::optional<TAesWorkerSource> OnWorker;
    TProgressSink Progress;
    TVerdictSink Verdict;
    TCipherLayer Decoded;
    std::optional<TEntryIO> IO;
};

TEntryPipeline::TEntryPipeline(TParts Parts) : F(std::make_unique<TLayers>(Parts)) {}

TEntryPipeline::~TEntryPipeline() = default;

TUnZipIO& TEntryPipeline::IO() {
    return *F->IO;
}

const TVerdictSink& TEntryPipeline::Verdict() const {
    return F->Verdict;
}

}  // namespace vexa
