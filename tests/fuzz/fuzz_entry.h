// Shared by the decoder fuzz targets: decodes one input as an entry of the given method, with
// a declared size taken from the input (up to 2^32 - 1, so that only the data's end can stop
// a decoder long before it), and checks that the output never exceeds it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "engine/vexa_exceptions.h"
#include "tests/testlib/entry_harness.h"

namespace vexa::fuzz {

// Stops the run at the first byte beyond what the compressed bytes can stand for.
class TBoundedIO final : public test::TMemoryUnZipIO {
  public:
    uint64_t Limit = UINT64_MAX;
    size_t InputSize = 0;
    void WriteDecompressed(std::span<const uint8_t> bytes) override {
        TMemoryUnZipIO::WriteDecompressed(bytes);
        if (Written > Limit) {
            std::fprintf(stderr, "%llu bytes out of %zu compressed ones: the decoder runs on\n",
                         static_cast<unsigned long long>(Written), InputSize);
            std::abort();
        }
    }
};

// perInputByte: at most so many bytes may come out per compressed byte (0: no bound), the
// most the method's codes can say, so that a decoder running on past its data is a finding at
// once, not after gigabytes.
inline void DecodeOnce(std::span<const uint8_t> data, uint16_t method, uint16_t flags,
                       int64_t declaredSize, uint64_t perInputByte = 0) {
    static TBoundedIO io;
    static TDecodeRun run(io);  // reused like the extraction loop does
    io.Limit = perInputByte == 0 ? UINT64_MAX : perInputByte * (data.size() + 1);
    io.InputSize = data.size();
    test::DecodeInto(run, io, data, method, flags, declaredSize, 0, false);
    if (io.Written > static_cast<uint64_t>(declaredSize)) std::abort();
}

// Little-endian size from the first `bytes` bytes of the input, which are then skipped.
inline int64_t TakeSize(std::span<const uint8_t>& input, int bytes) {
    int64_t size = 0;
    for (int i = 0; i < bytes && !input.empty(); ++i) {
        size |= static_cast<int64_t>(input[0]) << (8 * i);
        input = input.subspan(1);
    }
    return size;
}

}  // namespace vexa::fuzz
