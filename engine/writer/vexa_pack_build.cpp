// TVexaPack: the zip pipeline. Every writing run expands the file list, chooses its output
// (the archive itself when it is new, else a temporary file), carries over or replaces the
// entries of the old archive, packs the new files, writes the central directory and the end
// record, and only then puts the new archive in place.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <vector>

#include "engine/codec/aes_crypto.h"
#include "engine/codec/raw_deflater.h"
#include "engine/format/external_attributes.h"
#include "engine/messages.h"
#include "engine/vexa_pack.h"
#include "engine/writer/build_run.h"
#include "engine/writer/pack_entry.h"
#include "engine/writer/packing.h"
#include "engine/writer/packing_host.h"
#include "support/lfn_file_stream.h"
#include "support/one_pass_stream.h"
#include "support/owned_temp_file.h"
#include "support/scope_exit.h"
#include "support/utils.h"
#include "support/wildcard.h"

namespace vexa {

namespace {

constexpr int64_t kCopyStep = 16384;
// The most a local header's own Zip64 and AES blocks take beside the blocks it keeps.
constexpr size_t kLocalOwnBlocksMost = EXTRA_BLOCK_HEADER_SIZE + 28 + AES_Extra_Field::SIZE;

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

// Two entries of one name make an ambiguous archive, and an update would have to choose which
// one to drop: the run fails instead, and the archive stays as it was.
[[noreturn]] void RaiseSameName(const std::string& archive, const TZipHeaderInfo& entry,
                                bool alreadyThere) {
    const std::string name = entry.directory() + entry.filename();
    const std::string where = archive.empty() ? "the archive" : "\"" + archive + "\"";
    if (alreadyThere)
        throw EListError(
            Format("Cannot update %s: it holds more than one entry named \"%s\"; it "
                   "is left as it was",
                   where.c_str(), name.c_str()));
    throw EListError(Format("Two entries would be named \"%s\" in %s; nothing was changed",
                            name.c_str(), where.c_str()));
}

}  // namespace

TVexaPack::TWritingView::TWritingView(TVexaPack& Writer)
    : W(Writer), FOldSort(Writer.FSortMode), FOldKeepOpen(Writer.FKeepZipOpen) {
    W.CurrentDisk = 0;
    // Indexes follow the archive order while the run walks the entries.
    W.FSortedView.reset();
    W.sortfiles = W.files.get();
    W.FSortMode = ByNone;
    W.FKeepZipOpen = true;
}

TVexaPack::TWritingView::~TWritingView() {
    W.FKeepZipOpen = FOldKeepOpen;
    W.FSortMode = FOldSort;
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
    W.FFilesList.clear();
}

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
    auto running = ScopedValue(FCallerSource, &Source);
    const auto closeArchive = ArchiveCloserScope();
    FFilesList = {FName};
    return Zip();
}

// ---- the run

void TVexaPack::RefuseUnsupportedRun() const {
    if (FOnePassOutput != nullptr) RefuseOnePassChange();
    if (MultiMode() != mmNone) RefuseUnusableParts();
    if (!Deleting) RefuseUnusableEncryption();
}

int TVexaPack::BuildArchive() {
    if (Trimmed(FZipName).empty() && !(ArchiveIsStream && theZipFile != nullptr) &&
        FOnePassOutput == nullptr)
        return 0;
    RefuseUnsupportedRun();

    TOperationGuard operation(*this, omZip);
    const TWritingView view(*this);
    TPackingHost host(*this);
    TPacking run(
        *this, host,
        {Deleting, Splitting, SplitKeepsOriginal, CreatingSFX ? SFXStubFile.get() : nullptr,
         SaveNewName, FCallerSource, FOnePassOutput});
    return run.Build();
}

TPacking::TPacking(const TVexaPack& Settings, TPackHost& Host, TPackOrder Order)
    : S(Settings),
      Host(Host),
      Deleting(Order.Deleting),
      Splitting(Order.Splitting),
      SplitKeepsOriginal(Order.SplitKeepsOriginal),
      CreatingSFX(Order.Stub != nullptr),
      SFXStubFile(Order.Stub),
      SaveNewName(std::move(Order.SaveNewName)),
      FCallerSource(Order.Source),
      FOnePass(Order.OnePass),
      FFilesList(Host.ListedNames()) {}

