// Shared by the decoder fuzz targets: decodes one input as an entry of the given method, with
// a declared size taken from the input, and checks that the output never exceeds it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/vexa_exceptions.h"
#include "tests/testlib/entry_harness.h"

namespace vexa::fuzz {

inline void DecodeOnce(std::span<const uint8_t> data, uint16_t method, uint16_t flags,
                       int64_t declaredSize) {
    static test::TMemoryUnZipIO io;
    static TDecodeRun run(io);  // reused like the extraction loop does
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
