// TVexaPack: construction, copying of settings and the properties with side effects.
#include "engine/vexa_pack.h"

#include <algorithm>

#include "engine/codec/raw_deflater.h"
#include "support/owned_temp_file.h"

namespace vexa {

TVexaPack::TVexaPack() {
    // Start from every attribute and take hidden and system files out, as the properties do.
    FSearchAttribute = faAnyFile;
    SetIncludeHiddenFiles(false);
    SetIncludeSysFiles(false);
    SetIncludeReadOnlyFiles(true);
    SetIncludeArchiveFiles(true);
}

TVexaPack::~TVexaPack() = default;

void TVexaPack::Assign(const TVexaUnpack& Source) {
    TVexaUnpack::Assign(Source);
    const auto* other = dynamic_cast<const TVexaPack*>(&Source);
    if (other == nullptr || other == this) return;
    // Plain values: the setters' side effects would undo what is being copied.
    FPackLevel = other->FPackLevel;
    FStoreIncompressible = other->FStoreIncompressible;
    FRecurse = other->FRecurse;
    FDispose = other->FDispose;
    FStorePaths = other->FStorePaths;
    FRelativePaths = other->FRelativePaths;
    FStoreVolumes = other->FStoreVolumes;
    FZipAction = other->FZipAction;
    FMultiZipInfo.Assign(other->FMultiZipInfo);
    FStore83Names = other->FStore83Names;
    FTempPath = other->FTempPath;
    FLockWaitSeconds = other->FLockWaitSeconds;
    FSkipIfArchiveBitNotSet = other->FSkipIfArchiveBitNotSet;
    FResetArchiveBitOnZip = other->FResetArchiveBitOnZip;
    FExcludeList = other->FExcludeList;
    FNoCompressList = other->FNoCompressList;
    FPreserveStubs = other->FPreserveStubs;
    FAddDirEntries = other->FAddDirEntries;
    OnStartZip = other->OnStartZip;
    OnStartZipInfo = other->OnStartZipInfo;
    OnEndZip = other->OnEndZip;
    OnDisposeFile = other->OnDisposeFile;
    OnDeleteEntry = other->OnDeleteEntry;
    OnNoSuchFile = other->OnNoSuchFile;
    OnZipComplete = other->OnZipComplete;
    OnUpdate = other->OnUpdate;
}

void TVexaPack::Loaded() {
    TVexaUnpack::Loaded();
    SetCheckDiskLabels(FMultiZipInfo.CheckDiskLabels());
    SetMultiMode(FMultiZipInfo.MultiMode());
}

void TVexaPack::SetZipName(const std::string& Value) {
    // Names are case-sensitive on this host: another spelling is another archive, so the
    // reader's rule (only the very same name keeps the directory) applies unchanged.
    TVexaUnpack::SetZipName(Value);
}

void TVexaPack::SetCheckDiskLabels(bool Value) {
    FMultiZipInfo.SetCheckDiskLabels(Value);
    FCheckDiskLabels = Value;
}

void TVexaPack::SetMultiMode(TMultiMode Value) {
    FMultiZipInfo.SetMultiMode(Value);
    FMultiMode = Value;
}

void TVexaPack::SetStorePaths(bool Value) {
    if (Value == FStorePaths) return;
    FStorePaths = Value;
    if (!Value) {
        FStoreVolumes = false;
        FRelativePaths = false;
    }
}

void TVexaPack::SetRelativePaths(bool Value) {
    if (Value == FRelativePaths) return;
    FRelativePaths = Value;
    if (Value) {
        FStorePaths = true;
        FRecurse = true;
    }
}

void TVexaPack::SetStoreVolumes(bool Value) {
    if (Value == FStoreVolumes) return;
    FStoreVolumes = Value;
    if (Value) FStorePaths = true;
}

void TVexaPack::SetPackLevel(int Value) {
    FPackLevel = std::clamp(Value, 0, 9);
}

}  // namespace vexa
