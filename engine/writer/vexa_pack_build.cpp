// TVexaPack: the zip pipeline. Every writing run expands the file list, chooses its output
// (the archive itself when it is new, else a temporary file), carries over or replaces the
// entries of the old archive, packs the new files, writes the central directory and the end
// record, and only then puts the new archive in place.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <vector>

#include "engine/codec/raw_deflater.h"
#include "engine/messages.h"
#include "engine/vexa_pack.h"
#include "engine/writer/pack_entry.h"
#include "support/lfn_file_stream.h"
#include "support/owned_temp_file.h"
#include "support/scope_exit.h"
#include "support/utils.h"
#include "support/wildcard.h"

namespace vexa {

namespace {

constexpr int64_t kCopyStep = 16384;

// A found file's time as GetFileDateTime gives it, without looking at the file again.
TDateTime DateTimeOfFound(const TSearchRec& Found) {
    const TDateTime value =
        FileDateToDateTime(static_cast<int32_t>(FixDosDateTime(static_cast<uint32_t>(Found.Time))));
    return std::isfinite(value) ? value : Now();
}

std::string Trimmed(const std::string& s) {
    size_t first = 0;
    size_t last = s.size();
    while (first < last && static_cast<unsigned char>(s[first]) <= ' ') ++first;
    while (last > first && static_cast<unsigned char>(s[last - 1]) <= ' ') --last;
    return s.substr(first, last - first);
}

}  // namespace

// Everything a run changes on the component is put back here, on success and on failure.
class TVexaPack::TBuildRun {
  public:
    explicit TBuildRun(TVexaPack& Writer)
        : W(Writer),
          FOldBusy(Writer.FBusy),
          FOldMode(Writer.FOperationMode),
          FOldSort(Writer.FSortMode),
          FOldKeepOpen(Writer.FKeepZipOpen) {
        W.FBusy = true;
        W.CurrentDisk = 0;
        // Indexes follow the archive order while the run walks the entries.
        W.FSortedView.reset();
        W.sortfiles = W.files.get();
        W.FSortMode = ByNone;
        W.FKeepZipOpen = true;
        W.FOperationMode = omZip;
        W.tmpZipName.clear();
        W.FTempArchive.reset();
        W.UsingTempFile = false;
        W.AmountWritten = 0;
        W.FDisposeList.clear();
    }
    ~TBuildRun() {
        W.FKeepZipOpen = FOldKeepOpen;
        W.FSortMode = FOldSort;
        W.tmpfile_info.reset();
        W.tmpfiles.reset();
        W.tmpfiles2.reset();
        W.tmpecrec.reset();
        W.FDeflater.reset();
        W.FTempArchive.reset();
        try {
            W.CloseArchive();
            if (W.ArchiveIsStream && W.theZipFile != nullptr)
                W.ReadDirectory(W.theZipFile);  // sorts by SortMode
            else
                W.Sort(FOldSort);
        } catch (...) {
            // The run's own outcome is what the caller must learn; a failed refresh of the
            // view leaves the component with the directory it had.
        }
        W.FBusy = FOldBusy;
        W.FOperationMode = FOldMode;
        W.FFilesList.clear();
        W.FDisposeList.clear();
        W.FNameTaken.clear();
        W.FNameKeys.clear();
        W.FNamesByKey.clear();
    }
    TBuildRun(const TBuildRun&) = delete;
    TBuildRun& operator=(const TBuildRun&) = delete;

    // The archive's name as the run found it, looked at once.
    TFileFacts Archive;
    // The walk's record of each name of FilesList (empty for folders and source runs).
    std::vector<TSearchRec> Found;
    const TSearchRec* FoundAt(int Index) const {
        const auto i = static_cast<size_t>(Index);
        return i < Found.size() && !Found[i].Name.empty() ? &Found[i] : nullptr;
    }

