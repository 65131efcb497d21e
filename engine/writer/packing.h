// One packing run (Zip, ZipFromStream, ZipFromBuffer and the rewrites built on them): the
// run's state and every step of it, from the walk over the listed files to the new archive in
// place. The run reads the writer's settings through a const view, as they are when it reads
// them (a handler may change one mid-run); everything else it asks of the writer, its events
// included, goes through TPackHost.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/vexa_pack.h"
#include "engine/writer/build_run.h"

namespace vexa {

class TArchiveSink;
class TByteSink;
class TPackSource;
struct TCallerSource;
struct TPackEntry;
struct TReadAhead;

// The writer as its packing run sees it beyond its public settings: its events, fired with
// the writer as Sender, the old archive, and the few changes a run makes to the writer.
class TPackHost {
  public:
    virtual ~TPackHost() = default;

    // ---- events; a missing handler leaves every answer as it was
    virtual void StartZipInfo(int NumFiles, int64_t TotalBytes, bool& StopNow) = 0;
    virtual void StartZip(const std::string& FName, TZipHeaderInfo& Header, bool& Skip) = 0;
    virtual bool HandlesStartZip() const = 0;  // a handler may have changed the file
    // The handler learns the size of Archive (0 when null), looked at only for it.
    virtual void EndZip(const std::string& FName, int64_t UncompressedSize, int64_t CompressedSize,
                        TStream* Archive) = 0;
    virtual void DeleteEntry(const std::string& FName, bool& Skip) = 0;
    virtual void Update(TUpdateAction Action, int FileIndex) = 0;
    virtual void DisposeFile(const std::string& FName, bool& Skip) = 0;
    virtual void NoSuchFile(const std::string& FName) = 0;
    // True when the handler asks for another try.
    virtual bool SkippingFile(TSkipReason Reason, const std::string& FName) = 0;
    virtual void FilePercentDone(int Percent) = 0;
    virtual void TotalPercentDone(int Percent) = 0;
    virtual void PrepareNextDisk(int DiskNum) = 0;
    virtual void StartSpanCopy(const std::string& FName, int64_t FileSize) = 0;
    virtual bool AsksForNextStream() const = 0;
    virtual TStream* NextStream(std::string& NextFileName) = 0;
    virtual void HandleMessage(int MessageID, const std::string& Msg1, const std::string& Msg2,
                               uint32_t Flags) = 0;
    // Cancel and pause check points.
    virtual void CheckCancelAndPause() = 0;
    virtual void ThrowIfCanceled() = 0;

    // ---- what the writer knows beyond its public settings
    virtual int SearchAttribute() const = 0;
    virtual bool ArchiveInStream() const = 0;
    virtual int RunThreads() const = 0;
    virtual const std::string& ZipNameNoExtension() const = 0;
    virtual std::string TempFolder() const = 0;
    virtual std::unique_ptr<TZipHeaderInfo> NewHeaderObject() const = 0;
    virtual bool InNoCompressList(const std::string& Name) const = 0;
    virtual std::string StoredNameKey(const std::string& Name) const = 0;
    virtual std::string StoredFolderOf(const std::string& FName) const = 0;
    virtual bool HoldsName(const TSortedZip& List, const TZipHeaderInfo& Key) const = 0;
    virtual void RefuseUnusableArchiveName(const TFileFacts& Archive) const = 0;
    virtual int64_t FirstPartReserve() const = 0;
    virtual int64_t DriveFreeSpace(const std::string& PartName) = 0;
    virtual std::string SplitPartName(const std::string& Base, int PartNum,
                                      TSplitPartType Type) = 0;
    virtual std::string NextDiskName(int Disk, std::string Proposed) = 0;

    // ---- the listed names and the walk over them
    virtual std::vector<std::string>& ListedNames() = 0;
    virtual std::vector<TSearchRec> GatherFiles(const TFileFacts& Archive) = 0;
    virtual int64_t GatheredBytes() const = 0;  // of the files the walk admitted

