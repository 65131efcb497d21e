// TVexaPack, the archive writer: builds a new archive or updates an existing one from a list
// of files, a stream or a memory block. It derives from the reader TVexaUnpack and shares its
// state, settings, events and exceptions.
//
// An archive is never written in place: a new archive or an update goes to a temporary file
// (a memory stream for an archive held in a stream) that takes the archive's name in one
// rename only once it is complete. A run that fails leaves the old archive as it was and
// removes what it wrote; one that is killed leaves at most a temporary file, which the next
// run for that archive removes.
//
// Entries are encrypted when a password is set: traditionally or with AES (EncryptStrength).
// A password the chosen AES key setup cannot take (more than 128 bytes) or a strength outside
// 0..3 raises EVexaPackException before anything is written.
//
// Threads: as for the reader (engine/vexa_unpack.h): one thread at a time per component;
// cancel, pause and restart from anywhere.
//
// With MultiMode mmBlocks a new archive is written as a set of split files of BlockSize
// bytes (B.z01, B.z02 ... B.zip, or B.001 ... with BlockMode bmClassic), with mmSpan as parts
// whose names and media changes come from OnGetNextDisk and OnPrepareNextDisk. The set takes
// its names only once it is complete; Split cuts an existing archive into such a set.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/codec/entry_cipher.h"
#include "engine/vexa_unpack.h"

namespace vexa {

class TVexaPack;
class TRawDeflater;
class TOwnedTempFile;
class TByteSink;
struct TReadAhead;
struct TCallerSource;

// How listed files meet the entries of an existing archive.
enum TZipAction {
    zaUpdate,   // replace an entry when the file is newer, add files without an entry
    zaReplace,  // replace every matching entry, add the rest
    zaFreshen   // only replace entries whose file is newer; add nothing new
};
enum TUpdateAction { uaReplacing, uaKeeping };

// Settings of multi-part writing; owned by the writer, never shared.
class TMultiZipInfo {
  public:
    void Assign(const TMultiZipInfo& Source) { *this = Source; }

    int64_t BlockSize() const { return FBlockSize; }  // every split part after the first
    void SetBlockSize(int64_t Value) { FBlockSize = Value; }
    int64_t FirstBlockSize() const { return FFirstBlockSize; }  // 0: BlockSize applies
    void SetFirstBlockSize(int64_t Value) { FFirstBlockSize = Value; }
    int64_t SaveOnFirstDisk() const { return FSaveOnFirstDisk; }  // bytes left free on part 1
    void SetSaveOnFirstDisk(int64_t Value) { FSaveOnFirstDisk = Value; }
    bool SaveZipInfoOnFirstDisk() const { return FSaveZipInfo; }
    void SetSaveZipInfoOnFirstDisk(bool Value) { FSaveZipInfo = Value; }
    TMultiMode MultiMode() const { return FMultiMode; }
    void SetMultiMode(TMultiMode Value) { FMultiMode = Value; }
    bool CheckDiskLabels() const { return FCheckDiskLabels; }
    void SetCheckDiskLabels(bool Value) { FCheckDiskLabels = Value; }
    bool WriteDiskLabels() const { return FWriteDiskLabels; }
    void SetWriteDiskLabels(bool Value) { FWriteDiskLabels = Value; }

