// TVexaPack: writing one new entry: its source, its header, its data through the entry's byte
// path (byte_layers.h), and the final local header written over the provisional one.
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/codec/aes_framing.h"
#include "engine/codec/zip_crypto.h"
#include "engine/format/external_attributes.h"
#include "engine/message_box.h"
#include "engine/messages.h"
#include "engine/vexa_pack.h"
#include "engine/writer/build_run.h"
#include "engine/writer/byte_layers.h"
#include "engine/writer/entry_codec.h"
#include "engine/writer/pack_entry.h"
#include "engine/writer/pack_source.h"
#include "support/scope_exit.h"
#include "support/utils.h"

namespace vexa {

namespace {

// What the header's own Zip64 block takes in a local header with these values.
uint32_t LocalZip64BlockSize(uint64_t uncompressed, uint64_t compressed, uint64_t offset,
                             uint32_t disk) {
    return Zip64Fields::For(uncompressed, compressed, offset, disk).LocalBlockSize();
}

// The most bytes the data of an entry can take: deflate may grow incompressible data a
// little, and an encryption header and trailer add their own.
uint64_t WorstCompressedSize(uint64_t uncompressed, bool stored) {
    constexpr uint64_t kCipherOverhead = TZipCrypto::HeaderSize + TAesFraming::MostOverhead;
    if (stored) return uncompressed + kCipherOverhead;
    return uncompressed + (uncompressed >> 12) + (uncompressed >> 14) + 64 + kCipherOverhead;
}

uint32_t ExternalAttributesOf(int attr, uint32_t mode) {
    return (attr < 0 ? 0u : static_cast<uint32_t>(attr) & 0xFFu) | (mode << 16);
}

// A worker deflated the entry's bytes as this run would.
bool HasPackedAhead(const TPackEntry& Entry) {
    return Entry.Ahead && !Entry.Ahead->Packed.empty();
}

uint32_t ExternalAttributesOf(const std::string& path) {
    return ExternalAttributesOf(FileGetAttr(path), FileGetMode(path));
}

}  // namespace

// ---- the source

// Opens the listed file the walk has seen; false (after asking OnSkippingFile for a retry)
// when it cannot be opened, or after OnNoSuchFile when it is gone.
bool TVexaPack::OpenSourceFile(TPackEntry& Entry) {
    for (;;) {
        try {
            Entry.Source =
                std::make_unique<TFileSource>(Entry.Name, *Entry.Found, FFileOpenMode,
                                              static_cast<uint32_t>(FBufferedStreamSize));
            return true;
        } catch (const Exception&) {
            if (!FileExists(Entry.Name)) {
                if (OnNoSuchFile) OnNoSuchFile(this, Entry.Name);
                return false;
            }
            bool retry = false;
            if (OnSkippingFile) OnSkippingFile(this, srFileOpenError, Entry.Name, -1, retry);
            if (!retry) return false;
        }
    }
}

// The file as a worker read it, in place of opening it again, unless it has been written to
// since (or is gone): then it is opened now, as a run on one thread would.
bool TVexaPack::UseReadAhead(TPackEntry& Entry) {
    if (!FileFactsOf(Entry.Name).Unchanged(Entry.Ahead->Facts)) {
        Entry.Ahead.reset();
        return OpenSourceFile(Entry);
    }
    Entry.Source = std::make_unique<TReadAheadSource>(Entry.Ahead->Data, Entry.Ahead->OpenedSize);
    return true;
}

// A file the caller's OnStartZip wrote to is read again now, as a run on one thread reads it
// after that event; the size announced before stays, so a shrink is reported as there.
void TVexaPack::ReadAgainIfChanged(TBuildRun& Run, TPackEntry& Entry) {
    if (FileFactsOf(Entry.Name).Unchanged(Entry.Ahead->Facts)) return;
    try {
        Entry.Source = std::make_unique<TFileSource>(Entry.Name, *Entry.Found, FFileOpenMode,
                                                     static_cast<uint32_t>(FBufferedStreamSize));
    } catch (const Exception&) {
        return;  // gone or unreadable now: the bytes read before stand for it
    }
    Run.Ahead->GiveBack(std::move(Entry.Ahead));
}

// A link the walk saw as such: its text is the data.
bool TVexaPack::OpenLinkSource(TPackEntry& Entry) {
    if (!ReadSymLink(Entry.Name, Entry.LinkText)) {
        if (OnNoSuchFile) OnNoSuchFile(this, Entry.Name);
        return false;
    }
    Entry.Source = std::make_unique<TBufferSource>(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(Entry.LinkText.data()), Entry.LinkText.size()));
    return true;
}

