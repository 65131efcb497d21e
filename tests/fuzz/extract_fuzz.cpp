// libFuzzer target over the whole extraction path: any bytes, as an archive file, are read
// (ReadZip, FillList), every entry is extracted into memory, then everything is extracted
// into a scratch folder as the UNZIP job does it. The reader holds the password of the
// encrypted seeds ("secret"), so encrypted entries go through the ciphers, not only the
// password check. A crash, a sanitizer report, a leak, a hang or anything created beside the
// destination is a finding; engine exceptions are not.
#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/vexa_unpack.h"
#include "tests/testlib/remove_tree.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t MaxInput = 1 << 20;
// Memory extraction allocates the declared size: larger entries are left to the disk path,
// where RLIMIT_FSIZE bounds what an entry can write.
constexpr int64_t MaxMemoryEntry = 64 << 20;
constexpr rlim_t MaxFileBytes = 64 << 20;

std::string Scratch;  // holds the archive and the destination, nothing else
std::string ArchivePath() {
    return Scratch + "/archive.zip";
}
std::string DestPath() {
    return Scratch + "/out";
}

void RemoveScratch() {
    vexa::test::RemoveTree(Scratch);
}

bool WriteArchive(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(ArchivePath().c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

void ExtractEveryEntryToMemory(vexa::TVexaUnpack& z) {
    for (int i = 0; i < z.Count(); ++i) {
        const int64_t size = z.UnCompressedSize(i);
        if (size < 0 || size > MaxMemoryEntry) continue;
        uint8_t* buffer = nullptr;
        try {
            z.UnZipToBufferByIndex(buffer, i);
        } catch (const vexa::Exception&) {
        }
        std::free(buffer);
        z.ClearSelected();
    }
}

void ExtractToFolder(vexa::TVexaUnpack& z) {
    z.SetOverwriteMode(vexa::Always);
    z.SetDoAll(true);
    z.SetDestDir(DestPath());
    z.SetRecreateDirs(true);
    z.SetRetainAttributes(true);
    z.UnZip();
}

// Nothing but the archive and the destination may exist in the scratch folder.
void CheckNothingBesideTheDestination() {
    for (const auto& item : fs::directory_iterator(Scratch)) {
        const std::string name = item.path().filename().string();
        if (name != "archive.zip" && name != "out") {
            std::fprintf(stderr, "extraction created %s beside the destination\n", name.c_str());
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A runaway entry meets EFBIG, not a full disk (SIGXFSZ is ignored in the first run:
    // libFuzzer installs its own handler after this).
    const rlimit limit{MaxFileBytes, MaxFileBytes};
    setrlimit(RLIMIT_FSIZE, &limit);
    const std::string base =
        fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
    std::string templ = base + "/extract_fuzz-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    Scratch = templ;
    std::atexit(RemoveScratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool fileSizeSignalIgnored = signal(SIGXFSZ, SIG_IGN) != SIG_ERR;
    (void)fileSizeSignalIgnored;
    if (size > MaxInput || !WriteArchive(data, size)) return 0;
    {
        vexa::TVexaUnpack z;
        z.SetDoProcessMessages(false);
        z.SetPassword("secret");
        try {
            z.SetZipName(ArchivePath());
            z.ReadZip();
            std::vector<std::string> lines;
            z.FillList(lines);
            ExtractEveryEntryToMemory(z);
            ExtractToFolder(z);
        } catch (const vexa::Exception&) {
        }
    }
    CheckNothingBesideTheDestination();
    vexa::test::RemoveTree(DestPath());
    return 0;
}
