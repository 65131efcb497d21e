// TExtraction: the target of one entry's extraction. A new file on disk (after the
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
#include "engine/reader/extraction.h"
#include "engine/reader/link_target.h"
#include "engine/reader/unzip_entry.h"
#include "engine/reader/unzip_run.h"
#include "engine/vexa_unpack.h"
#include "support/utils.h"
#include "support/worker_pool.h"

namespace vexa {

namespace {

// Longest text the overwrite question may have before AskToOverwrite cuts it; a long stored name
// would otherwise go into the message box whole.
constexpr size_t PromptTextLimit = 300;

}  // namespace

// Test mode is asked first, so it wins even when a stream or memory block was given, and the
// stream wins over memory. Only the file branch can give null, after it has reported the skip or
// failure itself. FName is passed by reference because an overwrite handler further down may
// change it.
std::unique_ptr<TEntryTarget> TExtraction::OpenTarget(TUnZipEntry& E, std::string& FName,
                                                      const std::string& Dir) {
    if (Host.TestMode()) return std::make_unique<TDiscardTarget>();
    if (Run.ToStream) return std::make_unique<TStreamTarget>(*Run.ToStream, Run.StreamNextEntryAt);
    if (Run.ToMemory) return OpenMemoryTarget(E);
    return OpenFileTarget(E, FName, Dir);
}

std::unique_ptr<TEntryTarget> TExtraction::OpenMemoryTarget(TUnZipEntry& E) {
    // Stays empty without a handler. The lambda keeps a reference to E, so the target must not
    // outlive the entry.
    TNextBufferHandler nextBuffer;
    if (Host.HasNextBufferHandler()) {
        nextBuffer = [this, &E](uint8_t*& Buffer, int AmountUsed, int BufferNum, bool& Quit) {
            Host.NextBuffer(Buffer, E.StoredName(), AmountUsed, BufferNum, Quit);
        };
    }
    return std::make_unique<TMemoryTarget>(*Run.ToMemory, Run.EntrySize, Settings.BufferLength(),
                                           std::move(nextBuffer));
}

std::unique_ptr<TEntryTarget> TExtraction::OpenFileTarget(TUnZipEntry& E, std::string& FName,
                                                          const std::string& Dir) {
    // Stands before the link branch, so links and plain files both pass it.
    if (IsUnusableFileName(ExtractFileName(FName))) {
        FailEntry(E, srCreateError, FName, "unusable file name");
        return nullptr;
    }
    // Links leave before the overwrite check below because OpenLinkTarget makes its own, which
    // also counts an existing link as taken.
    if (!Settings.ExtractLinksAsFiles() &&
        HoldsUnixLink(E.Header.version_made_by(), E.Header.external_file_attributes()))
        return OpenLinkTarget(E, FName, Dir);
    if (!OverwriteAllowed(E.Index, FName, FileExists(FName))) {
        SkipEntry(srNoOverwrite, FName, E.Index);
        return nullptr;
    }
    TOpenedOutputFile opened = CreateOutputFile(FName, Dir);
    if (!opened.File && opened.Refusal == ReadOnlyFileKept) {
        SkipEntry(srCreateError, FName, E.Index);  // kept by rule: no failure
        return nullptr;
    }
    if (!opened.File) {
        FailEntry(E, srCreateError, FName, opened.Refusal);
        return nullptr;
    }
    // FName is read again here, so the target gets the name as the overwrite decision left it.
    return std::make_unique<TFileTarget>(std::move(opened.File), StampOf(E.Header), FName);
}

// ---- files

bool TExtraction::OverwriteAllowed(int FileIndex, std::string& FName, bool Taken) {
    // Always, or a name that is free, answers at once without asking anybody and without touching
    // FName.
    const TUZOverwriteMode overwriteMode = Settings.OverwriteMode();
    if (overwriteMode == Always || !Taken) return true;
    switch (overwriteMode) {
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
                static_cast<int32_t>(FixDosDateTime(Host.WorkingCopy().last_mod_file_date_time())));
            // Both comparisons are strict, so equal times keep the existing file in either mode.
            // An entry of 12:00:02 over a file of 12:00:00 is written under ifNewer and refused
            // under ifOlder.
            return overwriteMode == ifNewer ? entry > existing : entry < existing;
        }
        default:
            return false;  // Never
    }
}