  private:
    TVexaPack& W;
    bool FOldBusy;
    TOperationMode FOldMode;
    TZipSortMode FOldSort;
    bool FOldKeepOpen;
};

// ---- public entry points

int TVexaPack::Zip() {
    TOperationGuard busy(*this, FOperationMode);
    const int result = BuildArchive();
    if (OnZipComplete) OnZipComplete(this, result);
    return result;
}

int TVexaPack::ZipFromStream(TStream* theStream, const std::string& FName) {
    if (Trimmed(FName).empty() || theStream == nullptr) return 0;
    TCallerSource source;
    source.TakeNext(theStream);
    return ZipFromSource(source, FName);
}

int TVexaPack::ZipFromStream(std::unique_ptr<TStream> theStream, const std::string& FName) {
    if (Trimmed(FName).empty() || theStream == nullptr) return 0;
    TCallerSource source;
    source.OwnsStreams = true;
    source.TakeNext(theStream.release());
    return ZipFromSource(source, FName);
}

int TVexaPack::ZipFromBuffer(const uint8_t* Buffer, int32_t Amount, const std::string& FName) {
    if (Trimmed(FName).empty() || Amount == 0) return 0;
    if (Amount < 0 || Buffer == nullptr)
        throw EVexaPackException("ZipFromBuffer needs a buffer and a positive amount");
    TCallerSource source;
    source.Buffer = std::span<const uint8_t>(Buffer, static_cast<size_t>(Amount));
    source.BufferRun = true;
    return ZipFromSource(source, FName);
}

int TVexaPack::ZipFromSource(TCallerSource& Source, const std::string& FName) {
    CancelOperation = false;
    auto running = ScopedValue(FCallerSource, &Source);
    TScopeExit closeArchive([this]() noexcept {
        try {
            CloseArchive();
        } catch (...) {
        }
    });
    FFilesList = {FName};
    return Zip();
}

// ---- the run

void TVexaPack::RefuseUnsupportedRun() const {
    if (MultiMode() != mmNone) MultiPartUnavailable();
    if (!FPassword.empty() && !Deleting && !FFilesList.empty()) EncryptionUnavailable();
}

int TVexaPack::BuildArchive() {
    FZippedCount = 0;
    CancelOperation = false;
    if (Trimmed(FZipName).empty() && !(ArchiveIsStream && theZipFile != nullptr)) return 0;
    RefuseUnsupportedRun();

    TBuildRun run(*this);
    try {
        if (!ArchiveIsStream) run.Archive = FileFactsOf(FZipName);
        TotalUncompressedSize = 0;
        TotalBytesDone = 0;
        if (!Deleting && !FFilesList.empty()) {
            if (!SourceRun())
                run.Found = GatherFiles(run.Archive);
            else
                TotalUncompressedSize = FCallerSource->Size();
        }
        if (!Deleting && !FFilesList.empty()) {
            bool stopNow = false;
            TEndCentral* endRecord = nullptr;
            if (OnStartZipInfo)
                OnStartZipInfo(this, static_cast<int>(FFilesList.size()), TotalUncompressedSize,
                               endRecord, stopNow);
            if (stopNow) throw EUserCanceled(LoadStr(CANCELED_ZIP));
        }
        ChooseOutput(run);
        if (!Deleting && !FFilesList.empty()) {
            if (SourceRun() && !FCallerSource->BufferRun)
                AddStreams(run);
            else
                AddNewFiles(run);
        }
        WriteCentralDirectory();
        CloseOutput();
        FinishSuccessfulRun(run.Archive);
    } catch (...) {
        AbandonOutput();
        throw;
    }
    return FZippedCount;
}

bool TVexaPack::ArchiveStreamHoldsEntries() {
    if (theZipFile->Size() == 0) return false;
    OpenArchive();
    return Count() > 0;
}

void TVexaPack::ChooseOutput(TBuildRun& Run) {
    const bool streamArchive = ArchiveIsStream;
    if (!streamArchive) RefuseUnusableArchiveName(Run.Archive);
    UsingTempFile = streamArchive ? ArchiveStreamHoldsEntries()
                                  : Run.Archive.Kind == TNameKind::File && MultiMode() == mmNone;
    // The old directory is read before the output is opened, so that its end record (the
    // archive comment) reaches the new one.
    if (UsingTempFile) OpenArchive();
    if (!streamArchive) CreateTempArchive();
    OpenOutput();
    if (UsingTempFile) CopyOldEntries(Run);
}

// Reading a FIFO or a device as the old archive would wait or read without end, and a folder
// cannot be replaced by an archive: both are refused before anything is written.
void TVexaPack::RefuseUnusableArchiveName(const TFileFacts& Archive) const {
    if (Archive.Kind == TNameKind::Folder)
        throw EFCreateError(Format("Cannot create file \"%s\". %s", FZipName.c_str(),
                                   SysErrorMessage(EISDIR).c_str()));
    if (Archive.Kind == TNameKind::Other)
        throw EFOpenError(Format("Cannot open file \"%s\". Not a regular file", FZipName.c_str()));
}

void TVexaPack::CreateTempArchive() {
    const std::string& target = FZipName;
    // A new archive is written beside its name and takes it in one rename, so that a run that
    // is killed never leaves half an archive under it. An update goes where the caller asked
    // for temporary files, else beside the archive too (one rename, no copy between file
    // systems). What killed runs left in either place goes first.
    const bool callersFolder = UsingTempFile && !FTempPath.empty() && DirectoryExists(FTempPath);
    const std::string folder = callersFolder ? TempFolder() : std::string();
    RemoveOrphanedTempFilesFor("", target);
    if (callersFolder) RemoveOrphanedTempFilesFor(folder, target);
    // An update stays private until it takes the old archive's permissions.
    FTempArchive = std::make_unique<TOwnedTempFile>(folder, target, UsingTempFile ? 0600 : 0666);
    tmpZipName = FTempArchive->Name();
}

void TVexaPack::OpenOutput() {
    if (MultiMode() == mmBlocks || MultiMode() == mmSpan) MultiPartUnavailable();
    if (ArchiveIsStream) {
        if (UsingTempFile) {
            FOutput = std::make_unique<TMemoryStream>();
            zfile = FOutput.get();
        } else {
            // The stream holds no entries: the new archive takes its place from the start.
            zfile = theZipFile;
            zfile->SetPosition(0);
            zfile->SetSize(0);
        }
    } else {
        FOutput = std::make_unique<TLFNFileStream>(tmpZipName, fmCreate, FFlushFilesOnClose,
                                                   static_cast<uint32_t>(FBufferedStreamSize));
        zfile = FOutput.get();
    }
    const int oldEntries = files ? files->Count() : 0;
    const int capacity = static_cast<int>(FFilesList.size()) + oldEntries;
    // Names that differ in case only are different files here: the duplicate test is
    // AddNewEntry's, exact.
    tmpfiles = std::make_unique<TSortedZip>(dupAccept, false, capacity);
    tmpfiles->SetSortMode(ByName);
    tmpfiles2 = std::make_unique<TSortedZip>(dupError, true, capacity);
    tmpfiles2->SetSortMode(ByNone);
    tmpecrec = std::make_unique<TEndCentral>();
    if (UsingTempFile || ecrec->Modified()) {
        // Carries the archive comment and a pending change of it.
        if (ecrec->zip_comment_length() != 0 && ecrec->ZipComment().empty()) ZipComment();
        tmpecrec->Assign(*ecrec);
        tmpecrec->set_num_entries(0);
        tmpecrec->set_num_entries_this_disk(0);
        tmpecrec->SetModified(false);
    }
}

// ---- the old entries

void TVexaPack::PrepareNameMatching() {
    const size_t n = FFilesList.size();
    FNameTaken.assign(n, false);
    FNameKeys.clear();
    FNamesByKey.clear();
    if (Deleting) return;  // a deletion matches patterns one by one
    FNameKeys.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        FNameKeys.push_back(StoredNameKey(FFilesList[i]));
        FNamesByKey[FNameKeys.back()].push_back(static_cast<int>(i));
    }
}