int TPacking::Build() {
    try {
        if (!Host.ArchiveInStream() && !OnePass()) LockTarget();
        if (!Deleting && !FFilesList.empty()) {
            if (Host.RunThreads() > 1) {
                Run.Workers = std::make_unique<TWorkerPool>(Host.RunThreads());
                Run.Deflating.Workers = Run.Workers.get();
                // While the walk runs: the workers derive keys from the first file on.
                if (!S.Password().empty() && S.EncryptStrength() != esPKStandard)
                    Run.Workers->Post([] { TAesCrypto::Prepare(); });
            }
            if (!SourceRun()) {
                Run.Found = Host.GatherFiles(Run.Archive);
                TotalUncompressedSize = Host.GatheredBytes();
            } else {
                TotalUncompressedSize = FCallerSource->Size();
            }
        }
        if (!Deleting && !FFilesList.empty()) {
            bool stopNow = false;
            Host.StartZipInfo(static_cast<int>(FFilesList.size()), TotalUncompressedSize, stopNow);
            if (stopNow) throw EUserCanceled(LoadStr(CANCELED_ZIP));
        }
        ChooseOutput();
        if (!Deleting && !FFilesList.empty()) {
            if (SourceRun() && !FCallerSource->BufferRun)
                AddStreams();
            else
                AddNewFiles();
        }
        WriteCentralDirectory();
        CloseOutput();
        FinishSuccessfulRun();
    } catch (...) {
        AbandonOutput();
        throw;
    }
    return Run.ZippedCount;
}

bool TVexaPack::ArchiveStreamHoldsEntries() {
    if (theZipFile->Size() == 0) return false;
    OpenArchive();
    return Count() > 0;
}

void TPacking::ChooseOutput() {
    if (OnePass()) return OpenOutput();
    const bool streamArchive = Host.ArchiveInStream();
    if (!streamArchive) Host.RefuseUnusableArchiveName(Run.Archive);
    // A new set never carries over an old archive's entries, except when Split cuts it.
    Run.UsingTempFile = streamArchive ? Host.ArchiveStreamHoldsEntries()
                                      : Run.Archive.Kind == TNameKind::File &&
                                            (S.MultiMode() == mmNone || Splitting);
    // The old directory is read before the output is opened, so that its end record (the
    // archive comment) reaches the new one.
    if (Run.UsingTempFile) Host.OpenArchive();
    if (S.MultiMode() != mmNone)
        OpenFirstPart();
    else if (!streamArchive)
        CreateTempArchive();
    OpenOutput();
    if (Run.UsingTempFile) CopyOldEntries();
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

// Another run writing the same file waits until this one has put its archive in place, and
// this one looks at the archive only once a run before it has done so.
void TPacking::LockTarget() {
    const bool inPlace = SaveNewName.empty();
    if (inPlace) Host.RefuseUnusableArchiveName(FileFactsOf(S.ZipName()));
    Run.Target = ResultTargetOf(inPlace ? S.ZipName() : SaveNewName);
    Run.Lock = std::make_unique<TTargetLock>(Run.Target, S.LockWaitSeconds());
    Run.Archive = FileFactsOf(S.ZipName());
}

void TPacking::CreateTempArchive() {
    const std::string& target = Run.Target;
    // A new archive is written beside its name and takes it in one rename, so that a run that
    // is killed never leaves half an archive under it. An update goes where the caller asked
    // for temporary files, else beside the archive too (one rename, no copy between file
    // systems). What killed runs left in either place goes first.
    const bool callersFolder =
        Run.UsingTempFile && !S.TempPath().empty() && DirectoryExists(S.TempPath());
    const std::string folder = callersFolder ? Host.TempFolder() : std::string();
    RemoveOrphanedTempFilesFor("", target);
    if (callersFolder) RemoveOrphanedTempFilesFor(folder, target);
    // An update stays private until it takes the old archive's permissions.
    Run.TempArchive =
        std::make_unique<TOwnedTempFile>(folder, target, Run.UsingTempFile ? 0600 : 0666);
    Run.TempName = Run.TempArchive->Name();
}

void TPacking::OpenOutput() {
    if (OnePass()) {
        Run.Output = std::make_unique<TOnePassStream>(*FOnePass);
        Run.Out = Run.Output.get();
    } else if (Run.Parts) {
        Run.Out = Run.Parts.get();
    } else if (Host.ArchiveInStream()) {
        if (Run.UsingTempFile) {
            Run.Output = std::make_unique<TMemoryStream>();
            Run.Out = Run.Output.get();
        } else {
            // The stream holds no entries: the new archive takes its place from the start.
            Run.Out = S.ArchiveStream();
            Run.Out->SetPosition(0);
            Run.Out->SetSize(0);
        }
    } else {
        Run.Output = std::make_unique<TLFNFileStream>(
            Run.TempArchive->WriteHandle(), Run.TempName, S.FlushFilesOnClose(),
            static_cast<uint32_t>(S.BufferedStreamSize()));
        Run.Out = Run.Output.get();
        if (CreatingSFX) CopyStub();
    }
    const int oldEntries = Host.OldEntries() ? Host.OldEntries()->Count() : 0;
    const int capacity = static_cast<int>(FFilesList.size()) + oldEntries;
    // Names that differ in case only are different files here: the duplicate test is
    // AddNewEntry's, exact.
    Run.ByName = std::make_unique<TSortedZip>(dupAccept, false, capacity);
    Run.ByName->SetSortMode(ByName);
    Run.InOrder = std::make_unique<TSortedZip>(dupError, true, capacity);
    Run.InOrder->SetSortMode(ByNone);
    Run.EndRecord = std::make_unique<TEndCentral>();
    // A one-pass archive is new: the loaded archive's comment stays with it.
    if (!OnePass() && (Run.UsingTempFile || Host.LoadedEndRecord().Modified())) {
        // Carries the archive comment and a pending change of it.
        if (Host.LoadedEndRecord().zip_comment_length() != 0 &&
            Host.LoadedEndRecord().ZipComment().empty())
            Host.LoadArchiveComment();
        Run.EndRecord->Assign(Host.LoadedEndRecord());
        Run.EndRecord->set_num_entries(0);
        Run.EndRecord->set_num_entries_this_disk(0);
        Run.EndRecord->SetModified(false);
    }
}

// ---- the old entries

void TPacking::PrepareNameMatching() {
    const size_t n = FFilesList.size();
    Run.NameTaken.assign(n, false);
    Run.NameKeys.clear();
    Run.NamesByKey.clear();
    if (Deleting) return;  // a deletion matches patterns one by one
    Run.NameKeys.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        Run.NameKeys.push_back(Host.StoredNameKey(FFilesList[i]));
        Run.NamesByKey[Run.NameKeys.back()].push_back(static_cast<int>(i));
    }
}