void TVexaPack::PrepareFolderEntry(TPackEntry& Entry) {
    TZipHeaderInfo& H = Entry.Header;
    const std::string folder = ExcludeTrailingPathDelimiter(Entry.Name);
    const bool exists = Entry.FromFile && DirectoryExists(folder);
    TSearchRec rec;
    H.SetModificationTime(exists && FindFirst(folder, FSearchAttribute, rec) == 0 ? rec.MTime
                                                                                  : UnixNow());
    FindClose(rec);
    H.set_uncompressed_size(0);
    H.set_compressed_size(0);
    H.set_compression_method(METHOD_STORED);
    H.set_internal_file_attributes(0);
    H.set_crc32(0);
    if (exists) H.set_external_file_attributes(ExternalAttributesOf(folder));
}

// The entry's time, attributes and open source; false when it is left out.
bool TVexaPack::PrepareSource(TPackEntry& Entry) {
    TZipHeaderInfo& H = Entry.Header;
    Entry.FromFile = FCallerSource == nullptr;
    Entry.Folder = EndsWithPathDelim(Entry.Name);
    if (Entry.Folder) {
        PrepareFolderEntry(Entry);
    } else if (!Entry.FromFile) {
        Entry.Source = FCallerSource->Open();
        H.SetModificationTime(UnixNow());
    } else {
        // A name the walk did not see (it cannot come from a run's own list) is looked at once.
        std::optional<TSearchRec> looked;
        if (Entry.Found == nullptr) {
            looked.emplace();
            const bool found = FindFirst(Entry.Name, FSearchAttribute, *looked) == 0;
            FindClose(*looked);
            if (!found || (looked->Attr & faDirectory) != 0) {
                if (OnNoSuchFile) OnNoSuchFile(this, Entry.Name);
                return false;
            }
            Entry.Found = &*looked;
        }
        H.set_external_file_attributes(ExternalAttributesOf(Entry.Found->Attr, Entry.Found->Mode));
        H.SetModificationTime(Entry.Found->MTime);
        const bool opened = IsLinkMode(Entry.Found->Mode) ? OpenLinkSource(Entry)
                            : Entry.Ahead                 ? UseReadAhead(Entry)
                                                          : OpenSourceFile(Entry);
        if (looked) Entry.Found = nullptr;
        if (!opened) return false;
    }
    Entry.SourceSize = Entry.Source ? Entry.Source->Size() : 0;
    H.set_uncompressed_size(static_cast<uint64_t>(Entry.SourceSize));
    H.set_external_file_attributes(WithUnixMode(H.external_file_attributes(), Entry.Folder));
    return true;
}

// ---- the header

void TVexaPack::NameEntry(TBuildRun& Run, TPackEntry& Entry) {
    TZipHeaderInfo& H = Entry.Header;
    if (FStore83Names) Entry.Name = ConvertPathNames(Entry.Name, cpnShortNames);
    H.set_filename(Entry.Folder ? std::string() : ExtractFileName(Entry.Name));
    H.set_relative_offset(static_cast<uint64_t>(Run.Out->Position()));
    H.set_internal_file_attributes(0);
    H.set_disk_number_start(CurrentDisk);
    if (FStorePaths) H.set_directory(StoredFolderOf(Entry.Name));
}

// False when the entry is left out: its name is taken, or OnStartZip skips it.
bool TVexaPack::AskToPack(TBuildRun& Run, TPackEntry& Entry) {
    const auto giveUp = [&](TSkipReason reason) {
        if (Entry.FromFile && !Entry.Folder) TotalUncompressedSize -= Entry.SourceSize;
        Entry.Source.reset();
        bool retry = false;
        if (OnSkippingFile) OnSkippingFile(this, reason, Entry.Name, -1, retry);
        return false;
    };
    if (HoldsName(*Run.ByName, Entry.Header)) return giveUp(srNoOverwrite);
    bool skip = false;
    if (OnStartZip) OnStartZip(this, Entry.Name, Entry.Header, skip);
    if (skip) return giveUp(srSkippedInStartZip);
    return true;
}

