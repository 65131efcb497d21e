/*
 * Gives tests their surroundings and cleans up behind them: temporary folders, a lowered file-size
 * limit, whole-file reads and writes, and shell commands. Commands travel as shell text, so paths
 * go through ShellQuote before RunCommand runs them, and SplitLines then cuts the captured output.
 * FileSizeLimit changes state of the whole process, so overlapping objects must end in reverse
 * order of creation, or the wrong values come back.
 */
#include "testlib/test_util.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "testlib/remove_tree.h"

namespace vexa::test {

namespace fs = std::filesystem;

bool MakeCharDevice(const std::string& path, unsigned minor) {
    return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0;
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &FSaved);
    // The default action of SIGXFSZ ends the process, so it must be ignored before the limit
    // drops; only then does a write past the limit return EFBIG.
    FOldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = FSaved;
    // Only the soft limit changes. The hard one stays, so the destructor can raise the soft limit
    // again without privileges.
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
}

FileSizeLimit::~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &FSaved);
    std::signal(SIGXFSZ, FOldHandler);
}

TempDir::TempDir(const std::string& base) {
    std::string root = base;
    if (root.empty()) {
        const char* env = std::getenv("TMPDIR");
        root = (env && *env) ? env : "/tmp";
    }
    std::string templ = root + "/vexa-test-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs a writable, null-terminated
    // copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed in " + root);
    FPath = buf.data();
}

// Read-only parts and trees deeper than a path can name must not survive the clean-up.
TempDir::~TempDir() {
    RemoveTree(FPath);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    fs::path p(path);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string RandomBytesString(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

CommandResult RunCommand(const std::string& commandLine) {
    CommandResult r;
    // The parentheses make the redirection cover a whole pipeline or list. A 2>&1 inside the
    // command still wins, as it is applied later.
    const std::string cmd = "(" + commandLine + ") 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int status = pclose(p);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

bool HaveTool(const std::string& name) {
    return RunCommand("command -v " + ShellQuote(name)).exitCode == 0;
}

std::string ShellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        // A single quote cannot stand inside single quotes, so it closes them, adds an escaped
        // quote and reopens them: it's becomes 'it'\''s'.
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::string TarnelExe() {
    return VEXA_TARNEL_EXE;
}
std::string SfxStubExe() {
    return VEXA_SFX_STUB;
}
std::string SourceDir() {
    return VEXA_SOURCE_DIR;
}

std::string LegacyFixtureDir() {
    return SourceDir() + "/tests/fixtures/legacy";
}

}  // namespace vexa::test
