// The temporary file a new or replacing file is written to before it takes its final name in
// one rename. It is named ".<final name>.QVZxxxxxx.tmp": hidden, never a name a user's file
// would have, and tied to the file it stands in for. Its maker holds a lock on it, so a run
// that was killed leaves a file whose lock is free, and the next run for the same target
// removes it (RemoveOrphanedTempFilesFor). Nothing else is ever removed.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace vexa {

class TOwnedTempFile {
  public:
    // Creates the file in folder (the target's folder when empty) with the permission bits
    // mode, less the umask. Raises EFCreateError.
    TOwnedTempFile(const std::string& folder, const std::string& target, uint32_t mode);
    // Deletes the file unless it was committed.
    ~TOwnedTempFile();
    TOwnedTempFile(const TOwnedTempFile&) = delete;
    TOwnedTempFile& operator=(const TOwnedTempFile&) = delete;

    const std::string& Name() const { return FName; }
    // A handle to write the file through, at its start: the file is never opened a second
    // time by name (which another process could have swapped meanwhile). Raises
    // EFCreateError.
    THandle WriteHandle() const;
    // The file went to its final name: it is no longer this object's to delete.
    void Committed() { FCommitted = true; }

  private:
    std::string FName;
    THandle FLock = InvalidHandle;
    bool FCommitted = false;
};

// The lock that runs writing one target take in turn, from before they read what the target
// holds until their result has taken its name, so that a run that comes second builds on the
// first one's result. The target is the file itself (links resolved, ResultTargetOf): the
// file that holds the lock is ".<target name>.QVZlock" beside it, since the target is
// replaced by a rename and a lock on it would go with the old file. The lock file goes when
// the lock is let go; a killed run leaves it, and the next run for the target takes it over
// and removes it. Raises EFCreateError when another run holds the lock for longer than
// waitSeconds.
class TTargetLock {
  public:
    TTargetLock(const std::string& target, unsigned waitSeconds);
    ~TTargetLock();
    TTargetLock(const TTargetLock&) = delete;
    TTargetLock& operator=(const TTargetLock&) = delete;

  private:
    std::string FName;
    THandle FLock = InvalidHandle;
};

// Whether the file name is that of a target's lock file (which a walk of the target's folder
// may meet while the run holds it: it is no file of the folder).
bool IsTargetLockName(std::string_view fileName);

// Removes, in folder (the target's folder when empty), the temporary files that runs for
// target left behind when they were killed.
void RemoveOrphanedTempFilesFor(const std::string& folder, const std::string& target);

}  // namespace vexa
