// The writer's side of a packing run: TPackHost answered by the writer, every event fired
// with the writer as Sender.
#pragma once

#include "engine/vexa_pack.h"
#include "engine/writer/packing.h"

namespace vexa {

// Gives a TPacking run access to the writer it works for. BuildArchive makes one on the stack for
// each run, and TPacking calls it to fire events, gather files, read the old archive and finally
// hand over the new directory. It keeps nothing but a reference, so an answer reflects the writer
// at the moment of the call. That makes order matter: GatherFiles comes before GatheredBytes, and
// OpenArchive before the old entries are copied.
class TVexaPack::TPackingHost final : public TPackHost {
  public:
    explicit TPackingHost(TVexaPack& Writer) : W(Writer) {}

    void StartZipInfo(int NumFiles, int64_t TotalBytes, bool& StopNow) override;
    void StartZip(const std::string& FName, TZipHeaderInfo& Header, bool& Skip) override;
    // Tells whether a handler is set without firing it.
    bool HandlesStartZip() const override { return static_cast<bool>(W.OnStartZip); }
    void EndZip(const std::string& FName, int64_t UncompressedSize, int64_t CompressedSize,
                TStream* Archive) override;
    void DeleteEntry(const std::string& FName, bool& Skip) override;
    void Update(TUpdateAction Action, int FileIndex) override;
    void DisposeFile(const std::string& FName, bool& Skip) override;
    void NoSuchFile(const std::string& FName) override;
    bool SkippingFile(TSkipReason Reason, const std::string& FName) override;
    void FilePercentDone(int Percent) override;
    void TotalPercentDone(int Percent) override;
    void PrepareNextDisk(int DiskNum) override;
    void StartSpanCopy(const std::string& FName, int64_t FileSize) override;
    // When false, AddStreams stops after the first stream.
    bool AsksForNextStream() const override { return static_cast<bool>(W.OnGetNextStream); }
    TStream* NextStream(std::string& NextFileName) override;
    void HandleMessage(int MessageID, const std::string& Msg1, const std::string& Msg2,
                       uint32_t Flags) override {
        W.HandleMessage(MessageID, Msg1, Msg2, Flags);
    }
    void CheckCancelAndPause() override { W.CheckCancelAndPause(); }
    void ThrowIfCanceled() override { W.ThrowIfCanceled(); }

    int SearchAttribute() const override { return W.FSearchAttribute; }
    bool ArchiveInStream() const override { return W.ArchiveIsStream; }
    int RunThreads() const override { return W.RunThreads(); }
    const std::string& ZipNameNoExtension() const override { return W.FZipNameNoExtension; }
    std::string TempFolder() const override { return W.TempFolder(); }
    std::unique_ptr<TZipHeaderInfo> NewHeaderObject() const override { return W.NewHeaderObject(); }
    bool InNoCompressList(const std::string& Name) const override {
        return W.InNoCompressList(Name);
    }
    std::string StoredNameKey(const std::string& Name) const override {
        return W.StoredNameKey(Name);
    }
    std::string StoredFolderOf(const std::string& FName) const override {
        return W.StoredFolderOf(FName);
    }
    bool HoldsName(const TSortedZip& List, const TZipHeaderInfo& Key) const override {
        return TVexaPack::HoldsName(List, Key);
    }
    void RefuseUnusableArchiveName(const TFileFacts& Archive) const override {
        W.RefuseUnusableArchiveName(Archive);
    }
    int64_t FirstPartReserve() const override { return W.FirstPartReserve(); }
    int64_t DriveFreeSpace(const std::string& PartName) override {
        return W.DriveFreeSpace(PartName);
    }
    std::string SplitPartName(const std::string& Base, int PartNum, TSplitPartType Type) override;
    std::string NextDiskName(int Disk, std::string Proposed) override {
        return W.NextDiskName(Disk, std::move(Proposed));
    }

    // The writer's own list, not a copy: TPacking binds to it when constructed and shrinks or
    // refills it during the run, and TWritingView's destructor empties it.
    std::vector<std::string>& ListedNames() override { return W.FFilesList; }
    std::vector<TSearchRec> GatherFiles(const TFileFacts& Archive) override {
        return W.GatherFiles(Archive);
    }
    // Read right after GatherFiles; TPacking then adjusts its own total, and this one does not
    // follow.
    int64_t GatheredBytes() const override { return W.TotalUncompressedSize; }

    void OpenArchive() override { W.OpenArchive(); }
    // Not a plain query: a stream that is not empty gets its archive opened, while one of size 0
    // gives false at once.
    bool ArchiveStreamHoldsEntries() override { return W.ArchiveStreamHoldsEntries(); }
    // The writer keeps ownership, and the pointer can be null, which callers test. AdoptDirectory
    // destroys the list it points to.
    const TSortedZip* OldEntries() const override { return W.files.get(); }
    const TEndCentral& LoadedEndRecord() const override { return *W.ecrec; }
    // Called for its effect on the end record; the returned comment is dropped. OpenOutput needs
    // it when the record has a comment length but no text yet.
    void LoadArchiveComment() override { W.ZipComment(); }
    RawByteString LoadEntryComment(TZipHeaderInfo& Old) override { return W.LoadEntryComment(Old); }
    void Deselect(TZipHeaderInfo& Old) override;

    bool AesDoneWhole() const override { return W.AesDoneWhole(); }
    void Encrypt(uint8_t* Buffer, int64_t Count) override { W.Encrypt(Buffer, Count); }
    void WriteEncryptionHeader(const TZipHeaderInfo& H, TByteSink& Archive,
                               TReadAhead* Ready) override {
        W.WriteEncryptionHeader(H, Archive, Ready);
    }
    void WriteAesTrailer(TByteSink& Archive) override { W.WriteAesTrailer(Archive); }
    TAesCrypto* EntryAes() override { return W.FEntryCipher.Aes(); }

    void Reopen(const std::string& Name) override;
    void TakeSetName(const std::string& LastPart) override { W.SetZipName(LastPart); }
    // Assigns the field directly, so what SetZipName does to the loaded directory does not happen
    // here, unlike in TakeSetName.
    void TakeFirstDiskName(const std::string& FirstDisk) override { W.FZipName = FirstDisk; }
    // Sets only the writer's field; SetMultiMode would change FMultiZipInfo as well.
    void SetWrittenMultiMode(TMultiMode Mode) override { W.FMultiMode = Mode; }
    // Takes ownership of Entries, which replaces the writer's old list; End stays the caller's.
    void AdoptDirectory(std::unique_ptr<TSortedZip> Entries, const TEndCentral& End,
                        uint32_t LastDisk) override;

  private:
    TVexaPack& W;
};

}  // namespace vexa
