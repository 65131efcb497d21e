/*
 * Answers the layer's questions to the system itself: error texts, volume figures, temporary
 * names, environment, random bytes and clock, and manages memory mapped in whole pages. The free
 * functions keep nothing between calls. The two buffer classes each own one mapping as a pointer
 * and a length, null and zero when empty. Moving swaps those out of the source, so a single object
 * unmaps the pages.
 */
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>
#include <utility>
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
// A file about to be created has no path to query yet, so its folder stands in: "/data/out.bin"
// gives "/data", a bare "out.bin" gives ".".
std::string FolderOf(const std::string& path) {
    if (DirectoryExists(path)) return path;
    const std::string dir = ExtractFileDir(path);
    return dir.empty() ? std::string(".") : dir;
}
}  // namespace

int64_t DiskFree(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(FolderOf(path).c_str(), &st) != 0) return -1;
    // f_bavail counts units of f_frsize, not f_bsize, and leaves out blocks reserved for root.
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
    // mkstemp overwrites the six X's in place, so it needs a writable, terminated copy. The file
    // stays after the close to hold the name; deleting it is up to the caller.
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
        // readlink cuts a long path silently and adds no terminator, so a result that fills the
        // buffer counts as cut: 4096 bytes of 4096 means another try with 8192.
        if (static_cast<size_t>(n) < buf.size())
            return std::string(buf.data(), static_cast<size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

void RandomBytes(std::span<uint8_t> out) {
    size_t done = 0;
    // getrandom may deliver less than asked or be interrupted by a signal, so the loop continues
    // from what is done.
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

TScratchMemory::TScratchMemory(TScratchMemory&& other) noexcept
    : FData(std::exchange(other.FData, nullptr)), FCapacity(std::exchange(other.FCapacity, 0)) {}

TScratchMemory& TScratchMemory::operator=(TScratchMemory&& other) noexcept {
    if (this != &other) {
        Release();
        FData = std::exchange(other.FData, nullptr);
        FCapacity = std::exchange(other.FCapacity, 0);
    }
    return *this;
}

TScratchMemory::~TScratchMemory() {
    Release();
}

void TScratchMemory::Release() {
    if (FData != nullptr) ::munmap(FData, FCapacity);
    FData = nullptr;
    FCapacity = 0;
}

// A size that fits returns the same mapping with its bytes in place, whatever `keep` says. Growing
// moves the buffer, so spans from earlier calls become invalid.
std::span<uint8_t> TScratchMemory::Take(size_t size, size_t keep) {
    if (size <= FCapacity) return {FData, size};
    constexpr size_t kHugePage = size_t{2} << 20;
    // Room to grow by half again, so that a run of growing entries maps only a few times.
    size_t capacity = std::max(size, FCapacity + FCapacity / 2);
    // With 4 MiB held, a request for 5 MiB yields max(5, 6) = 6 MiB; one for 7 MiB is rounded up
    // to 8.
    capacity = (capacity + kHugePage - 1) / kHugePage * kHugePage;
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Thrown before the old mapping is touched, so the buffer and its contents survive a failure.
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, capacity, MADV_HUGEPAGE);  // advice only: refused, the pages are plain
    // Must come before Release, which unmaps the source.
    if (keep > 0) std::memcpy(p, FData, std::min({keep, size, FCapacity}));
    Release();
    FData = static_cast<uint8_t*>(p);
    FCapacity = capacity;
    return {FData, size};
}

void MakePagesReady(std::span<uint8_t> bytes) {
    constexpr uintptr_t kPage = 4096;
    // Rounds inward, leaving partly covered pages out: 0x3000 bytes at 0x1800 give 0x2000 to
    // 0x4000, two pages.
    const auto first = (reinterpret_cast<uintptr_t>(bytes.data()) + kPage - 1) / kPage * kPage;
    const auto end = (reinterpret_cast<uintptr_t>(bytes.data()) + bytes.size()) / kPage * kPage;
    if (first < end) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
}

void TScratchMemory::Forget(size_t offset, size_t length) {
    constexpr size_t kPage = 4096;
    // Capping length first keeps a huge value from wrapping the sum.
    const size_t end = std::min(FCapacity, offset + std::min(length, FCapacity));
    // Rounding inward spares neighbouring bytes, since whole pages are dropped: offset 100, length
    // 10000 releases only 4096 to 8192.
    const size_t start = (offset + kPage - 1) / kPage * kPage;
    const size_t stop = end / kPage * kPage;
    if (FData != nullptr && start < stop) ::madvise(FData + start, stop - start, MADV_DONTNEED);
}

TFileView TFileView::Map(THandle h, size_t size) {
    TFileView view;
    // mmap refuses a zero length; the result is the same empty view as after a failure.
    if (size == 0) return view;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, h, 0);
    if (p == MAP_FAILED) return view;
    view.FData = static_cast<uint8_t*>(p);
    view.FSize = size;
    return view;
}

TFileView::TFileView(TFileView&& other) noexcept
    : FData(std::exchange(other.FData, nullptr)), FSize(std::exchange(other.FSize, 0)) {}

TFileView& TFileView::operator=(TFileView&& other) noexcept {
    if (this != &other) {
        Unmap();
        FData = std::exchange(other.FData, nullptr);
        FSize = std::exchange(other.FSize, 0);
    }
    return *this;
}

TFileView::~TFileView() {
    Unmap();
}

void TFileView::Prefault(size_t offset, size_t length) const {
    constexpr size_t kPage = 4096;
    // madvise needs a page-aligned start. Rounding outward is harmless here as no byte changes:
    // offset 5000, length 100 becomes 4096, length 1004.
    const size_t start = offset / kPage * kPage;
    if (FData == nullptr || start >= FSize) return;
    ::madvise(FData + start, std::min(FSize - start, length + (offset - start)),
              MADV_POPULATE_WRITE);
}

// Clearing both fields makes a repeated call, or the destructor afterwards, do nothing.
void TFileView::Unmap() {
    if (FData != nullptr) ::munmap(FData, FSize);
    FData = nullptr;
    FSize = 0;
}

}  // namespace vexa
