// libFuzzer target: shrunk data (method 1). Input: 4-byte declared size, then the data.
#include "tests/fuzz/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t length) {
    std::span<const uint8_t> input(bytes, length);
    const int64_t size = vexa::fuzz::TakeSize(input, 4);
    // A 9-bit code stands for at most one string of the 8192-entry dictionary.
    vexa::fuzz::DecodeOnce(input, vexa::METHOD_SHRUNK, 0, size, 8192);
    return 0;
}
