// One extraction run and the steps it takes, from choosing the entries to each entry's
// verdict. The run owns its state (TUnZipRun) and sees the reader only through a read-only
// view of its settings and TExtractionHost, through which it fires the reader's events and
// makes the few changes a run makes to it (a failure recorded, a password a handler gave).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/reader/spanned_archive.h"
#include "engine/reader/unzip_run.h"
#include "engine/vexa_unpack.h"

namespace vexa {

class TDecodeAhead;
class TEntryCipher;
class TEntryOutputFile;
struct TOpenedOutputFile;
class TEntryTarget;
struct TFileStamp;
struct TMemoryBlock;
struct TUnZipEntry;

// Where a run's entries go: the caller's stream, memory, or else files below DestDir.
struct TExtractionTarget {
    bool Selected = false;  // the selected entries, not those the file list names
    TStream* ToStream = nullptr;
    TMemoryBlock* ToMemory = nullptr;
};

// The reader as a run sees it beyond its public settings. Events fire with the reader as
// Sender; settings are read when asked, since a handler may change them mid-run.
class TExtractionHost {
  public:
    virtual ~TExtractionHost() = default;

    // ---- settings that have no public getter
    virtual bool TestMode() const = 0;
    virtual bool ShortDataFailsEntry() const = 0;
    virtual int64_t WholeEntryLimit() const = 0;  // 0: the engine's figure
    virtual int64_t TwoThreadInflateFrom() const = 0;
    virtual int RunThreads() const = 0;
    virtual const std::vector<std::string>& FilesList() const = 0;
    // The folder of an entry without the RelativePathList line it starts with.
    virtual std::string& StripRelativePath(std::string& Dir) const = 0;

    // ---- the archive and its directory
    virtual bool MultiPart() const = 0;
    virtual uint32_t CurrentDisk() const = 0;
    virtual TSpannedArchive::TOpenPart PartOpener() = 0;
    virtual std::optional<TFileId> ArchiveFileId() const = 0;
    virtual TZipHeaderInfo& Entry(int Index) const = 0;
    // The directory's working copy of an entry, taken afresh from the listed one.
    virtual TZipHeaderInfo& TakeWorkingCopy(int Index) = 0;
    virtual TZipHeaderInfo& WorkingCopy() const = 0;
    virtual std::vector<bool> FindOverlappingEntries() const = 0;
    virtual void SetSelected(int Index, bool Value) = 0;
    virtual void Sort(TZipSortMode Mode) = 0;
    virtual void ClearFilesList() = 0;

    // ---- the run's effects on the reader
    virtual void CheckCancel() = 0;
    virtual void CheckCancelAndPause() = 0;
    virtual void ForgetFailures() = 0;
    virtual void RecordEntryFailure(const TEntryFailure& Failure) = 0;
    // OnBadPassword; true when it gave another password, which is then in force.
    virtual bool TakeNewPassword(int FileIndex) = 0;
    // The cipher decrypt_buff uses while an entry is decoded, or null.
    virtual void SetDecryptingCipher(TEntryCipher* Cipher) = 0;
    virtual int HandleMessage(int MessageID, const std::string& Msg1, const std::string& Msg2,
                              uint32_t Flags) = 0;

    // ---- events
    virtual bool HasEndUnZipHandler() const = 0;
    virtual bool HasDecryptHandler() const = 0;
    virtual bool HasNextBufferHandler() const = 0;
    virtual bool HasTotalPercentHandler() const = 0;
    virtual void StartUnZipInfo(int NumFiles, int64_t TotalBytes, bool& StopNow) = 0;
    virtual void StartUnZip(int FileIndex, std::string& FName, bool& Skip) = 0;
    virtual void EndUnZip(int FileIndex, const std::string& FName) = 0;
    virtual void SkippingFile(TSkipReason Reason, const std::string& FName, int FileIndex,
                              bool& Retry) = 0;
    virtual void BadCRC(uint32_t CalcCRC, uint32_t StoredCRC, int FileIndex) = 0;
    // False when no handler answers, and the reader's message box decides.
    virtual bool PromptForOverwrite(bool& OverWriteIt, int FileIndex, std::string& FName) = 0;
    virtual void FilePercentDone(int Percent) = 0;
    virtual void TotalPercentDone(int Percent) = 0;
    virtual void NextBuffer(uint8_t*& Buffer, const std::string& FName, int AmountUsed,
                            int BufferNum, bool& Quit) = 0;
    virtual void Decrypt(uint8_t* Buffer, int Length) = 0;
    virtual void UnZipComplete(int FileCount) = 0;
};

class TExtraction {
  public:
    TExtraction(const TVexaUnpack& Settings, TExtractionHost& Host,
                const TExtractionTarget& Target);
    TExtraction(const TExtraction&) = delete;
    TExtraction& operator=(const TExtraction&) = delete;

    // Runs the extraction; the number of entries done.
    int ExtractEntries();

    // Why an entry's data must not be extracted at all, or nullptr: they overlap another
    // entry's (Overlapping), or the rebuild of a damaged directory did not find where they end.
    static const char* DistrustedDataReason(const TZipHeaderInfo& H, bool Overlapping);

