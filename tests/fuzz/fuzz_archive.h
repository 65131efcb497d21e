// Shared by the fuzz targets that pack, change, cut or repair archives: a scratch folder of the
// process, source files made from the fuzzer's bytes, and every entry of an archive as a fresh
// reader sees it. Header only, as the targets link the library alone.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/vexa_exceptions.h"
#include "engine/vexa_unpack.h"
#include "tests/testlib/entry_harness.h"
#include "tests/testlib/remove_tree.h"

namespace vexa::fuzz {

namespace fs = std::filesystem;

// A folder of this process, in memory where the system has one, removed at exit.
inline const std::string& Scratch() {
    static const std::string folder = [] {
        const std::string base =
            fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
        std::string templ = base + "/vexa_fuzz-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) std::abort();
        std::atexit([] { test::RemoveTree(Scratch()); });
        return templ;
    }();
    return folder;
}

// An empty folder under the scratch folder.
inline std::string FreshFolder(const std::string& name) {
    const std::string path = Scratch() + "/" + name;
    test::RemoveTree(path);
    fs::create_directories(path);
    return path;
}

inline void WriteBytes(const std::string& path, const void* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) != 0 || !ok) std::abort();
}

inline std::string ReadBytes(const std::string& path) {
    const std::vector<uint8_t> bytes = test::LoadFileBytes(path);
    return {bytes.begin(), bytes.end()};
}

[[noreturn]] inline void Fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

struct TSourceFile {
    std::string Name;  // as stored: relative, '/' between folders
    std::string Bytes;
};

// Up to maxFiles files of the kinds packing treats apart: empty, runs of one byte, text that
// compresses well, the fuzzer's own bytes, and large ones of a few hundred KiB (read whole
// ahead by the workers, or cut into chunks by the parallel deflate). noSignatures keeps the
// bytes "PK" out of the data, so that stored data never look like a header.
inline std::vector<TSourceFile> TakeFiles(FuzzedDataProvider& in, int maxFiles,
                                          bool noSignatures = false) {
    std::vector<TSourceFile> files;
    const int count = in.ConsumeIntegralInRange(1, maxFiles);
    for (int i = 0; i < count; ++i) {
        TSourceFile f;
        f.Name = (i % 3 == 2 ? "d" + std::to_string(i % 2) + "/" : "") + "f" + std::to_string(i) +
                 (in.ConsumeBool() ? ".txt" : ".jpg");
        const auto length = in.ConsumeIntegralInRange<size_t>(0, 4096);
        switch (in.ConsumeIntegralInRange(0, 4)) {
            case 0:
                break;
            case 1:
                f.Bytes.assign(length * 50, static_cast<char>(in.ConsumeIntegral<uint8_t>()));
                break;
            case 2:
                while (f.Bytes.size() < length * 20)
                    f.Bytes += "line " + std::to_string(f.Bytes.size() % 977) + " of the file\n";
                break;
            case 3:
                f.Bytes = in.ConsumeBytesAsString(length);
                break;
            default: {
                std::string unit = in.ConsumeBytesAsString(length % 64 + 1);
                while (f.Bytes.size() < 300000 + length)
                    f.Bytes += unit + char(f.Bytes.size() % 251);
            }
        }
        if (noSignatures)
            for (char& c : f.Bytes)
                if (c == 'P') c = 'Q';
        files.push_back(std::move(f));
    }
    return files;
}

// Writes the files under folder; their paths, in order.
inline std::vector<std::string> WriteFiles(const std::string& folder,
                                           const std::vector<TSourceFile>& files) {
    std::vector<std::string> paths;
    for (const TSourceFile& f : files) {
        const std::string path = folder + "/" + f.Name;
        fs::create_directories(fs::path(path).parent_path());
        WriteBytes(path, f.Bytes.data(), f.Bytes.size());
        paths.push_back(path);
    }
    return paths;
}

// One entry as a fresh reader extracts it into memory.
struct TEntryRead {
    std::string Name;
    bool Ok = false;
    std::string Bytes;  // when Ok
    bool Encrypted = false;
    uint32_t Crc = 0;
    bool operator==(const TEntryRead&) const = default;
};

// Entries larger than this are not extracted into memory; none of the targets makes one.
constexpr int64_t kMaxMemoryEntry = 64 << 20;

inline TEntryRead ReadEntry(TVexaUnpack& z, int i) {
    TEntryRead e;
    e.Name = z.FullName(i);
    e.Encrypted = z.IsEncrypted(i);
    e.Crc = z.Crc(i);
    const int64_t size = z.UnCompressedSize(i);
    if (size < 0 || size > kMaxMemoryEntry) return e;
    uint8_t* buffer = nullptr;
    try {
        e.Ok = z.UnZipToBufferByIndex(buffer, i) == 1 && z.FailedEntryCount() == 0;
    } catch (const Exception&) {
        e.Ok = false;
    }
    if (e.Ok && size > 0) e.Bytes.assign(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    z.ClearSelected();
    return e;
}

// Every entry of the archive (the last part of a set) in directory order; empty when it does
// not open.
inline std::vector<TEntryRead> ReadEntries(const std::string& archive,
                                           const std::string& password = "") {
    std::vector<TEntryRead> entries;
    TVexaUnpack z;
    z.SetDoProcessMessages(false);
    z.SetSortMode(ByNone);
    z.SetPassword(password);
    try {
        z.SetZipName(archive);
        z.ReadZip();
        for (int i = 0; i < z.Count(); ++i) entries.push_back(ReadEntry(z, i));
    } catch (const Exception&) {
        entries.clear();
    }
    return entries;
}

// The entries must be exactly the files, each with its bytes.
inline void ExpectFiles(const std::vector<TEntryRead>& entries,
                        const std::vector<TSourceFile>& files, const char* what) {
    if (entries.size() != files.size())
        Fail(std::string(what) + ": " + std::to_string(entries.size()) + " entries for " +
             std::to_string(files.size()) + " files");
    for (const TSourceFile& f : files) {
        bool found = false;
        for (const TEntryRead& e : entries) {
            if (e.Name != f.Name) continue;
            if (!e.Ok || e.Bytes != f.Bytes) Fail(std::string(what) + ": wrong entry " + f.Name);
            found = true;
        }
        if (!found) Fail(std::string(what) + ": no entry " + f.Name);
    }
}

}  // namespace vexa::fuzz
