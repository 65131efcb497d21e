// TVexaPack: writing one new entry: its source, its header, its data through the entry's byte
// chain (entry_chain.h), and the final local header written over the provisional one.
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/codec/aes_framing.h"
#include "engine/codec/methods.h"
#include "engine/codec/zip_crypto.h"
#include "engine/format/external_attributes.h"
#include "engine/message_box.h"
#include "engine/messages.h"
#include "engine/vexa_pack.h"
#include "engine/writer/build_run.h"
#include "engine/writer/entry_chain.h"
#include "engine/writer/pack_entry.h"
#include "engine/writer/pack_source.h"
#include "engine/writer/packing.h"
#include "support/scope_exit.h"
#include "support/utils.h"

namespace vexa {

namespace {

// What the header's own Zip64 block takes in a local header with these values.
uint32_t LocalZip64BlockSize(uint64_t uncompressed, uint64_t compressed, uint64_t offset,
                             uint32_t disk) {
    return Zip64Fields::For(uncompressed, compressed, offset, disk).LocalBlockSize();
}

uint32_t ExternalAttributesOf(int attr, uint32_t mode) {
    return (attr < 0 ? 0u : static_cast<uint32_t>(attr) & 0xFFu) | (mode << 16);
}

// A worker deflated the entry's bytes as this run would: at the level it packs with now (a
// handler may have changed it since the run began).
bool HasPackedAhead(const TPackEntry& Entry, int Level) {
    return Entry.Ahead && !Entry.Ahead->Packed.empty() && Entry.Ahead->Level == Level;
}

uint32_t ExternalAttributesOf(const std::string& path) {
    return ExternalAttributesOf(FileGetAttr(path), FileGetMode(path));
}

}  // namespace

// ---- the source

// Opens the listed file the walk has seen; false (after asking OnSkippingFile for a retry)
// when it cannot be opened, or after OnNoSuchFile when it is gone.
bool TPacking::OpenSourceFile(TPackEntry& Entry) {
    for (;;) {
        try {
            Entry.Source =
                std::make_unique<TFileSource>(Entry.Name, *Entry.Found, S.FileOpenMode(),
                                              static_cast<uint32_t>(S.BufferedStreamSize()));
            return true;
        } catch (const Exception&) {
            if (!FileExists(Entry.Name)) {
                Host.NoSuchFile(Entry.Name);
                return false;
            }
            if (!Host.SkippingFile(srFileOpenError, Entry.Name)) return false;
        }
    }
}

// The file as a worker read it, in place of opening it again, unless it has been written to
// since (or is gone): then it is opened now, as a run on one thread would.
bool TPacking::UseReadAhead(TPackEntry& Entry) {
    if (!FileFactsOf(Entry.Name).Unchanged(Entry.Ahead->Facts)) {
        Entry.Ahead.reset();
        return OpenSourceFile(Entry);
    }
    Entry.Source = std::make_unique<TReadAheadSource>(Entry.Ahead->Data, Entry.Ahead->OpenedSize);
    return true;
}

// A file the caller's OnStartZip wrote to is read again now, as a run on one thread reads it
// after that event; the size announced before stays, so a shrink is reported as there.
void TPacking::ReadAgainIfChanged(TPackEntry& Entry) {
    if (FileFactsOf(Entry.Name).Unchanged(Entry.Ahead->Facts)) return;
    try {
        Entry.Source = std::make_unique<TFileSource>(Entry.Name, *Entry.Found, S.FileOpenMode(),
                                                     static_cast<uint32_t>(S.BufferedStreamSize()));
    } catch (const Exception&) {
        return;  // gone or unreadable now: the bytes read before stand for it
    }
    Run.Ahead->GiveBack(std::move(Entry.Ahead));
}

// A link the walk saw as such: its text is the data.
bool TPacking::OpenLinkSource(TPackEntry& Entry) {
    if (!ReadSymLink(Entry.Name, Entry.LinkText)) {
        Host.NoSuchFile(Entry.Name);
        return false;
    }
    Entry.Source = std::make_unique<TBufferSource>(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(Entry.LinkText.data()), Entry.LinkText.size()));
    return true;
}

