// The POSIX stand-ins for the services the engine was conceived with: files and folders,
// search with attribute filters, attributes and times, code pages, volumes, temporary names
// and random bytes. Nothing above this layer calls POSIX directly.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

inline constexpr char PathDelim = '/';

// ---- attributes (DOS bits as the search and the archive carry them)
inline constexpr int faReadOnly = 0x01;
inline constexpr int faHidden = 0x02;
inline constexpr int faSysFile = 0x04;
inline constexpr int faVolumeID = 0x08;
inline constexpr int faDirectory = 0x10;
inline constexpr int faArchive = 0x20;
inline constexpr int faNormal = 0x80;
inline constexpr int faAnyFile = 0x1FF;

// ---- open modes: the access in the low nibble, sharing (accepted, ignored) in 0xF0
inline constexpr uint16_t fmOpenRead = 0x0000;
inline constexpr uint16_t fmOpenWrite = 0x0001;
inline constexpr uint16_t fmOpenReadWrite = 0x0002;
inline constexpr uint16_t fmShareCompat = 0x0000;
inline constexpr uint16_t fmShareExclusive = 0x0010;
inline constexpr uint16_t fmShareDenyWrite = 0x0020;
inline constexpr uint16_t fmShareDenyRead = 0x0030;
inline constexpr uint16_t fmShareDenyNone = 0x0040;
inline constexpr uint16_t fmCreate =
    0xFF00;  // create or truncate; fmCreate|fmOpenWrite = write-only

// True when the mode may write to the file.
bool ModeWrites(uint16_t mode);

// ---- errors
// errno of the last failed call of this layer on this thread. Read it at once, right after
// the call that failed: any later call may replace it. What must travel further carries its
// code itself (TOSStatus, TFolderHandle::Error, EInOutError and EStreamError's ErrorCode).
int GetLastOSError();
std::string SysErrorMessage(int errorCode);  // the system's text for an error code

// How a step that can fail ended: 0, or the errno that stopped it.
struct TOSStatus {
    int Error = 0;
    // A failure never reads as a success: one the system gave no code for is EIO.
    static TOSStatus Failed(int error) { return TOSStatus{error != 0 ? error : EIO}; }
    explicit operator bool() const { return Error == 0; }  // it succeeded
};

// ---- raw file handles (file descriptors); -1 means failure, GetLastOSError() tells why
using THandle = int;
inline constexpr THandle InvalidHandle = -1;
// Opens an existing file. A file whose owner-write bit is clear refuses write access, even
// for root, as a DOS read-only file would.
THandle FileOpen(const std::string& name, uint16_t mode);
// Creates or truncates. Refuses (EACCES) to replace a read-only file.
THandle FileCreate(const std::string& name, uint16_t mode = fmOpenReadWrite);
int64_t FileRead(THandle h, void* buffer, int64_t count);  // bytes read, -1 on error
// Reads at `offset` without using or moving the handle's position (pread): safe beside other
// threads reading the same open file. Bytes read (fewer only at the end), -1 on error.
int64_t FileReadAt(THandle h, void* buffer, int64_t count, int64_t offset);
int64_t FileWrite(THandle h, const void* buffer,
                  int64_t count);  // bytes written, -1 on error;
                                   // a short count leaves the reason too
// Copies up to count bytes from the current position of `from` to that of `to` inside the
// kernel (copy_file_range); stops early only at the end of `from`. Returns the bytes copied,
// -1 on error. GetLastOSError() is ENOTSUP when the pair cannot be copied this way at all
// (then nothing was copied and plain reads and writes must do it).
int64_t FileCopyRange(THandle from, THandle to, int64_t count);
int64_t FileSeek(THandle h, int64_t offset, int origin);  // origin 0/1/2; -1 on error
bool HandleIsTerminal(THandle h);                         // a terminal (isatty)
bool FileTruncate(THandle h, int64_t size);
// Gives the file disk blocks for [offset, offset + length), growing it to that end when it is
// shorter (posix_fallocate); false when the room is not there.
bool FileReserve(THandle h, int64_t offset, int64_t length);
bool FileCommit(THandle h);           // fsync
bool FileClose(THandle h);            // false when the system reports a failed close
int64_t FileSizeOf(THandle h);        // -1 on error
bool HandleIsRegularFile(THandle h);  // false for a pipe, a device, a socket, or on error
// Why an open file could not have been opened for writing: EACCES for a file without its
// owner's write bit (a DOS read-only file, as FileOpen has it), EROFS on a read-only file
// system; 0 when it could.
int WriteRefusalOf(THandle h);
// A second handle on the same open file (shared position and locks); -1 on error.
THandle FileDuplicate(THandle h);

