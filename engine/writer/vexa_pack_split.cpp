// TVexaPack: cutting an existing single archive into a set of split files. It is a rewrite
// of the archive that keeps every entry, with the parts as its output: each entry's local
// header and data are copied unchanged (a data descriptor is dropped, its values stand in
// the header), the directory follows, and the set takes its names at the end.
#include "engine/messages.h"
#include "engine/vexa_pack.h"
#include "support/scope_exit.h"

namespace vexa {

bool TVexaPack::Split(bool DeleteOriginal) {
    if (ArchiveIsStream) throw EVexaPackException("An archive held in a stream cannot be split");
    TOperationGuard busy(*this, omZip);
    ReadZip();
    if (FNumDisks > 1) throw EVexaPackException(FZipName + " is a set of parts already");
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
    // The set's directory read afresh from its last part: the part numbers, the mode and the
    // part that is open are then those of the set.
    const std::string last = FZipName;
    ClearZip();
    SetZipName(last);
    ReadZip();
    // Unless a part took its place, the archive is still there to delete.
    const TFileFacts now = FileFactsOf(original);
    if (DeleteOriginal && now.Kind == TNameKind::File && now.Id == originalId) DeleteFile(original);
    return true;
}

}  // namespace vexa
