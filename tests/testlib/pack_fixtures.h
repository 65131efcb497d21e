// Shared helpers of the writer tests: peers as judges of what was written, reading entries
// back through Python, and file trees with chosen times.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexa::test {

// unzip -t, 7zz t, bsdtar -tf and Python's testzip() all accept the archive (each check
// runs when its tool is installed).
void ExpectPeersAccept(const std::string& archive);

// The data of one entry as Python's zipfile extracts it; "<missing>" when it cannot.
std::string PythonRead(const std::string& archive, const std::string& name);

// Every file under root as a path relative to root, sorted; folders are not listed.
std::vector<std::string> ListFiles(const std::string& root);

// Gives the file the modification time (seconds since 1970, an even number keeps the DOS
// time exact).
void SetModified(const std::string& path, int64_t unixTime);

// Names of the files in folder whose name starts with prefix (temporary files left behind).
std::vector<std::string> FilesStartingWith(const std::string& folder, const std::string& prefix);

// Names of the writer's temporary files in folder ("QVZ…" or ".<archive>.QVZ…tmp").
std::vector<std::string> TemporaryFilesIn(const std::string& folder);

}  // namespace vexa::test