struct TFileFacts;
// Opens an existing regular file (links followed) as FileOpen does, but never waits on a FIFO
// and never opens a device or socket: anything that is not a regular file fails at once, with
// notRegular set (a folder fails with EISDIR as in FileOpen). Never creates or truncates.
THandle FileOpenRegular(const std::string& name, uint16_t mode, bool& notRegular);
// The same for a file whose st_mode a search has just read (seenMode): that look stands for
// FileOpenRegular's own; what is opened is checked again all the same, and its facts go to
// `opened` when given.
THandle FileOpenSeenRegular(const std::string& name, uint32_t seenMode, uint16_t mode,
                            bool& notRegular, TFileFacts* opened = nullptr);
bool RegularFileExists(const std::string& name);  // a regular file (links followed)
// A character device or a FIFO (st_mode): what is written to it goes on to a terminal, a
// pipe or a driver; there is no file in it to replace.
bool IsCharDeviceOrFifo(uint32_t mode);
// "a character device", "a block device", "a FIFO", "a socket", "a folder", "a symbolic
// link", "a regular file" (st_mode); "a special file" for anything else.
std::string FileKindText(uint32_t mode);
// Opens an existing character device or FIFO (links followed) for writing, as cp does: a
// FIFO waits for its reader. Never creates, never opens a terminal as the controlling one;
// anything else fails with notStream set.
THandle FileOpenStreamForWriting(const std::string& name, bool& notStream);

// ---- existence, folders, names
bool FileExists(const std::string& name);       // exists and is not a folder (links followed)
bool DirectoryExists(const std::string& name);  // exists and is a folder (links followed)
bool ForceDirectories(const std::string& dir);  // creates every missing folder of the path;
                                                // linear; PATH_MAX or longer fails (ENAMETOOLONG)
bool CreateDir(const std::string& dir);
bool DeleteFile(const std::string& name);
bool RenameFile(const std::string& oldName, const std::string& newName);  // rename(2)
// rename(2) unless newName is there as something other than a regular file (links not
// followed): a device, a FIFO, a folder or a symbolic link is never replaced (EEXIST).
bool RenameOverRegularFile(const std::string& oldName, const std::string& newName);
bool SameFileSystem(const std::string& pathA, const std::string& pathB);  // of their folders
bool SameFile(const std::string& pathA,
              const std::string& pathB);  // both exist, one inode (links followed)
std::string GetCurrentDir();
std::string ExpandFileName(const std::string& name);  // absolute, "." and ".." folded
// What writing to name through the file system would reach: for a symbolic link (also a
// chain) the file it leads to, else name itself (also when the link leads nowhere).
std::string WriteTargetOf(const std::string& name);

// Path splitting; the only separator is '/'. There are no drives: ExtractFileDrive gives "".
std::string ExtractFilePath(std::string_view name);   // up to and including the last '/'
std::string ExtractFileDir(std::string_view name);    // without the trailing '/' (unless root)
std::string ExtractFileName(std::string_view name);   // after the last '/'
std::string ExtractFileExt(std::string_view name);    // from the last '.' of the name part
std::string ExtractFileDrive(std::string_view name);  // always ""
std::string ChangeFileExt(std::string_view name, std::string_view ext);
std::string IncludeTrailingPathDelimiter(std::string_view path);
std::string ExcludeTrailingPathDelimiter(std::string_view path);

