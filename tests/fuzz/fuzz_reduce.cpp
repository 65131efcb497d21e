// libFuzzer target: reduced data (methods 2-5). Input: factor byte, 4-byte declared size, then
// the data.
#include "tests/fuzz/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t length) {
    std::span<const uint8_t> input(bytes, length);
    const int factor = 1 + static_cast<int>(vexa::fuzz::TakeSize(input, 1) & 3);
    const int64_t size = vexa::fuzz::TakeSize(input, 4);
    // A copy of at most 273 bytes takes three codes of at least one bit each.
    vexa::fuzz::DecodeOnce(input, static_cast<uint16_t>(vexa::METHOD_REDUCED1 + factor - 1), 0,
                           size, 1024);
    return 0;
}
