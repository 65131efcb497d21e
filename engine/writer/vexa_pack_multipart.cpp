// TVexaPack: writing an archive in parts, as split files (mmBlocks) or spanned disks (mmSpan).
// The run's output is a TPartStream; an entry's data go to a spill file first, so that its
// local header, written once its sizes are known, never crosses a part while its data may.
// Split parts are named as the reader names them (GetSplitPartName); spanned parts are named
// by OnGetNextDisk, and OnPrepareNextDisk tells the caller which disk comes next. This host
// has no removable drives and no volume labels, so no disk is ever labelled.
#include <algorithm>
#include <array>

#include "engine/format/le_bytes.h"
#include "engine/messages.h"
#include "engine/vexa_pack.h"
#include "engine/writer/archive_sinks.h"
#include "engine/writer/build_run.h"
#include "engine/writer/pack_entry.h"
#include "engine/writer/packing.h"
#include "support/lfn_file_stream.h"
#include "support/scope_exit.h"
#include "support/utils.h"

namespace vexa {

namespace {

// What a central header and the end record add to the first part's reserve, and the room
// kept beside them.
constexpr int64_t kCentralHeaderSize = 46;
constexpr int64_t kEndRecordSize = 22;
constexpr int64_t kReserveSlack = 2048;
constexpr int64_t kUnknownClusterSize = 4096;
// The Zip64 end record and its locator, which may come with the end record.
constexpr int64_t kZip64EndRecordsSize = 56 + 20;
constexpr uint32_t kSpillBufferSize = 64 * 1024;

void WriteMarker(TStream& Out, uint32_t Marker) {
    std::array<uint8_t, 4> bytes{};
    le::PutU32(bytes.data(), Marker);
    Out.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

// Takes bytes only to count them, as if they were written from position At on: the size of
// a header whose fields depend on where it is written.
class TSizeProbe final : public TStream {
  public:
    explicit TSizeProbe(int64_t At) : FAt(At) {}
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void*, int64_t count) override {
        FCount += count;
        return count;
    }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
        if (origin != soCurrent || offset != 0) throw EStreamError(kSeekErrorText);
        return FAt + FCount;
    }
    void SetSize(int64_t) override { throw EStreamError(kSeekErrorText); }
    int64_t Count() const { return FCount; }

  private:
    int64_t FAt;
    int64_t FCount = 0;
};

}  // namespace

// ---- set-up

void TVexaPack::RefuseUnusableParts() const {
    if (ArchiveIsStream)
        throw EVexaPackException("A multi-part archive cannot be written into a stream");
    if (MultiMode() == mmBlocks &&
        (FMultiZipInfo.BlockSize() <= 0 || FMultiZipInfo.FirstBlockSize() < 0))
        throw EVexaPackException(Format("Parts of %lld bytes cannot hold an archive",
                                        static_cast<long long>(FMultiZipInfo.BlockSize())));
}

int64_t TVexaPack::DriveFreeSpace(const std::string& PartName) {
    const std::string folder = ExtractFileDir(PartName);
    return DiskFree(folder.empty() ? std::string(".") : folder);
}

// Room kept free on the first part: SaveOnFirstDisk and, when a copy of the directory is to
// fit there, an estimate of the directory.
int64_t TVexaPack::FirstPartReserve() const {
    int64_t reserve = FMultiZipInfo.SaveOnFirstDisk();
    if (!FMultiZipInfo.SaveZipInfoOnFirstDisk()) return reserve;
    for (const std::string& name : FFilesList)
        reserve += static_cast<int64_t>(name.size()) + kCentralHeaderSize;
    reserve += ecrec->zip_comment_length() + kEndRecordSize + kReserveSlack;
    if (MultiMode() == mmSpan) {
        const uint32_t cluster = AllocationUnit(ExtractFilePath(FZipName));
        reserve += cluster != 0 ? cluster : kUnknownClusterSize;
    }
    return reserve;
}

std::string TPacking::SplitPartName(int PartNum, TSplitPartType Type) {
    return Host.SplitPartName(Run.PartBase, PartNum, Type);
}

