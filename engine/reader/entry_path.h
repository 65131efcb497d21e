// Where an entry lands on disk. Stored names come from whoever wrote the archive, so every
// folder is reduced to a path that stays inside the destination: no "..", no leading '/',
// no drive letter, and no component that a NUL byte could cut down to "." or "..".
#pragma once

#include <string>
#include <string_view>

namespace vexa {

// The stored folder ("a/b/", maybe "/abs/", "C:/x/", "../../") as a relative folder below
// the destination: "" or components joined by '/' with a trailing '/'.
std::string ContainedRelativeFolder(std::string_view storedDir);

// The folder that receives files: destDir followed by relFolder. An empty destDir means the
// current folder (relFolder alone); "/" is the root and gets no second separator.
std::string FolderUnderDestination(std::string_view destDir, std::string_view relFolder);

// A file part that cannot name a file of its own inside a folder: "", ".", ".." (also when a
// NUL byte would cut it down to one of those).
bool IsUnusableFileName(std::string_view name);

}  // namespace vexa
