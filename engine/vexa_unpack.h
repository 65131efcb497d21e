// TVexaUnpack, the archive reader: one open ZIP archive, its directory as a sorted list of
// entry headers, the settings of extraction, and the events through which the caller follows
// and steers the work. The writer TVexaPack derives from it.
//
// Indexes taken by the public interface are positions in the sorted view (SortMode); a bad
// index raises EListError "Index %d is out of range".
//
// Threads: one component is used by one thread at a time, the one that calls its
// operations; events fire on it. CancelTheOperation, PauseTheOperation and
// RestartTheOperation alone may be called from any thread at any time. Separate components
// share nothing and may run on separate threads, over one archive too as long as none
// writes it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/codec/zip_crypto.h"
#include "engine/format/end_central.h"
#include "engine/format/sorted_zip.h"
#include "engine/format/zip_header_info.h"
#include "engine/format/zip_records.h"
#include "engine/reader/spanned_archive.h"
#include "engine/vexa_exceptions.h"
#include "platform/platform.h"
#include "support/scope_exit.h"
#include "support/stream.h"

namespace vexa {

class TEntryCipher;
class TLFNFileStream;
class TUnZipIO;
class TVexaUnpack;
struct TExtractionTarget;

using RawByteString = std::string;

// ---- enum types of the reader (the writer reuses them)
enum TUZOverwriteMode { Prompt, Always, Never, ifNewer, ifOlder };
enum TMultiMode { mmNone, mmSpan, mmBlocks };
enum TIncompleteZipMode { izAssumeMulti, izAssumeBad, izAssumeNotAZip };
enum TSkipReason {
    srBadPassword,
    srNoOverwrite,
    srFileOpenError,
    srCreateError,
    srExcludeList,
    srArchiveBitNotSet,
    srNoFileToFreshen,
    srSkippedInStartZip,
    // Extraction: data this build cannot decode or must not trust (an unknown method,
    // data that overlap another entry's).
    srBadData
};
enum TSplitPartType { spFirst, spMiddle, spLast };
enum TOperationMode { omZip, omUnZip, omNone };
enum TBlockMode { bmStandard, bmClassic };

// ---- event types: the component first, answers through references
using TStartUnzipInfo =
    std::function<void(TVexaUnpack* Sender, int NumFiles, int64_t TotalBytes, bool& StopNow)>;
using TFilePercentDone = std::function<void(TVexaUnpack* Sender, int Percent)>;
using TTotalPercentDone = std::function<void(TVexaUnpack* Sender, int Percent)>;
using TStartUnZipEvent =
    std::function<void(TVexaUnpack* Sender, int FileIndex, std::string& FName, bool& Skip)>;
using TEndUnZipEvent =
    std::function<void(TVexaUnpack* Sender, int FileIndex, const std::string& FName)>;
using TPromptForOverwrite =
    std::function<void(TVexaUnpack* Sender, bool& OverWriteIt, int FileIndex, std::string& FName)>;
using TSkippingFile = std::function<void(TVexaUnpack* Sender, TSkipReason Reason,
                                         const std::string& FName, int FileIndex, bool& Retry)>;
using TBadPassword =
    std::function<void(TVexaUnpack* Sender, int FileIndex, RawByteString& NewPassword)>;
using TBadCRC =
    std::function<void(TVexaUnpack* Sender, uint32_t CalcCRC, uint32_t StoredCRC, int FileIndex)>;
using TIncompleteZip = std::function<void(TVexaUnpack* Sender, TIncompleteZipMode& IncompleteMode)>;
using TGetNextDisk = std::function<void(TVexaUnpack* Sender, int NextDisk, std::string& FName)>;
using TUnZipComplete = std::function<void(TVexaUnpack* Sender, int FileCount)>;
using TGetNextBuffer =
    std::function<void(TVexaUnpack* Sender, uint8_t*& Buffer, const std::string& FName,
                       int AmountUsed, int BufferNum, bool& Quit)>;
using TDecryptEvent = std::function<void(TVexaUnpack* Sender, uint8_t* buffer, int length,
                                         const RawByteString& Password)>;
using TFileNameForSplitPartEvent = std::function<void(TVexaUnpack* Sender, std::string& FName,
                                                      int PartNum, TSplitPartType SplitType)>;
using THandleMessageEvent =
    std::function<void(TVexaUnpack* Sender, int MessageID, const std::string& Msg1,
                       const std::string& Msg2, uint32_t flags, int& Return)>;

// What kind of failure an entry's is, for callers that act on it rather than show it.
enum TEntryFailureKind {
    efBadData,            // damaged or distrusted data: CRC, size, authentication, decoder
    efBadPassword,        // encrypted, and no password given opens it
    efUnsupportedMethod,  // a compression method this build cannot decode
    efTarget              // its file or folder could not be made safely
};

// One entry that an extraction run could not deliver whole: what it is called in the archive
// and why, in a short English phrase ("CRC error", "encrypted", ...).
struct TEntryFailure {
    int FileIndex = -1;
    std::string Name;
    std::string Reason;
    TEntryFailureKind Kind = efBadData;
};

using TEntryFailedEvent = std::function<void(TVexaUnpack* Sender, const TEntryFailure& Failure)>;

// Three 32-bit keys of the traditional cipher.
using DecryptKey = std::array<uint32_t, 3>;
// The 12-byte traditional encryption header as stored in front of an entry's data.
using DecryptHeaderType = TZipCrypto::THeader;

class TVexaUnpack {
  public:
    TVexaUnpack();
    virtual ~TVexaUnpack();
    TVexaUnpack(const TVexaUnpack&) = delete;
    TVexaUnpack& operator=(const TVexaUnpack&) = delete;

