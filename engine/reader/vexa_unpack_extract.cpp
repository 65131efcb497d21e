// TVexaUnpack: the extraction driver. The destination settings, the six UnZip… operations
// and the loop that chooses the entries, announces the run and hands each chosen entry to
// ExtractEntry. Files, streams and memory are all produced through this one loop; the run
// says which.
#include <algorithm>
#include <cstdlib>

#include "engine/codec/decoders.h"
#include "engine/messages.h"
#include "engine/reader/decode_ahead.h"
#include "engine/reader/entry_output_file.h"
#include "engine/reader/entry_target.h"
#include "engine/reader/extraction.h"
#include "engine/reader/unzip_entry.h"
#include "engine/reader/unzip_run.h"
#include "engine/vexa_unpack.h"
#include "platform/platform.h"
#include "support/lfn_file_stream.h"
#include "support/scope_exit.h"
#include "support/utils.h"
#include "support/wildcard.h"
#include "support/worker_pool.h"

namespace vexa {

namespace {

bool IsBlank(const std::string& s) {
    return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

// Where an entry lies in its part of the archive, as far as the directory shows: at least
// its local header's fixed part and its compressed data. The stored name and the local extra
// field are left out (the directory does not know their local lengths), so is a data
// descriptor: the span is never longer than the truth, and sound archives never overlap.
struct TEntrySpan {
    uint32_t Disk;
    uint64_t Start;
    uint64_t End;  // held at UINT64_MAX for sizes no archive can have
    size_t Index;
};

TEntrySpan SpanOf(const TZipHeaderInfo& H, size_t Index) {
    const uint64_t start = H.relative_offset();
    const uint64_t length =
        std::min<uint64_t>(H.compressed_size(), UINT64_MAX - local_file_header::SIZE) +
        local_file_header::SIZE;
    const uint64_t end = length > UINT64_MAX - start ? UINT64_MAX : start + length;
    return TEntrySpan{H.disk_number_start(), start, end, Index};
}

// Marks every span that overlaps another: after sorting by part and start, a span overlaps a
// later one exactly when it reaches past the next start, and an earlier one exactly when it
// starts before the furthest end so far. O(n log n), however the spans interleave.
std::vector<bool> Overlapping(std::vector<TEntrySpan> spans, size_t entries) {
    std::vector<bool> overlaps(entries, false);
    std::sort(spans.begin(), spans.end(), [](const TEntrySpan& a, const TEntrySpan& b) {
        return a.Disk != b.Disk ? a.Disk < b.Disk : a.Start < b.Start;
    });
    uint64_t reach = 0;
    for (size_t k = 0; k < spans.size(); ++k) {
        const TEntrySpan& span = spans[k];
        if (k == 0 || spans[k - 1].Disk != span.Disk) reach = 0;
        const bool intoEarlier = span.Start < reach;
        const bool intoLater =
            k + 1 < spans.size() && spans[k + 1].Disk == span.Disk && spans[k + 1].Start < span.End;
        if (intoEarlier || intoLater) overlaps[span.Index] = true;
        reach = std::max(reach, span.End);
    }
    return overlaps;
}

}  // namespace

// ---- destination settings

const std::string& TVexaUnpack::DestDir() const {
    return FDestDir;
}

void TVexaUnpack::SetDestDir(const std::string& Value) {
    // No folder chooser on this host: "?" is a chooser the user cancelled.
    if (Value == "?") throw EUserCanceled(LoadStr(CANCELED_DEST_DIR));
    FDestDir = Value;
    // One trailing separator goes; the root keeps its own, since "" means the current folder.
    if (FDestDir.size() > 1 && FDestDir.back() == PathDelim) FDestDir.pop_back();
}

void TVexaUnpack::SetRootDir(const std::string& Value) {
    FRootDir = Value;
    if (!FRootDir.empty() && FRootDir.back() != PathDelim) FRootDir.push_back(PathDelim);
    FRelativePathList.clear();
    FRelativePathList.push_back(FRootDir);
}

std::string& TVexaUnpack::StripRelativePath(std::string& Dir) const {
    for (const std::string& prefix : FRelativePathList) {
        if (StartsWithIgnoringAsciiCase(Dir, prefix)) {
            Dir.erase(0, prefix.size());
            break;
        }
    }
    return Dir;
}

// ---- the operations

int TVexaUnpack::UnZip() {
    return UnZipToFiles(false);
}

int TVexaUnpack::UnZipSelected() {
    return UnZipToFiles(true);
}

int TVexaUnpack::UnZipToFiles(bool Selected) {
    const TUnZipOperation operation(*this);
    if (FDestDir == "?") return 0;
    const auto closer = ArchiveCloserScope();
    {
        // The archive the directory was read from stays open for the extraction.
        const auto keepOpen = ScopedValue(FKeepZipOpen, true);
        ReadZip();
    }
    OpenArchive();
    TExtractionTarget Target;
    Target.Selected = Selected;
    return RunExtraction(Target);
}

int TVexaUnpack::UnZipToStream(TStream* theStream, const std::string& FName) {
    if (IsBlank(FName) || theStream == nullptr) return 0;
    const TUnZipOperation operation(*this);
    const auto closer = ArchiveCloserScope();
    OpenArchive();
    FFilesList.assign(1, FName);
    TExtractionTarget Target;
    Target.ToStream = theStream;
    return RunExtraction(Target);
}

int TVexaUnpack::UnZipToStreamByIndex(TStream* theStream, int Index) {
    if (theStream == nullptr) return 0;
    const TUnZipOperation operation(*this);
    const auto closer = ArchiveCloserScope();
    OpenArchive();
    FFilesList.clear();
    SetSelected(Index, true);
    TExtractionTarget Target;
    Target.ToStream = theStream;
    Target.Selected = true;
    return RunExtraction(Target);
}

int TVexaUnpack::UnZipToBuffer(uint8_t*& Buffer, const std::string& FName) {
    if (IsBlank(FName)) return 0;
    const TUnZipOperation operation(*this);
    TMemoryBlock memory(Buffer);
    const auto closer = ArchiveCloserScope();
    OpenArchive();
    FFilesList.assign(1, FName);
    TExtractionTarget Target;
    Target.ToMemory = &memory;
    const int done = RunExtraction(Target);
    memory.HandOver(Buffer);
    return done;
}

int TVexaUnpack::UnZipToBufferByIndex(uint8_t*& Buffer, int Index) {
    const TUnZipOperation operation(*this);
    TMemoryBlock memory(Buffer);
    const auto closer = ArchiveCloserScope();
    OpenArchive();
    FFilesList.clear();
    if (Index >= 0) SetSelected(Index, true);
    TExtractionTarget Target;
    Target.ToMemory = &memory;
    Target.Selected = !FDoAll;
    const int done = RunExtraction(Target);
    memory.HandOver(Buffer);
    return done;
}

// ---- the loop

TExtraction::TExtraction(const TVexaUnpack& Settings, TExtractionHost& Host,
                         const TExtractionTarget& Target)
    : Settings(Settings), Host(Host) {
    Run.Selected = Target.Selected;
    Run.ToStream = Target.ToStream;
    Run.ToMemory = Target.ToMemory;
}

int TExtraction::ExtractEntries() {
    Run.Archive.emplace(*Settings.ArchiveStream(), Host.CurrentDisk(),
                        Host.MultiPart() ? Host.PartOpener() : TSpannedArchive::TOpenPart{});

    // Entries are taken in disk and offset order on a multi-part archive, so that each part
    // is asked for once.
    const TZipSortMode oldSort = Settings.SortMode();
    const bool resort = Host.MultiPart() && oldSort != ByNone;

    Host.ForgetFailures();
    Run.ArchiveId = Host.ArchiveFileId();
    const std::string& destDir = Settings.DestDir();
    try {
        if (!destDir.empty() && !DirectoryExists(destDir) && !ForceDirectories(destDir)) {
            RaiseInOutError(GetLastOSError());
        }
        if (resort) Host.Sort(ByNone);
        SelectEntries();
        if (Run.FilesLeft > 0) Run.OverlappingEntries = Host.FindOverlappingEntries();
        bool StopNow = false;
        Host.StartUnZipInfo(Run.FilesLeft, Run.TotalBytes, StopNow);
        Run.FilesDone = 0;
        if (Run.FilesLeft > 0 && !StopNow) ExtractChosenEntries();
    } catch (...) {
        FinishRun(resort, oldSort);
        throw;
    }
    FinishRun(resort, oldSort);
    return Run.FilesDone;
}

void TExtraction::SelectEntries() {
    const std::vector<std::string>& filesList = Host.FilesList();
    std::vector<std::string> patterns;
    patterns.reserve(filesList.size());
    for (const std::string& line : filesList) patterns.push_back(LowerCase(line));

    const bool doAll = Settings.DoAll();
    const int count = Settings.Count();
    Run.FilesLeft = count;
    for (int i = 0; i < count; ++i) {
        Host.CheckCancel();  // pause is not honoured in this pass
        TZipHeaderInfo& H = Host.Entry(i);
        H.SetMatchFlag(doAll);
        if (H.filename().empty() && !Settings.RecreateDirs()) {
            H.SetMatchFlag(false);
            --Run.FilesLeft;
            continue;
        }
        if (Run.Selected) {
            if (H.Selected()) {
                H.SetMatchFlag(true);
                Host.SetSelected(i, false);  // the mark is consumed
            }
        } else if (doAll) {
            H.SetMatchFlag(true);
        } else if (!patterns.empty()) {
            const std::string name = LowerCase(H.directory() + H.filename());
            for (const std::string& pattern : patterns) {
                if (WildcardMatches(pattern, name)) {
                    H.SetMatchFlag(true);
                    break;
                }
            }
        }
        if (H.MatchFlag()) {
            Run.TotalBytes = AddSize(Run.TotalBytes, H.uncompressed_size());
        } else {
            --Run.FilesLeft;
        }
    }
}

std::vector<bool> TVexaUnpack::FindOverlappingEntries() const {
    std::vector<TEntrySpan> spans;
    spans.reserve(static_cast<size_t>(Count()));
    for (int i = 0; i < Count(); ++i) {
        // An entry whose size is not known fails on its own; its marker is no length that
        // could make its neighbours overlap it.
        if (Entry(i).Zip64SizeMissing()) continue;
        spans.push_back(SpanOf(Entry(i), static_cast<size_t>(i)));
    }
    return Overlapping(std::move(spans), static_cast<size_t>(Count()));
}

const char* TExtraction::DistrustedDataReason(const TZipHeaderInfo& H, bool Overlapping) {
    // 0xFFFFFFFF there is the marker, not the size: the size itself is not known.
    if (H.Zip64SizeMissing()) return "size marked as Zip64 but no Zip64 field gives it";
    if (Overlapping) return "data overlap another entry";
    if (H.DataEndUnknown()) return "data shorter than declared";
    return nullptr;
}

const char* TExtraction::DistrustedDataReason(int FileIndex) const {
    const auto at = static_cast<size_t>(FileIndex);
    return DistrustedDataReason(Host.Entry(FileIndex),
                                at < Run.OverlappingEntries.size() && Run.OverlappingEntries[at]);
}

void TExtraction::ExtractChosenEntries() {
    // The one pool every parallel part of the run uses; it starts threads only as they post
    // jobs, and goes last, once each part has waited for its own jobs.
    TWorkerPool workers(Host.RunThreads());
    Run.Workers = HasWorkers() ? &workers : nullptr;
    // Destroyed before the run lets go of anything its workers use, also on an exception.
    const std::unique_ptr<TDecodeAhead> ahead = DecodeAheadFor();
    // Files are finished on a worker only where no event could look at one before the run
    // ends: a caller told of each file's end (OnEndUnZip) finds it dated and closed.
    const std::unique_ptr<TFileFinisher> finisher = Run.Workers && !Host.HasEndUnZipHandler()
                                                        ? std::make_unique<TFileFinisher>(workers)
                                                        : nullptr;
    Run.Ahead = ahead.get();
    Run.Finisher = finisher.get();
    const int64_t twoThreadsFrom =
        Host.TwoThreadInflateFrom() > 0 ? Host.TwoThreadInflateFrom() : kTwoThreadInflateFrom;
    Run.TwoThreadInflateFrom = HasWorkers() ? twoThreadsFrom : 0;
    if (Host.WholeEntryLimit() > 0) Run.WholeEntryLimit = Host.WholeEntryLimit();
    const TScopeExit detach([this] {
        Run.Ahead = nullptr;
        Run.Finisher = nullptr;
        Run.Workers = nullptr;
    });
    for (int i = 0; i < Settings.Count(); ++i) {
        if (!Settings.DoAll() && !Host.Entry(i).MatchFlag()) continue;
        if (ahead) ahead->Reach(i);
        do {
            ExtractEntryOfRun(i);
        } while (Run.RetryEntry);
    }
}

void TExtraction::ExtractEntryOfRun(int FileIndex) {
    try {
        ExtractEntry(FileIndex);
    } catch (const EFatalUnzipError&) {
        if (!Host.ShortDataFailsEntry()) throw;
        // The other entries' data are where their headers say, not after this one's.
        Run.RetryEntry = false;
        TUnZipEntry E(Host.WorkingCopy(), FileIndex);
        FailEntry(E, srBadData, E.StoredName(), "the archive ends inside the entry");
    }
}

// Whether a worker may decode an entry ahead, and whether its decoding (or opening) costs
// enough for that to pay with the default setting too.
TExtraction::TAheadKind TExtraction::AheadKindOf(int Index) const {
    const TZipHeaderInfo& H = Host.Entry(Index);
    const uint16_t method = H.compression_method();
    const TDecodeCost cost = DecodeCostOf(method);
    const auto compressed = static_cast<int64_t>(H.compressed_size());
    const auto size = static_cast<int64_t>(H.uncompressed_size());
    if (H.filename().empty() || H.disk_number_start() != 0 || size > TDecodeAhead::kMaxEntry ||
        compressed <= 0 || compressed > TDecodeAhead::kMaxEntry ||
        DistrustedDataReason(Index) != nullptr)
        return TAheadKind::None;
    if (H.Encrypted()) {
        // Only AES entries: the key derivation is what costs. Anything that can take over
        // their decryption leaves them to the caller's thread.
        const bool aes = H.EncryptionStrength() != esPKStandard && H.AES_Extra() != nullptr;
        return aes && AesOpensAhead() && cost != TDecodeCost::Streamed ? TAheadKind::Heavy
                                                                       : TAheadKind::None;
    }
    if (cost == TDecodeCost::Heavy) return TAheadKind::Heavy;
    const bool plain =
        cost == TDecodeCost::Light && (method != METHOD_STORED || compressed == size);
    return plain && size >= TDecodeAhead::kMinPlainEntry ? TAheadKind::Plain : TAheadKind::None;
}

bool TExtraction::AesOpensAhead() const {
    return !Settings.Password().empty() && !Host.HasDecryptHandler() &&
           !Settings.EncryptBeforeCompress();
}

// Entries of a single-file archive, not large, are decoded ahead on workers when the caller
// asks for two threads or more; nothing an event decides depends on it. The default (0) does
// so for the entries whose decoding or opening costs most (library methods, AES) and leaves
// plain stored and deflated ones to the caller's thread: on the shared two-core machine
// decoding those ahead made UNZIP of the mixed corpus slower, not faster, its time going to
// creating files in the kernel (docs/MEASUREMENTS.md).
std::unique_ptr<TDecodeAhead> TExtraction::DecodeAheadFor() {
    const auto* file = dynamic_cast<const TLFNFileStream*>(Settings.ArchiveStream());
    if (Run.Workers == nullptr || file == nullptr || Host.MultiPart()) return nullptr;
    const bool plainToo = Settings.Threads() >= 2;
    std::vector<TAheadEntry> entries;
    for (int i = 0; i < Settings.Count(); ++i) {
        const TZipHeaderInfo& H = Host.Entry(i);
        if (!Settings.DoAll() && !H.MatchFlag()) continue;
        const TAheadKind kind = AheadKindOf(i);
        if (kind == TAheadKind::None || (kind == TAheadKind::Plain && !plainToo)) continue;
        entries.push_back(TAheadEntry{
            i, static_cast<int64_t>(H.relative_offset()), static_cast<int64_t>(H.compressed_size()),
            static_cast<int64_t>(H.uncompressed_size()), H.compression_method(),
            H.Encrypted() ? static_cast<int>(H.EncryptionStrength()) : 0});
    }
    if (entries.size() < 2) return nullptr;
    return std::make_unique<TDecodeAhead>(file->GetHandle(), std::move(entries), *Run.Workers,
                                          Settings.Password());
}

void TExtraction::FinishRun(bool resorted, TZipSortMode oldSort) {
    ApplyPendingFolderStamps();
    Host.ClearFilesList();
    if (resorted) Host.Sort(oldSort);
    Host.UnZipComplete(Run.FilesDone);
}

std::optional<TFileId> TVexaUnpack::ArchiveFileId() const {
    // A caller's stream over a file is that file: it must not become a target either.
    if (const auto* file = dynamic_cast<const THandleStream*>(theZipFile);
        ArchiveIsStream && file != nullptr) {
        const TFileFacts facts = FileFactsOfHandle(file->Handle());
        if (facts.Kind == TNameKind::Missing) return std::nullopt;
        return facts.Id;
    }
    TFileId id;
    if (ArchiveIsStream || FZipName.empty() || !FileIdOf(FZipName, id)) return std::nullopt;
    return id;
}

void TExtraction::ApplyPendingFolderStamps() {
    // Deepest first, so that a folder that loses its search bit still has its subfolders set.
    auto& folders = Run.PendingFolders;
    std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
        return a.Folder.size() > b.Folder.size();
    });
    // Reached again from the destination without following links, as they were made.
    for (const auto& folder : folders) {
        const TFolderHandle handle = OpenFolderBelow(Settings.DestDir(), folder.Folder, false);
        if (!handle.Valid()) continue;
        FileSetTimeHandle(handle.Fd(), folder.Time);
        if (folder.Mode) FileSetModeHandle(handle.Fd(), *folder.Mode);
    }
    folders.clear();
}

}  // namespace vexa