// The handler is asked first and its answer is final; the message box appears only when no handler
// answers. OverWriteIt starts false, so a handler that leaves it alone refuses.
bool TExtraction::AskToOverwrite(int FileIndex, std::string& FName) {
    bool OverWriteIt = false;
    if (Host.PromptForOverwrite(OverWriteIt, FileIndex, FName)) return OverWriteIt;
    std::string prompt = LoadStr(REPLACE_EXISTING) + Host.WorkingCopy().filename() + "?";
    if (prompt.size() > PromptTextLimit) prompt = LeftString(prompt, PromptTextLimit);
    // Any result other than IDYES keeps the existing file.
    return Host.HandleMessage(FILE_EXISTS_ALERT, prompt, LoadStr(FILE_EXISTS_ALERT),
                              MB_YESNO | MB_ICONQUESTION) == IDYES;
}

TOpenedOutputFile TExtraction::CreateOutputFile(const std::string& FName, const std::string& Dir) {
    TOutputFileOptions options;
    options.ReplaceReadOnly = Settings.ReplaceReadOnly();
    options.FlushOnClose = Settings.FlushFilesOnClose();
    options.BufferSize = static_cast<uint32_t>(Settings.BufferedStreamSize());
    options.Archive = Run.ArchiveId;
    options.Folders = &Run.Folders;
    options.PrefaultOn = Run.Workers;
    options.Finisher = Run.Finisher;
    // The folder comes from OutputPlaceOf and only the last part of FName is used as the name, so
    // the split between root and stored folder is not lost in one joined path.
    const TOutputPlace place = OutputPlaceOf(FName, Dir);
    return TEntryOutputFile::Open(place.Root, place.Below, ExtractFileName(FName), options);
}

TExtraction::TOutputPlace TExtraction::OutputPlaceOf(const std::string& FName,
                                                     const std::string& Dir) const {
    // Equality means the name is still the one built from the entry, so its stored folder goes
    // into Below. With DestDir "/out/" and relative folder "a/", an unchanged name gives {"/out/",
    // "a/"}, while "/tmp/x.txt" gives "/tmp/" and an empty Below. The working copy must still be
    // this entry's.
    if (FName == Dir + Host.WorkingCopy().filename())
        return {Settings.DestDir(), EntryRelativeFolder()};
    return {ExtractFilePath(FName), ""};
}

// ---- links