  private:
    int64_t FBlockSize = 1457600;
    int64_t FFirstBlockSize = 0;
    int64_t FSaveOnFirstDisk = 0;
    bool FSaveZipInfo = false;
    TMultiMode FMultiMode = mmNone;
    bool FCheckDiskLabels = true;
    bool FWriteDiskLabels = true;
};

// ---- the writer's events: the component first, answers through references
// EndCentralRecord refers to the end record of the new archive, which does not exist yet
// (null); StopNow true cancels the run.
using TStartZipInfo = std::function<void(TVexaPack* Sender, int NumFiles, int64_t TotalBytes,
                                         TEndCentral*& EndCentralRecord, bool& StopNow)>;
// Before any byte of a new entry is written; the handler may edit the header or skip it.
using TStartZipEvent = std::function<void(TVexaPack* Sender, const std::string& FName,
                                          TZipHeaderInfo& ZipHeader, bool& Skip)>;
using TEndZipFileEvent =
    std::function<void(TVexaPack* Sender, const std::string& FName, int64_t UncompressedSize,
                       int64_t CompressedSize, int64_t CurrentZipSize)>;
using TZipComplete = std::function<void(TVexaPack* Sender, int FileCount)>;
using TDisposeEvent = std::function<void(TVexaPack* Sender, const std::string& FName, bool& Skip)>;
using TDeleteEvent = std::function<void(TVexaPack* Sender, const std::string& FName, bool& Skip)>;
using TNoSuchFileEvent = std::function<void(TVexaPack* Sender, const std::string& FName)>;
using TUpdateEvent = std::function<void(TVexaPack* Sender, TUpdateAction UDAction, int FileIndex)>;
using TPrepareNextDisk = std::function<void(TVexaPack* Sender, int DiskNum)>;
using TOnRecursingFile = std::function<void(TVexaPack* Sender, const std::string& FName)>;
using TEncryptEvent = std::function<void(TVexaPack* Sender, uint8_t* buffer, int length,
                                         const RawByteString& Password)>;
using TOnStartSpanCopy =
    std::function<void(TVexaPack* Sender, const std::string& FName, int64_t FileSize)>;
// ZipFromStream asks for the next stream after each one is packed; stream starts null and
// null ends the run. In a run that owns its streams, a stream handed over here is owned (and
// deleted after packing) by the writer too.
using TOnGetNextStreamEvent =
    std::function<void(TVexaPack* Sender, TStream*& stream, std::string& NextFileName)>;

class TVexaPack : public TVexaUnpack {
  public:
    TVexaPack();
    ~TVexaPack() override;

    // From another writer: the reader's settings, then the writer's (not the Include...
    // flags, FileOpenMode, EncryptStrength and five of the events).
    void Assign(const TVexaUnpack& Source) override;
    // Makes the reader's copies of CheckDiskLabels and MultiMode agree with MultiZipInfo.
    void Loaded() override;

    // ---- properties with side effects
    void SetZipName(const std::string& Value) override;
    bool CheckDiskLabels() const override { return FMultiZipInfo.CheckDiskLabels(); }
    void SetCheckDiskLabels(bool Value) override;
    TMultiMode MultiMode() const override { return FMultiZipInfo.MultiMode(); }
    void SetMultiMode(TMultiMode Value) override;
    // Changing StorePaths to false clears StoreVolumes and RelativePaths; RelativePaths set
    // true sets StorePaths and Recurse; StoreVolumes set true sets StorePaths.
    bool StorePaths() const { return FStorePaths; }
    void SetStorePaths(bool Value);
    bool RelativePaths() const { return FRelativePaths; }
    void SetRelativePaths(bool Value);
    bool StoreVolumes() const { return FStoreVolumes; }
    void SetStoreVolumes(bool Value);

