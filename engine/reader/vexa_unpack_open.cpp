// TVexaUnpack: naming the archive, opening and closing it, and reading its directory, with
// the recovery of a damaged archive from its local headers.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "engine/format/le_bytes.h"
#include "engine/format/signatures.h"
#include "engine/messages.h"
#include "engine/reader/streamed_entry.h"
#include "engine/vexa_unpack.h"
#include "support/lfn_file_stream.h"
#include "support/read_ahead_stream.h"
#include "support/scope_exit.h"
#include "support/utils.h"

namespace vexa {

namespace {

// The archive path up to the first "." of its file name; a file name without one (or whose
// only dot starts it, as in ".zip") gives the whole path.
std::string NameWithoutExtension(const std::string& path) {
    const size_t nameStart =
        path.rfind(PathDelim) == std::string::npos ? 0 : path.rfind(PathDelim) + 1;
    const size_t dot = path.find('.', nameStart + 1);
    return dot == std::string::npos ? path : path.substr(0, dot);
}

// A self-extracting program in front of the archive is skipped by the damaged-archive scan.
constexpr int64_t kSfxStubSkip = 14000;
constexpr int64_t kScanCheckInterval = 10240;
constexpr size_t kScanChunk = 64 * 1024;
constexpr uint32_t kDirectoryReadAhead = 64 * 1024;

}  // namespace

// ---- naming

void TVexaUnpack::SetZipName(const std::string& Value) {
    // File names are case-sensitive on this host: only the very same path keeps the directory.
    if (Value == FZipName) return;
    if (!Value.empty() && Value.back() == '?') throw EUserCanceled(LoadStr(CANCELED_ZIP_NAME));
    CloseArchiveFile();
    if (ArchiveIsStream) theZipFile = nullptr;  // the caller's stream is forgotten, not freed
    FZipName = Value;
    FZipNameNoExtension = NameWithoutExtension(Value);
    DropDirectory();
    filesDate = 0;
    FFilesSize = -1;
    FFilesId = {};
    ecrec = std::make_unique<TEndCentral>();
    ZipIsBad = false;
    FImproperZip = false;
    ArchiveIsStream = false;
}

void TVexaUnpack::SetArchiveStream(TStream* Value) {
    if (Value == nullptr && ArchiveIsStream) theZipFile = nullptr;
    ClearZip();
    CloseArchiveFile();
    theZipFile = Value;
    ArchiveIsStream = Value != nullptr;
    if (ArchiveIsStream) FKeepZipOpen = true;
}

void TVexaUnpack::ClearZip() {
    CloseArchiveFile();
    DropDirectory();
    ecrec = std::make_unique<TEndCentral>();
    ZipIsBad = false;
    FImproperZip = false;
    filesDate = 0;
    FFilesSize = -1;
    FFilesId = {};
    FNumDisks = 1;
    FMultiMode = mmNone;
    CurrentDisk = 0;
    if (!ArchiveIsStream) {
        FZipName.clear();
        FZipNameNoExtension.clear();
    }
}

void TVexaUnpack::DropDirectory() {
    sortfiles = nullptr;
    FSortedView.reset();
    files.reset();
}

// ---- opening and closing

void TVexaUnpack::CloseArchiveFile() {
    if (theZipFile == FOwnedZipFile.get()) theZipFile = nullptr;
    FOwnedZipFile.reset();
}

TStream* TVexaUnpack::OpenArchiveFile(const std::string& FName, uint16_t Mode, bool FlushOut) {
    CloseArchiveFile();
    // Only a regular file: a FIFO named as the archive would block the open or the reads.
    FOwnedZipFile =
        std::make_unique<TLFNFileStream>(TFileStream::OpenRegular(FName, Mode), Mode, FlushOut,
                                         static_cast<uint32_t>(FBufferedStreamSize));
    theZipFile = FOwnedZipFile.get();
    return theZipFile;
}

void TVexaUnpack::RememberArchiveStamp() {
    const int32_t age = FileAge(FZipName);
    filesDate = age == -1 ? 0 : FileDateToDateTime(age);
    FFilesSize = theZipFile ? theZipFile->Size() : -1;
    FFilesId = {};
    FileIdOf(FZipName, FFilesId);
}

bool TVexaUnpack::ArchiveReplaced() const {
    TFileId now;
    return FileIdOf(FZipName, now) && now != FFilesId;
}

bool TVexaUnpack::ArchiveChanged() {
    // The DOS time alone has two-second steps; a file rewritten within them would keep a
    // stale directory, so the size is compared too.
    const int32_t age = FileAge(FZipName);
    const TDateTime now = age == -1 ? 0 : FileDateToDateTime(age);
    return now != filesDate || theZipFile->Size() != FFilesSize || ArchiveReplaced();
}

void TVexaUnpack::OpenArchive() {
    // Another run replaced the archive (one rename) since its directory was read: the file
    // kept open is no longer the archive, and the directory is read again from the new one.
    if (theZipFile != nullptr && !ArchiveIsStream && files && ArchiveReplaced()) CloseArchiveFile();
    if (theZipFile == nullptr) {
        if (ArchiveIsStream) throw EVexaPackException(LoadStr(INVALID_ZIP));
        OpenArchiveFile(FZipName, fmOpenRead | fmShareDenyWrite, FFlushFilesOnClose);
    }
    if (!files) {
        ReadDirectory(theZipFile);
        return;
    }
    if (ArchiveIsStream) return;
    if (ArchiveChanged()) ReadDirectory(theZipFile);
}

void TVexaUnpack::CloseArchive() {
    if (!FKeepZipOpen && !ArchiveIsStream) CloseArchiveFile();
}

void TVexaUnpack::ReadZip() {
    const TOperationGuard operation(*this, omUnZip);
    FImproperZip = false;
    struct CloseAtEnd {
        TVexaUnpack& C;
        ~CloseAtEnd() { C.CloseArchive(); }
    } closeAtEnd{*this};
    bool retry = true;
    while (retry) {
        retry = false;
        try {
            OpenArchive();
        } catch (const EIncompleteZip&) {
            // Closed even when it is to stay open, so that a new attempt starts afresh.
            CloseArchiveFile();
            // Without a handler nobody can supply the missing part: no silent empty list.
            if (!OnInCompleteZip) throw;
            retry = true;
        } catch (...) {
            ClearZip();
            throw;
        }
    }
}

// ---- the directory

void TVexaUnpack::ReadDirectory(TStream* S) {
    const TOperationGuard operation(*this, omUnZip, false);
    StartDirectoryRead();
    // A read that ends in an exception leaves no half directory behind: the next operation
    // reads it again instead of trusting a partial list.
    TScopeExit dropUnlessComplete([this] { DropDirectory(); });

    bool found = ecrec->ReadFromStream(*S);
    if (found && ecrec->start_central_disk() > ecrec->this_disk()) found = false;
    std::unique_ptr<TFileStream> config;
    if (!found && !ArchiveIsStream) config = OpenDirectoryCopy(found);
    const bool usingConfig = config != nullptr;
    if (usingConfig) S = config.get();
    if (found) DecidePartMode(usingConfig);
    // The directory of a set goes on from part to part; its copy beside a disk is one file.
    const bool spanning = found && !usingConfig && FMultiMode != mmNone;
    TSpannedArchive archive(*S, CurrentDisk,
                            spanning ? PartOpener() : TSpannedArchive::TOpenPart{});
    TStream* in = &archive;

    // A single-part directory is read through a read-ahead view that keeps its block across
    // the small seeks of the header reader (the buffered file stream drops its buffer on
    // every seek).
    std::optional<TReadAheadStream> readAhead;
    const auto readAheadWhenSinglePart = [&] {
        if (FMultiMode != mmNone) return;
        readAhead.emplace(archive, kDirectoryReadAhead);
        in = &*readAhead;
    };

    std::unique_ptr<TZipHeaderInfo> H;
    if (!found) {
        ActOnMissingEndRecord();
        readAheadWhenSinglePart();
        if (!ScanLocalHeaders(*in, H)) {
            ClearZip();
            throw EBadZipFile(LoadStr(INVALID_ZIP));
        }
    } else {
        SeekToDirectory(archive, usingConfig);
        readAheadWhenSinglePart();
    }

    if (!files) {
        files = std::make_unique<TSortedZip>(dupError);
        sortfiles = files.get();
    }
    if (found) FNumDisks = static_cast<int>(ecrec->this_disk()) + 1;

    // Comments are read in this pass when reading them later would need a disk change, or
    // when they are in the configuration file (its positions mean nothing in the archive).
    const bool commentsNow = ecrec->this_disk() > 0 || usingConfig;
    ReadCentralHeaders(*in, H, commentsNow);

    if (commentsNow && ecrec->ZipHasComment()) {
        if (!usingConfig) archive.SeekPart(ecrec->this_disk(), ecrec->ZipCommentPos());
        SetArchiveComment(ReadArchiveComment(*in));
    }
    if (usingConfig) CurrentDisk = 0;
    Sort(FSortMode);
    dropUnlessComplete.Release();
}

void TVexaUnpack::StartDirectoryRead() {
    if (ArchiveIsStream)
        filesDate = Now();
    else
        RememberArchiveStamp();
    DropDirectory();
    // A fresh record: a stale one would survive the read of an empty file.
    ecrec = std::make_unique<TEndCentral>();
    // The recovery state belongs to one read: left set, a re-read would merge the directory
    // into an empty list and never scan again.
    ZipIsBad = false;
    FImproperZip = false;
}

std::unique_ptr<TFileStream> TVexaUnpack::OpenDirectoryCopy(bool& Found) {
    // A spanned disk other than the last has no end record; the configuration file beside
    // it holds a copy of the directory.
    const std::string configName = ChangeFileExt(FZipName, ".zfc");
    if (!FileExists(configName)) return nullptr;
    auto config = std::make_unique<TFileStream>(configName, fmOpenRead | fmShareDenyWrite);
    ecrec = std::make_unique<TEndCentral>();
    Found = ecrec->ReadFromStream(*config);
    if (!Found) config.reset();
    return config;
}

void TVexaUnpack::ActOnMissingEndRecord() {
    if (OnInCompleteZip) OnInCompleteZip(this, FIncompleteZipMode);
    if (FIncompleteZipMode == izAssumeNotAZip) throw ENotAZipFile(LoadStr(INVALID_ZIP));
    if (FIncompleteZipMode == izAssumeMulti) throw EIncompleteZip(LoadStr(INCOMPLETE_ZIP));
}

void TVexaUnpack::DecidePartMode(bool UsingConfig) {
    const uint32_t thisDisk = ecrec->this_disk();
    CurrentDisk = UsingConfig ? 0 : thisDisk;
    FNumDisks = static_cast<int>(thisDisk) + 1;
    if (thisDisk == 0)
        FMultiMode = mmNone;
    else if (FMultiMode == mmNone)
        FMultiMode = IsRemovableDrive(ExtractFilePath(FZipName)) ? mmSpan : mmBlocks;
}

void TVexaUnpack::SeekToDirectory(TSpannedArchive& Archive, bool UsingConfig) {
    if (ecrec->num_entries() == 0) return;
    if (!UsingConfig && FMultiMode != mmNone) Archive.SeekPart(ecrec->start_central_disk(), 0);
    const uint64_t start = UsingConfig ? 0 : ecrec->offset_central();
    // Past the end reads nothing, like the stored offset would; the clamp only keeps a
    // garbage 64-bit offset from turning negative.
    Archive.Seek(
        static_cast<int64_t>(std::min<uint64_t>(start, static_cast<uint64_t>(Archive.Size()))),
        soBeginning);
}

void TVexaUnpack::ReadCentralHeaders(TStream& S, std::unique_ptr<TZipHeaderInfo>& H,
                                     bool CommentsNow) {
    // Room for what the end record announces, but never more than the stream could hold. A
    // list rebuilt from the local headers holds what was found (a local header is smaller than
    // a central one, so more entries than the bound can be there): it grows as it must.
    if (!ZipIsBad) {
        const uint64_t plausible = static_cast<uint64_t>(S.Size()) / central_file_header::SIZE;
        files->SetCapacity(static_cast<int>(std::min<uint64_t>(
            {ecrec->num_entries(), plausible, static_cast<uint64_t>(0x1000000)})));
    }

    int64_t pendingExtra = 0;
    TZipHeaderInfo* prevHeader = nullptr;
    for (uint64_t i = 0; i < ecrec->num_entries();) {
        CheckCancelAndPause();
        H = NewHeaderObject();
        bool ok = H->ReadCentralFromStream(S);
        if (!ok && pendingExtra > 0 && prevHeader != nullptr && S.Position() >= pendingExtra) {
            // The previous header declared an extra field that is not there.
            prevHeader->set_Cextra_field_length(0);
            S.Seek(-pendingExtra, soCurrent);
            prevHeader = nullptr;
            ok = H->ReadCentralFromStream(S);
        }
        pendingExtra = 0;

        if (!ok) {
            if (ZipIsBad) break;
            if (FMultiMode != mmNone || !ScanLocalHeaders(S, H)) {
                const std::string why = UnreadableDirectoryMessage(S, i);
                H.reset();
                ClearZip();
                throw EBadZipFile(why);
            }
            H.reset();
            prevHeader = nullptr;
            i = 0;
            continue;
        }

        const int64_t skip = H->Cextra_field_length() + H->file_comment_length();
        if (ZipIsBad) {
            MergeIntoRebuilt(*H);
            S.Seek(skip, soCurrent);  // a rebuilt list is a single part
            H.reset();
            ++i;
            continue;
        }

        TZipHeaderInfo* kept = H.get();
        if (!AddCentralHeader(S, H)) {  // the list was rebuilt from the local headers
            prevHeader = nullptr;
            i = 0;
            continue;
        }
        ReadPastCentralHeader(S, *kept, CommentsNow);
        if (kept->Cextra_field_length() > 0) {
            pendingExtra = kept->Cextra_field_length();
            prevHeader = kept;
        }
        ++i;
    }
    H.reset();
}

std::string TVexaUnpack::UnreadableDirectoryMessage(TStream& S, uint64_t Read) const {
    // Where the end records of the last part begin at the earliest (the Zip64 end record and
    // its locator before the end record).
    constexpr int64_t kEndRecords = 22 + 56 + 20;
    const int64_t endRecords = ecrec->ZipCommentPos() - kEndRecords;
    const bool reachesTheEnd = FMultiMode != mmNone && CurrentDisk == ecrec->this_disk() &&
                               S.Position() + int64_t{central_file_header::SIZE} > endRecords;
    if (!reachesTheEnd) return LoadStr(INVALID_ZIP);
    return "Damaged or incomplete set: its directory ends before the " +
           std::to_string(ecrec->num_entries()) + " entries its end record declares (" +
           std::to_string(Read) + " read)";
}

bool TVexaUnpack::AddCentralHeader(TStream& S, std::unique_ptr<TZipHeaderInfo>& H) {
    try {
        files->AddObject(std::move(H));
        return true;
    } catch (const EListError&) {
        // Two central headers name one local header: the directory cannot be trusted.
        const bool rebuilt = ScanLocalHeaders(S, H);
        H.reset();
        if (rebuilt) return false;
        ClearZip();
        throw EBadZipFile(LoadStr(INVALID_ZIP));
    }
}

void TVexaUnpack::ReadPastCentralHeader(TStream& S, TZipHeaderInfo& H, bool CommentsNow) {
    if (CommentsNow && H.HasComment()) {
        S.Seek(H.Cextra_field_length(), soCurrent);
        std::string comment(H.file_comment_length(), '\0');
        comment.resize(static_cast<size_t>(
            std::max<int64_t>(S.Read(comment.data(), static_cast<int64_t>(comment.size())), 0)));
        H.set_filecomment(comment);
    } else {
        S.Seek(H.Cextra_field_length() + H.file_comment_length(), soCurrent);
    }
}

void TVexaUnpack::MergeIntoRebuilt(const TZipHeaderInfo& H) {
    int index = 0;
    if (!files->Search(&H, index)) return;
    TZipHeaderInfo& listed = *files->Get(index);
    // A central header that names another entry than the local header at its offset lies
    // about the offset (two central headers naming one local header): the local header
    // found by the scan is the truth then.
    if (listed.filename() != H.filename() || listed.directory() != H.directory()) return;
    // The central header knows sizes a data descriptor hid from the local one; the local
    // offset found by the scan is the one that is true.
    const uint64_t offset = listed.relative_offset();
    listed.Assign(H);
    listed.set_relative_offset(offset);
}

RawByteString TVexaUnpack::ReadArchiveComment(TStream& S) {
    const int64_t saved = S.Position();
    S.Seek(ecrec->ZipCommentPos(), soBeginning);
    RawByteString comment(ecrec->zip_comment_length(), '\0');
    comment.resize(
        static_cast<size_t>(S.Read(comment.data(), static_cast<int64_t>(comment.size()))));
    S.Seek(saved, soBeginning);
    return comment;
}

// ---- recovery from the local headers

bool TVexaUnpack::FindLocalHeaderSignature(TStream& S) {
    // The signature, then a version-needed whose high byte is below 10. Every position is
    // tried, so overlapping candidates ("PKPK\3\4") are not missed.
    static constexpr std::array<uint8_t, 4> sig = {0x50, 0x4B, 0x03, 0x04};
    std::vector<uint8_t> buf(kScanChunk + 5);
    size_t held = 0;              // bytes at the start of buf carried over from the previous chunk
    int64_t base = S.Position();  // stream position of buf[0]
    int64_t sinceCheck = 0;
    for (;;) {
        const int64_t got = S.Read(buf.data() + held, static_cast<int64_t>(kScanChunk));
        if (got <= 0) return false;
        const size_t avail = held + static_cast<size_t>(got);
        const size_t limit = avail >= 6 ? avail - 5 : 0;
        for (size_t p = 0; p < limit; ++p) {
            if (buf[p] == sig[0] && buf[p + 1] == sig[1] && buf[p + 2] == sig[2] &&
                buf[p + 3] == sig[3] && buf[p + 5] < 10) {
                S.Seek(base + static_cast<int64_t>(p), soBeginning);
                return true;
            }
        }
        sinceCheck += got;
        if (sinceCheck >= kScanCheckInterval) {
            sinceCheck = 0;
            CheckCancelAndPause();
        }
        const size_t keep = avail - limit;
        std::memmove(buf.data(), buf.data() + limit, keep);
        base += static_cast<int64_t>(limit);
        held = keep;
    }
}

bool TVexaUnpack::SkipToNextLocalHeader(TStream& S, TZipHeaderInfo& H) {
    // The data end where the next record starts; the data descriptor just before it gives
    // the sizes when it agrees with that end.
    const int64_t dataStart = S.Position();
    const bool more = FindLocalHeaderSignature(S);
    const int64_t end = more ? S.Position() : S.Size();
    bool described = false;
    // Only a signed descriptor ends data found this way; the narrow form is the usual one.
    for (const DescriptorForm form : {DescriptorForm{true, false}, DescriptorForm{true, true}}) {
        const auto size = static_cast<int64_t>(form.Size());
        if (end - dataStart < size) break;
        std::array<uint8_t, LONGEST_DESCRIPTOR_SIZE> tail{};
        S.Seek(end - size, soBeginning);
        data_descriptor d;
        if (S.Read(tail.data(), size) == size && d.Decode(tail, form) &&
            d.compressed_size == static_cast<uint64_t>(end - size - dataStart)) {
            H.set_crc32(d.crc32);
            H.set_compressed_size(d.compressed_size);
            H.set_uncompressed_size(d.uncompressed_size);
            described = true;
            break;
        }
    }
    if (!described) H.set_compressed_size(static_cast<uint64_t>(end - dataStart));
    S.Seek(end, soBeginning);
    return described;
}

void TVexaUnpack::FollowStreamedEntry(TStream& S, TZipHeaderInfo& H) {
    const int64_t dataStart = S.Position();
    const TSearchCheckPoint checkPoint = [this] { CheckCancel(); };
    const bool plain = !H.Encrypted();
    // Deflate data are decoded to their end, so that a signature inside them cannot cut the
    // entry short; other data are closed by the first descriptor that fits.
    const TStreamedDataEnd end =
        plain && H.compression_method() == METHOD_DEFLATED
            ? FindDeflatedDataEnd(S, dataStart, checkPoint)
            : FindDescribedDataEnd(S, dataStart, plain && H.compression_method() == METHOD_STORED,
                                   checkPoint);
    switch (end.Outcome) {
        case TStreamedDataEnd::Found:
            H.set_crc32(end.Crc);
            H.set_compressed_size(end.CompressedSize);
            H.set_uncompressed_size(end.UncompressedSize);
            S.Seek(end.Next, soBeginning);
            return;
        case TStreamedDataEnd::Damaged:
            // Undecodable data: where the next local header starts, as far as a descriptor
            // before it says so (extraction then judges the data).
            S.Seek(dataStart, soBeginning);
            H.SetDataEndUnknown(!SkipToNextLocalHeader(S, H));
            return;
        case TStreamedDataEnd::InputEnded:
            // All that is left belongs to this entry, which the archive cuts short.
            H.set_compressed_size(end.CompressedSize);
            H.set_uncompressed_size(end.UncompressedSize);
            H.SetDataEndUnknown(true);
            S.Seek(0, soEnd);
            return;
        case TStreamedDataEnd::NoDescriptor:
        case TStreamedDataEnd::NotFound: {
            // The sizes seen stand, the CRC is unknown; the scan goes on at the next local
            // header after what is known to be data.
            const bool decoded = end.Outcome == TStreamedDataEnd::NoDescriptor;
            S.Seek(decoded ? end.Next : dataStart, soBeginning);
            if (!FindLocalHeaderSignature(S)) S.Seek(0, soEnd);
            H.set_compressed_size(decoded ? end.CompressedSize
                                          : static_cast<uint64_t>(S.Position() - dataStart));
            H.set_uncompressed_size(end.UncompressedSize);
            H.SetDataEndUnknown(true);
            return;
        }
    }
}

void TVexaUnpack::SkipDataOfKnownSize(TStream& S, TZipHeaderInfo& H) {
    const int64_t dataStart = S.Position();
    const auto left = static_cast<uint64_t>(std::max<int64_t>(S.Size() - dataStart, 0));
    if (H.compressed_size() > left) {
        // Sizes that run past the archive: they lie, or the archive ends inside the data.
        // Either way the entries after this header are searched from its end.
        SkipDataOfUnknownSize(S, H, dataStart);
        return;
    }
    const int64_t dataEnd = dataStart + static_cast<int64_t>(H.compressed_size());
    if (!H.HasDescriptor()) {
        if (DataRunIntoNextHeader(S, dataStart, dataEnd))
            SkipDataOfUnknownSize(S, H, dataStart);
        else
            S.Seek(dataEnd, soBeginning);
        return;
    }
    // Sizes in a local header that announces a descriptor (as Info-ZIP writes stored data to
    // a pipe): the CRC is in the descriptor. Without one that agrees, a header that holds no
    // CRC leaves nothing to check the data against.
    if (const auto descriptor =
            DescriptorGiving(S, dataEnd, H.compressed_size(), H.uncompressed_size())) {
        H.set_crc32(descriptor->Crc);
        S.Seek(descriptor->Next, soBeginning);
        return;
    }
    if (DataRunIntoNextHeader(S, dataStart, dataEnd)) {
        SkipDataOfUnknownSize(S, H, dataStart);
        return;
    }
    if (H.crc32() == 0 && H.uncompressed_size() != 0) H.SetDataEndUnknown(true);
    // A descriptor there that lies is passed over; a record right after the data is the next
    // entry's own, never a descriptor.
    S.Seek(RecordStartsAt(S, dataEnd) ? dataEnd : std::min<int64_t>(dataEnd + 16, S.Size()),
           soBeginning);
}

void TVexaUnpack::SkipDataOfUnknownSize(TStream& S, TZipHeaderInfo& H, int64_t DataStart) {
    // Never good on its own word: only a descriptor that gives the distance to the next
    // local header makes such data checkable.
    S.Seek(DataStart, soBeginning);
    H.SetDataEndUnknown(!SkipToNextLocalHeader(S, H));
}

bool TVexaUnpack::RecordStartsAt(TStream& S, int64_t Pos) {
    if (Pos == S.Size()) return true;
    std::array<uint8_t, 4> sig{};
    S.Seek(Pos, soBeginning);
    if (S.Read(sig.data(), 4) != 4) return false;
    const uint32_t found = le::GetU32(sig.data());
    return found == LOCAL_FILE_HEADER_SIGNATURE || found == CENTRAL_FILE_HEADER_SIGNATURE ||
           found == END_OF_CENTRAL_DIR_SIGNATURE || found == ZIP64_END_OF_CENTRAL_DIR_SIGNATURE ||
           found == DATA_DESCRIPTOR_SIGNATURE;
}

bool TVexaUnpack::DataRunIntoNextHeader(TStream& S, int64_t DataStart, int64_t DataEnd) {
    // Data that end where a record starts are taken as declared, whatever they hold (a
    // stored archive inside an archive holds local headers). Data that end elsewhere and
    // hold a local header swallowed the entries after them: their sizes lie. Garbage after
    // data whose sizes are true holds no local header before the declared end.
    if (RecordStartsAt(S, DataEnd)) return false;
    S.Seek(DataStart, soBeginning);
    return FindLocalHeaderSignature(S) && S.Position() < DataEnd;
}

bool TVexaUnpack::HoldsLocalHeader(TStream& S, int64_t HeaderStart, const TZipHeaderInfo& H) {
    // Unlike data (which may be a stored archive), a name or an extra field never holds a
    // local header: lengths that take one in lie, and the entry it starts is searched for.
    // A signature that only starts in them counts too: the data search, which begins after
    // the extra field, would never see it.
    static constexpr std::array<uint8_t, 4> sig = {0x50, 0x4B, 0x03, 0x04};
    const int64_t extraStart = S.Position();
    const int64_t from = HeaderStart + static_cast<int64_t>(local_file_header::SIZE);
    const int64_t to = std::min<int64_t>(
        extraStart + H.Lextra_field_length() + static_cast<int64_t>(sig.size()) - 1, S.Size());
    std::vector<uint8_t> bytes(static_cast<size_t>(std::max<int64_t>(to - from, 0)));
    S.Seek(from, soBeginning);
    bytes.resize(static_cast<size_t>(
        std::max<int64_t>(S.Read(bytes.data(), static_cast<int64_t>(bytes.size())), 0)));
    S.Seek(extraStart, soBeginning);
    return std::search(bytes.begin(), bytes.end(), sig.begin(), sig.end()) != bytes.end();
}

bool TVexaUnpack::ScanLocalHeaders(TStream& S, std::unique_ptr<TZipHeaderInfo>& H) {
    if (ZipIsBad) return false;
    ZipIsBad = true;
    FImproperZip = true;
    DropDirectory();

    const bool isSfx = AsciiUpperCase(ExtractFileExt(FZipName)) == ".EXE";
    S.Seek(isSfx ? std::min(kSfxStubSkip, S.Size()) : 0, soBeginning);
    if (!FindLocalHeaderSignature(S)) return false;

    files = std::make_unique<TSortedZip>(dupError);
    sortfiles = files.get();
    H = NewHeaderObject();
    int64_t entriesEnd = S.Position();
    for (;;) {
        const int64_t headerStart = S.Position();
        if (!H->ReadLocalFromStream(S) || HoldsLocalHeader(S, headerStart, *H)) {
            // Bytes that are no local header (garbage, or the directory's remains): the
            // entries after them, if any, are found by the next signature.
            S.Seek(headerStart + 1, soBeginning);
            if (!FindLocalHeaderSignature(S)) break;
            continue;
        }
        CheckCancel();
        TZipHeaderInfo& h = *H;
        files->AddObject(std::move(H));
        // An extra field cut off by the end of the archive leaves no data to read.
        S.Seek(std::min<int64_t>(S.Position() + h.Lextra_field_length(), S.Size()), soBeginning);
        if (h.HasDescriptor() && h.compressed_size() == 0) {
            FollowStreamedEntry(S, h);
        } else {
            SkipDataOfKnownSize(S, h);
        }
        entriesEnd = S.Position();
        H = NewHeaderObject();
    }
    H.reset();
    ecrec->set_this_disk(0);
    ecrec->set_offset_central(static_cast<uint64_t>(entriesEnd));
    ecrec->set_num_entries(static_cast<uint64_t>(files->Count()));
    CurrentDisk = 0;
    FNumDisks = 1;
    return true;
}

}  // namespace vexa
