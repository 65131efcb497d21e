// What a path names: a regular file or something else, and which file it is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace vexa {

namespace {

int AccessFlagsOf(uint16_t mode) {
    switch (mode & 0x0F) {
        case fmOpenWrite:
            return O_WRONLY;
        case fmOpenReadWrite:
            return O_RDWR;
        default:
            return O_RDONLY;
    }
}

THandle Refuse(int errorCode) {
    SetLastOSError(errorCode);
    return InvalidHandle;
}

}  // namespace

THandle FileOpenRegular(const std::string& name, uint16_t mode, bool& notRegular) {
    notRegular = false;
    // Looking first keeps devices unopened: opening some of them has effects of its own.
    struct stat st {};
    if (name.empty() || ::stat(name.c_str(), &st) != 0)
        return Refuse(name.empty() ? ENOENT : errno);
    if (S_ISDIR(st.st_mode)) return Refuse(EISDIR);
    notRegular = !S_ISREG(st.st_mode);
    if (notRegular) return Refuse(EINVAL);
    const int access = AccessFlagsOf(mode);
    // A DOS read-only file, as FileOpen has it.
    if (access != O_RDONLY && (st.st_mode & S_IWUSR) == 0) return Refuse(EACCES);

    // The name may have been swapped for a FIFO since: the open must not wait for a writer,
    // and what was opened is checked again.
    const int fd = ::open(name.c_str(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Refuse(errno);
    struct stat opened {};
    const int error = ::fstat(fd, &opened) != 0 ? errno
                      : S_ISREG(opened.st_mode) ? 0
                      : S_ISDIR(opened.st_mode) ? EISDIR
                                                : EINVAL;
    if (error != 0) {
        notRegular = error == EINVAL;
        ::close(fd);
        return Refuse(error);
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool RegularFileExists(const std::string& name) {
    struct stat st {};
    return !name.empty() && ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool GetFileId(const std::string& name, TFileId& id) {
    struct stat st {};
    if (name.empty() || ::stat(name.c_str(), &st) != 0) {
        SetLastOSError(name.empty() ? ENOENT : errno);
        return false;
    }
    id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return true;
}

}  // namespace vexa