    // ---- plain properties
    int PackLevel() const { return FPackLevel; }  // 0 stores every entry
    void SetPackLevel(int Value);                 // kept within 0..9
    // An entry whose deflated form would not be smaller than its data is stored instead, as
    // zip and 7-Zip do (off: every entry but those of NoCompressList is deflated).
    bool StoreIncompressible() const { return FStoreIncompressible; }
    void SetStoreIncompressible(bool Value) { FStoreIncompressible = Value; }
    bool Recurse() const { return FRecurse; }
    void SetRecurse(bool Value) { FRecurse = Value; }
    bool Dispose() const { return FDispose; }  // delete the sources after a successful run
    void SetDispose(bool Value) { FDispose = Value; }
    TZipAction ZipAction() const { return FZipAction; }
    void SetZipAction(TZipAction Value) { FZipAction = Value; }
    const TMultiZipInfo& MultiZipInfo() const { return FMultiZipInfo; }
    TMultiZipInfo& MultiZipInfo() { return FMultiZipInfo; }
    void SetMultiZipInfo(const TMultiZipInfo& Value) { FMultiZipInfo.Assign(Value); }
    bool Store83Names() const { return FStore83Names; }
    void SetStore83Names(bool Value) { FStore83Names = Value; }
    // Folder for temporary files; empty or missing means the system's temporary folder.
    const std::string& TempPath() const { return FTempPath; }
    void SetTempPath(const std::string& Value) { FTempPath = Value; }
    // Runs writing the same archive (links resolved) take turns: how long one waits for the
    // run before it to end, from before it reads the old archive to its final rename, before
    // it fails with EFCreateError. 600 s unless set; 0 fails at once.
    unsigned LockWaitSeconds() const { return FLockWaitSeconds; }
    void SetLockWaitSeconds(unsigned Value) { FLockWaitSeconds = Value; }
    bool SkipIfArchiveBitNotSet() const { return FSkipIfArchiveBitNotSet; }
    void SetSkipIfArchiveBitNotSet(bool Value) { FSkipIfArchiveBitNotSet = Value; }
    bool ResetArchiveBitOnZip() const { return FResetArchiveBitOnZip; }
    void SetResetArchiveBitOnZip(bool Value) { FResetArchiveBitOnZip = Value; }
    // Patterns of files never added; a pattern holding '/' is tested against the whole name,
    // any other against the file name alone. Case is ignored.
    std::vector<std::string>& ExcludeList() { return FExcludeList; }
    void SetExcludeList(const std::vector<std::string>& Value) { FExcludeList = Value; }
    // Patterns (same rules) of files stored without compression.
    std::vector<std::string>& NoCompressList() { return FNoCompressList; }
    void SetNoCompressList(const std::vector<std::string>& Value) { FNoCompressList = Value; }
    // Keep the bytes in front of the first entry (a self-extracting stub) when rewriting.
    bool PreserveStubs() const { return FPreserveStubs; }
    void SetPreserveStubs(bool Value) { FPreserveStubs = Value; }
    // Add an entry for every folder a recursive wildcard search meets.
    bool AddDirEntriesOnRecurse() const { return FAddDirEntries; }
    void SetAddDirEntriesOnRecurse(bool Value) { FAddDirEntries = Value; }
    // A listed file that is a symbolic link is stored as the link (its text as the data, the
    // Unix link mode in the attributes), which peers restore as a link; off: the file it
    // leads to is packed.
    bool StoreSymLinks() const { return FStoreSymLinks; }
    void SetStoreSymLinks(bool Value) { FStoreSymLinks = Value; }
    uint16_t FileOpenMode() const { return FFileOpenMode; }  // open mode of source files
    void SetFileOpenMode(uint16_t Value) { FFileOpenMode = Value; }
    TEncryptStrength EncryptStrength() const { return FEncryptStrength; }
    void SetEncryptStrength(TEncryptStrength Value) { FEncryptStrength = Value; }
    // The attribute mask for finding source files (hidden and system files are left out by
    // default).
    bool IncludeReadOnlyFiles() const { return (FSearchAttribute & faReadOnly) != 0; }
    void SetIncludeReadOnlyFiles(bool Value) { SetSearchBit(faReadOnly, Value); }
    bool IncludeHiddenFiles() const { return (FSearchAttribute & faHidden) != 0; }
    void SetIncludeHiddenFiles(bool Value) { SetSearchBit(faHidden, Value); }
    bool IncludeSysFiles() const { return (FSearchAttribute & faSysFile) != 0; }
    void SetIncludeSysFiles(bool Value) { SetSearchBit(faSysFile, Value); }
    bool IncludeArchiveFiles() const { return (FSearchAttribute & faArchive) != 0; }
    void SetIncludeArchiveFiles(bool Value) { SetSearchBit(faArchive, Value); }
    bool IsModified() const { return ecrec && ecrec->Modified(); }

    // When set, every run writes a new archive in one pass into this stream (not owned),
    // which is only ever written to: standard output, a pipe, a socket. An entry whose CRC
    // and sizes are not known before its data is deflated and carries them in a data
    // descriptor after its data (flag bit 3); one whose data deflate would not make smaller
    // stays deflated unless they were held whole in memory. The archive under ZipName is
    // neither read nor changed, and the component goes on describing it. A deletion, a
    // multi-part set, a split or a self-extracting archive cannot go this way: it raises.
    TStream* OnePassOutput() const { return FOnePassOutput; }
    void SetOnePassOutput(TStream* Value) { FOnePassOutput = Value; }