    // Copies the settings and handlers of another reader (no directory, no archive).
    virtual void Assign(const TVexaUnpack& Source);
    // After the settings were loaded from outside: version fields and OEMConvert into file_info.
    virtual void Loaded();

    // ---- the archive (opening: vexa_unpack_open.cpp)
    const std::string& ZipName() const { return FZipName; }
    // A name ending in "?" asks for a file; this build has no dialog, so it behaves as a
    // cancelled one (EUserCanceled). The same name in other ASCII case keeps the directory.
    virtual void SetZipName(const std::string& Value);
    TStream* ArchiveStream() const { return theZipFile; }
    // A caller's stream as the archive; never freed by the component.
    void SetArchiveStream(TStream* Value);
    // Reads the directory. What has no end record raises as IncompleteZipMode says:
    // izAssumeMulti (the default) EIncompleteZip unless an OnInCompleteZip handler asks for
    // another try, izAssumeNotAZip ENotAZipFile, izAssumeBad EBadZipFile when no local
    // header is found to rebuild the directory from. A zero-length file is an empty archive.
    void ReadZip();
    void ClearZip();

    // ---- settings
    int ThisVersion() const { return FThisVersion; }
    void SetThisVersion(int) { FThisVersion = 451; }
    int ThisBuild() const { return FThisBuild; }
    void SetThisBuild(int) { FThisBuild = 1; }
    const std::string& ThisReleaseLevel() const { return FThisReleaseLevel; }
    void SetThisReleaseLevel(const std::string&) { FThisReleaseLevel = "Release"; }

    // Extraction destination (vexa_unpack_extract*.cpp).
    const std::string& DestDir() const;
    void SetDestDir(const std::string& Value);
    const std::string& RootDir() const { return FRootDir; }
    void SetRootDir(const std::string& Value);
    std::vector<std::string>& RelativePathList() { return FRelativePathList; }
    std::vector<std::string>& FilesList() { return FFilesList; }
    void SetFilesList(const std::vector<std::string>& Value) { FFilesList = Value; }