int TVexaPack::FindListedName(const TZipHeaderInfo& Entry) {
    if (Deleting) {
        for (size_t i = 0; i < FFilesList.size(); ++i)
            if (!FNameTaken[i] && MatchesEntry(FFilesList[i], Entry)) return static_cast<int>(i);
        return -1;
    }
    // Outside a deletion a name matches when its stored form equals the entry's name, so a
    // look-up by that form finds the first listed name that matches.
    const auto found = FNamesByKey.find(Entry.directory() + Entry.filename());
    if (found == FNamesByKey.end()) return -1;
    for (const int i : found->second)
        if (!FNameTaken[static_cast<size_t>(i)]) return i;
    return -1;
}

bool TVexaPack::MatchesEntry(const std::string& Name, const TZipHeaderInfo& Entry) const {
    const std::string entryName = Entry.directory() + Entry.filename();
    if (Deleting && IsWildcard(Name)) {
        // Patterns ignore case, as every pattern of the writer does.
        const std::string pattern = LowerCase(Name);
        const bool whole = pattern.find(PathDelim) != std::string::npos;
        return WildcardMatches(pattern, LowerCase(whole ? entryName : Entry.filename()));
    }
    // A name is told apart exactly: names differing in case are different files here.
    return (Deleting ? Name : StoredNameKey(Name)) == entryName;
}

