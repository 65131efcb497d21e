// The file one entry is extracted into. It is made below the destination one folder at a
// time, never through a symbolic link; a new name is written in place (it grows with its
// bytes, so it never looks whole before it is), an existing file, and any file written
// through a view, through a temporary beside it that takes the name only once the entry has
// proved good. Unless Commit succeeds, nothing the extraction wrote stays behind.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "support/lfn_file_stream.h"
#include "support/worker_pool.h"

namespace vexa {

// A folder opened for the files of an entry, or why it could not be.
struct TOpenedFolder {
    std::shared_ptr<const TFolderHandle> Handle;  // null when it could not
    int Error = 0;                                // an errno then
};

// The folder the last file went into, kept open: the entries of one folder mostly come one
// after another, and each would otherwise open every folder of its path again.
class TFolderCache {
  public:
    // root/below opened as OpenFolderBelow does (creating what is missing).
    TOpenedFolder Open(const std::string& root, std::string_view below);

  private:
    std::string FRoot;
    std::string FBelow;
    std::shared_ptr<const TFolderHandle> FHandle;
};

class TFileFinisher;

struct TOutputFileOptions {
    bool ReplaceReadOnly = false;
    bool FlushOnClose = false;
    uint32_t BufferSize = 8192;
    // The archive being read, which no entry may replace.
    std::optional<TFileId> Archive;
    TFolderCache* Folders = nullptr;  // kept by the caller across files, when given
    // When given, a file written through a view has its pages made ready by these workers
    // while the caller fills the pages before them.
    TWorkerPool* PrefaultOn = nullptr;
    // When given, a file written under its own name is dated, given its mode and closed there,
    // off the caller's thread; otherwise by Commit itself.
    TFileFinisher* Finisher = nullptr;
};

// A name of our own for a file or link that will replace another in its folder: random, and
// dotted, so that a listing hides it.
std::string TemporaryNameBeside();

// The reason Open gives for a read-only file it keeps (ReplaceReadOnly off): the overwrite
// rule at work, not a failure.
inline constexpr std::string_view ReadOnlyFileKept = "read-only file kept";

class TEntryOutputFile;

// What TEntryOutputFile::Open gives: the file, or the short reason it was refused.
struct TOpenedOutputFile {
    std::unique_ptr<TEntryOutputFile> File;
    std::string Refusal;  // when File is null: "symbolic link in the way", ...
};

class TEntryOutputFile {
  public:
    // Opens root/relFolder/name for writing (relFolder: "" or components ending in '/').
    static TOpenedOutputFile Open(const std::string& root, std::string_view relFolder,
                                  const std::string& name, const TOutputFileOptions& options);
    TEntryOutputFile(const TEntryOutputFile&) = delete;
    TEntryOutputFile& operator=(const TEntryOutputFile&) = delete;
    ~TEntryOutputFile();

    TStream& Stream() { return *FStream; }
    // The system's reason for bytes the stream lost (0: none known).
    int WriteError() const { return FStream->LostError(); }
    // Stores the bytes after those already placed when the file is written through a view
    // (see MapWhole); false when it is not, or when they do not fit.
    bool PlaceInView(std::span<const uint8_t> bytes);
    bool HasView() const { return !FView.Empty(); }
    // Room for the whole file of `size` bytes, to be filled in place through a view shared
    // with the file. The file stays empty until GrowView lengthens it, and is written under a
    // temporary name until Commit (a view may reach the declared size before its last bytes
    // are in). Only while nothing has been written; empty when the view cannot be had.
    std::span<uint8_t> MapWhole(size_t size);
    // Makes the first `size` bytes of the view usable: the file grows to that length, its
    // disk blocks reserved (so a full disk is a failure here, not a fault in the view), and,
    // with makeReady, its new pages mapped at once.
    bool GrowView(size_t size, bool makeReady = true);
    // Gives the room back unused: the file is empty again and written through its stream.
    void DropWhole();
    // Writes out the buffer; raises EWriteError (with the system's code) when a byte did not
    // reach the file. A file written through a view keeps only the bytes placed in it.
    void Close();
    // Dates the file, sets its mode (unixMode when given, else the DOS attribute byte) and
    // puts it under its name. The error, with nothing left behind, when that last step fails.
    TOSStatus Commit(TFileTime modified, std::optional<uint32_t> unixMode,
                     std::optional<int> dosAttributes);
    // Removes what was written (the old file, if any, stays as it was).
    void Discard();

  private:
    TEntryOutputFile(std::shared_ptr<const TFolderHandle> folder, std::string name,
                     std::string tempName, std::unique_ptr<TLFNFileStream> stream);
    const std::string& WrittenName() const { return FTempName.empty() ? FName : FTempName; }
    void Unmap();  // once the worker is done with the view
    bool MoveToTemporary();

    std::shared_ptr<const TFolderHandle> FFolder;
    std::string FName;
    std::string FTempName;      // empty when the file is written under its own name
    bool FPlaceholder = false;  // the name holds an empty file of ours until Commit
    bool FFlushOnClose = false;
    uint32_t FBufferSize = 8192;
    std::unique_ptr<TLFNFileStream> FStream;
    TFileView FView;
    size_t FPlaced = 0;  // bytes of the view written
    size_t FUsable = 0;  // bytes of the view within the file
    bool FDone = false;
    TWorkerPool* FPrefaultOn = nullptr;
    TFileFinisher* FFinisher = nullptr;
    std::unique_ptr<TPoolJobs> FPrefaulter;  // made for the first view that grows
};

// Dates, sets the modes of and closes finished files on a worker thread, so the caller's
// thread goes on to the next file after its last write. Those steps never decide an entry's
// fate (a failure there was always ignored), and the run waits for them all before it ends.
class TFileFinisher {
  public:
    explicit TFileFinisher(TWorkerPool& workers) : FWorkers(workers) {}
    ~TFileFinisher();  // waits for every file handed over
    TFileFinisher(const TFileFinisher&) = delete;
    TFileFinisher& operator=(const TFileFinisher&) = delete;

    // Waits while too many files are still open.
    void Finish(std::unique_ptr<TLFNFileStream> file, TFileTime modified,
                std::optional<uint32_t> unixMode, std::optional<int> dosAttributes);

  private:
    struct TJob {
        std::shared_ptr<TLFNFileStream> File;  // shared: a worker's job must be copyable
        TFileTime Modified;
        std::optional<uint32_t> UnixMode;
        std::optional<int> DosAttributes;
    };
    void Post();  // the batch gathered so far

    // Files go over in batches: waking the worker for each would cost a system call each.
    static constexpr size_t kBatch = 32;
    static constexpr int kMaxOpen = 4 * kBatch;  // descriptors held for the worker at most
    std::vector<TJob> FBatch;
    std::mutex FLock;
    std::condition_variable FDone;
    int FOpen = 0;
    TWorkerPool& FWorkers;
    std::optional<TPoolJobs> FWorker;  // ended first, in the destructor
};

}  // namespace vexa
