#include <stdlib.h>
#include <sys/random.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace vexa {

std::string SysErrorMessage(int errorCode) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(errorCode, buf, sizeof buf);
    return text ? std::string(text) : std::string("Unknown error");
}

namespace {
std::string FolderOf(const std::string& path) {
    if (DirectoryExists(path)) return path;
    const std::string dir = ExtractFileDir(path);
    return dir.empty() ? std::string(".") : dir;
}
}  // namespace

int64_t DiskFree(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(FolderOf(path).c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

uint32_t AllocationUnit(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(FolderOf(path).c_str(), &st) != 0) return 0;
    return static_cast<uint32_t>(st.f_bsize);
}

bool IsRemovableDrive(const std::string&) {
    return false;
}
std::string GetVolumeLabel(const std::string&) {
    return {};
}
bool SetVolumeLabel(const std::string&, const std::string&) {
    return false;
}

std::string TempPath() {
    const char* env = std::getenv("TMPDIR");
    std::string dir = (env && *env && DirectoryExists(env)) ? env : "/tmp";
    return IncludeTrailingPathDelimiter(dir);
}

std::string MakeTempName(const std::string& folder, const std::string& prefix) {
    std::string templ = IncludeTrailingPathDelimiter(folder.empty() ? TempPath() : folder);
    templ += prefix + "XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    const int fd = ::mkstemp(buf.data());
    if (fd < 0) return {};
    ::close(fd);
    return buf.data();
}

std::string EnvironmentVariable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

std::string ProgramFilePath() {
    std::vector<char> buf(4096);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return {};
        if (static_cast<size_t>(n) < buf.size())
            return std::string(buf.data(), static_cast<size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

void RandomBytes(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();  // no entropy source at all: nothing safe is left to do
        }
        done += static_cast<size_t>(n);
    }
}

uint64_t PerformanceCounter() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void SleepMs(unsigned ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace vexa