// True when the listed file is newer than the entry (at the two-second steps of DOS time).
bool TVexaPack::FileIsNewer(const std::string& Name, const TSearchRec* Found,
                            const TZipHeaderInfo& Entry) const {
    const TDateTime fileTime = Found != nullptr ? DateTimeOfFound(*Found) : GetFileDateTime(Name);
    const TDateTime entryTime =
        FileDateToDateTime(static_cast<int32_t>(FixDosDateTime(Entry.last_mod_file_date_time())));
    return entryTime < fileTime;
}

void TVexaPack::CopyOldEntries(TBuildRun& Run) {
    if (!files || files->Count() == 0) return;
    PrepareNameMatching();
    for (int index = 0; index < files->Count(); ++index) {
        if (CancelOperation) {
            CancelOperation = false;
            throw EUserCanceled(LoadStr(USER_ABORTED));
        }
        TZipHeaderInfo& old = *files->Get(index);
        tmpfile_info = NewHeaderObject();
        tmpfile_info->Assign(old);
        if (index == 0 && old.relative_offset() > 0 && FPreserveStubs) {
            theZipFile->Seek(0, soBeginning);
            CopyRange(*theZipFile, *zfile, static_cast<int64_t>(old.relative_offset()));
        }
        if (old.FileIsOK() == 2) continue;  // found bad by a test: dropped
        if (old.HasComment() && old.filecomment().empty())
            tmpfile_info->set_filecomment(LoadEntryComment(old));

        bool keep = true;
        if (Deleting && old.Selected()) {
            old.SetSelected(false);
            --FNumSelected;
            bool skip = false;
            if (OnDeleteEntry) OnDeleteEntry(this, old.directory() + old.filename(), skip);
            if (!skip) {
                ++FZippedCount;
                keep = false;
            }
        } else if (const int i = FindListedName(old); i >= 0) {
            keep = TreatListedEntry(Run, index, i);
        }

        if (keep) {
            if (OnUpdate) OnUpdate(this, uaKeeping, index);
            CopyKeptEntry(index);
            AddNewEntry();
        }
        tmpfile_info.reset();
    }
    tmpfile_info.reset();
    DropTakenNames(Run);
}