// ---- creating below a chosen folder without following symbolic links
// An open folder through which names are made and looked at; closes itself.
class TFolderHandle {
  public:
    TFolderHandle() = default;
    explicit TFolderHandle(int fd) : FFd(fd) {}
    TFolderHandle(TFolderHandle&& other) noexcept;
    TFolderHandle& operator=(TFolderHandle&& other) noexcept;
    TFolderHandle(const TFolderHandle&) = delete;
    TFolderHandle& operator=(const TFolderHandle&) = delete;
    ~TFolderHandle();
    // No folder, because of `error` (an errno).
    static TFolderHandle Failed(int error);
    bool Valid() const { return FFd >= 0; }
    int Fd() const { return FFd; }
    int Error() const { return FError; }  // why it is not valid; 0 when it is

  private:
    int FFd = -1;
    int FError = 0;
};

// Opens `root` ("" is the current folder; a link there is followed: the caller chose it),
// then each '/'-separated component of `below` in turn, creating the missing ones when
// `create` is set. Cost is linear in the number of components. A component that is a
// symbolic link is never followed: the result is invalid and its Error() is ELOOP; ENOTDIR
// when it is something else that is not a folder.
TFolderHandle OpenFolderBelow(const std::string& root, std::string_view below, bool create);

enum class TNameKind { Missing, File, Folder, Link, Other };
struct TFileId {
    uint64_t Device = 0;
    uint64_t Inode = 0;
    bool operator==(const TFileId&) const = default;
};
// What `name` in `folder` is, links not followed; `id` and `mode` (st_mode) are filled for
// a name that exists. TNameKind::Other also stands for a failed look (GetLastOSError()).
TNameKind NameKindAt(const TFolderHandle& folder, const std::string& name, TFileId* id = nullptr,
                     uint32_t* mode = nullptr);
// What `name` itself is, links not followed; `mode` gets st_mode when given and it exists.
TNameKind NameKindOf(const std::string& name, uint32_t* mode = nullptr);
bool FileIdOf(const std::string& name, TFileId& id);  // links followed; false when missing
// One look at a name, links followed: what it is (Missing, File for a regular file, Folder,
// Other), its identity, size and st_mode.
struct TFileFacts {
    TNameKind Kind = TNameKind::Missing;
    TFileId Id;
    int64_t Size = 0;
    uint32_t Mode = 0;
    int64_t ModifiedNs = 0;  // st_mtime and st_ctime: a write, truncate or chmod moves one
    int64_t ChangedNs = 0;
    // The same file, with nothing written to it in between.
    bool Unchanged(const TFileFacts& other) const {
        return Kind == other.Kind && Id == other.Id && Size == other.Size &&
               ModifiedNs == other.ModifiedNs && ChangedNs == other.ChangedNs;
    }
};
TFileFacts FileFactsOf(const std::string& name);
TFileFacts FileFactsOfHandle(THandle h);  // of the file open there (Missing on failure)
// A new file, open for reading and writing; never an existing name, never through a link.
THandle CreateNewFileAt(const TFolderHandle& folder, const std::string& name);
bool RenameAt(const TFolderHandle& folder, const std::string& from, const std::string& to);
bool DeleteFileAt(const TFolderHandle& folder, const std::string& name);
// A new symbolic link `name` in `folder` holding `target`; never over an existing name.
bool CreateSymLinkAt(const TFolderHandle& folder, const std::string& target,
                     const std::string& name);
bool FileSetModeHandle(THandle h, uint32_t mode);  // permission bits (0777 only)

// ---- attributes and times
int FileGetAttr(const std::string& name);  // DOS bits as above, -1 when the file is missing
bool FileSetAttr(const std::string& name, int attr);  // only faReadOnly has an effect
bool FileSetAttrHandle(THandle h, int attr);
uint32_t FileGetMode(const std::string& name);             // st_mode, 0 when missing
bool FileSetMode(const std::string& name, uint32_t mode);  // permission bits (0777 only)

// MS-DOS packed date/time (date in the high 16 bits), local time.
int32_t FileAge(const std::string& name);  // modification time; -1 when it cannot be had
bool FileSetDate(const std::string& name, int32_t dosDateTime);
int32_t UnixToDosDateTime(int64_t unixTime);  // clamped to 1980..2107
int64_t DosDateTimeToUnix(int32_t dosDateTime);
// A point in time to the nanosecond: seconds since 1970 (UTC) and the part below them.
struct TFileTime {
    int64_t Seconds = 0;
    uint32_t Nanoseconds = 0;
    bool operator==(const TFileTime&) const = default;
};
// Sets the modification and access times of an open file or folder.
bool FileSetTimeHandle(THandle h, TFileTime modified);
int64_t UnixNow();  // seconds since 1970, UTC