// Writes the entry's local header, its time block and, when Reserve is not 0, a block of that
// many bytes that keeps room for a Zip64 block the final header may need. The provisional and
// the final header take the same room: the time block is the same in both.
void TVexaPack::WriteLocalHeader(TStream& Out, TZipHeaderInfo& H, uint16_t Reserve) {
    const std::vector<uint8_t> times = H.WithTimeToWrite({}, EXTENDED_TIME_BLOCK_SIZE);
    H.set_Lextra_field_length(static_cast<uint16_t>(times.size() + Reserve));
    H.SaveLocalToStream(Out);
    Out.WriteBuffer(times.data(), static_cast<int64_t>(times.size()));
    if (Reserve == 0) return;
    le::Writer block;
    const auto dataSize = static_cast<uint16_t>(Reserve - EXTRA_BLOCK_HEADER_SIZE);
    block.U16(PADDING_EXTRA_TAG);
    block.U16(dataSize);
    if (dataSize >= 4) {
        block.U16(PADDING_SIGNATURE);
        block.U16(0);
    }
    while (block.size() < Reserve) block.U8(0);
    Out.WriteBuffer(block.data().data(), static_cast<int64_t>(block.size()));
}

void TVexaPack::ChooseCipherAndMethod(TPackEntry& Entry) {
    TZipHeaderInfo& H = Entry.Header;
    Entry.Encrypted = !FPassword.empty() && !Entry.Folder;
    if (Entry.Encrypted) {
        H.set_general_purpose_bit_flag(H.general_purpose_bit_flag() | FLAG_ENCRYPTED);
        H.SetEncryptionStrength(FEncryptStrength);
    }
    Entry.Store = FPackLevel == 0 || InNoCompressList(Entry.Name);
    // A worker found that deflate does not make the data smaller.
    Entry.Incompressible = !Entry.Store && FStoreIncompressible && Entry.Ahead &&
                           Entry.Ahead->Incompressible && Entry.Ahead->Level == FPackLevel;
    if (Entry.Incompressible) Entry.Store = true;
}

void TVexaPack::WriteProvisionalHeader(TBuildRun& Run, TPackEntry& Entry) {
    TZipHeaderInfo& H = Entry.Header;
    // Room for the Zip64 block the final header needs when the data may reach 4 GiB even
    // though the source is smaller (deflate grows incompressible data a little).
    Entry.Offset = static_cast<uint64_t>(Run.Out->Position());
    Entry.ProvisionalZip64 =
        LocalZip64BlockSize(H.uncompressed_size(), 0, Entry.Offset, H.disk_number_start());
    if (!Entry.Folder &&
        NeedsZip64<uint32_t>(WorstCompressedSize(H.uncompressed_size(), Entry.Store)))
        Entry.Reserve =
            static_cast<uint16_t>(LocalZip64BlockSize(H.uncompressed_size(), ZIP64_MARKER32,
                                                      Entry.Offset, H.disk_number_start()) -
                                  Entry.ProvisionalZip64);
    WriteLocalHeader(*Run.Out, H, Entry.Reserve);
}

// ---- the data

void TVexaPack::ReportEntryBytes(TPackEntry& Entry, int64_t Count) {
    if (Entry.Replaying) return;
    if (OnFilePercentDone) {
        Entry.BytesReported += Count;
        const int p =
            PercentOf(Entry.BytesReported, static_cast<int64_t>(Entry.Header.uncompressed_size()));
        OnFilePercentDone(this, MultiMode() != mmNone ? p / 2 : p);
    }
    if (OnTotalPercentDone) {
        TotalBytesDone += Count;
        OnTotalPercentDone(this, PercentOf(TotalBytesDone, TotalUncompressedSize));
    }
}

void TVexaPack::Encrypt(uint8_t* Buffer, int64_t Count) {
    if (OnEncrypt)
        OnEncrypt(this, Buffer, static_cast<int>(Count), FPassword);
    else
        encrypt_buff(Buffer, static_cast<int32_t>(Count));
    FEntryCipher.Authenticate(std::span<const uint8_t>(Buffer, static_cast<size_t>(Count)));
}

// The CRC of a whole source, read ahead of packing (a traditional encryption header needs it).
uint32_t TVexaPack::PreReadCrc(TPackSource& Source) {
    TCrcCounter counter(Source);
    std::vector<uint8_t> block(8192);
    while (counter.Read(block.data(), static_cast<int64_t>(block.size())) > 0) {
    }
    Source.Rewind();
    return counter.Crc();
}

