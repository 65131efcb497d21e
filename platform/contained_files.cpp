// Names made relative to an open folder, one component at a time, so that a symbolic link
// planted anywhere below the chosen folder can never send a write elsewhere.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/os_error.h"
#include "platform/platform.h"

namespace vexa {

namespace {

// Stores the code both in errno and in the per-thread slot behind GetLastOSError, and yields
// false, so a bool wrapper can end in `call == 0 || SetError(errno)`.
bool SetError(int code) {
    errno = code;
    return RememberOSError(code);
}

// O_DIRECTORY makes the open fail on anything that is not a folder; O_CLOEXEC keeps the descriptor
// out of programs started later.
constexpr int FolderOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Opens `name` in `dirFd` as a folder, never through a link; tells a link (ELOOP) from
// anything else that is not a folder (ENOTDIR).
int OpenChildFolder(int dirFd, const std::string& name) {
    // O_NOFOLLOW guards the last component only, so `name` must be a single component for the
    // promise to hold.
    const int fd = ::openat(dirFd, name.c_str(), FolderOpenFlags | O_NOFOLLOW);
    if (fd >= 0) return fd;
    // Saved first, because the fstatat below may overwrite errno.
    const int err = errno;
    struct stat st {};
    // With both flags set, a link may be reported as either code, so the name itself is looked at
    // to decide.
    if ((err == ELOOP || err == ENOTDIR) &&
        ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        SetError(S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR);
    } else {
        SetError(err);
    }
    return -1;
}

}  // namespace

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
TFolderHandle::TFolderHandle(TFolderHandle&& other) noexcept
    : FFd(std::exchange(other.FFd, -1)), FError(std::exchange(other.FError, 0)) {}

TFolderHandle& TFolderHandle::operator=(TFolderHandle&& other) noexcept {
    // Without this check a self-move would close the very descriptor it is meant to keep.
    if (this != &other) {
        if (FFd >= 0) ::close(FFd);
        FFd = std::exchange(other.FFd, -1);
        FError = std::exchange(other.FError, 0);
    }
    return *this;
}

// The code is kept in the handle as well, where later failures on the same thread cannot overwrite
// it.
TFolderHandle TFolderHandle::Failed(int error) {
    SetError(error);
    TFolderHandle failed;
    failed.FError = error;
    return failed;
}

TFolderHandle::~TFolderHandle() {
    if (FFd >= 0) ::close(FFd);
}

// Walks `below` one component at a time, each opened relative to the folder before it. The root
// may itself be reached through a link; only the components under it may not.
TFolderHandle OpenFolderBelow(const std::string& root, std::string_view below, bool create) {
    TFolderHandle folder(::open(root.empty() ? "." : root.c_str(), FolderOpenFlags));
    if (!folder.Valid()) return TFolderHandle::Failed(errno);
    std::string component;
    while (!below.empty()) {
        const size_t slash = below.find('/');
        component.assign(below.substr(0, slash));
        below = slash == std::string_view::npos ? std::string_view{} : below.substr(slash + 1);
        // Leading, doubled and trailing slashes give empty components: "a//b/" opens just "a" and
        // then "b".
        if (component.empty()) continue;
        // EEXIST is no failure here: the name may be a folder already, and if it is a link or a
        // file, OpenChildFolder refuses it next.
        if (create && ::mkdirat(folder.Fd(), component.c_str(), 0777) != 0 && errno != EEXIST)
            return TFolderHandle::Failed(errno);
        const int next = OpenChildFolder(folder.Fd(), component);
        if (next < 0) return TFolderHandle::Failed(GetLastOSError());
        // The move assignment closes the parent, so the number of open descriptors does not grow
        // with the depth.
        folder = TFolderHandle(next);
    }
    return folder;
}

// Looks at the name itself, not at a link's target. Only ENOENT counts as Missing; another failure
// gives Other, so an unreadable name is not taken for a free one. `id` and `mode` may be null and
// are written only on success.
TNameKind NameKindAt(const TFolderHandle& folder, const std::string& name, TFileId* id,
                     uint32_t* mode) {
    struct stat st {};
    if (::fstatat(folder.Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        SetError(errno);
        return GetLastOSError() == ENOENT ? TNameKind::Missing : TNameKind::Other;
    }
    if (id) *id = TFileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    if (mode) *mode = st.st_mode;
    if (S_ISLNK(st.st_mode)) return TNameKind::Link;
    if (S_ISDIR(st.st_mode)) return TNameKind::Folder;
    if (S_ISREG(st.st_mode)) return TNameKind::File;
    return TNameKind::Other;
}

TNameKind NameKindOf(const std::string& name, uint32_t* mode) {
    struct stat st {};
    if (name.empty() || ::lstat(name.c_str(), &st) != 0) {
        SetError(name.empty() ? ENOENT : errno);
        return GetLastOSError() == ENOENT ? TNameKind::Missing : TNameKind::Other;
    }
    if (mode) *mode = st.st_mode;
    if (S_ISLNK(st.st_mode)) return TNameKind::Link;
    if (S_ISDIR(st.st_mode)) return TNameKind::Folder;
    if (S_ISREG(st.st_mode)) return TNameKind::File;
    return TNameKind::Other;
}

// Follows links, so a link and its target give the same device and inode pair. On failure `id` is
// left alone.
bool FileIdOf(const std::string& name, TFileId& id) {
    struct stat st {};
    if (name.empty() || ::stat(name.c_str(), &st) != 0)
        return SetError(errno == 0 ? ENOENT : errno);
    id = TFileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return true;
}

namespace {

int64_t Nanoseconds(const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

// Expects a stat that followed links: a link's own mode would come out as Other. ChangedNs is the
// time of the last status change, not of creation.
TFileFacts FileFactsOfStat(const struct stat& st) {
    TFileFacts facts;
    facts.Kind = S_ISDIR(st.st_mode)   ? TNameKind::Folder
                 : S_ISREG(st.st_mode) ? TNameKind::File
                                       : TNameKind::Other;
    facts.Id = TFileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    facts.Size = static_cast<int64_t>(st.st_size);
    facts.Mode = st.st_mode;
    facts.ModifiedNs = Nanoseconds(st.st_mtim);
    facts.ChangedNs = Nanoseconds(st.st_ctim);
    return facts;
}

TFileFacts FileFactsOf(const std::string& name) {
    struct stat st {};
    if (name.empty() || ::stat(name.c_str(), &st) != 0) return {};
    return FileFactsOfStat(st);
}

TFileFacts FileFactsOfHandle(THandle h) {
    struct stat st {};
    if (::fstat(h, &st) != 0) return {};
    return FileFactsOfStat(st);
}

// O_EXCL makes an existing name fail with EEXIST, even a dangling link, so the file returned is
// always new.
THandle CreateNewFileAt(const TFolderHandle& folder, const std::string& name) {
    const int fd = ::openat(folder.Fd(), name.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) SetError(errno);
    return fd;
}

// An existing file called `to` is replaced in one step; if `to` is a link, the link itself is
// replaced.
bool RenameAt(const TFolderHandle& folder, const std::string& from, const std::string& to) {
    return ::renameat(folder.Fd(), from.c_str(), folder.Fd(), to.c_str()) == 0 || SetError(errno);
}

bool CreateSymLinkAt(const TFolderHandle& folder, const std::string& target,
                     const std::string& name) {
    return ::symlinkat(target.c_str(), folder.Fd(), name.c_str()) == 0 || SetError(errno);
}

bool DeleteFileAt(const TFolderHandle& folder, const std::string& name) {
    return ::unlinkat(folder.Fd(), name.c_str(), 0) == 0 || SetError(errno);
}

// Only the permission bits pass, so setuid, setgid and sticky are dropped: 04755 becomes 0755.
bool FileSetModeHandle(THandle h, uint32_t mode) {
    return ::fchmod(h, static_cast<mode_t>(mode & 0777)) == 0 || SetError(errno);
}

}  // namespace vexa