// Date-time values count days since 1899-12-30, as the component model does.
using TDateTime = double;
TDateTime Now();
TDateTime FileDateToDateTime(int32_t dosDateTime);
int32_t DateTimeToFileDate(TDateTime value);
TDateTime UnixToDateTime(int64_t unixTime);
int64_t DateTimeToUnix(TDateTime value);

// ---- directory search
struct TSearchRec {
    int32_t Time = 0;  // DOS date/time of last modification
    int64_t Size = 0;
    int Attr = 0;
    std::string Name;
    int ExcludeAttr = 0;
    uint32_t Mode = 0;  // st_mode
    int64_t MTime = 0;  // unix seconds
    // search state
    struct State;
    std::shared_ptr<State> FindHandle;
};
// Returns 0 on success, else an errno-like code. The pattern in the last component uses
// '*' and '?'; "*.*" and "*" both match every name. Hidden, system and folder entries are
// listed only when the filter includes them.
int FindFirst(const std::string& path, int attr, TSearchRec& rec);
int FindNext(TSearchRec& rec);
void FindClose(TSearchRec& rec);
// The names a search for path would find, in the same order, without looking at any of them
// (no filter, no stat per name: for walks that judge by the name alone). "." and ".." are
// left out; a pattern without wildcards gives that name when something of the name exists.
std::vector<std::string> FindNames(const std::string& path);

// ---- symbolic links themselves (never followed)
bool IsSymLink(const std::string& name);
// The text the link holds; false when name is no link or cannot be read.
bool ReadSymLink(const std::string& name, std::string& target);
// A search record of the link itself: Mode S_IFLNK with its bits, Size the length of its
// text, Attr faArchive (it passes the filters of a plain file), times of the link.
bool SymLinkSearchRec(const std::string& name, TSearchRec& rec);

// ---- text: UTF-8, code points, code pages, case
std::u32string Utf8ToU32(std::string_view utf8);  // invalid bytes give U+FFFD
std::string U32ToUtf8(std::u32string_view text);
bool IsValidUtf8(std::string_view bytes);
char32_t LowerChar(char32_t c);  // Unicode simple lower case
std::string LowerCase(std::string_view utf8);
std::string AsciiUpperCase(std::string_view text);             // only a-z change
std::string AsciiLowerCase(std::string_view text);             // only A-Z change
int CompareTextAscii(std::string_view a, std::string_view b);  // ordinal, ASCII case folded

// OEM = CP437, ANSI = Windows-1252. The to-code-page routines report through `exact`
// whether every character had a place in the code page (unmapped ones become '?').
std::string OemToUtf8(std::string_view oem);
std::string Utf8ToOem(std::string_view utf8, bool* exact = nullptr);
std::string AnsiToUtf8(std::string_view ansi);
std::string Utf8ToAnsi(std::string_view utf8, bool* exact = nullptr);

// ---- volumes (no removable drives, no labels on this host)
int64_t DiskFree(
    const std::string& path);  // bytes free to this user in the folder's file system; -1
uint32_t AllocationUnit(const std::string& path);     // block size, 0 when unknown
bool IsRemovableDrive(const std::string& path);       // always false
std::string GetVolumeLabel(const std::string& path);  // always ""
bool SetVolumeLabel(const std::string& path, const std::string& label);  // always false