int TPacking::FindListedName(const TZipHeaderInfo& Entry) {
    if (Deleting) {
        for (size_t i = 0; i < FFilesList.size(); ++i)
            if (!Run.NameTaken[i] && MatchesEntry(FFilesList[i], Entry)) return static_cast<int>(i);
        return -1;
    }
    // Outside a deletion a name matches when its stored form equals the entry's name, so a
    // look-up by that form finds the first listed name that matches.
    const auto found = Run.NamesByKey.find(Entry.directory() + Entry.filename());
    if (found == Run.NamesByKey.end()) return -1;
    for (const int i : found->second)
        if (!Run.NameTaken[static_cast<size_t>(i)]) return i;
    return -1;
}

bool TPacking::MatchesEntry(const std::string& Name, const TZipHeaderInfo& Entry) const {
    const std::string entryName = Entry.directory() + Entry.filename();
    if (Deleting && IsWildcard(Name)) {
        // Patterns ignore case, as every pattern of the writer does.
        const std::string pattern = LowerCase(Name);
        const bool whole = pattern.find(PathDelim) != std::string::npos;
        return WildcardMatches(pattern, LowerCase(whole ? entryName : Entry.filename()));
    }
    // A name is told apart exactly: names differing in case are different files here.
    return (Deleting ? Name : Host.StoredNameKey(Name)) == entryName;
}

// True when the listed file is newer than the entry (at the two-second steps of DOS time).
bool TPacking::FileIsNewer(const std::string& Name, const TSearchRec* Found,
                           const TZipHeaderInfo& Entry) const {
    const TDateTime fileTime = Found != nullptr ? DateTimeOfFound(*Found) : GetFileDateTime(Name);
    const TDateTime entryTime =
        FileDateToDateTime(static_cast<int32_t>(FixDosDateTime(Entry.last_mod_file_date_time())));
    return entryTime < fileTime;
}