std::string TVexaPack::NextDiskName(int Disk, std::string Proposed) {
    // The disk request is a spanning question even when only MultiZipInfo says so.
    auto spanning = ScopedValue(FMultiMode, mmSpan);
    GetNextDiskName(Disk, Proposed);
    if (Proposed.empty()) throw EUserCanceled(LoadStr(CANCELED_ZIP));
    return Proposed;
}

void TPacking::OpenFirstPart() {
    const bool span = S.MultiMode() == mmSpan;
    Run.Parts = std::make_unique<TPartStream>(static_cast<uint32_t>(S.BufferedStreamSize()),
                                              S.FlushFilesOnClose(), span, [this] { NextPart(); });
    CurrentDisk = 0;
    const int64_t reserve = Splitting ? 0 : Host.FirstPartReserve();
    std::string name;
    int64_t room = 0;
    if (span) {
        name = Host.NextDiskName(1, S.ZipName());
        Host.PrepareNextDisk(1);
        room = Host.DriveFreeSpace(name) - reserve;
    } else {
        Run.PartBase = Host.ZipNameNoExtension();
        if (Splitting && !S.DestDir().empty())
            Run.PartBase = S.DestDir() + PathDelim + ExtractFileName(Host.ZipNameNoExtension());
        name = SplitPartName(1, spFirst);
        const int64_t first = S.MultiZipInfo().FirstBlockSize();
        room = (first != 0 ? first : S.MultiZipInfo().BlockSize()) - reserve;
    }
    // A reserve that takes the whole first part leaves it the marker alone.
    Run.Parts->OpenPart(name, std::max<int64_t>(room, sizeof(uint32_t)));
    WriteMarker(*Run.Parts, MULTIPART_MARKER_SIGNATURE);
    if (Splitting)
        TotalUncompressedSize = Run.Archive.Size;
    else  // every byte is written twice: into the spill file, then into the parts
        TotalUncompressedSize = AddSize(TotalUncompressedSize, TotalUncompressedSize);
}

void TPacking::NextPart() {
    TPartStream& parts = *Run.Parts;
    parts.FinishPart();
    std::string name;
    int64_t room = 0;
    if (S.MultiMode() == mmSpan) {
        name = Host.NextDiskName(static_cast<int>(CurrentDisk) + 2, parts.PartName());
        ++CurrentDisk;
        Host.PrepareNextDisk(static_cast<int>(CurrentDisk) + 1);
        room = Host.DriveFreeSpace(name);
    } else {
        name = SplitPartName(static_cast<int>(CurrentDisk) + 2, spMiddle);
        ++CurrentDisk;
        room = S.MultiZipInfo().BlockSize();
    }
    parts.OpenPart(name, room);
    Run.PartBytes = 0;
    Run.EndRecord->set_num_entries_this_disk(0);
}

// ---- entries

TStream& TPacking::EmptySpill() {
    if (!Run.Spill) {
        const std::string folder = Host.TempFolder();
        RemoveOrphanedTempFilesFor(folder, S.ZipName());
        Run.SpillFile = std::make_unique<TOwnedTempFile>(folder, S.ZipName(), 0600);
        Run.Spill = std::make_unique<TLFNFileStream>(
            Run.SpillFile->WriteHandle(), Run.SpillFile->Name(), false, kSpillBufferSize);
    }
    Run.Spill->SetPosition(0);
    Run.Spill->SetSize(0);
    return *Run.Spill;
}

void TPacking::PackIntoParts(TPackEntry& Entry) {
    TZipHeaderInfo& H = Entry.Header;
    TStream* spill = nullptr;
    if (!Entry.Folder) {
        spill = &EmptySpill();
        TArchiveSink sink(*spill, Run.PartBytes, [this] { Host.CheckCancelAndPause(); });
        PackData(Entry, sink);
        SetFinalFlags(Entry);
    }
    WriteUncut([&](TStream& out) {
        H.set_disk_number_start(CurrentDisk);
        H.set_relative_offset(static_cast<uint64_t>(Run.Out->Position()));
        WriteLocalHeader(out, H, 0);
    });
    if (spill != nullptr) CopySpillToParts(Entry, *spill);
}