// ---- memory for large buffers kept across entries
// Grows to the largest size asked for and keeps it; contents are whatever was there before
// (never zero-filled again). Large sizes come straight from the system, backed by huge pages
// where the kernel allows, which spares most page faults on a buffer of many megabytes.
class TScratchMemory {
  public:
    TScratchMemory() = default;
    TScratchMemory(TScratchMemory&& other) noexcept;
    TScratchMemory& operator=(TScratchMemory&& other) noexcept;
    TScratchMemory(const TScratchMemory&) = delete;
    TScratchMemory& operator=(const TScratchMemory&) = delete;
    ~TScratchMemory();
    // `size` bytes, of which the first `keep` are those of the last Take; raises
    // std::bad_alloc when the system has no more to give.
    std::span<uint8_t> Take(size_t size, size_t keep = 0);
    // The whole pages within [offset, offset + length) go back to the system (they read as
    // zeros after): a large buffer emptied piece by piece costs no more memory than its rest.
    void Forget(size_t offset, size_t length);

  private:
    void Release();
    uint8_t* FData = nullptr;
    size_t FCapacity = 0;
};

// Maps in the whole pages of `bytes` for writing at once (one call rather than a fault per
// page); advice only, it changes no byte.
void MakePagesReady(std::span<uint8_t> bytes);

// A writable view of the first `size` bytes of an open file, shared with the file: what is
// stored there is the file's content. Only the part within the file's length (and with its
// disk blocks reserved, see FileReserve) may be touched: past it an access faults. Unmaps
// itself; empty when the system refuses.
class TFileView {
  public:
    TFileView() = default;
    static TFileView Map(THandle h, size_t size);
    TFileView(TFileView&& other) noexcept;
    TFileView& operator=(TFileView&& other) noexcept;
    TFileView(const TFileView&) = delete;
    TFileView& operator=(const TFileView&) = delete;
    ~TFileView();
    std::span<uint8_t> Bytes() const { return {FData, FSize}; }
    bool Empty() const { return FData == nullptr; }
    // Maps in the pages of [offset, offset + length) for writing at once, sparing a fault per
    // page later; advice only (it changes no byte).
    void Prefault(size_t offset, size_t length) const;
    void Unmap();

  private:
    uint8_t* FData = nullptr;
    size_t FSize = 0;
};

// ---- temporary names, random bytes, time
std::string TempPath();  // $TMPDIR or /tmp, with a trailing '/'
// Creates an empty, uniquely named file "<folder>/<prefix>XXXXXX" and returns its name; ""
// on failure.
std::string MakeTempName(const std::string& folder, const std::string& prefix);
// Creates "<folder>/<prefix>XXXXXX<suffix>" (X: letters and digits) with the permission bits
// mode (less the umask) and returns a handle that holds a lock on it for as long as it stays
// open; name receives the path. InvalidHandle on failure. A process that ends, however it
// ends, lets go of the lock: that is how RemoveOrphanedTempFiles tells its leftovers.
THandle CreateOwnedTempFile(const std::string& folder, const std::string& prefix,
                            const std::string& suffix, uint32_t mode, std::string& name);
// Deletes the regular files "<folder>/<prefix>XXXXXX<suffix>" whose lock is free: files that
// CreateOwnedTempFile made for a process that is gone. A file system without locks never
// gives a lock free, so nothing is deleted there. Returns the number deleted.
int RemoveOrphanedTempFiles(const std::string& folder, const std::string& prefix,
                            const std::string& suffix);
// Takes the exclusive lock of the lock file `name` (made with the permission bits 0644, less
// the umask, when missing; never through a link), waiting up to waitMs for a process that
// holds it, and returns the handle that holds it. A holder that lets go removes the file
// (UnlockAndRemove), so the name is checked to lead to the locked file, and a waiter that
// locked a removed one takes the new one. InvalidHandle when the wait ran out (GetLastOSError()
// EWOULDBLOCK) or the file cannot be made or locked. On a file system without locks the
// handle holds none: runs there go on as if they were alone.
THandle LockFileByName(const std::string& name, unsigned waitMs);
// Removes the lock file of a handle LockFileByName gave, then lets go of the lock.
void UnlockAndRemove(const std::string& name, THandle lock);
void RandomBytes(std::span<uint8_t> out);  // the operating system's CSPRNG
// The value of an environment variable; "" when it is not set.
std::string EnvironmentVariable(const char* name);
// The running program's own file (/proc/self/exe); "" when it cannot be found.
std::string ProgramFilePath();
uint64_t PerformanceCounter();  // monotonic nanoseconds
void SleepMs(unsigned ms);

}  // namespace vexa