// The old entry `Index` meets the listed name `i`: keep it, replace it or delete it. True
// when the old entry is to be kept.
bool TVexaPack::TreatListedEntry(TBuildRun& Run, int Index, int i) {
    const std::string name = FFilesList[static_cast<size_t>(i)];
    TZipHeaderInfo& old = *files->Get(Index);
    const TSearchRec* found = Run.FoundAt(i);
    if (!SourceRun() && FZipAction != zaReplace && !Deleting && !FileIsNewer(name, found, old)) {
        if (FDispose) FDisposeList.push_back(name);
        if (found != nullptr)
            TotalUncompressedSize =
                AddSize(TotalUncompressedSize, old.compressed_size()) - found->Size;
        FNameTaken[static_cast<size_t>(i)] = true;
        return true;
    }
    bool skip = false;
    if (Deleting) {
        if (OnDeleteEntry) OnDeleteEntry(this, old.directory() + old.filename(), skip);
        if (!skip) ++FZippedCount;
    }
    if (skip) {
        FNameTaken[static_cast<size_t>(i)] = true;
        return true;
    }
    if (Deleting) {
        if (!IsWildcard(name)) FNameTaken[static_cast<size_t>(i)] = true;  // a pattern goes on
        return false;
    }
    // Replaced in place: the new entry takes the old one's position in the directory.
    tmpfile_info = NewHeaderObject();
    if (OnUpdate) OnUpdate(this, uaReplacing, Index);
    FNameTaken[static_cast<size_t>(i)] = true;
    if (PackOneFile(*tmpfile_info, name, found))
        RecordNewEntry(i);
    else
        tmpfile_info.reset();
    return false;
}

void TVexaPack::DropTakenNames(TBuildRun& Run) {
    std::vector<std::string> remaining;
    std::vector<TSearchRec> remainingFound;
    remaining.reserve(FFilesList.size());
    for (size_t i = 0; i < FFilesList.size(); ++i) {
        if (i < FNameTaken.size() && FNameTaken[i]) continue;
        remaining.push_back(std::move(FFilesList[i]));
        if (i < Run.Found.size()) remainingFound.push_back(std::move(Run.Found[i]));
    }
    FFilesList = std::move(remaining);
    Run.Found = std::move(remainingFound);
    FNameTaken.clear();
    FNameKeys.clear();
    FNamesByKey.clear();
}

void TVexaPack::CopyKeptEntry(int Index) {
    TZipHeaderInfo& old = *files->Get(Index);
    TZipHeaderInfo& H = *tmpfile_info;
    TStream& source = *theZipFile;
    source.Seek(static_cast<int64_t>(old.relative_offset()), soBeginning);
    std::array<uint8_t, local_file_header::SIZE> raw{};
    local_file_header local;
    if (source.Read(raw.data(), raw.size()) != static_cast<int64_t>(raw.size()) ||
        !local.Decode(raw) || local.Signature.Sig != LOCAL_FILE_HEADER_SIGNATURE)
        throw EBadZipFile(LoadStr(INVALID_ZIP));
    source.Seek(local.filename_length, soCurrent);
    std::vector<uint8_t> extra(local.extra_field_length);
    source.ReadBuffer(extra.data(), static_cast<int64_t>(extra.size()));

    // The header writes its own Zip64 and AES blocks; the old ones (and a reserve block of an
    // earlier run) would only repeat them.
    const bool writesAes = H.compression_method_field() == METHOD_AES ||
                           (H.Encrypted() && H.EncryptionStrength() != esPKStandard);
    std::vector<uint8_t> kept;
    for (const ExtraBlock& block : SplitExtraField(extra)) {
        if (block.Tag == ZIP64_EXTRA_TAG || block.Tag == PADDING_EXTRA_TAG) continue;
        if (block.Tag == AES_EXTRA_TAG && writesAes) continue;
        const auto stored = block.Stored(extra);
        kept.insert(kept.end(), stored.begin(), stored.end());
    }

    // A traditionally encrypted entry written with a data descriptor checks its password
    // against the time rather than the CRC: it keeps the flag, and so its descriptor.
    uint16_t flags = H.general_purpose_bit_flag();
    const bool keepDescriptor =
        (flags & FLAG_DATA_DESCRIPTOR) != 0 && (flags & FLAG_ENCRYPTED) != 0 && !writesAes;
    if (!keepDescriptor) flags &= static_cast<uint16_t>(~FLAG_DATA_DESCRIPTOR);
    H.set_general_purpose_bit_flag(flags);
    H.set_relative_offset(static_cast<uint64_t>(zfile->Position()));
    H.set_Lextra_field_length(static_cast<uint16_t>(kept.size()));
    H.SaveLocalToStream(*zfile);
    zfile->WriteBuffer(kept.data(), static_cast<int64_t>(kept.size()));
    CopyRange(source, *zfile, static_cast<int64_t>(H.compressed_size()));
    if (keepDescriptor) {
        le::Writer descriptor;
        data_descriptor{H.crc32(), H.compressed_size(), H.uncompressed_size()}.EncodeSigned(
            descriptor);
        zfile->WriteBuffer(descriptor.data().data(), static_cast<int64_t>(descriptor.size()));
    }
}

