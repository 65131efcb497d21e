// TExtraction: the byte path of one entry's decoding: what the entry's pipeline
// (engine/reader/entry_pipeline.h) is made of, then the decoder or the bytes decoded ahead.
#include <algorithm>
#include <functional>
#include <optional>

#include "engine/codec/aes_worker.h"
#include "engine/codec/decoders.h"
#include "engine/layers/byte_layers.h"
#include "engine/layers/entry_verdict.h"
#include "engine/messages.h"
#include "engine/reader/decode_ahead.h"
#include "engine/reader/entry_pipeline.h"
#include "engine/reader/entry_target.h"
#include "engine/reader/extraction.h"
#include "engine/reader/unzip_entry.h"
#include "engine/reader/unzip_run.h"
#include "engine/vexa_unpack.h"
#include "support/lfn_file_stream.h"
#include "support/utils.h"
#include "support/worker_pool.h"

namespace vexa {

void TExtraction::DecodeEntry(TUnZipEntry& E) {
    E.CompressedLeft = static_cast<int64_t>(E.Header.compressed_size());
    const TCipherLayer::TCipher decrypt = [this, &E](uint8_t* Data, int64_t Count) {
        DecryptBlock(E, Data, Count);
    };
    const bool encrypted = E.Header.Encrypted();
    // Data encrypted before compression are decrypted after decompression.
    const bool decryptFirst = encrypted && !Settings.EncryptBeforeCompress();
    const bool decryptLast =
        encrypted && !Settings.Password().empty() && Settings.EncryptBeforeCompress();

    if (decryptFirst && Run.Workers != nullptr && AesOnWorker(E))
        E.AesWorker = std::make_unique<TAesWorker>(*E.Cipher.Aes(), *Run.Workers);
    TEntryPipeline::TParts parts{*Run.Archive,
                                 E.CompressedLeft,
                                 [this] { Host.CheckCancelAndPause(); },
                                 decryptFirst ? decrypt : nullptr,
                                 E.AesWorker.get(),
                                 decryptLast ? decrypt : nullptr,
                                 *E.Target,
                                 [&](int64_t N) { ReportDecodedBytes(N); }};
    parts.Plain = !encrypted;
    // Plain data can be read again from the start, and reach the target unchanged.
    if (parts.Plain) {
        parts.Rewind = [this, &E] {
            E.CompressedLeft = static_cast<int64_t>(E.Header.compressed_size());
            Run.Archive->SeekPart(E.DataPart, E.DataOffset);
            Run.StartEntry(E.CompressedLeft, Run.EntrySize);
        };
    }
    // Plain data of a single-file archive can also be read at fixed offsets, from any
    // thread, for a decoder that splits the entry's work.
    const auto* file = dynamic_cast<const TLFNFileStream*>(Settings.ArchiveStream());
    if (parts.Plain && file != nullptr && !Host.MultiPart() && E.DataPart == 0) {
        parts.Window = TEntryWindow{file->GetHandle(), E.DataOffset,
                                    static_cast<int64_t>(E.Header.compressed_size())};
    }
    TEntryPipeline pipeline(std::move(parts));

    Run.IO = &pipeline.IO();
    const TScopeExit detach([&] {
        Run.IO = nullptr;
        E.Decoded = pipeline.Verdict();
    });
    const uint16_t method = E.Header.compression_method();
    // An encrypted entry has its bytes from ahead only when its password check took them.
    const auto ahead = encrypted   ? E.DecodedAhead
                       : Run.Ahead ? Run.Ahead->Take(E.Index)
                                   : std::nullopt;
    if (ahead) {
        HandOnDecodedAhead(method == METHOD_STORED, *ahead);
        return;
    }
    DecodeByMethod(Run, method, E.Header.general_purpose_bit_flag());
}

// Cancel and pause are honoured where the entry's reads would have honoured them: before the
// data of a deflated entry (read whole before any byte goes out), before each block of a
// stored one.
void TExtraction::HandOnDecodedAhead(bool Stored, std::span<const uint8_t> Bytes) {
    if (!Stored) {
        Host.CheckCancelAndPause();
        Run.WriteDecoded(Bytes);
        return;
    }
    while (!Bytes.empty()) {
        const size_t piece = std::min<size_t>(Bytes.size(), UnZipBlockSize);
        Host.CheckCancelAndPause();
        Run.WriteDecoded(Bytes.first(piece));
        Bytes = Bytes.subspan(piece);
    }
}

// Only where the worker pays for itself, and only where the caller's thread would authenticate
// every byte it decrypts (no OnDecrypt handler, no data encrypted before compression).
bool TExtraction::AesOnWorker(const TUnZipEntry& E) const {
    return E.Cipher.Aes() != nullptr && HasWorkers() && !Host.HasDecryptHandler() &&
           !Settings.EncryptBeforeCompress() &&
           E.Header.compressed_size() >= TAesWorker::kWorthFrom;
}

void TExtraction::ReportDecodedBytes(int64_t N) {
    const int64_t written = Run.BytesWritten + N;  // the run adds N when the write returns
    Host.FilePercentDone(PercentOf(written, Run.EntrySize));
    if (Host.HasTotalPercentHandler()) {
        Run.BytesDone += N;
        Host.TotalPercentDone(PercentOf(Run.BytesDone, Run.TotalBytes));
    }
}

}  // namespace vexa