void TPacking::CopyOldEntries() {
    if (!Host.OldEntries() || Host.OldEntries()->Count() == 0) return;
    PrepareNameMatching();
    for (int index = 0; index < Host.OldEntries()->Count(); ++index) {
        Host.ThrowIfCanceled();
        TZipHeaderInfo& old = *Host.OldEntries()->Get(index);
        std::unique_ptr<TZipHeaderInfo> header = Host.NewHeaderObject();
        header->Assign(old);
        // A kept entry keeps the bytes of its name: CP437 stays CP437 (its local header is
        // rewritten from this header too).
        if (S.OEMConvert() == oemUtf8Names) header->SetOEMConvert(oemFlexible);
        // A new stub takes the place of an old one.
        if (index == 0 && old.relative_offset() > 0 && S.PreserveStubs() && !CreatingSFX) {
            S.ArchiveStream()->Seek(0, soBeginning);
            CopyRange(*S.ArchiveStream(), *Run.Out, static_cast<int64_t>(old.relative_offset()));
        }
        if (old.FileIsOK() == 2) continue;  // found bad by a test: dropped
        if (old.HasComment() && old.filecomment().empty())
            header->set_filecomment(Host.LoadEntryComment(old));

        bool keep = true;
        if (Deleting && old.Selected()) {
            Host.Deselect(old);
            bool skip = false;
            Host.DeleteEntry(old.directory() + old.filename(), skip);
            if (!skip) {
                ++Run.ZippedCount;
                keep = false;
            }
        } else if (const int i = FindListedName(old); i >= 0) {
            keep = TreatListedEntry(index, i);
        }

        if (keep) {
            if (Host.HoldsName(*Run.ByName, *header)) RaiseSameName(S.ZipName(), *header, true);
            Host.Update(uaKeeping, index);
            // Its central header goes into the new directory as stored, blocks nobody here
            // reads included.
            header->KeepCentralRecord(
                TKeptCentralRecord::Read(*S.ArchiveStream(), old.central_offset(), old));
            CopyKeptEntry(index, *header);
            AddNewEntry(std::move(header));
        }
    }
    DropTakenNames();
}

// The old entry `Index` meets the listed name `i`: keep it, replace it or delete it. True
// when the old entry is to be kept.
bool TPacking::TreatListedEntry(int Index, int i) {
    const std::string name = FFilesList[static_cast<size_t>(i)];
    TZipHeaderInfo& old = *Host.OldEntries()->Get(Index);
    const TSearchRec* found = Run.FoundAt(i);
    if (!SourceRun() && S.ZipAction() != zaReplace && !Deleting && !FileIsNewer(name, found, old)) {
        if (S.Dispose()) Run.DisposeList.push_back(name);
        if (found != nullptr)
            TotalUncompressedSize =
                AddSize(TotalUncompressedSize, old.compressed_size()) - found->Size;
        Run.NameTaken[static_cast<size_t>(i)] = true;
        return true;
    }
    bool skip = false;
    if (Deleting) {
        Host.DeleteEntry(old.directory() + old.filename(), skip);
        if (!skip) ++Run.ZippedCount;
    }
    if (skip) {
        Run.NameTaken[static_cast<size_t>(i)] = true;
        return true;
    }
    if (Deleting) {
        if (!IsWildcard(name)) Run.NameTaken[static_cast<size_t>(i)] = true;  // a pattern goes on
        return false;
    }
    // Replaced in place: the new entry takes the old one's position in the directory.
    std::unique_ptr<TZipHeaderInfo> fresh = Host.NewHeaderObject();
    Host.Update(uaReplacing, Index);
    Run.NameTaken[static_cast<size_t>(i)] = true;
    if (PackOneFile(*fresh, name, found)) RecordNewEntry(i, std::move(fresh));
    return false;
}

void TPacking::DropTakenNames() {
    std::vector<std::string> remaining;
    std::vector<TSearchRec> remainingFound;
    remaining.reserve(FFilesList.size());
    for (size_t i = 0; i < FFilesList.size(); ++i) {
        if (i < Run.NameTaken.size() && Run.NameTaken[i]) continue;
        remaining.push_back(std::move(FFilesList[i]));
        if (i < Run.Found.size()) remainingFound.push_back(std::move(Run.Found[i]));
    }
    FFilesList = std::move(remaining);
    Run.Found = std::move(remainingFound);
    Run.NameTaken.clear();
    Run.NameKeys.clear();
    Run.NamesByKey.clear();
}