    TZipSortMode SortMode() const { return FSortMode; }
    // Takes effect at the next directory read or Sort.
    void SetSortMode(TZipSortMode Value) { FSortMode = Value; }
    bool RecreateDirs() const { return FReCreateDir; }
    void SetRecreateDirs(bool Value) { FReCreateDir = Value; }
    TUZOverwriteMode OverwriteMode() const { return FOverwriteMode; }
    void SetOverwriteMode(TUZOverwriteMode Value) { FOverwriteMode = Value; }
    bool DoAll() const { return FDoAll; }
    void SetDoAll(bool Value) { FDoAll = Value; }
    TIncompleteZipMode IncompleteZipMode() const { return FIncompleteZipMode; }
    void SetIncompleteZipMode(TIncompleteZipMode Value) { FIncompleteZipMode = Value; }
    bool KeepZipOpen() const { return FKeepZipOpen; }
    void SetKeepZipOpen(bool Value) { FKeepZipOpen = Value; }
    bool DoProcessMessages() const { return FDoProcessMessages; }
    void SetDoProcessMessages(bool Value) { FDoProcessMessages = Value; }
    bool RetainAttributes() const { return FRetainAttributes; }
    void SetRetainAttributes(bool Value) { FRetainAttributes = Value; }
    bool ReplaceReadOnly() const { return FReplaceReadOnly; }
    void SetReplaceReadOnly(bool Value) { FReplaceReadOnly = Value; }
    // A symbolic-link entry is made a link (when its target stays inside the destination;
    // otherwise it fails) unless this is set: then it is a file holding the link's text.
    bool ExtractLinksAsFiles() const { return FExtractLinksAsFiles; }
    void SetExtractLinksAsFiles(bool Value) { FExtractLinksAsFiles = Value; }
    bool FlushFilesOnClose() const { return FFlushFilesOnClose; }
    void SetFlushFilesOnClose(bool Value) { FFlushFilesOnClose = Value; }
    TBlockMode BlockMode() const { return FBlockMode; }
    void SetBlockMode(TBlockMode Value) { FBlockMode = Value; }
    // How new entries' names are stored and stored names are read (zip_header_info.h).
    TOEMConvert OEMConvert() const { return FOEMConvert; }
    void SetOEMConvert(TOEMConvert Value) { FOEMConvert = Value; }
    const RawByteString& Password() const { return FPassword; }
    void SetPassword(const RawByteString& Value) { FPassword = Value; }
    int BufferLength() const { return FBufferLength; }
    void SetBufferLength(int Value) { FBufferLength = Value; }
    int BufferedStreamSize() const { return FBufferedStreamSize; }
    void SetBufferedStreamSize(int Value) { FBufferedStreamSize = Value; }
    // Threads a run may use: 0 (the default) is one per core, 1 is all work on the caller's
    // thread. Events fire on the caller's thread, in the same order, whatever the setting.
    int Threads() const { return FThreads; }
    void SetThreads(int Value) { FThreads = Value; }
    bool EncryptBeforeCompress() const { return FEncryptBeforeCompress; }
    void SetEncryptBeforeCompress(bool Value) { FEncryptBeforeCompress = Value; }
    virtual bool CheckDiskLabels() const { return FCheckDiskLabels; }
    virtual void SetCheckDiskLabels(bool Value) { FCheckDiskLabels = Value; }
    virtual TMultiMode MultiMode() const { return FMultiMode; }
    virtual void SetMultiMode(TMultiMode Value) { FMultiMode = Value; }
    intptr_t Tag() const { return FTag; }
    void SetTag(intptr_t Value) { FTag = Value; }

    // ---- state
    int Count() const;           // entries of the directory, 0 when none is loaded
    RawByteString ZipComment();  // read on first use
    bool ZipHasComment() const;
    int NumDisks() const { return FNumDisks; }
    int64_t ZipSize();
    bool Busy() const { return FBusy; }
    int NumSelected() const { return FNumSelected; }
    bool ImproperZip() const { return FImproperZip; }
    TOperationMode OperationMode() const { return FOperationMode; }
    bool isZip64() const;

    // ---- per entry; Index is a position in the sorted view
    std::string Filename(int Index) const;
    std::string Pathname(int Index) const;  // "" or ending in '/'
    std::string FullName(int Index) const;
    uint16_t CompressMethod(int Index) const;
    // The name of the method table (engine/codec/methods.h): "STOR", "DEF", "BZIP2", ...;
    // "UNKN" for a method without a row.
    std::string CompressMethodStr(int Index) const;
    // The entry's time, local: its NTFS or UT time when it has one, else its DOS time (now
    // when that is not a date).
    TDateTime DateTime(int Index) const;
    TFileTime ModificationTime(int Index) const;  // the same as a point in time
    uint32_t Crc(int Index) const;
    int64_t CompressedSize(int Index) const;
    int64_t UnCompressedSize(int Index) const;
    uint32_t ExternalFileAttributes(int Index) const;
    uint16_t VersionMadeBy(int Index) const;  // the host in the high byte: 3 for Unix
    bool IsEncrypted(int Index) const;
    bool FileHasComment(int Index) const;
    RawByteString FileComment(int Index);  // read on first use
    int DiskNo(int Index) const;           // one-based
    bool Selected(int Index) const;
    void SetSelected(int Index, bool Value);
    TEncryptStrength EncryptionStrength(int Index) const;
    // Result of a test extraction, remembered per entry until ResetFileIsOK.
    bool GetFileIsOK(int Index);
    bool FileIsOK(int Index) { return GetFileIsOK(Index); }
    void ResetFileIsOK(int Index);
    // Tests every entry; true when all of them extract.
    bool CheckArchive();