  private:
    const TVexaUnpack& Settings;
    TExtractionHost& Host;
    TUnZipRun Run;

    bool HasWorkers() const { return Host.RunThreads() > 1; }

    // The loop (vexa_unpack_extract.cpp).
    void SelectEntries();
    const char* DistrustedDataReason(int FileIndex) const;
    void ExtractChosenEntries();
    // One entry of the run, with ShortDataFailsEntry honoured.
    void ExtractEntryOfRun(int FileIndex);
    std::unique_ptr<TDecodeAhead> DecodeAheadFor();
    enum class TAheadKind { None, Plain, Heavy };
    TAheadKind AheadKindOf(int Index) const;
    // AES entries may be opened ahead with the password in force: nothing else decrypts them.
    bool AesOpensAhead() const;
    void FinishRun(bool Resorted, TZipSortMode OldSort);
    void ApplyPendingFolderStamps();

    // One entry (extract_entry.cpp).
    void ExtractEntry(int FileIndex);
    // Reads the entry's local header at its recorded offset, leaving the archive where its
    // data begin; false when no local header is there.
    bool ReadLocalHeader(TUnZipEntry& E);
    std::string EntryRelativeFolder() const;
    std::string BuildEntryDir();
    void ExtractFolderEntry(TUnZipEntry& E, const std::string& Dir);
    // Whether this build can decode the entry's method and a password opens it; a failed
    // entry is reported.
    bool EntryCanBeOpened(TUnZipEntry& E);
    void DecodeAndJudge(TUnZipEntry& E, const std::string& FName);
    void JudgeEntry(TUnZipEntry& E, const std::string& FName, bool CanceledByCaller);
    void SkipEntry(TSkipReason Reason, const std::string& Name, int FileIndex);
    void CountSkippedEntry();
    // The entry cannot be delivered: OnSkippingFile with Reason and Name, counted as skipped
    // and as failed under its stored name (Why: FirstFailedEntry's phrase; the kind follows
    // from Reason unless given).
    void FailEntry(TUnZipEntry& E, TSkipReason Reason, const std::string& Name,
                   const std::string& Why, std::optional<TEntryFailureKind> Kind = {});
    void ReportFailedEntry(TUnZipEntry& E);
    bool AcceptPassword(TUnZipEntry& E);
    bool PasswordOpensEntry(TUnZipEntry& E);
    bool OpenTraditional(TStream& S, TUnZipEntry& E);
    bool OpenAes(TStream& S, TUnZipEntry& E);
    bool OpenedAhead(TUnZipEntry& E);
    // A block of the entry's stored data, decrypted in place (OnDecrypt or the entry's cipher).
    void DecryptBlock(TUnZipEntry& E, uint8_t* Data, int64_t Count);
    bool AuthenticationCodeMatches(TUnZipEntry& E);
    int64_t EncryptionHeaderSize(const TUnZipEntry& E) const;
    void SeekToEntryData(TUnZipEntry& E);

    // Decoding (extract_entry_io.cpp).
    void DecodeEntry(TUnZipEntry& E);
    void HandOnDecodedAhead(bool Stored, std::span<const uint8_t> Bytes);
    // Whether a worker authenticates the entry's stored bytes and makes its key stream while
    // the caller's thread decrypts them.
    bool AesOnWorker(const TUnZipEntry& E) const;
    // The entry's and the run's percentages after N more bytes reached the target.
    void ReportDecodedBytes(int64_t N);

    // Its target (extract_entry_targets.cpp): null when the entry was skipped or failed
    // instead (and reported).
    std::unique_ptr<TEntryTarget> OpenTarget(TUnZipEntry& E, std::string& FName,
                                             const std::string& Dir);
    std::unique_ptr<TEntryTarget> OpenFileTarget(TUnZipEntry& E, std::string& FName,
                                                 const std::string& Dir);
    std::unique_ptr<TEntryTarget> OpenMemoryTarget(TUnZipEntry& E);
    std::unique_ptr<TEntryTarget> OpenLinkTarget(TUnZipEntry& E, std::string& FName,
                                                 const std::string& Dir);
    // Where the file or link FName goes: a folder below Root that is made without following
    // links (the stored folder below the destination; a name an OnStartUnZip handler chose is
    // the caller's own, so only its last part is guarded).
    struct TOutputPlace {
        std::string Root;
        std::string Below;
    };
    TOutputPlace OutputPlaceOf(const std::string& FName, const std::string& Dir) const;
    // Taken: whether something of that name is there.
    bool OverwriteAllowed(int FileIndex, std::string& FName, bool Taken);
    bool AskToOverwrite(int FileIndex, std::string& FName);
    // No file, and the reason, when it cannot be made safely.
    TOpenedOutputFile CreateOutputFile(const std::string& FName, const std::string& Dir);
    // The date and mode a file extracted from H is given when it is committed.
    TFileStamp StampOf(const TZipHeaderInfo& H) const;
};

}  // namespace vexa