void TVexaPack::CopyRange(TStream& Source, TStream& Target, int64_t Count) {
    std::vector<uint8_t> block(
        static_cast<size_t>(std::min(std::max<int64_t>(Count, 1), kCopyStep)));
    int64_t copied = 0;
    while (copied < Count) {
        const int64_t n = std::min<int64_t>(kCopyStep, Count - copied);
        Source.ReadBuffer(block.data(), n);
        if (Target.Write(block.data(), n) < n) throw ENotEnoughRoom(LoadStr(NOT_ENOUGH_ROOM));
        copied += n;
        if (OnFilePercentDone) OnFilePercentDone(this, PercentOf(copied, Count));
        if (OnTotalPercentDone) {
            TotalBytesDone += n;
            OnTotalPercentDone(this, PercentOf(TotalBytesDone, TotalUncompressedSize));
        }
        CheckCancelAndPause();
    }
}

// ---- the new entries

void TVexaPack::AddNewFile(TBuildRun& Run, int Index) {
    tmpfile_info = NewHeaderObject();
    if (PackOneFile(*tmpfile_info, FFilesList[static_cast<size_t>(Index)], Run.FoundAt(Index)))
        RecordNewEntry(Index);
    tmpfile_info.reset();
}

void TVexaPack::AddNewEntry() {
    // Two entries with one name (an old archive that holds them, or a header renamed by
    // OnStartZip) make the run fail rather than write an ambiguous archive.
    if (HoldsName(*tmpfiles, *tmpfile_info)) sorted_object_list::RaiseDuplicate();
    tmpfiles->AddObject(tmpfile_info.get());
    tmpfiles2->AddObject(std::move(tmpfile_info));
    tmpecrec->set_num_entries(tmpecrec->num_entries() + 1);
}

void TVexaPack::RecordNewEntry(int Index) {
    AddNewEntry();
    ++FZippedCount;
    if (FDispose) FDisposeList.push_back(FFilesList[static_cast<size_t>(Index)]);
}

void TVexaPack::AddNewFiles(TBuildRun& Run) {
    const int count = static_cast<int>(FFilesList.size());
    for (int n = 0; n < count; ++n) AddNewFile(Run, n);
}

void TVexaPack::AddStreams(TBuildRun& Run) {
    TCallerSource& source = *FCallerSource;
    while (source.Stream != nullptr) {
        AddNewFile(Run, 0);
        source.TakeNext(nullptr);
        if (!OnGetNextStream) break;
        FFilesList.clear();
        std::string nextName;
        TStream* next = nullptr;
        OnGetNextStream(this, next, nextName);
        if (next == nullptr) break;
        source.TakeNext(next);
        TotalUncompressedSize += next->Size();
        FFilesList = {nextName};
    }
}

// ---- the directory and the end

void TVexaPack::WriteCentralDirectory() {
    tmpecrec->set_offset_central(static_cast<uint64_t>(zfile->Position()));
    tmpecrec->set_start_central_disk(CurrentDisk);
    uint64_t size = 0;
    uint32_t onThisDisk = 0;
    TStream* oldArchive = UsingTempFile ? theZipFile : nullptr;
    for (int i = 0; i < tmpfiles2->Count(); ++i) {
        TZipHeaderInfo& H = *tmpfiles2->Get(i);
        const int64_t at = zfile->Position();
        H.set_central_offset(at);
        H.SaveCentralToStream(*zfile, oldArchive, UsingTempFile);
        size += static_cast<uint64_t>(zfile->Position() - at);
        ++onThisDisk;
    }
    tmpecrec->set_num_entries_this_disk(onThisDisk);
    tmpecrec->set_size_central(size);
    tmpecrec->set_this_disk(CurrentDisk);
    tmpecrec->SaveToStream(*zfile);
}

