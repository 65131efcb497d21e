// Helpers for tests that build archives with the peers (Python's zipfile, Info-ZIP, 7-Zip,
// bsdtar) and compare what comes out of the engine with what went in.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::test {

// Runs a Python 3 script (its text) with the given arguments; true when it exits with 0.
// The script is written into folder first.
bool RunPythonIn(const std::string& folder, const std::string& script,
                 const std::vector<std::string>& args = {});

// Lower-case hex SHA-256 of bytes.
std::string Sha256Hex(std::string_view bytes);

// Every file and folder below root: relative path -> contents; folders appear as "name/"
// with empty contents. Links are not followed.
std::map<std::string, std::string> ReadTree(const std::string& root);

// Unix permission bits (07777) and modification time (seconds) of a path; -1 when missing.
int PermissionBits(const std::string& path);
long long ModificationTime(const std::string& path);

// One peer's unpacking of an archive into a folder of its own.
struct PeerUnpack {
    std::string tool;
    std::string folder;
    std::string command;
    bool ok = false;  // the peer exited with 0
};
// Unpacks archive with each installed peer that restores Unix modes and links (unzip, 7zz,
// bsdtar), under umask 022, into folderStem + "-" + tool.
std::vector<PeerUnpack> UnpackWithModePeers(const std::string& archive,
                                            const std::string& folderStem);

// Packs the files below folder into archive (adding to it when it exists) with `method`:
// "xz" and "zstd" by tests/testlib/method_zip.py (no peer writes these as ZIP entries; a new
// archive only), anything else is 7-Zip's -mm value, with 7-Zip's `switches` added (such as
// "-ppw -mem=AES256"). True when the packer succeeded.
bool PackWithMethod(const std::string& folder, const std::string& archive,
                    const std::string& method, const std::string& switches = "");

// The library methods' archives PackWithMethod makes, each with the program that makes it.
struct TMethodArchive {
    const char* method;
    const char* needs;
};
inline constexpr TMethodArchive kMethodArchives[] = {{"BZip2", "7zz"},
                                                     {"LZMA", "7zz"},  // with the end marker
                                                     {"LZMA:eos=off", "7zz"},
                                                     {"xz", "python3"},
                                                     {"zstd", "zstd"}};

}  // namespace vexa::test
