#include "engine/reader/entry_output_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "support/exceptions.h"
#include "support/utils.h"

namespace vexa {

namespace {

constexpr const char* LinkInTheWay = "symbolic link in the way";
constexpr const char* NameTooLong = "name too long";
constexpr const char* IsTheArchive = "would overwrite the archive being read";

std::string CannotCreate(int error) {
    return "cannot create file: " + SysErrorMessage(error);
}

[[noreturn]] void RaiseWriteError(int error) {
    throw EWriteError(SysErrorMessage(error), error);
}

std::string ReasonFor(int error) {
    switch (error) {
        case ELOOP:
            return LinkInTheWay;
        case ENAMETOOLONG:
            return NameTooLong;
        default:
            return CannotCreate(error);
    }
}

// A file just made, or why it could not be.
struct TCreated {
    THandle Handle = InvalidHandle;
    int Error = 0;
};

TCreated CreateNewAt(const TFolderHandle& folder, const std::string& name) {
    const THandle h = CreateNewFileAt(folder, name);
    return {h, h == InvalidHandle ? GetLastOSError() : 0};
}

TCreated CreateTemporaryAt(const TFolderHandle& folder, std::string& tempName) {
    TCreated created;
    for (int attempt = 0; attempt < 16; ++attempt) {
        tempName = TemporaryNameBeside();
        created = CreateNewAt(folder, tempName);
        if (created.Error != EEXIST) return created;
    }
    return created;
}

}  // namespace

std::string TemporaryNameBeside() {
    uint8_t random[6];
    RandomBytes(random);
    std::string name = ".QVZ";
    for (const uint8_t b : random) name += Format("%02x", b);
    return name;
}

TOpenedFolder TFolderCache::Open(const std::string& root, std::string_view below) {
    if (FHandle && FRoot == root && FBelow == below) return {FHandle};
    FHandle.reset();
    TFolderHandle folder = OpenFolderBelow(root, below, true);
    if (!folder.Valid()) return {nullptr, folder.Error()};
    FRoot = root;
    FBelow = below;
    FHandle = std::make_shared<const TFolderHandle>(std::move(folder));
    return {FHandle};
}

TOpenedOutputFile TEntryOutputFile::Open(const std::string& root, std::string_view relFolder,
                                         const std::string& name,
                                         const TOutputFileOptions& options) {
    // A whole path the system would refuse is refused before any folder is made for it.
    if (root.size() + 1 + relFolder.size() + name.size() >= PATH_MAX) return {nullptr, NameTooLong};
    TFolderCache ownCache;
    const TOpenedFolder opened =
        (options.Folders ? *options.Folders : ownCache).Open(root, relFolder);
    if (!opened.Handle) return {nullptr, ReasonFor(opened.Error)};
    const TFolderHandle& folder = *opened.Handle;

    // A new name is the common case: made at once, looked at only when it exists.
    std::string tempName;
    TCreated created = CreateNewAt(folder, name);
    if (created.Error == EEXIST) {
        TFileId id;
        uint32_t mode = 0;
        switch (NameKindAt(folder, name, &id, &mode)) {
            case TNameKind::Missing:  // gone since: try once more
                created = CreateNewAt(folder, name);
                break;
            case TNameKind::File:
                if (options.Archive && *options.Archive == id) return {nullptr, IsTheArchive};
                // A DOS read-only file is kept unless the caller allows replacing it.
                if ((mode & S_IWUSR) == 0 && !options.ReplaceReadOnly)
                    return {nullptr, std::string(ReadOnlyFileKept)};
                created = CreateTemporaryAt(folder, tempName);
                break;
            case TNameKind::Link:
                return {nullptr, LinkInTheWay};
            case TNameKind::Folder:
                return {nullptr, CannotCreate(EISDIR)};
            case TNameKind::Other:  // a name that could not be looked at has no mode
                return {nullptr, ReasonFor(mode == 0 ? GetLastOSError() : EEXIST)};
        }
    }
    if (created.Handle == InvalidHandle) return {nullptr, ReasonFor(created.Error)};
    const THandle h = created.Handle;
    auto stream =
        std::make_unique<TLFNFileStream>(h, name, options.FlushOnClose, options.BufferSize);
    std::unique_ptr<TEntryOutputFile> file(
        new TEntryOutputFile(opened.Handle, name, std::move(tempName), std::move(stream)));
    file->FPrefaultOn = options.PrefaultOn;
    file->FFinisher = options.Finisher;
    file->FFlushOnClose = options.FlushOnClose;
    file->FBufferSize = options.BufferSize;
    return {std::move(file), {}};
}

TEntryOutputFile::TEntryOutputFile(std::shared_ptr<const TFolderHandle> folder, std::string name,
                                   std::string tempName, std::unique_ptr<TLFNFileStream> stream)
    : FFolder(std::move(folder)),
      FName(std::move(name)),
      FTempName(std::move(tempName)),
      FStream(std::move(stream)) {}

// Returns false with nothing copied when there is no view or the bytes exceed the usable room.
// With FUsable 4096 and FPlaced 100, the room is 3996 bytes from offset 100.
bool TEntryOutputFile::PlaceInView(std::span<const uint8_t> bytes) {
    if (FView.Empty()) return false;
    const std::span<uint8_t> room = FView.Bytes().first(FUsable).subspan(FPlaced);
    if (bytes.size() > room.size()) return false;
    // Bytes decoded straight into the view are in place already.
    if (bytes.data() != room.data()) std::memcpy(room.data(), bytes.data(), bytes.size());
    FPlaced += bytes.size();
    return true;
}

std::span<uint8_t> TEntryOutputFile::MapWhole(size_t size) {
    if (FDone || !FView.Empty() || FStream->Position() != 0 || size == 0) return {};
    if (FTempName.empty() && !MoveToTemporary()) return {};
    FView = TFileView::Map(FStream->GetHandle(), size);
    FPlaced = 0;
    FUsable = 0;
    return FView.Bytes();
}

bool TEntryOutputFile::GrowView(size_t size, bool makeReady) {
    if (FView.Empty() || size > FView.Bytes().size()) return false;
    if (size <= FUsable) return true;
    if (!FileReserve(FStream->GetHandle(), static_cast<int64_t>(FUsable),
                     static_cast<int64_t>(size - FUsable)))
        return false;
    // Making pages ready costs a fault and a page of zeros each: a worker takes that on
    // while the caller is still filling the pages before them.
    if (!makeReady) {
        // The writer faults the pages in itself.
    } else if (FPrefaultOn != nullptr) {
        if (!FPrefaulter) FPrefaulter = std::make_unique<TPoolJobs>(*FPrefaultOn);
        FPrefaulter->PostFirst(
            [this, from = FUsable, length = size - FUsable] { FView.Prefault(from, length); });
    } else {
        FView.Prefault(FUsable, size - FUsable);
    }
    FUsable = size;
    return true;
}

// A view is sized ahead of its bytes (the far end of the file may be filled first), so a file
// written through one must not stand under its name before it is judged: the bytes go to a
// temporary beside it, and the empty file made under the name keeps the name until Commit
// renames the temporary over it. A file written through its stream only grows with its bytes.
bool TEntryOutputFile::MoveToTemporary() {
    std::string tempName;
    const THandle h = CreateTemporaryAt(*FFolder, tempName).Handle;
    if (h == InvalidHandle) return false;
    FPlaceholder = true;
    FStream.reset();  // the empty file under the name stays
    FTempName = std::move(tempName);
    FStream = std::make_unique<TLFNFileStream>(h, FName, FFlushOnClose, FBufferSize);
    return true;
}

void TEntryOutputFile::Unmap() {
    // The worker's jobs touch pages of FView, so it has to end before the mapping goes.
    FPrefaulter.reset();
    FView.Unmap();
}

void TEntryOutputFile::DropWhole() {
    if (FView.Empty()) return;
    Unmap();
    FPlaced = 0;
    FUsable = 0;
    if (!FileTruncate(FStream->GetHandle(), 0)) RaiseWriteError(GetLastOSError());
}

void TEntryOutputFile::Close() {
    if (!FView.Empty()) {
        const bool whole = FPlaced == FUsable;
        Unmap();
        if (!whole && !FileTruncate(FStream->GetHandle(), static_cast<int64_t>(FPlaced)))
            RaiseWriteError(GetLastOSError());
    }
    FStream->Close();
}

TEntryOutputFile::~TEntryOutputFile() {
    Discard();
}

namespace {

void Stamp(THandle h, TFileTime modified, std::optional<uint32_t> unixMode,
           std::optional<int> dosAttributes) {
    FileSetTimeHandle(h, modified);
    if (unixMode) {
        FileSetModeHandle(h, *unixMode);
    } else if (dosAttributes) {
        FileSetAttrHandle(h, *dosAttributes);
    }
}

}  // namespace

TOSStatus TEntryOutputFile::Commit(TFileTime modified, std::optional<uint32_t> unixMode,
                                   std::optional<int> dosAttributes) {
    if (FDone) return TOSStatus::Failed(EINVAL);
    if (FFinisher != nullptr && FTempName.empty() && FView.Empty()) {
        FFinisher->Finish(std::move(FStream), modified, unixMode, dosAttributes);
        FDone = true;
        return {};
    }
    Stamp(FStream->GetHandle(), modified, unixMode, dosAttributes);
    if (!FTempName.empty() && !RenameAt(*FFolder, FTempName, FName)) {
        const int error = GetLastOSError();
        Discard();
        return TOSStatus::Failed(error);
    }
    FStream.reset();
    FDone = true;
    return {};
}

void TEntryOutputFile::Discard() {
    if (FDone) return;
    FDone = true;
    Unmap();
    FStream.reset();
    DeleteFileAt(*FFolder, WrittenName());
    if (FPlaceholder) DeleteFileAt(*FFolder, FName);
}

TFileFinisher::~TFileFinisher() {
    try {
        Post();
    } catch (...) {  // no thread or memory for the job: the files are finished here
        for (TJob& job : FBatch)
            Stamp(job.File->GetHandle(), job.Modified, job.UnixMode, job.DosAttributes);
        FBatch.clear();
    }
    FWorker.reset();
}

void TFileFinisher::Finish(std::unique_ptr<TLFNFileStream> file, TFileTime modified,
                           std::optional<uint32_t> unixMode, std::optional<int> dosAttributes) {
    {
        std::unique_lock<std::mutex> hold(FLock);
        FDone.wait(hold, [this] { return FOpen < kMaxOpen; });
        ++FOpen;
    }
    FBatch.push_back(TJob{std::move(file), modified, unixMode, dosAttributes});
    if (FBatch.size() >= kBatch) Post();
}

void TFileFinisher::Post() {
    if (FBatch.empty()) return;
    if (!FWorker) FWorker.emplace(FWorkers);
    FWorker->PostFirst([this, batch = std::exchange(FBatch, {})]() mutable {
        for (TJob& job : batch) {
            Stamp(job.File->GetHandle(), job.Modified, job.UnixMode, job.DosAttributes);
            job.File.reset();
        }
        {
            const std::lock_guard<std::mutex> hold(FLock);
            FOpen -= static_cast<int>(batch.size());
        }
        FDone.notify_one();
    });
}

}  // namespace vexa
