// Temporary files that a later run can clean up after a process that was killed while it
// held one: the maker keeps an exclusive lock on its file, and the kernel lets go of that lock
// however the process ends. A file of the pattern whose lock is free is therefore an orphan.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include "platform/os_error.h"
#include "platform/platform.h"

namespace vexa {

namespace {

constexpr size_t kRandomChars = 6;
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kAttempts = 100;

std::string RandomPart() {
    std::array<uint8_t, kRandomChars> bytes{};
    RandomBytes(bytes);
    std::string part;
    for (const uint8_t b : bytes) part += kAlphabet[b % kAlphabet.size()];
    return part;
}

bool IsRandomPart(std::string_view s) {
    return s.size() == kRandomChars && s.find_first_not_of(kAlphabet) == std::string_view::npos;
}

// The name still leads to the open file: nobody removed or replaced it meanwhile.
bool NameLeadsTo(const std::string& name, int fd) {
    struct stat byName {
    }, byHandle{};
    return ::lstat(name.c_str(), &byName) == 0 && ::fstat(fd, &byHandle) == 0 &&
           byName.st_dev == byHandle.st_dev && byName.st_ino == byHandle.st_ino;
}

std::string FolderPrefix(const std::string& folder) {
    return folder.empty() ? std::string("./") : IncludeTrailingPathDelimiter(folder);
}

}  // namespace

THandle CreateOwnedTempFile(const std::string& folder, const std::string& prefix,
                            const std::string& suffix, uint32_t mode, std::string& name) {
    const std::string dir = FolderPrefix(folder);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::string candidate = dir + prefix + RandomPart() + suffix;
        const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              static_cast<mode_t>(mode & 0777));
        if (fd < 0) {
            if (errno == EEXIST) continue;
            RememberOSError(errno);
            return InvalidHandle;
        }
        // Held by a cleaner that is about to remove it: take another name. A file system
        // without locks refuses in other ways; its cleaners cannot lock either, so the file
        // is safe there unlocked.
        const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        // A cleaner may have removed the name between the create and the lock.
        if (taken || !NameLeadsTo(candidate, fd)) {
            ::close(fd);
            continue;
        }
        name = candidate;
        return fd;
    }
    RememberOSError(EEXIST);
    return InvalidHandle;
}

int RemoveOrphanedTempFiles(const std::string& folder, const std::string& prefix,
                            const std::string& suffix) {
    const std::string dir = FolderPrefix(folder);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return 0;
    int removed = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view entry = e->d_name;
        if (entry.size() != prefix.size() + kRandomChars + suffix.size() ||
            !entry.starts_with(prefix) || !entry.ends_with(suffix) ||
            !IsRandomPart(entry.substr(prefix.size(), kRandomChars)))
            continue;
        const std::string path = dir + std::string(entry);
        // Read-write: some file systems emulate these locks with ones that need it.
        const int fd =
            ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            NameLeadsTo(path, fd) && ::unlink(path.c_str()) == 0)
            ++removed;
        ::close(fd);
    }
    ::closedir(d);
    return removed;
}

namespace {

// The lock file's handle: read-write where it may (some file systems emulate these locks
// with ones that need it), else read-only, which a local file system's locks accept.
int OpenLockFile(const std::string& name) {
    constexpr int kFlags = O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ::open(name.c_str(), O_RDWR | kFlags, 0644);
    if (fd < 0 && errno == EACCES) fd = ::open(name.c_str(), O_RDONLY | kFlags, 0644);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Whether the lock on fd is held now: 1 yes, 0 busy, -1 failed (errno). A file system
// without locks counts as held.
int TryLock(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 1;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return 0;
        if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS) return 1;
        return -1;
    }
}

}  // namespace

THandle LockFileByName(const std::string& name, unsigned waitMs) {
    const uint64_t deadline = PerformanceCounter() + uint64_t{waitMs} * 1000000;
    unsigned pause = 5;
    for (;;) {
        const int fd = OpenLockFile(name);
        if (fd < 0) {
            RememberOSError(errno);
            return InvalidHandle;
        }
        int held = TryLock(fd);
        while (held == 0 && PerformanceCounter() < deadline) {
            SleepMs(pause);
            pause = std::min(pause * 2, 200u);
            held = TryLock(fd);
        }
        if (held != 1) {
            RememberOSError(held == 0 ? EWOULDBLOCK : errno);
            ::close(fd);
            return InvalidHandle;
        }
        // The holder before may have removed the name (and another process made it anew).
        if (NameLeadsTo(name, fd)) return fd;
        ::close(fd);
    }
}

void UnlockAndRemove(const std::string& name, THandle lock) {
    // Removed while it is held: whoever waits on this file finds it gone and takes the next.
    ::unlink(name.c_str());
    ::close(lock);
}

}  // namespace vexa