// Data deflated as they were read and no smaller for it go again, stored, when the source
// can be read again. Returns the bytes read.
int64_t TVexaPack::PackData(TBuildRun& Run, TPackEntry& Entry, TArchiveSink& Archive) {
    TStream& out = Archive.Archive();
    const int64_t dataStart = out.Position();
    const int64_t partBytes = Run.PartBytes;
    int64_t read = PackDataOnce(Run, Entry, Archive);
    if (DeflatedLarger(Entry) && Entry.Source->TryRewind())
        read = PackStoredAgain(Run, Entry, Archive, dataStart, partBytes);
    // Told once, of what the entry holds.
    if (read < Entry.SourceSize && !(FCallerSource && FCallerSource->BufferRun))
        ReportShortSource(Entry, read);
    return read;
}

// The archive cut back to where the entry's data began, and the data written again, stored;
// the reading is not reported again.
int64_t TVexaPack::PackStoredAgain(TBuildRun& Run, TPackEntry& Entry, TArchiveSink& Archive,
                                   int64_t DataStart, int64_t PartBytes) {
    TStream& out = Archive.Archive();
    out.Seek(DataStart, soBeginning);
    out.SetSize(DataStart);
    Run.PartBytes = PartBytes;
    Entry.Store = true;
    Entry.Replaying = true;
    return PackDataOnce(Run, Entry, Archive);
}

bool TVexaPack::DeflatedLarger(const TPackEntry& Entry) const {
    return FStoreIncompressible && !Entry.Store &&
           Entry.CodecBytes >= static_cast<int64_t>(Entry.Header.uncompressed_size());
}

// source -> progress -> CRC and size -> codec -> cipher -> archive. Returns the bytes read.
int64_t TVexaPack::PackDataOnce(TBuildRun& Run, TPackEntry& Entry, TArchiveSink& Archive) {
    TZipHeaderInfo& H = Entry.Header;
    // A large AES entry's authentication and key stream go to a worker of their own, where
    // the caller's thread would do every step itself (no handler sees the bytes).
    const bool aesOnWorker = Entry.Encrypted && AesDoneWhole() && Run.Workers &&
                             static_cast<uint64_t>(Entry.SourceSize) >= TAesWorker::kWorthFrom;
    TCipherLayer::TCipher cipher;
    if (Entry.Encrypted && !aesOnWorker) cipher = [this](uint8_t* b, int64_t n) { Encrypt(b, n); };
    const bool cipherFirst = Entry.Encrypted && FEncryptBeforeCompress;

    TProgressLayer progress(*Entry.Source, [&](int64_t n) { ReportEntryBytes(Entry, n); });
    TCrcCounter counter(progress);
    TCipherLayer readCipher(counter, cipherFirst ? cipher : nullptr);
    TAesWorkerSink onWorker(
        Archive, [this] { return FEntryCipher.Aes(); }, Run.Workers.get());
    TCipherLayer writeCipher(aesOnWorker ? static_cast<TByteSink&>(onWorker) : Archive,
                             cipherFirst ? nullptr : cipher);

    if (Entry.Encrypted) {
        // Only the traditional header needs the CRC ahead of the data.
        if (FEncryptStrength == esPKStandard) H.set_crc32(PreReadCrc(*Entry.Source));
        std::function<void()> trailer;
        if (FEncryptStrength != esPKStandard)
            trailer = [&] {
                onWorker.Finish();
                WriteAesTrailer(Archive);
            };
        // Keys made ahead serve only the password and strength they were made for.
        TReadAhead* ready = Entry.Ahead && Run.Ahead->KeysAreFor(FPassword, FEncryptStrength)
                                ? Entry.Ahead.get()
                                : nullptr;
        writeCipher.SetFraming([&, ready] { WriteEncryptionHeader(H, Archive, ready); },
                               std::move(trailer));
    }
    TStream& out = Archive.Archive();
    const int64_t dataStart = out.Position();
    writeCipher.Begin();
    const int64_t codecStart = out.Position();
    if (Entry.Store) {
        StoreEntryData(readCipher, writeCipher, Entry.Incompressible ? CodecReadBlock(false) : 0);
    } else if (!cipherFirst && HasPackedAhead(Entry)) {
        WritePackedEntryData(readCipher, writeCipher, Entry.Ahead->Packed);
    } else {
        Entry.Store = DeflateEntryData(readCipher, writeCipher, FPackLevel,
                                       static_cast<int64_t>(H.uncompressed_size()), Run.Deflating,
                                       FStoreIncompressible);
    }
    Entry.CodecBytes = out.Position() - codecStart;
    H.set_compression_method(Entry.Store ? METHOD_STORED : METHOD_DEFLATED);
    if (Entry.Store) H.set_internal_file_attributes(0);
    H.set_uncompressed_size(static_cast<uint64_t>(counter.Count()));
    writeCipher.End();
    H.set_compressed_size(static_cast<uint64_t>(out.Position() - dataStart));
    H.set_crc32(counter.Crc());
    return counter.Count();
}