    void ClearSelected();
    void Sort(TZipSortMode SMode);
    // One text line per entry, in the sorted view's order.
    void FillList(std::vector<std::string>& Lines);

    // ---- extraction (vexa_unpack_extract*.cpp); each returns the number of entries done
    int UnZip();
    int UnZipSelected();
    int UnZipToStream(TStream* theStream, const std::string& FName);
    int UnZipToStreamByIndex(TStream* theStream, int Index);
    // A null Buffer lets the extraction allocate the memory and hands it back through
    // Buffer; the caller then frees it with std::free.
    int UnZipToBuffer(uint8_t*& Buffer, const std::string& FName);
    int UnZipToBufferByIndex(uint8_t*& Buffer, int Index);
    // ---- zlib data outside archives (vexa_unpack_zlib.cpp). HttpCompression selects raw
    // Deflate, else the zlib format. Damaged or short data raise EZDecompressionError.
    // Reads inStream from its position to the end of the compressed data and writes the
    // result to outStream at its position, reporting OnFilePercentDone; cancel applies.
    void ZLibDecompressStream(TStream& inStream, TStream& outStream, bool HttpCompression);
    // outEstimate: the expected result size (0: none), a first guess for the buffer.
    void ZLibDecompressBuffer(const void* inBuffer, int64_t inSize, std::vector<uint8_t>& outBuffer,
                              int64_t& outSize, int64_t outEstimate, bool HttpCompression);
    // The string's UTF-16 code units are the compressed bytes, two to a character.
    std::u16string ZLibDecompressString(const std::u16string& s, bool HttpCompression);

    // Entries of the last extraction run that failed: bad data, a CRC or authentication
    // mismatch, a method or cipher this build cannot open, a target that could not be made
    // safely. An entry the caller or the overwrite rule chose to skip is not a failure.
    int FailedEntryCount() const { return FFailedEntryCount; }
    // The first of them (FileIndex -1 when none failed).
    const TEntryFailure& FirstFailedEntry() const { return FFirstFailedEntry; }

    // ---- the traditional cipher's header (vexa_unpack_decrypt.cpp)
    // The stored, still encrypted, header of an entry; 12 zero bytes for one not encrypted.
    DecryptHeaderType GetDecryptHeader(int Index);
    DecryptHeaderType DecryptHeader(int Index) { return GetDecryptHeader(Index); }
    void GetDecryptHeaderPtr(int Index, uint8_t* dhPtr);
    // Keys from Passwrd, then the header decrypted with them: its last byte, which an entry's
    // check byte must equal. The keys go on into decrypt_buff; not while an extraction runs.
    uint8_t DecryptHeaderByte(const RawByteString& Passwrd, const DecryptHeaderType& dh);
    uint8_t DecryptHeaderByteByPtr(const RawByteString& Passwrd, const uint8_t* dh);
    // Decrypts in place: during an extraction (from an OnDecrypt handler) with the entry's
    // cipher, traditional or AES; otherwise with the keys DecryptHeaderByte left.
    void decrypt_buff(uint8_t* bufptr, int num_to_decrypt);

    // ---- cancel and pause; safe to call from another thread or from a handler.
    // A cancel is honoured whatever DoProcessMessages says. It ends the operation under way
    // at its next check point, or, asked for while none runs, the next operation at its
    // start (EUserCanceled either way). Each operation clears it as it ends, so a cancel
    // never outlives the operation it was meant for; PauseTheOperation clears it too. A
    // pause holds at the check points only with DoProcessMessages.
    void CancelTheOperation();
    void PauseTheOperation();
    void RestartTheOperation();