void TVexaPack::CloseOutput() {
    // Learns whether the last bytes reached the disk. An archive held in a stream is built in
    // memory and copied into the caller's stream once the run has succeeded.
    if (FOutput) FOutput->Close();
    if (!ArchiveIsStream) FOutput.reset();
    zfile = nullptr;
}

void TVexaPack::AbandonOutput() noexcept {
    zfile = nullptr;
    tmpfile_info.reset();
    tmpfiles.reset();
    tmpfiles2.reset();
    FOutput.reset();
    FTempArchive.reset();  // deletes what the run wrote
    if (ArchiveIsStream && !UsingTempFile && theZipFile != nullptr) {
        // It held no entries; it holds none again rather than half an archive.
        try {
            theZipFile->SetSize(0);
        } catch (...) {
        }
    }
}

void TVexaPack::FinishSuccessfulRun(const TFileFacts& Archive) {
    const bool streamArchive = ArchiveIsStream;
    // The new archive goes in place first: should that fail, the component still describes
    // the old archive, which is untouched.
    if (UsingTempFile || !streamArchive) ReplaceArchive(Archive);
    if (UsingTempFile && !streamArchive) {
        const std::string name = FZipName;
        ClearZip();
        SetZipName(name);
    }
    if (FDispose) DisposeFiles();
    ecrec->Assign(*tmpecrec);
    FSortedView.reset();
    files = std::move(tmpfiles2);
    sortfiles = files.get();
    FSortMode = ByNone;
    if (!streamArchive) NoteWrittenArchive();
    FNumDisks = static_cast<int>(CurrentDisk) + 1;
    if (OnTotalPercentDone) OnTotalPercentDone(this, 100);
}

void TVexaPack::NoteWrittenArchive() {
    TSearchRec rec;
    const bool found = FindFirst(FZipName, faAnyFile, rec) == 0;
    FindClose(rec);
    filesDate = found ? FileDateToDateTime(rec.Time) : 0;
    FFilesSize = found ? rec.Size : -1;
}

void TVexaPack::DisposeFiles() {
    for (const std::string& name : FDisposeList) {
        bool skip = false;
        if (OnDisposeFile) OnDisposeFile(this, name, skip);
        if (!skip) DeleteFile(name);
    }
    FDisposeList.clear();
}

void TVexaPack::ReplaceArchive(const TFileFacts& Archive) {
    if (ArchiveIsStream) {
        // The caller's stream stays the caller's: it receives the new archive in place of
        // the old one.
        auto& fresh = static_cast<TMemoryStream&>(*FOutput);
        theZipFile->SetPosition(0);
        theZipFile->WriteBuffer(fresh.Memory(), fresh.Size());
        theZipFile->SetSize(fresh.Size());
        FOutput.reset();
        return;
    }
    const std::string& target = FZipName;
    // The temporary file of an update is private; the archive keeps the permissions it had.
    if (UsingTempFile && Archive.Mode != 0) FileSetMode(tmpZipName, Archive.Mode & 0777);
    // Never removes the old archive first: the new one replaces it whole or not at all.
    MoveOrCopyFile(tmpZipName, target);
    // Renamed, it is the archive now; copied (from another file system), it goes.
    if (!FileExists(tmpZipName)) FTempArchive->Committed();
    FTempArchive.reset();
}

std::string TVexaPack::TempFolder() const {
    if (!FTempPath.empty() && DirectoryExists(FTempPath))
        return IncludeTrailingPathDelimiter(FTempPath);
    return IncludeTrailingPathDelimiter(::vexa::TempPath());
}

}  // namespace vexa
