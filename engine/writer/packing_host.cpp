// TVexaPack::TPackingHost: the writer's events and state as its packing run reaches them.
#include "engine/writer/packing_host.h"

namespace vexa {

// Passes the run's events to the handlers set on the writer and applies the run's results to the
// writer's directory. An event without a handler is skipped and leaves the caller's flags as they
// came, so the run goes on with its defaults. After an archive file is updated under its own name,
// Reopen drops the old directory before AdoptDirectory installs the new one.
void TVexaPack::TPackingHost::StartZipInfo(int NumFiles, int64_t TotalBytes, bool& StopNow) {
    // The new archive has no end record yet.
    TEndCentral* endRecord = nullptr;
    if (W.OnStartZipInfo) W.OnStartZipInfo(&W, NumFiles, TotalBytes, endRecord, StopNow);
}

void TVexaPack::TPackingHost::StartZip(const std::string& FName, TZipHeaderInfo& Header,
                                       bool& Skip) {
    if (W.OnStartZip) W.OnStartZip(&W, FName, Header, Skip);
}

void TVexaPack::TPackingHost::EndZip(const std::string& FName, int64_t UncompressedSize,
                                     int64_t CompressedSize, TStream* Archive) {
    if (W.OnEndZip)
        W.OnEndZip(&W, FName, UncompressedSize, CompressedSize,
                   Archive != nullptr ? Archive->Size() : 0);
}

void TVexaPack::TPackingHost::DeleteEntry(const std::string& FName, bool& Skip) {
    // Skip set to true keeps the old entry: CopyOldEntries then copies it and does not count it.
    if (W.OnDeleteEntry) W.OnDeleteEntry(&W, FName, Skip);
}

void TVexaPack::TPackingHost::Update(TUpdateAction Action, int FileIndex) {
    if (W.OnUpdate) W.OnUpdate(&W, Action, FileIndex);
}

void TVexaPack::TPackingHost::DisposeFile(const std::string& FName, bool& Skip) {
    if (W.OnDisposeFile) W.OnDisposeFile(&W, FName, Skip);
}

void TVexaPack::TPackingHost::NoSuchFile(const std::string& FName) {
    if (W.OnNoSuchFile) W.OnNoSuchFile(&W, FName);
}

bool TVexaPack::TPackingHost::SkippingFile(TSkipReason Reason, const std::string& FName) {
    // Without a handler the answer stays false, no retry.
    bool retry = false;
    if (W.OnSkippingFile) W.OnSkippingFile(&W, Reason, FName, -1, retry);
    return retry;
}

void TVexaPack::TPackingHost::FilePercentDone(int Percent) {
    if (W.OnFilePercentDone) W.OnFilePercentDone(&W, Percent);
}

void TVexaPack::TPackingHost::TotalPercentDone(int Percent) {
    if (W.OnTotalPercentDone) W.OnTotalPercentDone(&W, Percent);
}

void TVexaPack::TPackingHost::PrepareNextDisk(int DiskNum) {
    if (W.OnPrepareNextDisk) W.OnPrepareNextDisk(&W, DiskNum);
}

void TVexaPack::TPackingHost::StartSpanCopy(const std::string& FName, int64_t FileSize) {
    if (W.OnStartSpanCopy) W.OnStartSpanCopy(&W, FName, FileSize);
}

TStream* TVexaPack::TPackingHost::NextStream(std::string& NextFileName) {
    // Null, from the handler or for want of one, ends the loop in AddStreams.
    TStream* next = nullptr;
    if (W.OnGetNextStream) W.OnGetNextStream(&W, next, NextFileName);
    return next;
}

std::string TVexaPack::TPackingHost::SplitPartName(const std::string& Base, int PartNum,
                                                   TSplitPartType Type) {
    std::string name = Base;
    W.GetSplitPartName(name, PartNum, Type);
    return name;
}

void TVexaPack::TPackingHost::Deselect(TZipHeaderInfo& Old) {
    Old.SetSelected(false);
    // Lowered without a test, so Old must be selected on entry; CopyOldEntries checks that first.
    --W.FNumSelected;
}

void TVexaPack::TPackingHost::Reopen(const std::string& Name) {
    // Setting the very same name would keep the loaded directory, so it is cleared first.
    W.ClearZip();
    W.SetZipName(Name);
}

void TVexaPack::TPackingHost::AdoptDirectory(std::unique_ptr<TSortedZip> Entries,
                                             const TEndCentral& End, uint32_t LastDisk) {
    W.ecrec->Assign(End);
    W.ecrec->SetModified(false);  // pending changes are in the new archive
    W.FSortedView.reset();
    W.files = std::move(Entries);
    // The move above destroyed the old list, so this pointer has to follow.
    W.sortfiles = W.files.get();
    W.FSortMode = ByNone;
    W.CurrentDisk = LastDisk;
    // Reads date, size and identity from the file under the archive's name, so the new archive
    // must already be in place.
    if (!W.ArchiveIsStream) W.NoteWrittenArchive();
    // Disk numbers count from zero: a last disk of 2 gives 3 disks.
    W.FNumDisks = static_cast<int>(W.ecrec->this_disk()) + 1;
}

}  // namespace vexa