    // ---- the old archive, in archive order while the run lasts
    virtual void OpenArchive() = 0;
    virtual bool ArchiveStreamHoldsEntries() = 0;
    virtual const TSortedZip* OldEntries() const = 0;
    virtual const TEndCentral& LoadedEndRecord() const = 0;
    virtual void LoadArchiveComment() = 0;
    virtual RawByteString LoadEntryComment(TZipHeaderInfo& Old) = 0;
    // A selected entry the run deletes stops counting as selected.
    virtual void Deselect(TZipHeaderInfo& Old) = 0;

    // ---- the cipher of the entry being written (the writer's, for encrypt_buff)
    virtual bool AesDoneWhole() const = 0;
    virtual void Encrypt(uint8_t* Buffer, int64_t Count) = 0;
    virtual void WriteEncryptionHeader(const TZipHeaderInfo& H, TByteSink& Archive,
                                       TReadAhead* Ready) = 0;
    virtual void WriteAesTrailer(TByteSink& Archive) = 0;
    virtual TAesCrypto* EntryAes() = 0;

    // ---- the new archive becomes the writer's
    // The archive under Name read afresh (after an update replaced it).
    virtual void Reopen(const std::string& Name) = 0;
    // The writer takes the name of the set's last part (SetZipName), or of the first disk of a
    // spanned set whose directory copy goes beside that disk.
    virtual void TakeSetName(const std::string& LastPart) = 0;
    virtual void TakeFirstDiskName(const std::string& FirstDisk) = 0;
    virtual void SetWrittenMultiMode(TMultiMode Mode) = 0;
    // The directory and end record the run wrote, written up to disk LastDisk.
    virtual void AdoptDirectory(std::unique_ptr<TSortedZip> Entries, const TEndCentral& End,
                                uint32_t LastDisk) = 0;
};

// What one run is asked to do beside packing the listed files.
struct TPackOrder {
    bool Deleting = false;
    bool Splitting = false;  // the old entries go into a new set
    bool SplitKeepsOriginal = false;
    TStream* Stub = nullptr;  // a self-extracting stub written first (not owned)
    // When set, the finished archive goes to this name and the current one stays as it is.
    std::string SaveNewName;
    TCallerSource* Source = nullptr;  // the stream or buffer of a source run
    // When set, a new archive goes into this stream in one pass (not owned; only written to).
    TStream* OnePass = nullptr;
};

class TPacking {
  public:
    TPacking(const TVexaPack& Settings, TPackHost& Host, TPackOrder Order);
    TPacking(const TPacking&) = delete;
    TPacking& operator=(const TPacking&) = delete;

    // The whole run; the number of entries added, replaced or deleted.
    int Build();

  private:
    bool SourceRun() const { return FCallerSource != nullptr; }
    bool OnePass() const { return FOnePass != nullptr; }

    // ---- the output and the end (vexa_pack_build.cpp)
    void ChooseOutput();
    void OpenOutput();
    void LockTarget();
    void CreateTempArchive();
    void WriteCentralDirectory();
    void CloseOutput();
    void AbandonOutput() noexcept;
    void FinishSuccessfulRun();
    void DisposeFiles();
    void ReplaceArchive();
    void CopyStub();
    // The file percentage counts FileBase bytes as done before the copy and the whole as
    // FileBase + Count (the second half of an entry that went through the spill file).
    void CopyRange(TStream& Source, TStream& Target, int64_t Count, int64_t FileBase = 0);

    // ---- the old entries (vexa_pack_build.cpp)
    void CopyOldEntries();
    void PrepareNameMatching();
    int FindListedName(const TZipHeaderInfo& Entry);
    bool MatchesEntry(const std::string& Name, const TZipHeaderInfo& Entry) const;
    bool FileIsNewer(const std::string& Name, const TSearchRec* Found,
                     const TZipHeaderInfo& Entry) const;
    bool TreatListedEntry(int Index, int i);
    void DropTakenNames();
    void CopyKeptEntry(int Index, TZipHeaderInfo& H);