void TPacking::CopyKeptEntry(int Index, TZipHeaderInfo& H) {
    TZipHeaderInfo& old = *Host.OldEntries()->Get(Index);
    TStream& source = *S.ArchiveStream();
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
    // A new date makes the old exact times wrong, and readers would prefer them: a re-dated
    // entry has them changed to its new time; one whose DOS time alone was changed loses them.
    const bool redated = local.last_mod_file_date_time != H.last_mod_file_date_time() &&
                         !H.TimeToWrite().has_value();
    std::vector<uint8_t> kept;
    for (const ExtraBlock& block : SplitExtraField(extra)) {
        if (block.Tag == ZIP64_EXTRA_TAG || block.Tag == PADDING_EXTRA_TAG) continue;
        if (redated && (block.Tag == NTFS_EXTRA_TAG || block.Tag == EXTENDED_TIME_EXTRA_TAG))
            continue;
        if (block.Tag == AES_EXTRA_TAG && writesAes) continue;
        const auto stored = block.Stored(extra);
        kept.insert(kept.end(), stored.begin(), stored.end());
    }
    kept = H.WithTimeToWrite(kept, 0xFFFF - kLocalOwnBlocksMost);

    // A traditionally encrypted entry written with a data descriptor checks its password
    // against the time rather than the CRC: it keeps the flag, and so its descriptor.
    uint16_t flags = H.general_purpose_bit_flag();
    const bool keepDescriptor =
        (flags & FLAG_DATA_DESCRIPTOR) != 0 && (flags & FLAG_ENCRYPTED) != 0 && !writesAes;
    if (!keepDescriptor) flags &= static_cast<uint16_t>(~FLAG_DATA_DESCRIPTOR);
    H.set_general_purpose_bit_flag(flags);
    H.set_Lextra_field_length(static_cast<uint16_t>(kept.size()));
    const auto writeHeader = [&](TStream& out) {
        H.set_disk_number_start(CurrentDisk);
        H.set_relative_offset(static_cast<uint64_t>(Run.Out->Position()));
        H.SaveLocalToStream(out);
        out.WriteBuffer(kept.data(), static_cast<int64_t>(kept.size()));
    };
    if (Run.Parts)
        WriteUncut(writeHeader);
    else
        writeHeader(*Run.Out);
    CopyRange(source, *Run.Out, static_cast<int64_t>(H.compressed_size()));
    if (keepDescriptor) {
        le::Writer descriptor;
        data_descriptor{H.crc32(), H.compressed_size(), H.uncompressed_size()}.EncodeSigned(
            descriptor);
        Run.Out->WriteBuffer(descriptor.data().data(), static_cast<int64_t>(descriptor.size()));
    }
}

void TPacking::CopyRange(TStream& Source, TStream& Target, int64_t Count, int64_t FileBase) {
    std::vector<uint8_t> block(
        static_cast<size_t>(std::min(std::max<int64_t>(Count, 1), kCopyStep)));
    int64_t copied = 0;
    while (copied < Count) {
        const int64_t n = std::min<int64_t>(kCopyStep, Count - copied);
        Source.ReadBuffer(block.data(), n);
        if (Target.Write(block.data(), n) < n) throw ENotEnoughRoom(LoadStr(NOT_ENOUGH_ROOM));
        copied += n;
        Host.FilePercentDone(PercentOf(FileBase + copied, FileBase + Count));
        TotalBytesDone += n;
        Host.TotalPercentDone(PercentOf(TotalBytesDone, TotalUncompressedSize));
        Host.CheckCancelAndPause();
    }
}

// ---- the new entries

void TPacking::AddNewFile(int Index) {
    std::unique_ptr<TZipHeaderInfo> header = Host.NewHeaderObject();
    if (Run.Ahead) Run.ComingUp = Run.Ahead->Take(Index);
    if (PackOneFile(*header, FFilesList[static_cast<size_t>(Index)], Run.FoundAt(Index)))
        RecordNewEntry(Index, std::move(header));
}

