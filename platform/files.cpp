/*
 * Wraps the POSIX file calls for the rest of the program: opening, reading, writing, renaming,
 * path text, DOS attributes and dates, and folder searches. Failures come back as false, -1 or
 * InvalidHandle, and many also leave their code in a per-thread slot that GetLastOSError reads, so
 * it should be fetched before another failure replaces it. DOS dates and date-time values are
 * local time and are converted by way of Unix seconds. A search starts with FindFirst, which puts
 * its state in the record; FindNext continues from there until FindClose drops it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <vector>

#include "platform/os_error.h"
#include "platform/platform.h"

namespace vexa {

namespace {
// A success does not clear this, so the value means something only right after a reported failure.
thread_local int lastError = 0;

// Must run straight after the failed call, before anything else can change errno. It hands back
// the caller's own failure value, so one return statement both records and reports.
template <typename T>
T Fail(T value) {
    lastError = errno;
    return value;
}

// Follows links: a link is judged by its target, and a dangling one counts as absent.
bool StatOf(const std::string& name, struct stat& st) {
    return !name.empty() && ::stat(name.c_str(), &st) == 0;
}

// Applies the DOS idea of a read-only file: the owner's write bit decides, whoever is running the
// program. A missing file gives false, so creating it can go ahead.
bool OwnerCannotWrite(const std::string& name) {
    struct stat st {};
    return StatOf(name, st) && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0;
}

// Only the low four bits choose the access; a value other than the two write modes means reading.
int AccessFlags(uint16_t mode) {
    switch (mode & 0x0F) {
        case fmOpenWrite:
            return O_WRONLY;
        case fmOpenReadWrite:
            return O_RDWR;
        default:
            return O_RDONLY;
    }
}
}  // namespace

int GetLastOSError() {
    return lastError;
}

// The constant false lets a bool function record a code and fail in one return.
bool RememberOSError(int code) {
    lastError = code;
    return false;
}

// fmCreate is compared as a whole mask, so a mode that shares only some of its bits is not taken
// for a creation.
bool ModeWrites(uint16_t mode) {
    return (mode & fmCreate) == fmCreate || (mode & 0x0F) == fmOpenWrite ||
           (mode & 0x0F) == fmOpenReadWrite;
}

THandle FileOpen(const std::string& name, uint16_t mode) {
    if ((mode & fmCreate) == fmCreate) return FileCreate(name, mode);
    const int flags = AccessFlags(mode);
    // The superuser would get past the kernel's own permission check, so the read-only rule has to
    // be applied here.
    if (flags != O_RDONLY && OwnerCannotWrite(name)) {
        lastError = EACCES;
        return InvalidHandle;
    }
    const int fd = ::open(name.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return Fail(InvalidHandle);
    struct stat st {};
    // POSIX lets a folder be opened for reading, and only the first read would fail. Refusing it
    // here gives the caller EISDIR at once.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        lastError = EISDIR;
        return InvalidHandle;
    }
    return fd;
}

namespace {
THandle RefuseOpen(int errorCode) {
    lastError = errorCode;
    return InvalidHandle;
}
}  // namespace

// Takes the first look at the name itself, then leaves the checks and the open to
// FileOpenSeenRegular.
THandle FileOpenRegular(const std::string& name, uint16_t mode, bool& notRegular) {
    notRegular = false;
    // Looking first keeps devices unopened: opening some of them has effects of its own.
    struct stat st {};
    if (name.empty() || ::stat(name.c_str(), &st) != 0)
        return RefuseOpen(name.empty() ? ENOENT : errno);
    return FileOpenSeenRegular(name, st.st_mode, mode, notRegular);
}

// For callers that already hold the mode from a stat, which saves a second one. `notRegular`
// becomes true only for something that is neither a file nor a folder; a folder is reported by
// EISDIR with the flag still false. `opened`, if given, is filled only on success.
THandle FileOpenSeenRegular(const std::string& name, uint32_t seenMode, uint16_t mode,
                            bool& notRegular, TFileFacts* opened) {
    notRegular = false;
    if (name.empty()) return RefuseOpen(ENOENT);
    if (S_ISDIR(seenMode)) return RefuseOpen(EISDIR);
    notRegular = !S_ISREG(seenMode);
    if (notRegular) return RefuseOpen(EINVAL);
    const int access = AccessFlags(mode);
    // A DOS read-only file, as FileOpen has it.
    if (access != O_RDONLY && (seenMode & S_IWUSR) == 0) return RefuseOpen(EACCES);

    // The name may have been swapped for a FIFO since: the open must not wait for a writer,
    // and what was opened is checked again.
    const int fd = ::open(name.c_str(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return RefuseOpen(errno);
    struct stat openedStat {};
    // An fstat failure keeps its own errno. A FIFO found here gives EINVAL, which in turn sets
    // `notRegular`.
    const int error = ::fstat(fd, &openedStat) != 0 ? errno
                      : S_ISREG(openedStat.st_mode) ? 0
                      : S_ISDIR(openedStat.st_mode) ? EISDIR
                                                    : EINVAL;
    if (error != 0) {
        notRegular = error == EINVAL;
        ::close(fd);
        // Uses the saved code, since the close before it may have changed errno.
        return RefuseOpen(error);
    }
    // O_NONBLOCK means nothing to a regular file's reads and writes: it stays.
    if (opened != nullptr) *opened = FileFactsOfStat(openedStat);
    return fd;
}

bool RegularFileExists(const std::string& name) {
    struct stat st {};
    return !name.empty() && ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Block devices and sockets are left out, so FileOpenStreamForWriting refuses them.
bool IsCharDeviceOrFifo(uint32_t mode) {
    return S_ISCHR(mode) || S_ISFIFO(mode);
}

// The link answer can only appear for a mode taken with lstat, because stat reports the target.
std::string FileKindText(uint32_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "a special file";
}

// Opens an existing character device or FIFO for output. There is no O_NONBLOCK, so opening a FIFO
// waits until something reads from it. A missing name fails with `notStream` still false.
THandle FileOpenStreamForWriting(const std::string& name, bool& notStream) {
    notStream = false;
    struct stat st {};
    if (name.empty() || ::stat(name.c_str(), &st) != 0)
        return RefuseOpen(name.empty() ? ENOENT : errno);
    notStream = !IsCharDeviceOrFifo(st.st_mode);
    if (notStream) return RefuseOpen(EINVAL);
    // No O_CREAT: a name that stopped being a device meanwhile is not made a file.
    const int fd = ::open(name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return RefuseOpen(errno);
    // Asks the descriptor again, because the name may have come to mean something else between the
    // stat and the open.
    if (::fstat(fd, &st) != 0 || !IsCharDeviceOrFifo(st.st_mode)) {
        notStream = true;
        ::close(fd);
        return RefuseOpen(EINVAL);
    }
    return fd;
}

// An existing file is emptied by O_TRUNC and keeps its permissions. A new one gets 0666 less the
// umask: with umask 022 that is 0644.
THandle FileCreate(const std::string& name, uint16_t mode) {
    if (OwnerCannotWrite(name)) {
        lastError = EACCES;
        return InvalidHandle;
    }
    // Anything but plain fmOpenWrite gets read access too, so the content can be read back through
    // the same handle.
    const int access = (mode & 0x0F) == fmOpenWrite ? O_WRONLY : O_RDWR;
    const int fd = ::open(name.c_str(), access | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd < 0 ? Fail(InvalidHandle) : fd;
}

namespace {

// Reads until count bytes or the end of the file; readOnce(p, n, done) reads once.
template <typename TReadOnce>
int64_t ReadFully(void* buffer, int64_t count, TReadOnce readOnce) {
    // A zero or negative count must stop here, before it could be cast to a huge size_t.
    if (count <= 0) return 0;
    int64_t total = 0;
    auto* p = static_cast<char*>(buffer);
    while (total < count) {
        // The bytes done so far are passed along for positioned reads. Of 100 bytes wanted, a
        // first read of 60 is followed by one for 40 at p + 60.
        const ssize_t n = readOnce(p + total, static_cast<size_t>(count - total), total);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Bytes already read are not thrown away: the short count is returned and the error is
            // not recorded. Only a failure with nothing read gives -1.
            return total > 0 ? total : Fail<int64_t>(-1);
        }
        if (n == 0) break;
        total += n;
    }
    return total;
}

}  // namespace

int64_t FileRead(THandle h, void* buffer, int64_t count) {
    return ReadFully(buffer, count, [h](char* p, size_t n, int64_t) { return ::read(h, p, n); });
}

// pread neither uses nor moves the file position. With offset 1000 and 60 bytes done, the next
// read starts at 1060.
int64_t FileReadAt(THandle h, void* buffer, int64_t count, int64_t offset) {
    return ReadFully(buffer, count, [h, offset](char* p, size_t n, int64_t done) {
        return ::pread(h, p, n, static_cast<off_t>(offset + done));
    });
}

bool HandleIsTerminal(THandle h) {
    return ::isatty(h) == 1;
}

// Repeats until all bytes are written, since one write may take fewer. A result below `count`
// means the writing stopped early; -1 means it failed before the first byte.
int64_t FileWrite(THandle h, const void* buffer, int64_t count) {
    if (count <= 0) return 0;
    int64_t total = 0;
    const auto* p = static_cast<const char*>(buffer);
    while (total < count) {
        const ssize_t n = ::write(h, p + total, static_cast<size_t>(count - total));
        if (n < 0) {
            if (errno == EINTR) continue;
            // Record why even a partial write stopped: callers report short writes.
            return Fail<int64_t>(total > 0 ? total : -1);
        }
        // Without this, a write that keeps accepting nothing would loop for ever.
        if (n == 0) break;
        total += n;
    }
    return total;
}

// Origin 1 counts from the current position, 2 from the end, and any other value from the start.
// The result is the new absolute position.
int64_t FileSeek(THandle h, int64_t offset, int origin) {
    const int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
    const off_t r = ::lseek(h, static_cast<off_t>(offset), whence);
    return r < 0 ? Fail<int64_t>(-1) : static_cast<int64_t>(r);
}

bool FileTruncate(THandle h, int64_t size) {
    return ::ftruncate(h, static_cast<off_t>(size)) == 0 || Fail(false);
}

// Also lengthens the file when offset + length lies beyond its end.
bool FileReserve(THandle h, int64_t offset, int64_t length) {
    const int error = ::posix_fallocate(h, static_cast<off_t>(offset), static_cast<off_t>(length));
    if (error == 0) return true;
    // posix_fallocate returns its error instead of setting errno, which is where Fail looks.
    errno = error;
    return Fail(false);
}

bool FileCommit(THandle h) {
    return ::fsync(h) == 0 || Fail(false);
}

bool FileClose(THandle h) {
    // A negative handle counts as closed already, so cleanup code may pass one that was never
    // opened.
    if (h < 0) return true;
    // The descriptor is released even when close reports an error; never retry it.
    return ::close(h) == 0 || Fail(false);
}

// Returns an error code, not a bool: 0 means that neither the owner's write bit nor a read-only
// mount speaks against writing. GetLastOSError is not changed.
int WriteRefusalOf(THandle h) {
    struct stat st {};
    if (::fstat(h, &st) != 0) return errno;
    if ((st.st_mode & S_IWUSR) == 0) return EACCES;
    struct statvfs fs {};
    if (::fstatvfs(h, &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0) return EROFS;
    return 0;
}

// The null offsets make the kernel use and advance both file positions, so a caller can carry on
// from where a short count ended.
int64_t FileCopyRange(THandle from, THandle to, int64_t count) {
    int64_t total = 0;
    while (total < count) {
        const ssize_t n =
            ::copy_file_range(from, nullptr, to, nullptr, static_cast<size_t>(count - total), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // These codes mean that this way of copying does not fit the two files, for example
            // EXDEV across file systems or EBADF for a target opened for appending.
            const bool unsupported = errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                                     errno == EOPNOTSUPP || errno == ETXTBSY || errno == EBADF;
            // ENOTSUP is reported only while nothing has moved, so both positions are unchanged
            // and the caller may copy by other means from the same place.
            if (unsupported && total == 0) {
                lastError = ENOTSUP;
                return -1;
            }
            return total > 0 ? total : Fail<int64_t>(-1);
        }
        // Zero means the source has ended, so the total may be less than `count`.
        if (n == 0) break;
        total += n;
    }
    return total;
}

int64_t FileSizeOf(THandle h) {
    struct stat st {};
    return ::fstat(h, &st) == 0 ? static_cast<int64_t>(st.st_size) : Fail<int64_t>(-1);
}

bool HandleIsRegularFile(THandle h) {
    struct stat st {};
    return ::fstat(h, &st) == 0 && S_ISREG(st.st_mode);
}

// Both descriptors share one file position, so a seek on either moves the other. Each must be
// closed on its own.
THandle FileDuplicate(THandle h) {
    const int fd = ::fcntl(h, F_DUPFD_CLOEXEC, 0);
    return fd >= 0 ? fd : Fail(InvalidHandle);
}

// Anything but a folder counts, devices and FIFOs included; RegularFileExists is the stricter
// test.
bool FileExists(const std::string& name) {
    struct stat st {};
    return StatOf(name, st) && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& name) {
    struct stat st {};
    return StatOf(name, st) && S_ISDIR(st.st_mode);
}

bool CreateDir(const std::string& dir) {
    return ::mkdir(dir.c_str(), 0777) == 0 || Fail(false);
}

// Makes each missing folder on the way: "a/b/c" tries "a", then "a/b", then "a/b/c".
bool ForceDirectories(const std::string& dir) {
    std::string d = ExcludeTrailingPathDelimiter(dir);
    if (d.empty()) return dir == "/";
    // Checked before the first mkdir, so a path that is too long leaves no folders half made.
    if (d.size() >= PATH_MAX) return RememberOSError(ENAMETOOLONG);
    if (DirectoryExists(d)) return true;
    // Forward, one prefix after another, cut in place: linear, whatever the depth.
    for (size_t end = 1; end <= d.size(); ++end) {
        // Starting at 1 skips the slash of an absolute path. At end == d.size() the character read
        // is the string's terminator, and the whole path is the last prefix.
        if (end < d.size() && d[end] != PathDelim) continue;
        const char kept = d[end];
        d[end] = '\0';
        // EEXIST also comes when a file has this name. The next prefix then fails with ENOTDIR,
        // and for the last one the check after the loop catches it.
        const bool made = ::mkdir(d.c_str(), 0777) == 0 || errno == EEXIST;
        const int err = errno;
        d[end] = kept;
        if (!made) return RememberOSError(err);
    }
    return DirectoryExists(d) || RememberOSError(ENOTDIR);
}

bool DeleteFile(const std::string& name) {
    return ::unlink(name.c_str()) == 0 || Fail(false);
}

// An existing target file is replaced in one step. Names on different file systems fail with
// EXDEV, as rename does not copy.
bool RenameFile(const std::string& oldName, const std::string& newName) {
    return ::rename(oldName.c_str(), newName.c_str()) == 0 || Fail(false);
}

bool RenameOverRegularFile(const std::string& oldName, const std::string& newName) {
    struct stat st {};
    // lstat sees the name itself, so a link is refused even when it leads to a regular file. A
    // missing name passes.
    if (::lstat(newName.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        lastError = EEXIST;
        return false;
    }
    return RenameFile(oldName, newName);
}

// Renaming a finished file over the result replaces what a link points to and leaves the link in
// place. A name that is no link comes back unchanged, and so does a dangling link, since realpath
// fails on it.
std::string WriteTargetOf(const std::string& name) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return name;
    char* resolved = ::realpath(name.c_str(), nullptr);
    if (resolved == nullptr) return name;
    std::string target(resolved);
    std::free(resolved);
    return target;
}

// Neither path has to exist: the nearest existing parent answers for it. For "/data/new/x.zip"
// with only "/data" present, the device of "/data" is used.
bool SameFileSystem(const std::string& pathA, const std::string& pathB) {
    auto deviceOf = [](const std::string& p, dev_t& dev) {
        struct stat st {};
        std::string probe = p;
        while (!probe.empty()) {
            if (::stat(probe.c_str(), &st) == 0) {
                dev = st.st_dev;
                return true;
            }
            const std::string up = ExtractFileDir(probe);
            // ExtractFileDir gives "/" for "/", so the climb has to end here.
            if (up == probe) break;
            probe = up;
        }
        if (::stat(".", &st) != 0) return false;
        dev = st.st_dev;
        return true;
    };
    dev_t a = 0, b = 0;
    return deviceOf(ExpandFileName(pathA), a) && deviceOf(ExpandFileName(pathB), b) && a == b;
}

// Compares device and inode, so hard links to one file and a link with its target are the same. If
// either path is missing the answer is false.
bool SameFile(const std::string& pathA, const std::string& pathB) {
    struct stat a {
    }, b{};
    return StatOf(pathA, a) && StatOf(pathB, b) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string GetCurrentDir() {
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        // ERANGE only asks for a larger buffer; any other failure falls back to ".".
        if (errno != ERANGE) return ".";
        buf.resize(buf.size() * 2);
    }
    return buf.data();
}

// Works on the text alone: "/a/./b/../c/" becomes "/a/c/". Links are not resolved, so ".." removes
// the name before it even when that name is a link.
std::string ExpandFileName(const std::string& name) {
    std::string full = (!name.empty() && name[0] == '/') ? name : GetCurrentDir() + "/" + name;
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= full.size()) {
        size_t j = full.find('/', i);
        if (j == std::string::npos) j = full.size();
        const std::string part = full.substr(i, j - i);
        if (part == "..") {
            // At the root there is nothing to remove, so "/../a" becomes "/a".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    if (out.empty()) out = "/";
    // A closing slash is kept, because the components no longer show whether there was one.
    if (full.size() > 1 && full.back() == '/' && out != "/") out += '/';
    return out;
}

// Keeps the slash: "a/b.txt" gives "a/". ExtractFileDir drops it and gives "a", except that "/x"
// gives "/".
std::string ExtractFilePath(std::string_view name) {
    const size_t p = name.rfind('/');
    return p == std::string_view::npos ? std::string() : std::string(name.substr(0, p + 1));
}

std::string ExtractFileDir(std::string_view name) {
    const size_t p = name.rfind('/');
    if (p == std::string_view::npos) return {};
    if (p == 0) return "/";
    return std::string(name.substr(0, p));
}

std::string ExtractFileName(std::string_view name) {
    const size_t p = name.rfind('/');
    return std::string(p == std::string_view::npos ? name : name.substr(p + 1));
}

std::string ExtractFileExt(std::string_view name) {
    // Looking for either character keeps a dot in a folder name out: "v1.2/readme" stops at the
    // slash and has no extension, while "a.tar.gz" gives ".gz".
    const size_t p = name.find_last_of("./");
    if (p == std::string_view::npos || name[p] != '.') return {};
    return std::string(name.substr(p));
}

std::string ExtractFileDrive(std::string_view) {
    return {};
}

// `ext` brings its own dot: "a/b.txt" with ".zip" gives "a/b.zip". A name without an extension has
// it appended.
std::string ChangeFileExt(std::string_view name, std::string_view ext) {
    const size_t p = name.find_last_of("./");
    const size_t cut = (p == std::string_view::npos || name[p] != '.') ? name.size() : p;
    return std::string(name.substr(0, cut)) + std::string(ext);
}

std::string IncludeTrailingPathDelimiter(std::string_view path) {
    std::string out(path);
    if (out.empty() || out.back() != '/') out += '/';
    return out;
}

std::string ExcludeTrailingPathDelimiter(std::string_view path) {
    std::string out(path);
    // Removes one slash at most and leaves "/" whole, since an empty string would no longer name
    // the root.
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

namespace {
int AttrOf(const std::string& name, const struct stat& st) {
    int attr = 0;
    if (S_ISDIR(st.st_mode)) {
        attr |= faDirectory;
    } else if (S_ISREG(st.st_mode)) {
        attr |= faArchive;
    } else {
        attr |= faSysFile;
    }
    if ((st.st_mode & S_IWUSR) == 0) attr |= faReadOnly;
    const std::string base = ExtractFileName(name);
    // A leading dot marks a hidden name, but "." and ".." are folder entries and not hidden ones.
    if (base.size() > 1 && base[0] == '.' && base != "..") attr |= faHidden;
    return attr;
}
}  // namespace

int FileGetAttr(const std::string& name) {
    struct stat st {};
    if (!StatOf(ExcludeTrailingPathDelimiter(name), st)) return Fail(-1);
    // Without the cut, ".cache/" would have an empty last component and would not be seen as
    // hidden.
    return AttrOf(ExcludeTrailingPathDelimiter(name), st);
}

namespace {
// The DOS read-only bit as POSIX permissions: all write bits off, or the owner's back on.
mode_t ModeWithAttr(mode_t mode, int attr) {
    // Drops the file type but keeps setuid, setgid and sticky. Read-only turns 0664 into 0444;
    // clearing it gives 0644, as the group's write bit is not remembered.
    mode &= 07777;
    return (attr & faReadOnly) ? mode & static_cast<mode_t>(~0222) : mode | S_IWUSR;
}
}  // namespace

bool FileSetAttr(const std::string& name, int attr) {
    struct stat st {};
    if (!StatOf(name, st)) return Fail(false);
    return ::chmod(name.c_str(), ModeWithAttr(st.st_mode, attr)) == 0 || Fail(false);
}

bool FileSetAttrHandle(THandle h, int attr) {
    struct stat st {};
    if (::fstat(h, &st) != 0) return Fail(false);
    return ::fchmod(h, ModeWithAttr(st.st_mode, attr)) == 0 || Fail(false);
}

// Gives 0 for a missing file, and otherwise the type bits along with the permissions.
uint32_t FileGetMode(const std::string& name) {
    struct stat st {};
    return StatOf(name, st) ? st.st_mode : 0;
}

bool FileSetMode(const std::string& name, uint32_t mode) {
    return ::chmod(name.c_str(), static_cast<mode_t>(mode & 0777)) == 0 || Fail(false);
}

// Packs local time with the date in the upper 16 bits. 2024-03-05 14:30:10 gives the date 44 << 9
// | 3 << 5 | 5 = 22629 and the time 14 << 11 | 30 << 5 | 5 = 29637.
int32_t UnixToDosDateTime(int64_t unixTime) {
    const time_t t = static_cast<time_t>(unixTime);
    struct tm tm {};
    if (!localtime_r(&t, &tm)) return -1;
    int year = tm.tm_year + 1900;
    // Years are counted from 1980, so earlier times become 1980-01-01 00:00:00.
    if (year < 1980) return static_cast<int32_t>((0u << 25) | (1u << 21) | (1u << 16));
    // The year has seven bits, and 1980 + 127 = 2107 is the last that fits. Later times become the
    // final moment of that year.
    if (year > 2107) {
        year = 2107;
        tm.tm_mon = 11, tm.tm_mday = 31, tm.tm_hour = 23, tm.tm_min = 59, tm.tm_sec = 58;
    }
    const uint32_t date = (static_cast<uint32_t>(year - 1980) << 9) |
                          (static_cast<uint32_t>(tm.tm_mon + 1) << 5) |
                          static_cast<uint32_t>(tm.tm_mday);
    // Seconds are stored in steps of two to fit five bits, so an odd second is rounded down: 11
    // comes back as 10.
    const uint32_t time = (static_cast<uint32_t>(tm.tm_hour) << 11) |
                          (static_cast<uint32_t>(tm.tm_min) << 5) |
                          static_cast<uint32_t>(tm.tm_sec / 2);
    return static_cast<int32_t>((date << 16) | time);
}

namespace {

// Local calendar time to seconds since 1970. mktime would look at the time-zone file again
// on every call (a stat per extracted entry); localtime_r reads it once per process. The
// offset is the one in force at the result, found in at most two steps (three around a
// change of offset).
int64_t LocalTimeToUnix(struct tm tm) {
    // Reads the local fields as if they were UTC, which leaves the result off by just the zone's
    // offset.
    const time_t asUtc = ::timegm(&tm);
    time_t guess = asUtc;
    for (int step = 0; step < 3; ++step) {
        struct tm local {};
        if (::localtime_r(&guess, &local) == nullptr) break;
        // For 12:00 at two hours ahead of UTC, the first step gives 10:00 UTC. The second finds
        // the same offset there and stops.
        const time_t next = asUtc - local.tm_gmtoff;
        if (next == guess) break;
        guess = next;
    }
    return static_cast<int64_t>(guess);
}

}  // namespace

int64_t DosDateTimeToUnix(int32_t dos) {
    const auto v = static_cast<uint32_t>(dos);
    struct tm tm {};
    // tm_year counts from 1900 and the DOS field from 1980, hence 80. Fields out of range are
    // carried over by timegm: a value of 0 has month 0 and day 0 and becomes 1979-11-30.
    tm.tm_year = static_cast<int>((v >> 25) & 0x7F) + 80;
    tm.tm_mon = static_cast<int>((v >> 21) & 0x0F) - 1;
    tm.tm_mday = static_cast<int>((v >> 16) & 0x1F);
    tm.tm_hour = static_cast<int>((v >> 11) & 0x1F);
    tm.tm_min = static_cast<int>((v >> 5) & 0x3F);
    tm.tm_sec = static_cast<int>(v & 0x1F) * 2;
    return LocalTimeToUnix(tm);
}

int32_t FileAge(const std::string& name) {
    struct stat st {};
    if (!StatOf(name, st)) return Fail(-1);
    return UnixToDosDateTime(st.st_mtim.tv_sec);
}

bool FileSetDate(const std::string& name, int32_t dos) {
    struct timespec ts[2];
    // Sets the access time along with the modification time, both to whole seconds.
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(DosDateTimeToUnix(dos));
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    return ::utimensat(AT_FDCWD, name.c_str(), ts, 0) == 0 || Fail(false);
}

bool FileSetTimeHandle(THandle h, TFileTime modified) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(modified.Seconds);
    // futimens refuses a nanosecond part of a full second or more, apart from special markers
    // above that range; the remainder can be neither.
    ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(modified.Nanoseconds % 1000000000u);
    return ::futimens(h, ts) == 0 || Fail(false);
}

int64_t UnixNow() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

namespace {
constexpr double kUnixEpochDays = 25569.0;  // 1970-01-01 as a date-time value
}

TDateTime UnixToDateTime(int64_t unixTime) {
    // Date-time values are local, like the DOS times they come from.
    const time_t t = static_cast<time_t>(unixTime);
    struct tm tm {};
    localtime_r(&t, &tm);
    // Whole days are the integer part and the time of day is the fraction: 129600 seconds at
    // offset 0 give 25569 + 1.5 = 25570.5.
    return kUnixEpochDays + static_cast<double>(unixTime + tm.tm_gmtoff) / 86400.0;
}

int64_t DateTimeToUnix(TDateTime value) {
    // A day fraction is seldom exact in binary, so it is rounded to the nearest second; cutting it
    // off could lose one.
    const auto local = static_cast<int64_t>(std::llround((value - kUnixEpochDays) * 86400.0));
    const time_t guess = static_cast<time_t>(local);
    struct tm tm {};
    localtime_r(&guess, &tm);
    return local - tm.tm_gmtoff;
}

TDateTime Now() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return UnixToDateTime(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 86400e9;
}

TDateTime FileDateToDateTime(int32_t dos) {
    return UnixToDateTime(DosDateTimeToUnix(dos));
}

int32_t DateTimeToFileDate(TDateTime value) {
    return UnixToDosDateTime(DateTimeToUnix(value));
}

// ---- directory search

struct TSearchRec::State {
    // Stays null in a search for one exact name, which has no folder to read on from.
    DIR* dir = nullptr;
    std::string folder;  // with trailing '/'
    std::string pattern;
    int attr = 0;
    // Runs when the last record sharing this state lets go of it, so copies of a record keep the
    // folder open.
    ~State() {
        if (dir) ::closedir(dir);
    }
};

namespace {
bool HasSearchWildcard(const std::string& pattern) {
    return pattern.find_first_of("*?") != std::string::npos;
}

// Only '*' and '?' are wildcards of a search: '[' and '\' are ordinary name characters.
std::string ToFnmatchPattern(const std::string& pattern) {
    // A bracket set holding only '[' matches that character itself: "a[1]*" becomes "a[[]1]*".
    std::string out;
    for (const char c : pattern) {
        if (c == '[')
            out += "[[]";
        else
            out += c;
    }
    return out;
}

bool PatternMatches(const std::string& pattern, const char* name) {
    // "*.*" has to match names without a dot as well, which fnmatch would not do.
    if (pattern == "*" || pattern == "*.*") return true;
    return ::fnmatch(pattern.c_str(), name, FNM_NOESCAPE) == 0;
}

// Fills rec from the entry `full` when the filter lets it through.
bool TakeEntry(TSearchRec& rec, const std::string& full, const char* name, int filter) {
    struct stat s {};
    // A dangling link fails stat and is then described by itself; being neither folder nor file,
    // it gets faSysFile.
    if (::stat(full.c_str(), &s) != 0 && ::lstat(full.c_str(), &s) != 0) return false;
    const int attr = AttrOf(full, s);
    // Entries with special bits show only when the filter asks for them.
    if ((attr & ~filter & (faHidden | faSysFile | faDirectory | faVolumeID)) != 0) return false;
    rec.Name = name;
    rec.Attr = attr;
    rec.Size = S_ISDIR(s.st_mode) ? 0 : static_cast<int64_t>(s.st_size);
    rec.Mode = s.st_mode;
    rec.MTime = s.st_mtim.tv_sec;
    rec.Time = UnixToDosDateTime(s.st_mtim.tv_sec);
    return true;
}

// Skips entries that miss the pattern or the filter. When the filter admits folders, "." and ".."
// are returned too, so a caller that descends must pass over them.
int NextMatch(TSearchRec& rec) {
    auto& st = *rec.FindHandle;
    if (st.dir == nullptr) return ENOENT;  // a search for one exact name has no second result
    while (dirent* e = ::readdir(st.dir)) {
        if (!PatternMatches(st.pattern, e->d_name)) continue;
        if (TakeEntry(rec, st.folder + e->d_name, e->d_name, st.attr)) return 0;
    }
    return ENOENT;
}
}  // namespace

// Returns 0 or an error code directly instead of through GetLastOSError. The record is closed
// first, so one still in use from an earlier search can be passed again.
int FindFirst(const std::string& path, int attr, TSearchRec& rec) {
    FindClose(rec);
    auto st = std::make_shared<TSearchRec::State>();
    const size_t slash = path.rfind('/');
    st->folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    st->pattern = slash == std::string::npos ? path : path.substr(slash + 1);
    st->attr = attr;
    rec.ExcludeAttr = ~attr & (faHidden | faSysFile | faDirectory | faVolumeID);
    if (!HasSearchWildcard(st->pattern)) {
        // One exact name: look at it directly instead of reading the whole folder, which
        // would make checking every file of a large folder quadratic.
        if (st->pattern.empty() || !TakeEntry(rec, path, st->pattern.c_str(), attr)) return ENOENT;
        // The state is stored without an open folder, so that a FindNext after this ends with
        // ENOENT.
        rec.FindHandle = std::move(st);
        return 0;
    }
    st->pattern = ToFnmatchPattern(st->pattern);
    st->dir = ::opendir(st->folder.empty() ? "." : st->folder.c_str());
    if (!st->dir) return errno ? errno : ENOENT;
    rec.FindHandle = std::move(st);
    const int r = NextMatch(rec);
    // With no match the folder is closed at once, so after a failure the caller has nothing to
    // release.
    if (r != 0) FindClose(rec);
    return r;
}

int FindNext(TSearchRec& rec) {
    if (!rec.FindHandle) return ENOENT;
    return NextMatch(rec);
}

void FindClose(TSearchRec& rec) {
    rec.FindHandle.reset();
}

// Returns bare names, without the folder, in the order the system lists them. No attribute filter
// applies, so hidden names are included, and a folder that cannot be opened gives an empty list.
std::vector<std::string> FindNames(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string pattern = slash == std::string::npos ? path : path.substr(slash + 1);
    std::vector<std::string> names;
    if (!HasSearchWildcard(pattern)) {
        struct stat s {};
        // lstat lets a dangling link count as an existing name.
        if (!pattern.empty() && ::lstat(path.c_str(), &s) == 0) names.push_back(pattern);
        return names;
    }
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) return names;
    const std::string fnPattern = ToFnmatchPattern(pattern);
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (PatternMatches(fnPattern, e->d_name)) names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

bool IsSymLink(const std::string& name) {
    struct stat st {};
    return ::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool ReadSymLink(const std::string& name, std::string& target) {
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t n = ::readlink(name.c_str(), buffer.data(), buffer.size());
    // readlink cuts a long target silently, so a completely filled buffer may hold only part of it
    // and is refused.
    if (n < 0 || static_cast<size_t>(n) >= buffer.size()) return Fail(false);
    target.assign(buffer.data(), static_cast<size_t>(n));
    return true;
}

// Describes the link and not its target, unlike FindFirst on the same name. Size is the length of
// the target text. A name that is no link gives false without recording an error.
bool SymLinkSearchRec(const std::string& name, TSearchRec& rec) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) return Fail(false);
    if (!S_ISLNK(st.st_mode)) return false;
    rec.Name = ExtractFileName(name);
    rec.Attr = faArchive;
    rec.Size = static_cast<int64_t>(st.st_size);
    rec.Mode = st.st_mode;
    rec.MTime = st.st_mtim.tv_sec;
    rec.Time = UnixToDosDateTime(st.st_mtim.tv_sec);
    return true;
}

}  // namespace vexa
