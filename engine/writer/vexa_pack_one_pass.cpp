// TVexaPack: an archive written in one pass into a stream that only takes bytes in order
// (TOnePassStream): every local header is written once, before its data. An entry whose CRC
// and sizes are known first (a file read whole ahead, or stored data read twice) has them in
// its header; any other is deflated, with flag bit 3 and a data descriptor after its data,
// which is what streaming readers (Java's ZipInputStream among them) accept.
#include <string>

#include "engine/codec/aes_framing.h"
#include "engine/codec/methods.h"
#include "engine/codec/zip_crypto.h"
#include "engine/format/le_bytes.h"
#include "engine/messages.h"
#include "engine/vexa_pack.h"
#include "engine/writer/archive_sinks.h"
#include "engine/writer/build_run.h"
#include "engine/writer/pack_entry.h"
#include "engine/writer/packing.h"
#include "support/utils.h"

namespace vexa {

namespace {

// The bytes the cipher adds around an entry's data.
uint64_t CipherOverhead(const TPackEntry& Entry, TEncryptStrength Strength) {
    if (!Entry.Encrypted) return 0;
    if (Strength == esPKStandard) return TZipCrypto::HeaderSize;
    return TAesFraming::Of(Strength).Overhead();
}

[[noreturn]] void RaiseChangedSource(const std::string& Name) {
    throw EReadError(
        Format("%s changed while it was being packed: read again, it no longer "
               "matches the header written for it",
               Name.c_str()));
}

}  // namespace

void TVexaPack::RefuseOnePassChange() const {
    const char* refused = Deleting                ? "Entries cannot be deleted"
                          : Splitting             ? "An archive cannot be split"
                          : CreatingSFX           ? "A self-extracting archive cannot be written"
                          : MultiMode() != mmNone ? "A multi-part archive cannot be written"
                          : !SaveNewName.empty()  ? "A repaired archive cannot be written"
                                                  : nullptr;
    if (refused != nullptr)
        throw EVexaPackException(std::string(refused) +
                                 " in one pass into a stream that cannot seek");
}

// A small unencrypted source the workers did not read ahead (or no worker could) is read
// whole now, when it can be read again should it have grown: its header then carries its
// CRC and sizes, and it is stored when deflate would not make it smaller, as in an archive
// written in place.
void TPacking::HoldSmallSource(TPackEntry& Entry) {
    if (Entry.Ahead || Entry.Folder || Entry.Encrypted || Entry.SourceSize < 0 ||
        Entry.SourceSize > TPackAhead::kLargestFile || !Entry.Source->TryRewind())
        return;
    auto held = std::make_unique<TReadAhead>();
    const std::span<uint8_t> room =
        held->DataMemory.Take(static_cast<size_t>(Entry.SourceSize) + 1);
    size_t filled = 0;
    while (filled < room.size()) {
        const int64_t n =
            Entry.Source->Read(room.data() + filled, static_cast<int64_t>(room.size() - filled));
        if (n <= 0) break;
        filled += static_cast<size_t>(n);
    }
    if (filled == room.size()) return Entry.Source->Rewind();  // it grew: streamed after all
    held->Data = room.first(filled);
    held->OpenedSize = Entry.SourceSize;
    Entry.Source = std::make_unique<TReadAheadSource>(held->Data, Entry.SourceSize);
    Entry.Ahead = std::move(held);
}

void TPacking::PackInOnePass(TPackEntry& Entry) {
    Entry.Offset = static_cast<uint64_t>(Run.Out->Position());
    if (Entry.Folder) return WriteLocalHeader(*Run.Out, Entry.Header, 0);
    if (Entry.Store && StoreKnownInOnePass(Entry)) return;
    StreamInOnePass(Entry);
}

// Stored data go out only behind a header that holds their CRC and sizes (a streaming reader
// cannot find where stored data end): the source is read once for them and again for the
// data, which must come out the same. False, and deflated then, when it cannot be read twice.
bool TPacking::StoreKnownInOnePass(TPackEntry& Entry) {
    if (!Entry.Source->TryRewind()) {
        Entry.Store = false;
        return false;
    }
    TZipHeaderInfo& H = Entry.Header;
    TCrcCounter counter(*Entry.Source);
    DrainSource(counter, true);
    Entry.Source->Rewind();
    const uint32_t crc = counter.Crc();
    const auto size = static_cast<uint64_t>(counter.Count());
    const uint64_t stored = size + CipherOverhead(Entry, S.EncryptStrength());
    H.set_crc32(crc);
    H.set_uncompressed_size(size);
    H.set_compressed_size(stored);
    H.set_compression_method(METHOD_STORED);
    H.set_internal_file_attributes(0);
    Entry.CrcKnown = true;
    SetFinalFlags(Entry);
    WriteLocalHeader(*Run.Out, H, 0);

    TArchiveSink archive(*Run.Out, Run.PartBytes, [this] { Host.CheckCancelAndPause(); });
    PackData(Entry, archive);
    if (H.crc32() != crc || H.uncompressed_size() != size || H.compressed_size() != stored)
        RaiseChangedSource(Entry.Name);
    return true;
}

// Deflated behind a header that says "sizes follow", then the descriptor. A source that may
// reach 4 GiB (or does not say how long it is) gets a local Zip64 block and a descriptor
// with 64-bit sizes; one that grows past 4 GiB without them fails the run.
void TPacking::StreamInOnePass(TPackEntry& Entry) {
    TZipHeaderInfo& H = Entry.Header;
    const bool zip64 = Entry.SourceSize < 0 || NeedsZip64<uint32_t>(WorstCompressedSize(
                                                   static_cast<uint64_t>(Entry.SourceSize), false));
    H.set_general_purpose_bit_flag(H.general_purpose_bit_flag() | FLAG_DATA_DESCRIPTOR);
    H.set_compression_method(METHOD_DEFLATED);
    SetFinalFlags(Entry);
    const std::vector<uint8_t> times = H.WithTimeToWrite({}, EXTENDED_TIME_BLOCK_SIZE);
    H.set_Lextra_field_length(static_cast<uint16_t>(times.size()));
    H.SaveStreamedLocalToStream(*Run.Out, zip64);
    Run.Out->WriteBuffer(times.data(), static_cast<int64_t>(times.size()));

    TArchiveSink archive(*Run.Out, Run.PartBytes, [this] { Host.CheckCancelAndPause(); });
    PackData(Entry, archive);
    if (!zip64 &&
        (NeedsZip64<uint32_t>(H.compressed_size()) || NeedsZip64<uint32_t>(H.uncompressed_size())))
        throw EVexaPackException(Entry.Name + " grew past 4 GiB while it was being packed");
    le::Writer descriptor;
    data_descriptor{H.crc32(), H.compressed_size(), H.uncompressed_size()}.EncodeSignedAs(
        descriptor, zip64);
    Run.Out->WriteBuffer(descriptor.data().data(), static_cast<int64_t>(descriptor.size()));
}

}  // namespace vexa
