/*
 * Builds and unpacks archives by running other programs through command lines, and reads back
 * contents, modes and times for comparison. Success is judged by exit code alone, so callers check
 * the resulting files themselves, with ReadTree for contents and PermissionBits or
 * ModificationTime for metadata.
 */
#include "testlib/peer_archives.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>

#include "testlib/test_util.h"

namespace vexa::test {

namespace fs = std::filesystem;

bool RunPythonIn(const std::string& folder, const std::string& script,
                 const std::vector<std::string>& args) {
    // The script isn't removed here, so a later ReadTree or packing of this folder would pick it
    // up too.
    const std::string file = folder + "/peer_script.py";
    WriteFile(file, script);
    std::string cmd = "python3 " + ShellQuote(file);
    for (const auto& a : args) cmd += " " + ShellQuote(a);
    return RunCommand(cmd + " >/dev/null").exitCode == 0;
}

std::string Sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        // High half first: byte 0xAF gives "a", then "f".
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

std::map<std::string, std::string> ReadTree(const std::string& root) {
    std::map<std::string, std::string> tree;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(item.path(), root).generic_string();
        if (item.is_directory()) {
            // The slash keeps a folder apart from an empty file, which would otherwise look the
            // same in the map.
            tree[rel + "/"] = "";
        } else {
            tree[rel] = ReadFile(item.path().string());
        }
    }
    return tree;
}

int PermissionBits(const std::string& path) {
    struct stat st {};
    // lstat describes a link itself, not its target, so restored links can be checked as well.
    if (::lstat(path.c_str(), &st) != 0) return -1;
    // The mask drops the file type and keeps the set-id and sticky bits: 0100755 becomes 0755.
    return static_cast<int>(st.st_mode & 07777);
}

long long ModificationTime(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return static_cast<long long>(st.st_mtime);
}

std::vector<PeerUnpack> UnpackWithModePeers(const std::string& archive,
                                            const std::string& folderStem) {
    struct Peer {
        const char* tool;
        const char* command;  // {a}: the archive, {o}: the folder to fill
    } peers[] = {
        {"unzip", "unzip -qo {a} -d {o}"},
        {"7zz", "7zz x -y -bso0 -bsp0 {a} -o{o}"},
        {"bsdtar", "mkdir -p {o} && bsdtar -xf {a} -C {o}"},
    };
    std::vector<PeerUnpack> done;
    for (const Peer& p : peers) {
        if (!HaveTool(p.tool)) continue;
        PeerUnpack u{p.tool, folderStem + "-" + p.tool, p.command};
        // Each token is replaced until none is left, because the bsdtar command names {o} twice.
        // The 3 is the length of both tokens. With stem "/t/out", 7zz fills "/t/out-7zz", and the
        // quoted path follows -o directly, which the shell joins into one argument.
        for (auto [token, value] : {std::pair{"{a}", archive}, {"{o}", u.folder}})
            for (size_t at; (at = u.command.find(token)) != std::string::npos;)
                u.command.replace(at, 3, ShellQuote(value));
        // The umask is set within the command, so it reaches the peer without changing the test
        // process.
        u.ok = RunCommand("umask 022; " + u.command).exitCode == 0;
        done.push_back(std::move(u));
    }
    return done;
}

bool PackWithMethod(const std::string& folder, const std::string& archive,
                    const std::string& method, const std::string& switches) {
    // Changing into folder first makes the entry names relative to it. A relative archive path
    // would then be resolved there too, so callers need an absolute one. The switches stay
    // unquoted so that the shell splits them into separate arguments.
    if (method != "xz" && method != "zstd") {
        return RunCommand("cd " + ShellQuote(folder) + " && 7zz a -tzip -mm=" + method + " " +
                          switches + " " + ShellQuote(archive) + " . > /dev/null")
                   .exitCode == 0;
    }
    // The switches play no part for these two methods.
    return RunCommand("python3 " + ShellQuote(SourceDir() + "/tests/testlib/method_zip.py") + " " +
                      ShellQuote(folder) + " " + ShellQuote(archive) + " " + method)
               .exitCode == 0;
}

}  // namespace vexa::test