void TPacking::CopySpillToParts(TPackEntry& Entry, TStream& Spill) {
    const int64_t spillSize = Spill.Size();
    const auto uncompressed = static_cast<int64_t>(Entry.Header.uncompressed_size());
    Host.StartSpanCopy(ExtractFileName(Entry.Name), spillSize);
    // The doubled total counted this entry's second pass with its uncompressed size.
    TotalUncompressedSize -= uncompressed - spillSize;
    Spill.SetPosition(0);
    CopyRange(Spill, *Run.Out, spillSize, uncompressed);
}

// ---- records that never cross a part

bool TPacking::WriteUncut(const std::function<void(TStream&)>& Make) {
    // Made once aside to learn its size where it would go, then for real where it lands
    // (a header records its position, which may take a Zip64 field).
    TSizeProbe probe(Run.Out->Position());
    Make(probe);
    const bool moved = Run.Parts->MakeRoom(probe.Count());
    Make(*Run.Out);
    return moved;
}

void TPacking::WriteCentralHeaderToParts(TZipHeaderInfo& H, TStream* OldArchive, bool First,
                                         uint64_t& Size, uint32_t& OnThisDisk) {
    int64_t at = 0;
    const bool moved = WriteUncut([&](TStream& out) {
        at = Run.Out->Position();
        H.SaveCentralToStream(out, OldArchive, Run.UsingTempFile);
    });
    if (moved) {
        OnThisDisk = 0;
        if (First) {
            Run.EndRecord->set_offset_central(0);
            Run.EndRecord->set_start_central_disk(CurrentDisk);
        }
    }
    H.set_central_offset(at);
    Size += static_cast<uint64_t>(Run.Out->Position() - at);
    ++OnThisDisk;
}

void TPacking::MakeRoomForEndRecord(uint32_t& OnThisDisk) {
    // Its Zip64 records are counted whether they come or not: the end record then never
    // crosses a part, at the cost of a few bytes.
    if (Run.Parts->MakeRoom(Run.EndRecord->EndCentralSize() + kZip64EndRecordsSize)) OnThisDisk = 0;
}

// ---- the end of a successful run

void TPacking::FinishParts() {
    TPartStream& parts = *Run.Parts;
    if (CurrentDisk == 0) {
        // It fits one part: an ordinary archive, marked as such.
        parts.Seek(0, soBeginning);
        WriteMarker(parts, SINGLE_PART_MARKER_SIGNATURE);
    }
    const bool span = S.MultiMode() == mmSpan;
    const std::string last =
        span ? parts.PartName() : SplitPartName(static_cast<int>(CurrentDisk) + 1, spLast);
    if (Splitting && SplitKeepsOriginal && parts.WouldReplace(S.ZipName(), last))
        throw EVexaPackException(
            Format("The parts of %s would replace it; choose DestDir or let it be deleted",
                   S.ZipName().c_str()));
    parts.Commit(last);
    if (!span) Host.TakeSetName(last);
    Host.SetWrittenMultiMode(CurrentDisk > 0 ? S.MultiMode() : mmNone);
    if (S.MultiZipInfo().SaveZipInfoOnFirstDisk() && CurrentDisk > 0 && !Splitting) {
        // The copy of the directory goes beside the first disk, which is asked for again.
        if (span) Host.TakeFirstDiskName(Host.NextDiskName(1, parts.FirstPartName()));
        SaveZipConfig(ChangeFileExt(S.ZipName(), ".zfc"));
    }
}

void TPacking::SaveZipConfig(const std::string& FileName) {
    try {
        const std::string target = ResultTargetOf(FileName);
        TOwnedTempFile temp("", target, 0666);
        TLFNFileStream out(temp.WriteHandle(), temp.Name(), S.FlushFilesOnClose(),
                           static_cast<uint32_t>(S.BufferedStreamSize()));
        for (int i = 0; i < Run.InOrder->Count(); ++i)
            Run.InOrder->Get(i)->SaveCentralToStream(out, nullptr, false);
        Run.EndRecord->SaveToStream(out);
        out.Close();
        if (!RenameOverRegularFile(temp.Name(), target))
            throw EInOutError("rename", GetLastOSError());
        temp.Committed();
    } catch (const Exception&) {
        throw EConfigFileSaveError("Unable to save Zip Configuration File to disk");
    }
}

}  // namespace vexa
