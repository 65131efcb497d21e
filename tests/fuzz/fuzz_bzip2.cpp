// libFuzzer target: bzip2 data (method 12). Input: 4-byte declared size, then the data.
#include "tests/fuzz/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t length) {
    std::span<const uint8_t> input(bytes, length);
    const int64_t size = vexa::fuzz::TakeSize(input, 4);
    vexa::fuzz::DecodeOnce(input, vexa::METHOD_BZIP2, 2, size);
    return 0;
}