    // ---- multi-part (vexa_unpack_multipart.cpp); disk numbers are one-based
    TStream* AskForNewDisk(int NewDisk);
    void DefaultGetNextDisk(TVexaUnpack* Sender, int NextDisk, std::string& FName);
    void DefaultFileNameForSplitPart(TVexaUnpack* Sender, std::string& FName, int PartNum,
                                     TSplitPartType SplitType);
    // Answers without showing anything: OK for an OK-only box, No for Yes/No, Abort for
    // Abort/Retry/Ignore, Cancel for every set that has a Cancel button.
    int DefaultHandleMessage(TVexaUnpack* Sender, int MessageID, const std::string& Msg1,
                             const std::string& Msg2, uint32_t flags);

    // Every header the reader creates comes from here (it carries OEMConvert).
    std::unique_ptr<TZipHeaderInfo> NewHeaderObject() const;

    // ---- events
    TStartUnzipInfo OnStartUnZipInfo;
    TFilePercentDone OnFilePercentDone;
    TTotalPercentDone OnTotalPercentDone;
    TStartUnZipEvent OnStartUnZip;
    TEndUnZipEvent OnEndUnZip;
    TPromptForOverwrite OnPromptForOverwrite;
    TSkippingFile OnSkippingFile;
    TBadPassword OnBadPassword;
    TBadCRC OnBadCRC;
    TIncompleteZip OnInCompleteZip;
    TGetNextDisk OnGetNextDisk;
    TUnZipComplete OnUnZipComplete;
    TGetNextBuffer OnGetNextBuffer;
    TDecryptEvent OnDecrypt;
    TFileNameForSplitPartEvent OnFileNameForSplitPart;
    THandleMessageEvent OnHandleMessage;
    // An entry of an extraction or test run failed (see FailedEntryCount), with the reason.
    TEntryFailedEvent OnEntryFailed;

  protected:
    // Sets Busy (when SetBusyFlag) and OperationMode for one operation and puts both back on
    // every exit: the one guard of both, for the reader's operations and the writer's.
    class TOperationGuard {
      public:
        TOperationGuard(TVexaUnpack& Owner, TOperationMode Mode, bool SetBusyFlag = true);
        ~TOperationGuard();
        TOperationGuard(const TOperationGuard&) = delete;
        TOperationGuard& operator=(const TOperationGuard&) = delete;

      private:
        TVexaUnpack& FOwner;
        bool FOldBusy;
        TOperationMode FOldMode;
        bool FSetsBusy;
    };

    // One public extraction operation: Busy set, the mode left as it is.
    class TUnZipOperation : public TOperationGuard {
      public:
        explicit TUnZipOperation(TVexaUnpack& Owner);
    };
    // Closes the archive on every exit of an operation (CloseArchive keeps it open when
    // asked to); closing an archive that was only read cannot lose data, so errors are
    // dropped in favour of the first one.
    [[nodiscard]] auto ArchiveCloserScope() {
        return TScopeExit([this] {
            try {
                CloseArchive();
            } catch (...) {
            }
        });
    }

    // The threads Threads gives a run, and whether that leaves it workers beside the caller's.
    int RunThreads() const;
    bool RunHasWorkers() const { return RunThreads() > 1; }

    bool SetBusy(bool Value);                               // returns the previous value
    TOperationMode SetOperationMode(TOperationMode Value);  // returns the previous value

    // Check points of long loops: a pending cancel raises EUserCanceled "User Aborted
    // Operation"; with DoProcessMessages, a pause waits in steps of 1000 ms.
    void CheckCancelAndPause();
    void CheckCancel();  // cancel only
    void WaitWhilePaused();

    // The entry at a position of the sorted view; raises the index error.
    TZipHeaderInfo& Entry(int Index) const;
    [[noreturn]] static void IndexError(int Index);

