// TVexaPack: cutting an existing single archive into a set of split files. It is a rewrite
// of the archive that keeps every entry, with the parts as its output: each entry's local
// header and data are copied unchanged (a data descriptor is dropped, its values stand in
// the header), the directory follows, and the set takes its names at the end. An entry whose
// data the archive does not bound cannot be copied so: such an archive is not cut.
#include "engine/messages.h"
#include "engine/reader/extraction.h"
#include "engine/vexa_pack.h"
#include "support/scope_exit.h"

namespace vexa {

bool TVexaPack::Split(bool DeleteOriginal) {
    if (ArchiveIsStream) throw EVexaPackException("An archive held in a stream cannot be split");
    TOperationGuard busy(*this, omZip);
    ReadZip();
    if (FNumDisks > 1) throw EVexaPackException(FZipName + " is a set of parts already");
    RefuseDistrustedEntries();
    const std::string original = FZipName;
    const TFileId originalId = FileFactsOf(original).Id;
    if (!FDestDir.empty() && !DirectoryExists(FDestDir) && !ForceDirectories(FDestDir))
        throw EFCreateError(Format("Cannot create folder \"%s\". %s", FDestDir.c_str(),
                                   SysErrorMessage(GetLastOSError()).c_str()));

    const TMultiMode oldMode = FMultiZipInfo.MultiMode();
    FMultiZipInfo.SetMultiMode(mmBlocks);
    TScopeExit restoreMode([this, oldMode] { FMultiZipInfo.SetMultiMode(oldMode); });
    auto splitting = ScopedValue(Splitting, true);
    auto keeping = ScopedValue(SplitKeepsOriginal, !DeleteOriginal);
    FFilesList.clear();
    BuildArchive();
    const std::string last = FZipName;
    ReadSetAt(last);
    // Unless a part took its place, the archive is still there to delete.
    const TFileFacts now = FileFactsOf(original);
    if (DeleteOriginal && now.Kind == TNameKind::File && now.Id == originalId) DeleteFile(original);
    return true;
}

void TVexaPack::RefuseDistrustedEntries() const {
    // The set's directory gives every entry's sizes and CRC as true, and its data are copied
    // by those sizes. Data whose extent the archive does not tell (cut short, a Zip64 size
    // missing, shared with another entry) would come out of the copy as a sound entry, or with
    // bytes that were never its own: the reader refuses them, and so does the cut.
    const std::vector<bool> overlapping = FindOverlappingEntries();
    for (int i = 0; i < Count(); ++i)
        if (const char* why =
                TExtraction::DistrustedDataReason(Entry(i), overlapping[static_cast<size_t>(i)]))
            throw EVexaPackException(
                Format("%s cannot be split: the data of \"%s\" cannot be copied as they are "
                       "(%s); repair the archive first",
                       FZipName.c_str(), FullName(i).c_str(), why));
}

void TVexaPack::ReadSetAt(const std::string& LastPart) {
    // The set's directory read afresh: the part numbers, the mode and the part that is open
    // are then those of the set.
    ClearZip();
    SetZipName(LastPart);
    ReadZip();
    // The reader names the part it read last, which is not the last part when the end record
    // went to a part of its own; the set goes by its last part, where the component is left.
    if (FZipName == LastPart) return;
    OpenArchiveFile(LastPart, fmOpenRead | fmShareDenyNone, false);
    FZipName = LastPart;
    CurrentDisk = static_cast<uint32_t>(FNumDisks - 1);
    RememberArchiveStamp();
    CloseArchive();
}

}  // namespace vexa