void TPacking::AddNewEntry(std::unique_ptr<TZipHeaderInfo> Header) {
    // Two entries with one name (an old archive that holds them, or a header renamed by
    // OnStartZip) make the run fail rather than write an ambiguous archive.
    if (Host.HoldsName(*Run.ByName, *Header)) RaiseSameName(S.ZipName(), *Header, false);
    Run.ByName->AddObject(Header.get());
    Run.InOrder->AddObject(std::move(Header));
    Run.EndRecord->set_num_entries(Run.EndRecord->num_entries() + 1);
}

void TPacking::RecordNewEntry(int Index, std::unique_ptr<TZipHeaderInfo> Header) {
    AddNewEntry(std::move(Header));
    ++Run.ZippedCount;
    if (S.Dispose()) Run.DisposeList.push_back(FFilesList[static_cast<size_t>(Index)]);
}

void TPacking::AddNewFiles() {
    const int count = static_cast<int>(FFilesList.size());
    if (Run.Workers && !SourceRun()) StartPackingAhead();
    for (int n = 0; n < count; ++n) AddNewFile(n);
    Run.Ahead.reset();
}

// Regular files the walk saw, small enough to be read whole, are read and deflated by the
// workers ahead of their turn; the rest are packed from their files as they come.
void TPacking::StartPackingAhead() {
    std::vector<TPackAhead::TJob> jobs;
    const bool cipherFirst = !S.Password().empty() && S.EncryptBeforeCompress();
    for (int n = 0; n < static_cast<int>(FFilesList.size()); ++n) {
        const TSearchRec* seen = Run.FoundAt(n);
        const std::string& name = FFilesList[static_cast<size_t>(n)];
        if (seen == nullptr || (seen->Attr & faDirectory) != 0 || IsLinkMode(seen->Mode) ||
            EndsWithPathDelim(name) || seen->Size <= 0 || seen->Size > TPackAhead::kLargestFile)
            continue;
        jobs.push_back(
            {n, name, seen, S.PackLevel() > 0 && !cipherFirst && !Host.InNoCompressList(name)});
    }
    if (jobs.empty()) return;
    TPackAhead::TSettings settings;
    settings.Level = S.PackLevel();
    settings.StoreIncompressible = S.StoreIncompressible();
    settings.OpenMode = S.FileOpenMode();
    settings.BufferSize = static_cast<uint32_t>(S.BufferedStreamSize());
    if (!S.Password().empty() && S.EncryptStrength() != esPKStandard) {
        settings.AesStrength = S.EncryptStrength();
        settings.Password = S.Password();
        settings.SealAes = Host.AesDoneWhole();
    }
    Run.Ahead = std::make_unique<TPackAhead>(*Run.Workers, std::move(jobs), std::move(settings));
}

void TPacking::AddStreams() {
    TCallerSource& source = *FCallerSource;
    while (source.Stream != nullptr) {
        AddNewFile(0);
        source.TakeNext(nullptr);
        if (!Host.AsksForNextStream()) break;
        FFilesList.clear();
        std::string nextName;
        TStream* next = Host.NextStream(nextName);
        if (next == nullptr) break;
        source.TakeNext(next);
        TotalUncompressedSize += next->Size();
        FFilesList = {nextName};
    }
}

// ---- the directory and the end

void TPacking::WriteCentralDirectory() {
    Run.EndRecord->set_offset_central(static_cast<uint64_t>(Run.Out->Position()));
    Run.EndRecord->set_start_central_disk(CurrentDisk);
    uint64_t size = 0;
    uint32_t onThisDisk = 0;
    TStream* oldArchive = Run.UsingTempFile ? S.ArchiveStream() : nullptr;
    for (int i = 0; i < Run.InOrder->Count(); ++i) {
        TZipHeaderInfo& H = *Run.InOrder->Get(i);
        if (Run.Parts) {
            WriteCentralHeaderToParts(H, oldArchive, i == 0, size, onThisDisk);
            continue;
        }
        const int64_t at = Run.Out->Position();
        H.set_central_offset(at);
        H.SaveCentralToStream(*Run.Out, oldArchive, Run.UsingTempFile);
        size += static_cast<uint64_t>(Run.Out->Position() - at);
        ++onThisDisk;
    }
    if (Run.Parts) MakeRoomForEndRecord(onThisDisk);
    Run.EndRecord->set_num_entries_this_disk(onThisDisk);
    Run.EndRecord->set_size_central(size);
    Run.EndRecord->set_this_disk(CurrentDisk);
    Run.EndRecord->SaveToStream(*Run.Out);
}