    // Opening (vexa_unpack_open.cpp).
    void OpenArchive();
    void CloseArchive();
    void ReadDirectory(TStream* S);
    void StartDirectoryRead();
    // The copy of the directory beside a spanned disk that has no end record (".zfc"), read
    // into ecrec; Found tells whether it held an end record.
    std::unique_ptr<TFileStream> OpenDirectoryCopy(bool& Found);
    // Asks OnInCompleteZip what to make of an archive without an end record and raises unless
    // the answer is to rebuild the directory from the local headers.
    void ActOnMissingEndRecord();
    // Decides the multi-part mode from the end record just read.
    void DecidePartMode(bool UsingConfig);
    // How the archive's parts are opened as a read goes on past the end of one.
    TSpannedArchive::TOpenPart PartOpener();
    void SeekToDirectory(TSpannedArchive& Archive, bool UsingConfig);
    // Why a directory is refused whose next header, after Read of them, cannot be read.
    std::string UnreadableDirectoryMessage(TStream& S, uint64_t Read) const;
    // Adds H to the directory; false when two central headers name one local header and the
    // list was rebuilt from the local headers instead (raises when it cannot be).
    bool AddCentralHeader(TStream& S, std::unique_ptr<TZipHeaderInfo>& H);
    // Past H's extra field and comment, reading the comment when CommentsNow.
    void ReadPastCentralHeader(TStream& S, TZipHeaderInfo& H, bool CommentsNow);
    void ReadCentralHeaders(TStream& S, std::unique_ptr<TZipHeaderInfo>& H, bool CommentsNow);
    void MergeIntoRebuilt(const TZipHeaderInfo& H);
    // Rebuilds the list from the local headers; false when none is found or a rebuild
    // already ran for this directory. H is the reader's current header object.
    bool ScanLocalHeaders(TStream& S, std::unique_ptr<TZipHeaderInfo>& H);
    bool FindLocalHeaderSignature(TStream& S);
    // Whether the name or extra field of H (read from HeaderStart, S at its extra field) hold
    // a local header signature; S is left where it was.
    bool HoldsLocalHeader(TStream& S, int64_t HeaderStart, const TZipHeaderInfo& H);
    // A streamed entry (flag bit 3, no sizes in its local header) at the start of its data:
    // its sizes and CRC from the data and their descriptor; S then at the next record. An
    // entry whose end cannot be found is marked DataEndUnknown.
    void FollowStreamedEntry(TStream& S, TZipHeaderInfo& H);
    // Data whose size the local header gives, and the descriptor after them if it announces
    // one (whose CRC H takes); data cut short by the end of the archive mark H DataEndUnknown.
    void SkipDataOfKnownSize(TStream& S, TZipHeaderInfo& H);
    // Data whose declared sizes cannot be true: from DataStart (the end of the header) to the
    // next local header, marked DataEndUnknown unless a descriptor there gives the distance.
    void SkipDataOfUnknownSize(TStream& S, TZipHeaderInfo& H, int64_t DataStart);
    // Where a record starts, or the archive ends.
    static bool RecordStartsAt(TStream& S, int64_t Pos);
    // True when data declared to end at DataEnd end where no record starts and a local
    // header starts inside them.
    bool DataRunIntoNextHeader(TStream& S, int64_t DataStart, int64_t DataEnd);
    // From the data start to the next local header (or the end); true when a signed data
    // descriptor just before it gives the distance, whose sizes and CRC H then takes. Else
    // H's compressed size is the distance.
    bool SkipToNextLocalHeader(TStream& S, TZipHeaderInfo& H);
    void DropDirectory();
    void CloseArchiveFile();  // closes what the component opened; never a caller's stream
    void RememberArchiveStamp();
    bool ArchiveChanged();
    bool ArchiveReplaced() const;
    RawByteString LoadEntryComment(TZipHeaderInfo& H);
    RawByteString ReadArchiveComment(TStream& S);  // position kept
    void SetArchiveComment(const RawByteString& Comment);

    // Multi-part (vexa_unpack_multipart.cpp).
    TStream* SwitchToDisk(int N);
    void GetNextDiskName(int N, std::string& FName);
    void GetSplitPartName(std::string& FName, int N, TSplitPartType SplitType);
    int HandleMessage(int MessageID, const std::string& Msg1, const std::string& Msg2,
                      uint32_t flags);
    bool DiskLabelMatches(int N);
    TStream* OpenArchiveFile(const std::string& FName, uint16_t Mode, bool FlushOut);

    // Extraction (vexa_unpack_extract*.cpp).
    // Takes from Dir the first line of RelativePathList it starts with (ASCII case folded):
    // the folders extraction makes and the folders the writer stores, alike.
    std::string& StripRelativePath(std::string& Dir) const;
    bool TestEntry(int Index);