    // ---- operations; each returns the number of entries added or replaced
    int Zip();
    // The whole stream (from its start) becomes the entry FName; the stream stays the
    // caller's. The second form hands the stream over: it is deleted after packing.
    int ZipFromStream(TStream* theStream, const std::string& FName);
    int ZipFromStream(std::unique_ptr<TStream> theStream, const std::string& FName);
    // Amount bytes from Buffer become the entry FName.
    int ZipFromBuffer(const uint8_t* Buffer, int32_t Amount, const std::string& FName);
    // Turns FilesList into the concrete files and folders a Zip run would add.
    void ExpandFilesList(int& NumFiles, int64_t& TotalBytes);
    // Cuts the archive (ZipName, a single file) into a set of split files of BlockSize bytes
    // (FirstBlockSize for the first when set) named as mmBlocks names them, in DestDir when
    // it is set, else beside the archive; the entries' data are copied unchanged. ZipName
    // then names the set's last part. DeleteOriginal removes the archive afterwards; without
    // it a set that would take the archive's own name is refused, and so is an archive with
    // an entry whose data the reader distrusts. True when the set was written.
    bool Split(bool DeleteOriginal);

    // ---- changing an existing archive (vexa_pack_modify.cpp). The setters change the loaded
    // directory and mark the archive modified; SaveModifiedZipFile (or the next writing run)
    // rewrites it through a temporary file, so a failed save leaves the old archive as it was.
    // Indexes are positions in the sorted view; a bad one raises EListError.
    void SetZipComment(const RawByteString& Value);
    void SetFileComment(int Index, const RawByteString& theComment);
    void SetDateTime(int Index, TDateTime DT);
    // A new folder ("" is the root; a missing '/' at the end is added) or file name; a name
    // another entry already has, an empty file name, a file name holding '/' or being "."
    // or "..", and a folder starting with '/' or holding an empty, "." or ".." part raise
    // EVexaPackException.
    void SetPathname(int Index, const std::string& Value);
    void SetFilename(int Index, const std::string& Value);
    void SaveModifiedZipFile();
    // Deletes the selected entries or, when none is selected, those FilesList names (a name
    // with a wildcard is a pattern: against the file name alone unless it holds a '/');
    // returns the number deleted. Deleting every entry leaves an empty archive.
    int DeleteEntries();

    // ---- self-extracting archives (vexa_pack_sfx.cpp): the stub's bytes, then the archive,
    // every stored offset counted from the start of the file; the result is executable.
    // A copy of the current archive under its name with the extension ".EXE"; ModHeaders
    // has no effect (offsets always count from the start of the file).
    void MakeSFX(const std::string& SFXStub, bool ModHeaders);
    // Zips FilesList into the self-extracting archive FName, with OptionsLen bytes of Options
    // between stub and archive. An existing FName ending in ".zip" stays as it is and the
    // result goes to the same name ending in ".exe".
    int MakeNewSFX(const std::string& SFXStub, const std::string& FName, const uint8_t* Options,
                   int32_t OptionsLen);
    // The current self-extracting archive as a plain one under its name with the extension
    // ".zip", which becomes the current archive; DeleteSFX removes the self-extracting file.
    void SFXToZip(bool DeleteSFX);

    // ---- repair (vexa_pack_fix.cpp): the entries of a damaged archive that pass the repair's
    // test (MarkEntriesForRepair) go into a new, consistent archive OutputFile; the damaged
    // file is never changed. An empty InputFile uses the loaded directory of a damaged
    // archive (as read under izAssumeBad); with none loaded, or an empty OutputFile, nothing
    // is written and the result is 0 (there is no dialog to ask). Returns the rewrite's count
    // (0).
    int FixZip(const std::string& InputFile, const std::string& OutputFile);
    // Tests the loaded entries when some are not tested yet (one test run, its
    // OnTotalPercentDone over their bytes; a verdict known before stands) and marks bad what a
    // repaired archive cannot hold: data that fail, a folder that declares data, a name holding a
    // NUL byte (peers cut the name there, 7-Zip refuses the archive), a later entry of a name
    // already kept. Returns the full names marked bad, in archive order.
    std::vector<std::string> MarkEntriesForRepair();