void TPacking::PrepareFolderEntry(TPackEntry& Entry) {
    TZipHeaderInfo& H = Entry.Header;
    const std::string folder = ExcludeTrailingPathDelimiter(Entry.Name);
    const bool exists = Entry.FromFile && DirectoryExists(folder);
    TSearchRec rec;
    H.SetModificationTime(
        exists && FindFirst(folder, Host.SearchAttribute(), rec) == 0 ? rec.MTime : UnixNow());
    FindClose(rec);
    H.set_uncompressed_size(0);
    H.set_compressed_size(0);
    H.set_compression_method(METHOD_STORED);
    H.set_internal_file_attributes(0);
    H.set_crc32(0);
    if (exists) H.set_external_file_attributes(ExternalAttributesOf(folder));
}

// The entry's time, attributes and open source; false when it is left out.
bool TPacking::PrepareSource(TPackEntry& Entry) {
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
            const bool found = FindFirst(Entry.Name, Host.SearchAttribute(), *looked) == 0;
            FindClose(*looked);
            if (!found || (looked->Attr & faDirectory) != 0) {
                Host.NoSuchFile(Entry.Name);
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

void TPacking::NameEntry(TPackEntry& Entry) {
    TZipHeaderInfo& H = Entry.Header;
    if (S.Store83Names()) Entry.Name = ConvertPathNames(Entry.Name, cpnShortNames);
    H.set_filename(Entry.Folder ? std::string() : ExtractFileName(Entry.Name));
    H.set_relative_offset(static_cast<uint64_t>(Run.Out->Position()));
    H.set_internal_file_attributes(0);
    H.set_disk_number_start(CurrentDisk);
    if (S.StorePaths()) H.set_directory(Host.StoredFolderOf(Entry.Name));
}

// False when the entry is left out: its name is taken, or OnStartZip skips it.
bool TPacking::AskToPack(TPackEntry& Entry) {
    const auto giveUp = [&](TSkipReason reason) {
        if (Entry.FromFile && !Entry.Folder) TotalUncompressedSize -= Entry.SourceSize;
        Entry.Source.reset();
        Host.SkippingFile(reason, Entry.Name);
        return false;
    };
    if (Host.HoldsName(*Run.ByName, Entry.Header)) return giveUp(srNoOverwrite);
    bool skip = false;
    Host.StartZip(Entry.Name, Entry.Header, skip);
    if (skip) return giveUp(srSkippedInStartZip);
    return true;
}

// Writes the entry's local header, its time block and, when Reserve is not 0, a block of that
// many bytes that keeps room for a Zip64 block the final header may need. The provisional and
// the final header take the same room: the time block is the same in both.
void TPacking::WriteLocalHeader(TStream& Out, TZipHeaderInfo& H, uint16_t Reserve) {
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

void TPacking::ChooseCipherAndMethod(TPackEntry& Entry) {
    TZipHeaderInfo& H = Entry.Header;
    Entry.Encrypted = !S.Password().empty() && !Entry.Folder;
    if (Entry.Encrypted) {
        H.set_general_purpose_bit_flag(H.general_purpose_bit_flag() | FLAG_ENCRYPTED);
        H.SetEncryptionStrength(S.EncryptStrength());
    }
    Entry.Store = S.PackLevel() == 0 || Host.InNoCompressList(Entry.Name);
    // A worker found that deflate does not make the data smaller.
    Entry.Incompressible = !Entry.Store && S.StoreIncompressible() && Entry.Ahead &&
                           Entry.Ahead->Incompressible && Entry.Ahead->Level == S.PackLevel();
    if (Entry.Incompressible) Entry.Store = true;
}

void TPacking::WriteProvisionalHeader(TPackEntry& Entry) {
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

void TPacking::ReportEntryBytes(TPackEntry& Entry, int64_t Count) {
    if (Entry.Replaying) return;
    Entry.BytesReported += Count;
    const int p =
        PercentOf(Entry.BytesReported, static_cast<int64_t>(Entry.Header.uncompressed_size()));
    Host.FilePercentDone(S.MultiMode() != mmNone ? p / 2 : p);
    TotalBytesDone += Count;
    Host.TotalPercentDone(PercentOf(TotalBytesDone, TotalUncompressedSize));
}

void TVexaPack::Encrypt(uint8_t* Buffer, int64_t Count) {
    if (OnEncrypt)
        OnEncrypt(this, Buffer, static_cast<int>(Count), FPassword);
    else
        encrypt_buff(Buffer, static_cast<int32_t>(Count));
    FEntryCipher.Authenticate(std::span<const uint8_t>(Buffer, static_cast<size_t>(Count)));
}

// The CRC of a whole source, read ahead of packing (a traditional encryption header needs it).
uint32_t TPacking::PreReadCrc(TPackSource& Source) {
    TCrcCounter counter(Source);
    std::vector<uint8_t> block(8192);
    while (counter.Read(block.data(), static_cast<int64_t>(block.size())) > 0) {
    }
    Source.Rewind();
    return counter.Crc();
}

// Data deflated as they were read and no smaller for it go again, stored, when the source
// can be read again. Returns the bytes read.
int64_t TPacking::PackData(TPackEntry& Entry, TArchiveSink& Archive) {
    TStream& out = Archive.Archive();
    const int64_t dataStart = out.Position();
    const int64_t partBytes = Run.PartBytes;
    int64_t read = PackDataOnce(Entry, Archive);
    // What went out in one pass stays out.
    if (!OnePass() && DeflatedLarger(Entry) && Entry.Source->TryRewind())
        read = PackStoredAgain(Entry, Archive, dataStart, partBytes);
    // Told once, of what the entry holds.
    if (read < Entry.SourceSize && !(FCallerSource && FCallerSource->BufferRun))
        ReportShortSource(Entry, read);
    return read;
}

// The archive cut back to where the entry's data began, and the data written again, stored;
// the reading is not reported again.
int64_t TPacking::PackStoredAgain(TPackEntry& Entry, TArchiveSink& Archive, int64_t DataStart,
                                  int64_t PartBytes) {
    TStream& out = Archive.Archive();
    out.Seek(DataStart, soBeginning);
    out.SetSize(DataStart);
    Run.PartBytes = PartBytes;
    Entry.Store = true;
    Entry.Replaying = true;
    return PackDataOnce(Entry, Archive);
}

bool TPacking::DeflatedLarger(const TPackEntry& Entry) const {
    return S.StoreIncompressible() && !Entry.Store &&
           Entry.CodecBytes >= static_cast<int64_t>(Entry.Header.uncompressed_size());
}

// The entry's data through its byte chain (entry_chain.h). Returns the bytes read.
int64_t TPacking::PackDataOnce(TPackEntry& Entry, TArchiveSink& Archive) {
    TZipHeaderInfo& H = Entry.Header;
    TChainCipher cipher;
    if (Entry.Encrypted) {
        // Only the traditional header needs the CRC ahead of the data, unless it checks the
        // password against the time (with a data descriptor).
        if (S.EncryptStrength() == esPKStandard && !Entry.CrcKnown &&
            (H.general_purpose_bit_flag() & FLAG_DATA_DESCRIPTOR) == 0)
            H.set_crc32(PreReadCrc(*Entry.Source));
        // A large AES entry's authentication and key stream go to a worker of their own, where
        // the caller's thread would do every step itself (no handler sees the bytes).
        const bool aesOnWorker = Host.AesDoneWhole() && Run.Workers &&
                                 static_cast<uint64_t>(Entry.SourceSize) >= TAesWorker::kWorthFrom;
        if (aesOnWorker) {
            cipher.OnWorker = [this] { return Host.EntryAes(); };
            cipher.Workers = Run.Workers.get();
        } else {
            cipher.Transform = [this](uint8_t* b, int64_t n) { Host.Encrypt(b, n); };
        }
        cipher.BeforeCodec = S.EncryptBeforeCompress();
        // Keys made ahead serve only the password and strength they were made for.
        TReadAhead* ready = Entry.Ahead && Run.Ahead->KeysAreFor(S.Password(), S.EncryptStrength())
                                ? Entry.Ahead.get()
                                : nullptr;
        cipher.Header = [&, ready](TByteSink& out) { Host.WriteEncryptionHeader(H, out, ready); };
        if (S.EncryptStrength() != esPKStandard)
            cipher.Trailer = [this](TByteSink& out) { Host.WriteAesTrailer(out); };
    }
    TEntryChain chain(*Entry.Source, Archive, [&](int64_t n) { ReportEntryBytes(Entry, n); });
    const TChainResult done =
        !Entry.Store && !cipher.BeforeCodec && HasPackedAhead(Entry, S.PackLevel())
            ? chain.SendPacked(Entry.Ahead->Packed, cipher)
            : chain.Encode(Entry.Store ? METHOD_STORED : METHOD_DEFLATED,
                           // A one-pass source that cannot be read twice is deflated
                           // even at level 0; its header has already named the method.
                           {.Level = Entry.Store ? S.PackLevel() : std::max(S.PackLevel(), 1),
                            .Expected = static_cast<int64_t>(H.uncompressed_size()),
                            .StoreIfLarger = S.StoreIncompressible() && !OnePass(),
                            .ReadBlock = Entry.Incompressible ? CodecReadBlock(false) : 0,
                            .Scratch = &Run.Deflating},
                           cipher);
    Entry.Store = done.Stored;
    Entry.CodecBytes = done.CodecBytes;
    H.set_compression_method(Entry.Store ? METHOD_STORED : METHOD_DEFLATED);
    if (Entry.Store) H.set_internal_file_attributes(0);
    H.set_uncompressed_size(static_cast<uint64_t>(done.Count));
    H.set_compressed_size(static_cast<uint64_t>(done.DataBytes));
    H.set_crc32(done.Crc);
    return done.Count;
}

// A read error looks like an early end; a file that is still as long as it was is not one
// that shrank.
void TPacking::ReportShortSource(const TPackEntry& Entry, int64_t Read) {
    if (Entry.FromFile) {
        TSearchRec rec;
        const bool stillThere = FindFirst(Entry.Name, Host.SearchAttribute(), rec) == 0;
        FindClose(rec);
        // The reason travels with the source: the read may have been a worker's.
        const int error = Entry.Source->ReadError() ? Entry.Source->ReadError() : EIO;
        if (stillThere && rec.Size >= Entry.SourceSize)
            throw EReadError(
                Format("Cannot read %s: %s", Entry.Name.c_str(), SysErrorMessage(error).c_str()),
                error);
    }
    const std::string text = Format(
        "%s became shorter while it was being packed: %lld bytes were expected, %lld "
        "were read. The entry holds the bytes that were read.",
        Entry.Name.c_str(), static_cast<long long>(Entry.SourceSize), static_cast<long long>(Read));
    Host.HandleMessage(SHORT_READ, text, Entry.Name, MB_OK);
}

void TPacking::SetFinalFlags(TPackEntry& Entry) {
    TZipHeaderInfo& H = Entry.Header;
    uint16_t flags = H.general_purpose_bit_flag();
    if (S.PackLevel() <= 2) flags |= FLAG_FAST_COMPRESSION;
    if (S.PackLevel() > 7) flags |= FLAG_MAX_COMPRESSION;
    if (Entry.Encrypted) flags |= FLAG_ENCRYPTED;
    H.set_general_purpose_bit_flag(flags);
}

// The final local header, which takes exactly the room of the provisional one.
void TPacking::FinishEntry(TPackEntry& Entry) {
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

void TPacking::ClearArchiveBit(const std::string& FName) {
    const int attr = FileGetAttr(FName);
    if (attr >= 0) FileSetAttr(FName, attr & ~faArchive);
}

// ---- one entry

// An AES entry a worker encrypted ahead, with the keys of this password and strength, in the
// form (stored or deflated) and level this entry is packed with, and no handler to see the
// bytes being encrypted.
bool TPacking::SealedAhead(const TPackEntry& Entry) const {
    const TReadAhead* ready = Entry.Ahead.get();
    return ready != nullptr && !ready->Sealed.empty() && Entry.Encrypted && Host.AesDoneWhole() &&
           Run.Ahead->KeysAreFor(S.Password(), S.EncryptStrength()) &&
           ready->SealedDeflated == !Entry.Store && (Entry.Store || ready->Level == S.PackLevel());
}

// What an entry read whole ahead holds between its framing: its sealed bytes, its bytes as
// they are, or deflated (then stored after all when that is not smaller and the rule says so).
std::span<uint8_t> TPacking::KnownEntryData(TPackEntry& Entry) {
    TReadAhead& ahead = *Entry.Ahead;
    const std::span<uint8_t> bytes(const_cast<uint8_t*>(ahead.Data.data()), ahead.Data.size());
    if (Entry.Encrypted) return ahead.Sealed;
    if (Entry.Store) return bytes;
    if (HasPackedAhead(Entry, S.PackLevel())) {
        Entry.Store = S.StoreIncompressible() && ahead.Packed.size() >= bytes.size();
        return Entry.Store ? bytes : ahead.Packed;
    }
    const TWholeEncoded encoded = EncodeWhole(
        bytes, Run.Deflating.Packed.Take(DeflateWholeBound(bytes.size(), S.PackLevel())),
        S.PackLevel(), S.StoreIncompressible());
    Entry.Store = encoded.Stored;
    return encoded.Bytes;
}

// An entry read whole ahead, unencrypted or sealed, has its sizes and CRC known before
// anything is written: its local header is written once, followed by its data.
void TPacking::PackKnownEntry(TPackEntry& Entry) {
    TZipHeaderInfo& H = Entry.Header;
    TArchiveSink archive(*Run.Out, Run.PartBytes, [this] { Host.CheckCancelAndPause(); });
    TEntryChain chain(*Entry.Source, archive, [&](int64_t n) { ReportEntryBytes(Entry, n); });
    const TCrcTally& read = chain.ReadThrough(Entry.Store && !Entry.Incompressible);
    if (read.Count() < Entry.SourceSize) ReportShortSource(Entry, read.Count());
    const std::span<uint8_t> data = KnownEntryData(Entry);
    // An encrypted entry comes here sealed: salt and verifier before its data, code after.
    std::optional<TAesSealed> sealed;
    if (Entry.Encrypted)
        sealed = TAesSealed{Entry.Ahead->AesSalt, Entry.Ahead->AesVerifier, Entry.Ahead->AesCode};
    H.set_compression_method(Entry.Store ? METHOD_STORED : METHOD_DEFLATED);
    if (Entry.Store) H.set_internal_file_attributes(0);
    H.set_uncompressed_size(static_cast<uint64_t>(read.Count()));
    const size_t framing = sealed ? TAesFraming{sealed->Salt.size()}.Overhead() : 0;
    H.set_compressed_size(framing + data.size());
    H.set_crc32(read.Crc());
    SetFinalFlags(Entry);
    Entry.Offset = static_cast<uint64_t>(Run.Out->Position());
    WriteLocalHeader(*Run.Out, H, 0);
    chain.SendKnown(data, sealed ? &*sealed : nullptr);
}

// Provisional local header, data, final local header: all in place in the one archive.
void TPacking::PackIntoArchive(TPackEntry& Entry) {
    if (Entry.Ahead && !Entry.Folder && (!Entry.Encrypted || SealedAhead(Entry)))
        return PackKnownEntry(Entry);
    if (OnePass()) return PackInOnePass(Entry);
    WriteProvisionalHeader(Entry);
    if (Entry.Folder) return;
    TArchiveSink archive(*Run.Out, Run.PartBytes, [this] { Host.CheckCancelAndPause(); });
    PackData(Entry, archive);
    FinishEntry(Entry);
}

bool TPacking::PackOneFile(TZipHeaderInfo& Header, std::string FName, const TSearchRec* Found) {
    TPackEntry entry(std::move(FName), Header, Found);
    entry.Ahead = std::move(Run.ComingUp);
    TScopeExit giveBack([&] {
        if (Run.Ahead) Run.Ahead->GiveBack(std::move(entry.Ahead));
    });
    if (!PrepareSource(entry)) return false;
    NameEntry(entry);
    // A folder stored without its path would be an entry without a name.
    if (entry.Folder && Header.directory().empty()) return false;
    if (!AskToPack(entry)) return false;
    if (entry.Ahead && Host.HandlesStartZip()) ReadAgainIfChanged(entry);

    ChooseCipherAndMethod(entry);
    if (OnePass()) HoldSmallSource(entry);
    if (Run.Parts)
        PackIntoParts(entry);
    else
        PackIntoArchive(entry);
    if (entry.Folder) {
        Host.EndZip(entry.Name, 0, 0, nullptr);
        return true;
    }
    entry.Source.reset();
    if (S.ResetArchiveBitOnZip() && entry.FromFile) ClearArchiveBit(entry.Name);
    Host.EndZip(entry.Name, static_cast<int64_t>(Header.uncompressed_size()),
                static_cast<int64_t>(Header.compressed_size()), Run.Out);
    return true;
}

}  // namespace vexa
