// TVexaUnpack: the target of one entry's extraction. A new file on disk (after the
// overwrite decision, in at most two attempts), a stream given by the caller, memory, or
// nothing at all in a test; the targets themselves are in entry_target.h.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "engine/format/external_attributes.h"
#include "engine/message_box.h"
#include "engine/messages.h"
#include "engine/reader/entry_output_file.h"
#include "engine/reader/entry_path.h"
#include "engine/reader/entry_target.h"
#include "engine/reader/link_target.h"
#include "engine/reader/unzip_entry.h"
#include "engine/reader/unzip_run.h"
#include "engine/vexa_unpack.h"
#include "support/utils.h"
#include "support/worker_pool.h"

namespace vexa {

namespace {

constexpr size_t PromptTextLimit = 300;

}  // namespace

std::unique_ptr<TEntryTarget> TVexaUnpack::OpenTarget(TUnZipRun& Run, TUnZipEntry& E,
                                                      std::string& FName, const std::string& Dir) {
    if (FTestMode) return std::make_unique<TDiscardTarget>();
    if (Run.ToStream) return std::make_unique<TStreamTarget>(*Run.ToStream, Run.StreamNextEntryAt);
    if (Run.ToMemory) return OpenMemoryTarget(Run, E);
    return OpenFileTarget(Run, E, FName, Dir);
}

std::unique_ptr<TEntryTarget> TVexaUnpack::OpenMemoryTarget(TUnZipRun& Run, TUnZipEntry& E) {
    TNextBufferHandler nextBuffer;
    if (OnGetNextBuffer) {
        nextBuffer = [this, &E](uint8_t*& Buffer, int AmountUsed, int BufferNum, bool& Quit) {
            OnGetNextBuffer(this, Buffer, E.StoredName(), AmountUsed, BufferNum, Quit);
        };
    }
    return std::make_unique<TMemoryTarget>(*Run.ToMemory, Run.EntrySize, FBufferLength,
                                           std::move(nextBuffer));
}

std::unique_ptr<TEntryTarget> TVexaUnpack::OpenFileTarget(TUnZipRun& Run, TUnZipEntry& E,
                                                          std::string& FName,
                                                          const std::string& Dir) {
    if (IsUnusableFileName(ExtractFileName(FName))) {
        FailEntry(Run, E, srCreateError, FName, "unusable file name");
        return nullptr;
    }
    if (!FExtractLinksAsFiles &&
        HoldsUnixLink(E.Header.version_made_by(), E.Header.external_file_attributes()))
        return OpenLinkTarget(Run, E, FName, Dir);
    if (!OverwriteAllowed(E.Index, FName, FileExists(FName))) {
        SkipEntry(Run, srNoOverwrite, FName, E.Index);
        return nullptr;
    }
    std::string why;
    std::unique_ptr<TEntryOutputFile> file = CreateOutputFile(Run, FName, Dir, why);
    if (!file && why == ReadOnlyFileKept) {
        SkipEntry(Run, srCreateError, FName, E.Index);  // kept by rule: no failure
        return nullptr;
    }
    if (!file) {
        FailEntry(Run, E, srCreateError, FName, why);
        return nullptr;
    }
    return std::make_unique<TFileTarget>(std::move(file), StampOf(E.Header), FName);
}

// ---- files

bool TVexaUnpack::OverwriteAllowed(int FileIndex, std::string& FName, bool Taken) {
    if (FOverwriteMode == Always || !Taken) return true;
    switch (FOverwriteMode) {
        case Prompt:
            return AskToOverwrite(FileIndex, FName);
        case ifNewer:
        case ifOlder: {
            // Both sides at the two-second grain of the DOS format, as points in time.
            const int32_t fileAge = FileAge(FName);
            if (fileAge == -1) return false;  // unknown age: keep what is there
            const int64_t existing = DosDateTimeToUnix(
                static_cast<int32_t>(FixDosDateTime(static_cast<uint32_t>(fileAge))));
            const int64_t entry = DosDateTimeToUnix(
                static_cast<int32_t>(FixDosDateTime(file_info->last_mod_file_date_time())));
            return FOverwriteMode == ifNewer ? entry > existing : entry < existing;
        }
        default:
            return false;  // Never
    }
}

bool TVexaUnpack::AskToOverwrite(int FileIndex, std::string& FName) {
    if (OnPromptForOverwrite) {
        bool OverWriteIt = false;
        OnPromptForOverwrite(this, OverWriteIt, FileIndex, FName);
        return OverWriteIt;
    }
    std::string prompt = LoadStr(REPLACE_EXISTING) + file_info->filename() + "?";
    if (prompt.size() > PromptTextLimit) prompt = LeftString(prompt, PromptTextLimit);
    return HandleMessage(FILE_EXISTS_ALERT, prompt, LoadStr(FILE_EXISTS_ALERT),
                         MB_YESNO | MB_ICONQUESTION) == IDYES;
}

std::unique_ptr<TEntryOutputFile> TVexaUnpack::CreateOutputFile(TUnZipRun& Run,
                                                                const std::string& FName,
                                                                const std::string& Dir,
                                                                std::string& Why) {
    TOutputFileOptions options;
    options.ReplaceReadOnly = FReplaceReadOnly;
    options.FlushOnClose = FFlushFilesOnClose;
    options.BufferSize = static_cast<uint32_t>(FBufferedStreamSize);
    options.Archive = Run.ArchiveId;
    options.Folders = &Run.Folders;
    options.PrefaultOn = Run.Workers;
    options.Finisher = Run.Finisher;
    const TOutputPlace place = OutputPlaceOf(FName, Dir);
    return TEntryOutputFile::Open(place.Root, place.Below, ExtractFileName(FName), options, Why);
}

TVexaUnpack::TOutputPlace TVexaUnpack::OutputPlaceOf(const std::string& FName,
                                                     const std::string& Dir) const {
    if (FName == Dir + file_info->filename()) return {FDestDir, EntryRelativeFolder()};
    return {ExtractFilePath(FName), ""};
}

// ---- links

namespace {

size_t FolderDepth(std::string_view Below) {
    size_t depth = 0;
    for (size_t at = 0; at < Below.size();) {
        const size_t slash = std::min(Below.find('/', at), Below.size());
        if (slash > at) ++depth;
        at = slash + 1;
    }
    return depth;
}

}  // namespace

// Everything that can be decided before the link's text is decoded: its size, the overwrite
// rule, its folder, and what the name holds now. The link itself is made by the target once
// the entry proved good.
std::unique_ptr<TEntryTarget> TVexaUnpack::OpenLinkTarget(TUnZipRun& Run, TUnZipEntry& E,
                                                          std::string& FName,
                                                          const std::string& Dir) {
    if (E.Header.uncompressed_size() > static_cast<uint64_t>(kMaxLinkTarget)) {
        FailEntry(Run, E, srCreateError, FName,
                  "symbolic link target longer than " + std::to_string(kMaxLinkTarget) + " bytes");
        return nullptr;
    }
    if (!OverwriteAllowed(E.Index, FName, FileExists(FName) || IsSymLink(FName))) {
        SkipEntry(Run, srNoOverwrite, FName, E.Index);
        return nullptr;
    }
    const TOutputPlace place = OutputPlaceOf(FName, Dir);
    const std::string name = ExtractFileName(FName);
    if (name.size() > NAME_MAX ||
        place.Root.size() + 1 + place.Below.size() + name.size() >= PATH_MAX) {
        FailEntry(Run, E, srCreateError, FName, "name too long");
        return nullptr;
    }
    TLinkPlace link{Run.Folders.Open(place.Root, place.Below), name, FolderDepth(place.Below),
                    false};
    if (!link.Folder) {
        const int err = GetLastOSError();
        FailEntry(Run, E, srCreateError, FName,
                  err == ELOOP ? "symbolic link in the way"
                               : "cannot create folder: " + SysErrorMessage(err));
        return nullptr;
    }
    TFileId id;
    uint32_t mode = 0;
    switch (NameKindAt(*link.Folder, link.Name, &id, &mode)) {
        case TNameKind::Missing:
            break;
        case TNameKind::Link:
            link.Replace = true;
            break;
        case TNameKind::File:
            if (Run.ArchiveId && *Run.ArchiveId == id) {
                FailEntry(Run, E, srCreateError, FName, "would overwrite the archive being read");
                return nullptr;
            }
            if ((mode & S_IWUSR) == 0 && !FReplaceReadOnly) {
                SkipEntry(Run, srCreateError, FName, E.Index);  // kept by rule: no failure
                return nullptr;
            }
            link.Replace = true;
            break;
        case TNameKind::Folder:
            FailEntry(Run, E, srCreateError, FName,
                      "cannot create symbolic link: " + SysErrorMessage(EISDIR));
            return nullptr;
        case TNameKind::Other:
            FailEntry(Run, E, srCreateError, FName,
                      "cannot create symbolic link: something that is not a file is in the way");
            return nullptr;
    }
    return std::make_unique<TLinkTarget>(std::move(link));
}

TFileStamp TVexaUnpack::StampOf(const TZipHeaderInfo& H) const {
    TFileStamp stamp;
    stamp.Modified = H.ModificationTime();
    if (FRetainAttributes) {
        const uint32_t ext = H.external_file_attributes();
        if (HoldsUnixFileMode(ext)) {
            stamp.UnixMode = UnixPermissionBits(ext);
        } else {
            stamp.DosAttributes = static_cast<int>(ext & 0xFF);
        }
    }
    return stamp;
}

}  // namespace vexa