namespace {

// Counts the non-empty parts of Below: "a//b/" gives 2. LinkTargetRefusal starts from this number,
// so at depth 2 the target "../../x" is accepted and "../../../x" refused.
size_t FolderDepth(std::string_view Below) {
    size_t depth = 0;
    for (size_t at = 0; at < Below.size();) {
        // The min turns "no slash found" into the end of the text, so a last part without a slash
        // is still counted and the loop then ends.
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
std::unique_ptr<TEntryTarget> TExtraction::OpenLinkTarget(TUnZipEntry& E, std::string& FName,
                                                          const std::string& Dir) {
    // A text of exactly kMaxLinkTarget bytes is allowed. TLinkTarget::Write drops whatever exceeds
    // that limit, so a longer text has to be refused here or the link would get a shortened
    // target.
    if (E.Header.uncompressed_size() > static_cast<uint64_t>(kMaxLinkTarget)) {
        FailEntry(E, srCreateError, FName,
                  "symbolic link target longer than " + std::to_string(kMaxLinkTarget) + " bytes");
        return nullptr;
    }
    // IsSymLink makes a link count as taken even where FileExists does not report it, as with a
    // dangling one. This must precede OutputPlaceOf, since the handler may change FName.
    if (!OverwriteAllowed(E.Index, FName, FileExists(FName) || IsSymLink(FName))) {
        SkipEntry(srNoOverwrite, FName, E.Index);
        return nullptr;
    }
    const TOutputPlace place = OutputPlaceOf(FName, Dir);
    const std::string name = ExtractFileName(FName);
    // NAME_MAX leaves out the terminating NUL and PATH_MAX includes it, hence > for the name and
    // >= for the path. The 1 allows for a separator after Root.
    if (name.size() > NAME_MAX ||
        place.Root.size() + 1 + place.Below.size() + name.size() >= PATH_MAX) {
        FailEntry(E, srCreateError, FName, "name too long");
        return nullptr;
    }
    const TOpenedFolder folder = Run.Folders.Open(place.Root, place.Below);
    // A name chosen by a handler has an empty Below and so depth 0, where a target that starts
    // with ".." is refused at commit. Replace stays false until something is found under the name.
    TLinkPlace link{folder.Handle, name, FolderDepth(place.Below), false};
    if (!link.Folder) {
        const int err = folder.Error;
        FailEntry(E, srCreateError, FName,
                  err == ELOOP ? "symbolic link in the way"
                               : "cannot create folder: " + SysErrorMessage(err));
        return nullptr;
    }
    TFileId id;
    uint32_t mode = 0;
    // Looks in the opened folder, the same handle the link is later made through, not along the
    // path in FName again. The overwrite rule only said that the name may be replaced; this finds
    // out what holds it.
    switch (NameKindAt(*link.Folder, link.Name, &id, &mode)) {
        case TNameKind::Missing:
            break;
        case TNameKind::Link:
            // Makes Commit create the link under a temporary name and rename it over the old one,
            // since creating it directly fails with EEXIST while the name is taken.
            link.Replace = true;
            break;
        case TNameKind::File:
            // Compares file identities, not paths, so the archive is recognised under another name
            // such as a hard link too.
            if (Run.ArchiveId && *Run.ArchiveId == id) {
                FailEntry(E, srCreateError, FName, "would overwrite the archive being read");
                return nullptr;
            }
            // A rename needs write permission on the folder, not on the file it replaces, so the
            // system would not protect a read-only file here.
            if ((mode & S_IWUSR) == 0 && !Settings.ReplaceReadOnly()) {
                SkipEntry(srCreateError, FName, E.Index);  // kept by rule: no failure
                return nullptr;
            }
            link.Replace = true;
            break;
        // A rename cannot put a link in place of a folder, so this fails before anything is
        // decoded.
        case TNameKind::Folder:
            FailEntry(E, srCreateError, FName,
                      "cannot create symbolic link: " + SysErrorMessage(EISDIR));
            return nullptr;
        case TNameKind::Other:
            FailEntry(E, srCreateError, FName,
                      "cannot create symbolic link: something that is not a file is in the way");
            return nullptr;
    }
    return std::make_unique<TLinkTarget>(std::move(link));
}

// The modification time is set in every case, the mode or attributes only with RetainAttributes.
// At most one of UnixMode and DosAttributes is filled in; the other keeps its default.
TFileStamp TExtraction::StampOf(const TZipHeaderInfo& H) const {
    TFileStamp stamp;
    stamp.Modified = H.ModificationTime();
    if (Settings.RetainAttributes()) {
        const uint32_t ext = H.external_file_attributes();
        if (HoldsUnixFileMode(ext)) {
            stamp.UnixMode = UnixPermissionBits(ext);
        } else {
            // The DOS attributes are the low byte of the field: 0x00000021 gives 0x21, read-only
            // plus archive.
            stamp.DosAttributes = static_cast<int>(ext & 0xFF);
        }
    }
    return stamp;
}

}  // namespace vexa