    // ---- the new entries (vexa_pack_build.cpp)
    void AddNewFile(int Index);
    // The header goes into both lists of the new archive.
    void AddNewEntry(std::unique_ptr<TZipHeaderInfo> Header);
    void RecordNewEntry(int Index, std::unique_ptr<TZipHeaderInfo> Header);
    void AddNewFiles();
    void StartPackingAhead();
    void AddStreams();

    // ---- one entry (vexa_pack_entry.cpp)
    bool PackOneFile(TZipHeaderInfo& Header, std::string FName, const TSearchRec* Found);
    bool UseReadAhead(TPackEntry& Entry);
    void ReadAgainIfChanged(TPackEntry& Entry);
    void PackKnownEntry(TPackEntry& Entry);
    bool SealedAhead(const TPackEntry& Entry) const;
    bool PrepareSource(TPackEntry& Entry);
    void PrepareFolderEntry(TPackEntry& Entry);
    bool OpenSourceFile(TPackEntry& Entry);
    bool OpenLinkSource(TPackEntry& Entry);
    void NameEntry(TPackEntry& Entry);
    bool AskToPack(TPackEntry& Entry);
    static void WriteLocalHeader(TStream& Out, TZipHeaderInfo& H, uint16_t Reserve);
    void WriteProvisionalHeader(TPackEntry& Entry);
    void PackIntoArchive(TPackEntry& Entry);
    int64_t PackData(TPackEntry& Entry, TArchiveSink& Archive);
    int64_t PackDataOnce(TPackEntry& Entry, TArchiveSink& Archive);
    int64_t PackStoredAgain(TPackEntry& Entry, TArchiveSink& Archive, int64_t DataStart,
                            int64_t PartBytes);
    bool DeflatedLarger(const TPackEntry& Entry) const;
    std::span<uint8_t> KnownEntryData(TPackEntry& Entry);
    void ReportEntryBytes(TPackEntry& Entry, int64_t Count);
    void ChooseCipherAndMethod(TPackEntry& Entry);
    void SetFinalFlags(TPackEntry& Entry);
    void ReportShortSource(const TPackEntry& Entry, int64_t Read);
    void FinishEntry(TPackEntry& Entry);
    static uint32_t PreReadCrc(TPackSource& Source);
    static void ClearArchiveBit(const std::string& FName);

    // ---- one entry in one pass (vexa_pack_one_pass.cpp)
    void HoldSmallSource(TPackEntry& Entry);
    void PackInOnePass(TPackEntry& Entry);
    bool StoreKnownInOnePass(TPackEntry& Entry);
    void StreamInOnePass(TPackEntry& Entry);

    // ---- multi-part writing (vexa_pack_multipart.cpp)
    void OpenFirstPart();
    void NextPart();
    std::string SplitPartName(int PartNum, TSplitPartType Type);
    void PackIntoParts(TPackEntry& Entry);
    TStream& EmptySpill();
    void CopySpillToParts(TPackEntry& Entry, TStream& Spill);
    // Writes what Make writes wholly into one part: the next one when it does not fit this
    // one (true then).
    bool WriteUncut(const std::function<void(TStream&)>& Make);
    void WriteCentralHeaderToParts(TZipHeaderInfo& H, TStream* OldArchive, bool First,
                                   uint64_t& Size, uint32_t& OnThisDisk);
    void MakeRoomForEndRecord(uint32_t& OnThisDisk);
    void FinishParts();
    void SaveZipConfig(const std::string& FileName);

    const TVexaPack& S;
    TPackHost& Host;

    // ---- the order
    const bool Deleting;
    const bool Splitting;
    const bool SplitKeepsOriginal;
    const bool CreatingSFX;
    TStream* const SFXStubFile;
    const std::string SaveNewName;
    TCallerSource* const FCallerSource;
    TStream* const FOnePass;
    // The writer's FilesList, which the run works through and narrows as names are dealt with.
    std::vector<std::string>& FFilesList;

    TBuildRun Run;
    uint32_t CurrentDisk = 0;  // zero-based, of the part being written
    // Bytes the run packs and has packed: the total percentage.
    int64_t TotalUncompressedSize = 0;
    int64_t TotalBytesDone = 0;
};

}  // namespace vexa