void TPacking::CloseOutput() {
    // Learns whether the last bytes reached the disk. An archive held in a stream is built in
    // memory and copied into the caller's stream once the run has succeeded.
    if (Run.Output) Run.Output->Close();
    if (!Host.ArchiveInStream()) Run.Output.reset();
    Run.Out = nullptr;
}

void TPacking::AbandonOutput() noexcept {
    Run.Out = nullptr;
    Run.ByName.reset();
    Run.InOrder.reset();
    Run.Output.reset();
    Run.TempArchive.reset();  // deletes what the run wrote
    Run.Parts.reset();        // and every part it wrote that has not been handed over
    Run.Spill.reset();
    Run.SpillFile.reset();
    if (!OnePass() && Host.ArchiveInStream() && !Run.UsingTempFile &&
        S.ArchiveStream() != nullptr) {
        // It held no entries; it holds none again rather than half an archive.
        try {
            S.ArchiveStream()->SetSize(0);
        } catch (...) {
        }
    }
}

void TPacking::FinishSuccessfulRun() {
    if (OnePass()) {
        // Nothing can read the archive back: the component goes on describing its own.
        if (S.Dispose()) DisposeFiles();
        Host.TotalPercentDone(100);
        return;
    }
    const bool streamArchive = Host.ArchiveInStream();
    // The new archive goes in place first: should that fail, the component still describes
    // the old archive, which is untouched.
    if (Run.Parts)
        FinishParts();
    else if (Run.UsingTempFile || !streamArchive)
        ReplaceArchive();
    if (Run.UsingTempFile && !streamArchive && SaveNewName.empty()) {
        const std::string name = S.ZipName();
        Host.Reopen(name);
    }
    if (S.Dispose()) DisposeFiles();
    if (!SaveNewName.empty()) {
        // The new archive went to another name: the component goes on describing this one.
        Host.TotalPercentDone(100);
        return;
    }
    Host.AdoptDirectory(std::move(Run.InOrder), *Run.EndRecord, CurrentDisk);
    Host.TotalPercentDone(100);
}

void TVexaPack::NoteWrittenArchive() {
    TSearchRec rec;
    const bool found = FindFirst(FZipName, faAnyFile, rec) == 0;
    FindClose(rec);
    filesDate = found ? FileDateToDateTime(rec.Time) : 0;
    FFilesSize = found ? rec.Size : -1;
    FFilesId = {};
    FileIdOf(FZipName, FFilesId);
}

void TPacking::DisposeFiles() {
    for (const std::string& name : Run.DisposeList) {
        bool skip = false;
        Host.DisposeFile(name, skip);
        if (!skip) DeleteFile(name);
    }
    Run.DisposeList.clear();
}

void TPacking::ReplaceArchive() {
    if (Host.ArchiveInStream()) {
        // The caller's stream stays the caller's: it receives the new archive in place of
        // the old one.
        auto& fresh = static_cast<TMemoryStream&>(*Run.Output);
        S.ArchiveStream()->SetPosition(0);
        S.ArchiveStream()->WriteBuffer(fresh.Memory(), fresh.Size());
        S.ArchiveStream()->SetSize(fresh.Size());
        Run.Output.reset();
        return;
    }
    const std::string& target = Run.Target;
    // The temporary file of an update is private; the archive keeps the permissions it had.
    // A self-extracting archive runs wherever it can be read; a plain archive made from
    // another file is no program.
    uint32_t mode = (Run.UsingTempFile ? Run.Archive.Mode : FileGetMode(Run.TempName)) & 0777;
    if (CreatingSFX)
        mode |= (mode & 0444) >> 2;
    else if (!SaveNewName.empty())
        mode &= ~0111u;
    if ((Run.UsingTempFile || CreatingSFX) && mode != 0) FileSetMode(Run.TempName, mode);
    // Never removes the old archive first: the new one replaces it whole or not at all.
    MoveOrCopyFile(Run.TempName, target);
    // Renamed, it is the archive now; copied (from another file system), it goes.
    if (!FileExists(Run.TempName)) Run.TempArchive->Committed();
    Run.TempArchive.reset();
}

std::string TVexaPack::TempFolder() const {
    if (!FTempPath.empty() && DirectoryExists(FTempPath))
        return IncludeTrailingPathDelimiter(FTempPath);
    return IncludeTrailingPathDelimiter(::vexa::TempPath());
}

}  // namespace vexa