// A read error looks like an early end; a file that is still as long as it was is not one
// that shrank.
void TVexaPack::ReportShortSource(const TPackEntry& Entry, int64_t Read) {
    if (Entry.FromFile) {
        TSearchRec rec;
        const bool stillThere = FindFirst(Entry.Name, FSearchAttribute, rec) == 0;
        FindClose(rec);
        if (stillThere && rec.Size >= Entry.SourceSize)
            throw EReadError(Format("Cannot read %s: %s", Entry.Name.c_str(),
                                    SysErrorMessage(GetLastOSError()).c_str()));
    }
    const std::string text = Format(
        "%s became shorter while it was being packed: %lld bytes were expected, %lld "
        "were read. The entry holds the bytes that were read.",
        Entry.Name.c_str(), static_cast<long long>(Entry.SourceSize), static_cast<long long>(Read));
    HandleMessage(SHORT_READ, text, Entry.Name, MB_OK);
}

void TVexaPack::SetFinalFlags(TPackEntry& Entry) {
    TZipHeaderInfo& H = Entry.Header;
    uint16_t flags = H.general_purpose_bit_flag();
    if (FPackLevel <= 2) flags |= FLAG_FAST_COMPRESSION;
    if (FPackLevel > 7) flags |= FLAG_MAX_COMPRESSION;
    if (Entry.Encrypted) flags |= FLAG_ENCRYPTED;
    H.set_general_purpose_bit_flag(flags);
}

// The final local header, which takes exactly the room of the provisional one.
void TVexaPack::FinishEntry(TBuildRun& Run, TPackEntry& Entry) {
    TZipHeaderInfo& H = Entry.Header;
    SetFinalFlags(Entry);

    const int64_t entryEnd = Run.Out->Position();
    const int64_t room = static_cast<int64_t>(Entry.ProvisionalZip64) + Entry.Reserve -
                         LocalZip64BlockSize(H.uncompressed_size(), H.compressed_size(),
                                             Entry.Offset, H.disk_number_start());
    if (room != 0 && room < static_cast<int64_t>(EXTRA_BLOCK_HEADER_SIZE))
        throw EVexaPackException(Entry.Name + " grew past 4 GiB while it was being packed");
    Run.Out->Seek(static_cast<int64_t>(Entry.Offset), soBeginning);
    WriteLocalHeader(*Run.Out, H, static_cast<uint16_t>(room));
    Run.Out->Seek(entryEnd, soBeginning);
}

void TVexaPack::ClearArchiveBit(const std::string& FName) {
    const int attr = FileGetAttr(FName);
    if (attr >= 0) FileSetAttr(FName, attr & ~faArchive);
}

// ---- one entry

// An AES entry a worker encrypted ahead, with the keys of this password and strength, in the
// form (stored or deflated) and level this entry is packed with, and no handler to see the
// bytes being encrypted.
bool TVexaPack::SealedAhead(const TBuildRun& Run, const TPackEntry& Entry) const {
    const TReadAhead* ready = Entry.Ahead.get();
    return ready != nullptr && !ready->Sealed.empty() && Entry.Encrypted && AesDoneWhole() &&
           Run.Ahead->KeysAreFor(FPassword, FEncryptStrength) &&
           ready->SealedDeflated == !Entry.Store && (Entry.Store || ready->Level == FPackLevel);
}

// What an entry read whole ahead holds between its framing: its sealed bytes, its bytes as
// they are, or deflated (then stored after all when that is not smaller and the rule says so).
std::span<uint8_t> TVexaPack::KnownEntryData(TBuildRun& Run, TPackEntry& Entry) {
    // zlib's stream for no bytes, as the codec writes it for an empty source.
    static const uint8_t kEmptyDeflate[] = {0x03, 0x00};
    TReadAhead& ahead = *Entry.Ahead;
    const std::span<uint8_t> bytes(const_cast<uint8_t*>(ahead.Data.data()), ahead.Data.size());
    if (Entry.Encrypted) return ahead.Sealed;
    if (Entry.Store) return bytes;
    std::span<uint8_t> packed;
    if (HasPackedAhead(Entry)) {
        packed = ahead.Packed;
    } else if (ahead.Data.empty()) {
        packed = std::span<uint8_t>(const_cast<uint8_t*>(kEmptyDeflate), sizeof kEmptyDeflate);
    } else {
        packed = Run.Deflating.Packed.Take(DeflateWholeBound(ahead.Data.size(), FPackLevel));
        packed = packed.first(DeflateWholeInto(ahead.Data, packed, FPackLevel));
    }
    Entry.Store = FStoreIncompressible && packed.size() >= bytes.size();
    return Entry.Store ? bytes : packed;
}

