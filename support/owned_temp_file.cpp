/*
 * Creates, locks and removes the helper files that stand beside a target while it is being
 * replaced. The temporary file, the target lock and the orphan cleanup all derive folder and
 * prefix through FolderFor and PrefixFor, which is how a later run finds what an earlier one left.
 * Both classes tie their file to their own lifetime, and Committed is what keeps the temporary
 * file's destructor from deleting by name.
 */
#include "support/owned_temp_file.h"

#include <cerrno>

#include "support/exceptions.h"

namespace vexa {

namespace {

// Room for the name within the 255 bytes a file name may have.
constexpr size_t kMaxTargetPart = 200;
const std::string kSuffix = ".tmp";
// Must equal the end of PrefixFor plus the "lock" that TTargetLock appends, or IsTargetLockName no
// longer recognises the lock files.
constexpr std::string_view kLockSuffix = ".QVZlock";

// ".<name>.QVZ": the target's name cut to size, never inside a UTF-8 sequence.
std::string PrefixFor(const std::string& target) {
    std::string name = ExtractFileName(target);
    if (name.size() > kMaxTargetPart) {
        // name[cut] is the first byte dropped. While it is a continuation byte the cut moves back,
        // so a character that straddles the limit goes entirely: one at bytes 199 to 201 leaves
        // 199 bytes.
        size_t cut = kMaxTargetPart;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return "." + name + ".QVZ";
}

std::string FolderFor(const std::string& folder, const std::string& target) {
    if (!folder.empty()) return folder;
    const std::string dir = ExtractFileDir(target);
    return dir.empty() ? std::string(".") : dir;
}

}  // namespace

TOwnedTempFile::TOwnedTempFile(const std::string& folder, const std::string& target,
                               uint32_t mode) {
    const std::string dir = FolderFor(folder, target);
    FLock = CreateOwnedTempFile(dir, PrefixFor(target), kSuffix, mode, FName);
    if (FLock == InvalidHandle) {
        const int error = GetLastOSError();
        throw EFCreateError(Format("Cannot create a temporary file in %s. %s", dir.c_str(),
                                   SysErrorMessage(error).c_str()),
                            error);
    }
}

THandle TOwnedTempFile::WriteHandle() const {
    // The caller gets a handle of its own, while FLock stays with this object until the destructor
    // closes it.
    const THandle h = FileDuplicate(FLock);
    if (h == InvalidHandle) {
        const int error = GetLastOSError();
        throw EFCreateError(
            Format("Cannot create file \"%s\". %s", FName.c_str(), SysErrorMessage(error).c_str()),
            error);
    }
    return h;
}

TOwnedTempFile::~TOwnedTempFile() {
    if (!FCommitted) DeleteFile(FName);
    // The lock goes last: until the file is gone, no cleaner may take it for an orphan.
    FileClose(FLock);
}

bool IsTargetLockName(std::string_view fileName) {
    // The length test asks for at least one character between the dot and the suffix: ".a.QVZlock"
    // passes, ".QVZlock" alone does not.
    return fileName.starts_with('.') && fileName.ends_with(kLockSuffix) &&
           fileName.size() > 1 + kLockSuffix.size();
}

TTargetLock::TTargetLock(const std::string& target, unsigned waitSeconds)
    : FName(FolderFor("", target) + PathDelim + PrefixFor(target) + "lock") {
    FLock = LockFileByName(FName, waitSeconds * 1000);
    // Past this point the constructor throws, so the destructor never runs and a lock file held by
    // another run is not removed here.
    if (FLock != InvalidHandle) return;
    const int error = GetLastOSError();
    if (error == EWOULDBLOCK)
        throw EFCreateError(Format("Cannot create file \"%s\". Another run is writing it, and "
                                   "this one gave up after waiting %u s",
                                   target.c_str(), waitSeconds),
                            error);
    throw EFCreateError(Format("Cannot lock \"%s\" for writing \"%s\". %s", FName.c_str(),
                               target.c_str(), SysErrorMessage(error).c_str()),
                        error);
}

TTargetLock::~TTargetLock() {
    UnlockAndRemove(FName, FLock);
}

void RemoveOrphanedTempFilesFor(const std::string& folder, const std::string& target) {
    RemoveOrphanedTempFiles(FolderFor(folder, target), PrefixFor(target), kSuffix);
}

}  // namespace vexa
