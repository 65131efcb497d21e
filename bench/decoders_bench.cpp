// Throughput of each decoder on the largest entries of the legacy fixture archives: output
// bytes per second, best of several runs, decoding into a sink that only counts.
//
// usage: decoders_bench [fixtures dir]   (default: the project's tests/fixtures/legacy)

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/codec/decoders.h"
#include "tests/testlib/entry_harness.h"

namespace {

using namespace vexa;

// Adds up the sizes and drops the bytes, so the timed loop does not pay for keeping the output.
class TCountingIO : public test::TMemoryUnZipIO {
  public:
    void WriteDecompressed(std::span<const uint8_t> bytes) override { Written += bytes.size(); }
};

// Cuts __FILE__ at its last slash twice: /src/bench/decoders_bench.cpp becomes /src/bench, then
// /src. The compiler must be given a path with at least two forward slashes, because erase throws
// when rfind finds none.
std::string DefaultFixtureDir() {
    std::string source = __FILE__;  // <checkout>/bench/decoders_bench.cpp
    source.erase(source.rfind('/'));
    source.erase(source.rfind('/'));
    return source + "/tests/fixtures/legacy";
}

// The label is only printed. The decoder is chosen by the method and flags stored with the entry,
// so a wrong label would not change what is measured.
struct TCase {
    const char* label;
    const char* archive;
    const char* entry;
};

}  // namespace

// Returns 2 at once when an archive cannot be read or is empty, 1 when an entry failed its CRC
// (the remaining cases still run), and 0 otherwise.
int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : DefaultFixtureDir();
    const TCase cases[] = {
        {"stored (copy)", "hw-store.zip", "HAMLET.TXT"},
        {"shrunk", "hw-shrink.zip", "HAMLET.TXT"},
        {"shrunk", "hw-shrink.zip", "BINARY.BIN"},
        {"reduced 1", "PKZ80B1.ZIP", "TEST.EXE"},
        {"reduced 1", "hw-reduce1.zip", "HAMLET.TXT"},
        {"reduced 4", "hw-reduce4.zip", "HAMLET.TXT"},
        {"imploded 4K 2 trees", "PKZ110.ZIP", "TEST.EXE"},
        {"imploded 4K 2 trees", "PKZ110.ZIP", "TEST.BMP"},
        {"imploded 8K 3 trees", "hw-implode-8k-3t.zip", "HAMLET.TXT"},
        {"imploded 8K 3 trees", "hw-implode-8k-3t.zip", "BINARY.BIN"},
        {"deflated", "hw-deflate.zip", "HAMLET.TXT"},
        {"deflated", "hw-deflate.zip", "BINARY.BIN"},
    };
    std::printf("%-22s %-22s %-12s %10s %10s\n", "method", "archive", "entry", "bytes", "MB/s");
    int failures = 0;
    for (const auto& c : cases) {
        const auto image = test::LoadFileBytes(dir + "/" + c.archive);
        if (image.empty()) {
            std::fprintf(stderr, "cannot read %s/%s\n", dir.c_str(), c.archive);
            return 2;
        }
        for (const auto& entry : test::ParseLocalEntries(image)) {
            if (entry.Name != c.entry) continue;
            // One untimed decode checks the CRC first, so that no speed is printed for an entry
            // that decodes wrongly.
            test::TMemoryUnZipIO check;
            TDecodeRun run(check);
            if (!test::DecodeInto(run, check, entry.Data, entry.Method, entry.Flags,
                                  entry.UncompressedSize, entry.Crc, false)
                     .CrcOk()) {
                std::printf("%-22s %-22s %-12s CRC MISMATCH\n", c.label, c.archive, c.entry);
                ++failures;
                continue;
            }
            TCountingIO sink;
            double best = 1e30, total = 0;
            // At least 5 runs, then more until they add up to 1 second or 200 are done: runs of
            // 0.3 s stop at 5, runs of 1 ms go on to 200.
            for (int i = 0; i < 5 || (total < 1.0 && i < 200); ++i) {
                const auto start = std::chrono::steady_clock::now();
                test::DecodeInto(run, sink, entry.Data, entry.Method, entry.Flags,
                                 entry.UncompressedSize, entry.Crc, false);
                const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
                best = std::min(best, took.count());
                total += took.count();
            }
            // Megabytes here are 10^6 bytes of decoded output: 200000 bytes in a best time of
            // 0.001 s print as 200.0.
            std::printf("%-22s %-22s %-12s %10u %10.1f\n", c.label, c.archive, c.entry,
                        entry.UncompressedSize, entry.UncompressedSize / best / 1e6);
        }
    }
    return failures == 0 ? 0 : 1;
}