    // ---- zlib data outside archives (vexa_pack_zlib.cpp), at PackLevel. HttpCompression
    // selects raw Deflate, else the zlib format.
    // Compresses inStream from its position to its end into outStream at its position,
    // reporting OnFilePercentDone; cancel applies.
    void ZLibCompressStream(TStream& inStream, TStream& outStream, bool HttpCompression);
    void ZLibCompressBuffer(const void* inBuffer, int64_t inSize, std::vector<uint8_t>& outBuffer,
                            int64_t& outSize, bool HttpCompression);
    // The string's UTF-16 code units, little-endian, are compressed; the result comes back
    // two bytes to a character.
    std::u16string ZLibCompressStr(const std::u16string& s, bool HttpCompression);
    std::u16string ZLibCompressString(const std::u16string& s, bool HttpCompression) {
        return ZLibCompressStr(s, HttpCompression);
    }

    // Encrypts a buffer in place with the running entry's key stream (for an OnEncrypt
    // handler that wants the built-in cipher after its own work).
    void encrypt_buff(uint8_t* buff, int32_t length);

    // ---- events
    TStartZipInfo OnStartZipInfo;
    TStartZipEvent OnStartZip;
    TEndZipFileEvent OnEndZip;
    TZipComplete OnZipComplete;
    TDisposeEvent OnDisposeFile;
    TDeleteEvent OnDeleteEntry;
    TNoSuchFileEvent OnNoSuchFile;
    TUpdateEvent OnUpdate;
    TPrepareNextDisk OnPrepareNextDisk;
    TOnRecursingFile OnRecursingFile;
    TEncryptEvent OnEncrypt;
    TOnStartSpanCopy OnStartSpanCopy;
    TOnGetNextStreamEvent OnGetNextStream;

  protected:
    class TPackingHost;
    // While a packing run lasts: indexes follow the archive order (those its events give) and
    // the old archive stays open; afterwards the view is sorted as SortMode says again.
    class TWritingView {
      public:
        explicit TWritingView(TVexaPack& Writer);
        ~TWritingView();
        TWritingView(const TWritingView&) = delete;
        TWritingView& operator=(const TWritingView&) = delete;

      private:
        TVexaPack& W;
        TZipSortMode FOldSort;
        bool FOldKeepOpen;
    };

    // ---- file list expansion (vexa_pack_files.cpp)
    // Expands FilesList into the files and folders of a run; the result holds the walk's
    // record of each listed file (an empty record for a folder), in list order.
    std::vector<TSearchRec> GatherFiles(const TFileFacts& Archive);
    // False when a found file is left out (the archive itself, archive bit, freshening).
    bool AdmitFile(const std::string& Name, const TSearchRec& Rec, const TFileFacts& Archive,
                   const TSortedZip* Freshening);
    void ExpandPattern(std::string Pattern, const TFileFacts& Archive, const TSortedZip* Freshening,
                       std::vector<TSearchRec>& Found);
    void ReportSkipped(TSkipReason Reason, const std::string& Name);
    bool InExcludeList(const std::string& Name) const;
    bool InNoCompressList(const std::string& Name) const;
    // The stored folder plus file name of Name, for comparing with entries.
    std::string StoredNameKey(const std::string& Name) const;
    // True when List (sorted by name) holds an entry of exactly Key's folder and name.
    static bool HoldsName(const TSortedZip& List, const TZipHeaderInfo& Key);
    // The folder stored for FName: the entry header's and the one update and freshen look up
    // (a root that is not a prefix of the folder is not cut off).
    std::string StoredFolderOf(const std::string& FName) const;

    // ---- the pipeline (vexa_pack_build.cpp)
    int BuildArchive();
    int ZipFromSource(TCallerSource& Source, const std::string& FName);
    void RefuseUnsupportedRun() const;
    void RefuseOnePassChange() const;
    bool ArchiveStreamHoldsEntries();
    std::string TempFolder() const;
    void RefuseUnusableArchiveName(const TFileFacts& Archive) const;
    void NoteWrittenArchive();

