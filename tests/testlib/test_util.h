// Helpers shared by the tests: a fresh temporary folder per test, whole-file I/O, running a
// command and capturing its standard output.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vexa::test {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
  public:
    explicit TempDir(const std::string& base = "");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return FPath; }
    std::string operator/(const std::string& name) const { return FPath + "/" + name; }

  private:
    std::string FPath;
};

// Lowers the largest file this process may write, so that a write fails part way as on a
// full disk (root included, EFBIG); restored on destruction.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit FSaved{};
    void (*FOldHandler)(int) = nullptr;
};

// A character device that discards what is written (as /dev/null: 1,3), reads zeros (1,5) or
// refuses writes as a full disk (1,7), made at path in the test's own folder; false when
// this user may not make device nodes.
bool MakeCharDevice(const std::string& path, unsigned minor);

// A string's bytes as the face takes them, and the face's bytes back as a string.
inline std::span<const std::byte> Bytes(const std::string& s) {
    return std::as_bytes(std::span(s.data(), s.size()));
}
inline std::string Text(const std::vector<std::byte>& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);  // creates parent folders
std::string RandomBytesString(size_t n, uint32_t seed);             // reproducible

struct CommandResult {
    int exitCode = -1;
    std::string out;  // standard output only
};
// Runs a shell command line; stderr goes to /dev/null unless the command redirects it.
CommandResult RunCommand(const std::string& commandLine);
bool HaveTool(const std::string& name);  // on PATH
std::string ShellQuote(const std::string& s);
std::vector<std::string> SplitLines(const std::string& text);

// Path of the built tarnel executable and of the project source folder.
std::string TarnelExe();
std::string SfxStubExe();  // the self-extracting stub built beside tarnel
std::string SourceDir();
// Archives of old programs with the legacy methods (tests/fixtures/legacy, see its README).
std::string LegacyFixtureDir();

}  // namespace vexa::test
