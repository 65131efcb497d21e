// A minimal stand-in for the extraction around the decoders, shared by the decoder tests,
// the fuzz targets and the benchmark: walks an archive's local headers from offset 0 and
// decodes an entry's bytes into memory through an in-memory TUnZipIO. Header-only so that
// every kind of program can use it.
#pragma once

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "engine/codec/decoders.h"
#include "engine/format/le_bytes.h"
#include "engine/format/signatures.h"
#include "support/exceptions.h"

namespace vexa::test {

struct TLocalEntry {
    std::string Name;
    uint16_t Flags = 0;
    uint16_t Method = 0;
    uint32_t Crc = 0;
    uint32_t UncompressedSize = 0;
    std::span<const uint8_t> Data;  // the compressed bytes, inside the archive image
};

// The entries in file order, up to the first record that is not a complete local header.
inline std::vector<TLocalEntry> ParseLocalEntries(std::span<const uint8_t> archive) {
    std::vector<TLocalEntry> entries;
    size_t pos = 0;
    while (archive.size() - pos >= 30) {
        le::Reader r(archive.subspan(pos, 30));
        if (r.U32() != LOCAL_FILE_HEADER_SIGNATURE) break;
        TLocalEntry e;
        r.U16();  // version needed
        e.Flags = r.U16();
        e.Method = r.U16();
        r.U32();  // DOS time and date
        e.Crc = r.U32();
        const uint32_t compressed = r.U32();
        e.UncompressedSize = r.U32();
        const uint16_t nameLength = r.U16();
        const uint16_t extraLength = r.U16();
        const size_t data = pos + 30 + nameLength + extraLength;
        if (data > archive.size() || compressed > archive.size() - data) break;
        e.Name.assign(reinterpret_cast<const char*>(archive.data() + pos + 30), nameLength);
        e.Data = archive.subspan(data, compressed);
        entries.push_back(std::move(e));
        pos = data + compressed;
    }
    return entries;
}

// Serves the compressed bytes from memory, collects the output and its CRC-32.
class TMemoryUnZipIO : public TUnZipIO {
  public:
    void Start(std::span<const uint8_t> input, bool keepOutput = true) {
        FInput = input;
        FPos = 0;
        FKeep = keepOutput;
        Output.clear();
        Crc = crc32(0, nullptr, 0);
        Written = 0;
        Writes = 0;
    }
    size_t ReadCompressed(std::span<uint8_t> into) override {
        const size_t n = std::min(into.size(), FInput.size() - FPos);
        std::copy_n(FInput.begin() + static_cast<std::ptrdiff_t>(FPos), n, into.begin());
        FPos += n;
        return n;
    }
    void WriteDecompressed(std::span<const uint8_t> bytes) override {
        if (FKeep) Output.insert(Output.end(), bytes.begin(), bytes.end());
        Crc = crc32(Crc, bytes.data(), static_cast<uInt>(bytes.size()));
        Written += bytes.size();
        ++Writes;
    }

    std::vector<uint8_t> Output;
    uint32_t Crc = 0;
    uint64_t Written = 0;
    uint64_t Writes = 0;

  private:
    std::span<const uint8_t> FInput;
    size_t FPos = 0;
    bool FKeep = true;
};

// The same, but a decoder that goes on past `cap` bytes of output is stopped (an Exception):
// a runaway fails its test at once instead of making gigabytes.
class TCappedUnZipIO : public TMemoryUnZipIO {
  public:
    explicit TCappedUnZipIO(uint64_t cap) : FCap(cap) {}
    void WriteDecompressed(std::span<const uint8_t> bytes) override {
        TMemoryUnZipIO::WriteDecompressed(bytes);
        if (Written > FCap) throw Exception("output past " + std::to_string(FCap) + " bytes");
    }

  private:
    uint64_t FCap;
};

// How one decoding ended.
struct TDecodeResult {
    bool KnownMethod = true;
    std::string Error;       // class name and message of an engine exception, else empty
    std::string DataError;   // what the decoder found wrong with the data, else empty
    bool Oversized = false;  // the data went on past the declared size, and were cut there
    bool CrcOk() const {
        return Error.empty() && DataError.empty() && !Oversized && KnownMethod && CrcMatches;
    }
    bool CrcMatches = false;
    // The exception, else the cut, else the decoder's reason; empty when none.
    std::string Problem() const {
        if (!Error.empty()) return Error;
        return Oversized ? std::string(kPastDeclaredSize) : DataError;
    }
    static constexpr const char* kPastDeclaredSize = "past the declared size";
};

// Decodes `data` as an entry of `method` with the declared uncompressed size into io.
inline TDecodeResult DecodeInto(TDecodeRun& run, TMemoryUnZipIO& io, std::span<const uint8_t> data,
                                uint16_t method, uint16_t flags, int64_t size, uint32_t crc,
                                bool keepOutput = true) {
    TDecodeResult result;
    io.Start(data, keepOutput);
    run.IO = &io;
    run.StartEntry(static_cast<int64_t>(data.size()), size);
    try {
        result.KnownMethod = DecodeByMethod(run, method, flags);
    } catch (const Exception& e) {
        result.Error = std::string(e.ClassName()) + ": " + e.Message();
    }
    result.DataError = DataErrorText(run.Outcome.Error);
    result.Oversized = run.Outcome.Oversized;
    result.CrcMatches = io.Crc == crc;
    return result;
}

inline std::string Sha256Hex(std::span<const uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

inline std::vector<uint8_t> LoadFileBytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
        std::fclose(f);
    }
    return bytes;
}

}  // namespace vexa::test
