#include "testlib/peer_archives.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>

#include "testlib/test_util.h"

namespace vexa::test {

namespace fs = std::filesystem;

bool RunPythonIn(const std::string& folder, const std::string& script,
                 const std::vector<std::string>& args) {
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
            tree[rel + "/"] = "";
        } else {
            tree[rel] = ReadFile(item.path().string());
        }
    }
    return tree;
}

int PermissionBits(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

long long ModificationTime(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return static_cast<long long>(st.st_mtime);
}

}  // namespace vexa::test