    // ---- changing, self-extracting and repair (vexa_pack_modify.cpp, vexa_pack_sfx.cpp,
    //      vexa_pack_fix.cpp)
    void MarkModified();
    // A set is always written anew from the files listed: changing an archive read as a set
    // would lose its entries, so it is refused.
    void RefuseChangingASet() const;
    // Raises unless Name is a file name no other entry has in Folder.
    void RefuseTakenName(const TZipHeaderInfo& Changed, const std::string& Folder,
                         const std::string& Name) const;
    // The stub file, with Options after it when there are any, as the run's SFXStubFile.
    void OpenStub(const std::string& SFXStub, const uint8_t* Options, int32_t OptionsLen);

    // ---- one entry (vexa_pack_entry.cpp): the running entry's cipher
    void Encrypt(uint8_t* Buffer, int64_t Count);

    // ---- encryption (vexa_pack_encrypt.cpp)
    void RefuseUnusableEncryption() const;
    bool AesDoneWhole() const;
    // The header in front of the entry's data, which sets up the entry's cipher; the AES
    // authentication code after them.
    void WriteEncryptionHeader(const TZipHeaderInfo& H, TByteSink& Archive,
                               TReadAhead* Ready = nullptr);
    void WriteAesTrailer(TByteSink& Archive);

    // ---- multi-part writing (vexa_pack_multipart.cpp, vexa_pack_split.cpp)
    // Free bytes where the archive is written: the room of a spanned part.
    virtual int64_t DriveFreeSpace(const std::string& PartName);
    void RefuseUnusableParts() const;
    int64_t FirstPartReserve() const;
    std::string NextDiskName(int Disk, std::string Proposed);
    // Split: raises when an entry's data cannot be copied as the archive holds them.
    void RefuseDistrustedEntries() const;
    // Split: the set's directory read afresh, the component left at LastPart.
    void ReadSetAt(const std::string& LastPart);

    void SetSearchBit(int Bit, bool Value) {
        FSearchAttribute = Value ? (FSearchAttribute | Bit) : (FSearchAttribute & ~Bit);
    }
    bool SourceRun() const { return FCallerSource != nullptr; }

    // ---- settings
    int FPackLevel = 6;
    bool FStoreIncompressible = false;
    bool FRecurse = false;
    bool FDispose = false;
    bool FStorePaths = false;
    bool FRelativePaths = false;
    bool FStoreVolumes = false;
    TZipAction FZipAction = zaUpdate;
    TMultiZipInfo FMultiZipInfo;
    bool FStore83Names = false;
    std::string FTempPath;
    unsigned FLockWaitSeconds = 600;
    bool FSkipIfArchiveBitNotSet = false;
    bool FResetArchiveBitOnZip = false;
    std::vector<std::string> FExcludeList;
    std::vector<std::string> FNoCompressList;
    bool FPreserveStubs = false;
    bool FAddDirEntries = false;
    bool FStoreSymLinks = false;
    uint16_t FFileOpenMode = fmOpenRead | fmShareDenyNone;
    int FSearchAttribute = 0x1F9;
    TEncryptStrength FEncryptStrength = esPKStandard;

    // ---- what the next run is asked to do (its own state lives in its TPacking)
    TEntryCipher FEntryCipher;               // of the entry being written
    TCallerSource* FCallerSource = nullptr;  // the stream or buffer of a source run
    TStream* FOnePassOutput = nullptr;
    bool Deleting = false;
    bool Splitting = false;  // Split: the old entries go into a new set
    bool SplitKeepsOriginal = false;
    bool CreatingSFX = false;              // the run writes SFXStubFile first
    std::unique_ptr<TStream> SFXStubFile;  // the stub (and option bytes) being prepended
    // When set, the finished archive goes to this name and the current one stays as it is.
    std::string SaveNewName;
    // Bytes of the files the last walk admitted.
    int64_t TotalUncompressedSize = 0;
};

}  // namespace vexa