// An entry read whole ahead, unencrypted or sealed, has its sizes and CRC known before
// anything is written: its local header is written once, followed by its data.
void TVexaPack::PackKnownEntry(TBuildRun& Run, TPackEntry& Entry) {
    TZipHeaderInfo& H = Entry.Header;
    TProgressLayer progress(*Entry.Source, [&](int64_t n) { ReportEntryBytes(Entry, n); });
    TCrcCounter counter(progress);
    DrainSource(counter, Entry.Store && !Entry.Incompressible);
    if (counter.Count() < Entry.SourceSize) ReportShortSource(Entry, counter.Count());
    const std::span<uint8_t> data = KnownEntryData(Run, Entry);
    // An encrypted entry comes here sealed: salt and verifier before its data, code after.
    std::vector<uint8_t> framing;
    if (Entry.Encrypted) framing = AesHeader(Entry.Ahead->AesSalt, Entry.Ahead->AesVerifier);
    H.set_compression_method(Entry.Store ? METHOD_STORED : METHOD_DEFLATED);
    if (Entry.Store) H.set_internal_file_attributes(0);
    H.set_uncompressed_size(static_cast<uint64_t>(counter.Count()));
    const size_t codeSize = Entry.Encrypted ? Entry.Ahead->AesCode.size() : 0;
    H.set_compressed_size(framing.size() + data.size() + codeSize);
    H.set_crc32(counter.Crc());
    SetFinalFlags(Entry);
    Entry.Offset = static_cast<uint64_t>(Run.Out->Position());
    WriteLocalHeader(*Run.Out, H, 0);
    TArchiveSink archive(*Run.Out, Run.PartBytes, [this] { CheckCancelAndPause(); });
    WriteInPieces(framing, archive);
    WriteInPieces(data, archive);
    WriteInPieces(std::span<uint8_t>(Entry.Ahead->AesCode.data(), codeSize), archive);
}

// Provisional local header, data, final local header: all in place in the one archive.
void TVexaPack::PackIntoArchive(TBuildRun& Run, TPackEntry& Entry) {
    if (Entry.Ahead && !Entry.Folder && (!Entry.Encrypted || SealedAhead(Run, Entry)))
        return PackKnownEntry(Run, Entry);
    WriteProvisionalHeader(Run, Entry);
    if (Entry.Folder) return;
    TArchiveSink archive(*Run.Out, Run.PartBytes, [this] { CheckCancelAndPause(); });
    PackData(Run, Entry, archive);
    FinishEntry(Run, Entry);
}

bool TVexaPack::PackOneFile(TBuildRun& Run, TZipHeaderInfo& Header, std::string FName,
                            const TSearchRec* Found) {
    TPackEntry entry(std::move(FName), Header, Found);
    entry.Ahead = std::move(Run.ComingUp);
    TScopeExit giveBack([&] {
        if (Run.Ahead) Run.Ahead->GiveBack(std::move(entry.Ahead));
    });
    if (!PrepareSource(entry)) return false;
    NameEntry(Run, entry);
    // A folder stored without its path would be an entry without a name.
    if (entry.Folder && Header.directory().empty()) return false;
    if (!AskToPack(Run, entry)) return false;
    if (entry.Ahead && OnStartZip) ReadAgainIfChanged(Run, entry);

    ChooseCipherAndMethod(entry);
    if (Run.Parts)
        PackIntoParts(Run, entry);
    else
        PackIntoArchive(Run, entry);
    if (entry.Folder) {
        if (OnEndZip) OnEndZip(this, entry.Name, 0, 0, 0);
        return true;
    }
    entry.Source.reset();
    if (FResetArchiveBitOnZip && entry.FromFile) ClearArchiveBit(entry.Name);
    if (OnEndZip)
        OnEndZip(this, entry.Name, static_cast<int64_t>(Header.uncompressed_size()),
                 static_cast<int64_t>(Header.compressed_size()), Run.Out->Size());
    return true;
}

}  // namespace vexa