    // ---- settings
    std::string FZipName;
    std::string FDestDir;  // without a trailing separator
    TZipSortMode FSortMode = ByNone;
    bool FReCreateDir = false;
    TUZOverwriteMode FOverwriteMode = Prompt;
    std::vector<std::string> FFilesList;
    bool FDoAll = false;
    RawByteString FPassword;
    TIncompleteZipMode FIncompleteZipMode = izAssumeMulti;
    bool FKeepZipOpen = false;
    bool FDoProcessMessages = true;
    int FNumDisks = 1;
    bool FRetainAttributes = true;
    int FThisVersion = 451;
    int FThisBuild = 1;
    std::string FThisReleaseLevel = "Release";
    bool FReplaceReadOnly = false;
    bool FExtractLinksAsFiles = false;
    int FNumSelected = 0;
    int FBufferLength = 0;
    bool FImproperZip = false;
    bool FEncryptBeforeCompress = false;
    TOEMConvert FOEMConvert = oemFlexible;
    TOperationMode FOperationMode = omZip;
    TBlockMode FBlockMode = bmStandard;
    bool FBusy = false;
    std::string FRootDir;  // with a trailing separator, or empty
    std::vector<std::string> FRelativePathList;
    bool FTestMode = false;
    // Set by the repair's test: an entry that the end of a single-part archive cuts short
    // fails and the run goes on; elsewhere the run ends with "Premature end".
    bool FShortDataFailsEntry = false;
    bool FFlushFilesOnClose = false;
    int FBufferedStreamSize = 8192;
    int FThreads = 0;
    // Deflate entries up to this size are inflated whole in memory, and from this many
    // compressed bytes on two threads when the run has workers; 0 takes the engine's figure
    // (a derived reader lowers them to try those paths on small entries).
    int64_t FWholeEntryLimit = 0;
    int64_t FTwoThreadInflateFrom = 0;
    bool ArchiveIsStream = false;
    bool FCheckDiskLabels = true;
    TMultiMode FMultiMode = mmNone;
    intptr_t FTag = 0;

    // ---- the directory
    std::unique_ptr<TZipHeaderInfo> file_info;  // working copy of the entry being extracted
    std::unique_ptr<TSortedZip> files;          // owns the headers, ByNone order
    // The view every index refers to: files itself under ByNone, else FSortedView.
    TSortedZip* sortfiles = nullptr;
    std::unique_ptr<TSortedZip> FSortedView;  // does not own its items
    TDateTime filesDate = 0;
    int64_t FFilesSize = -1;  // size of the archive file when its directory was read
    TFileId FFilesId;         // and which file it was: a rename puts another one there
    bool ZipIsBad = false;
    uint32_t CurrentDisk = 0;  // zero-based
    std::unique_ptr<TEndCentral> ecrec;
    std::string FZipNameNoExtension;

    // The archive: the component's own file, or a caller's stream (never owned).
    TStream* theZipFile = nullptr;
    std::unique_ptr<TStream> FOwnedZipFile;

    // ---- cancel and pause: set from anywhere, honoured at the check points
    std::atomic<bool> CancelOperation{false};
    std::atomic<bool> PauseOperation{false};
    // Operations under way on the caller's thread (TOperationGuard nests).
    int FOperationDepth = 0;
    void ForgetCancel() { CancelOperation = false; }
    // A cancel asked for ends the operation here, and is used up by it.
    void ThrowIfCanceled();

    // ==== extraction (vexa_unpack_extract.cpp, vexa_unpack_test_entry.cpp; the run's own
    //      steps are TExtraction's, engine/reader/extraction.h) ====

    int UnZipToFiles(bool Selected);
    // Makes an extraction run into Target and runs it, as the reader's one operation mode.
    int RunExtraction(const TExtractionTarget& Target);
    // How a run sees the reader (vexa_unpack_extraction_host.cpp).
    class TRunHost;
    // Per position of the view: the entry's local header and data overlap another entry's
    // (the parts of an overlap bomb, many entries sharing one small compressed kernel).
    std::vector<bool> FindOverlappingEntries() const;
    std::optional<TFileId> ArchiveFileId() const;
    // Counts a failed entry of the run; the first one is kept for FirstFailedEntry.
    void RecordEntryFailure(const TEntryFailure& Failure);

    int FFailedEntryCount = 0;
    TEntryFailure FFirstFailedEntry;

    // Keys of DecryptHeaderByte and decrypt_buff outside an extraction; the cipher of the
    // entry whose data are being decrypted during one.
    TZipCrypto Key{""};
    TEntryCipher* FDecryptingCipher = nullptr;
};

}  // namespace vexa
