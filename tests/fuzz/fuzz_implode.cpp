// libFuzzer target: imploded data (method 6). Input: a byte whose bits 1 and 2 are the
// general purpose flags and whose bit 7 pads the data past 200000 bytes (the wider distance
// table), 4-byte declared size, then the data.
#include <vector>

#include "tests/fuzz/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t length) {
    std::span<const uint8_t> input(bytes, length);
    const int64_t mode = vexa::fuzz::TakeSize(input, 1);
    const int64_t size = vexa::fuzz::TakeSize(input, 4);
    const auto flags = static_cast<uint16_t>(mode & 6);
    // A copy of at most 320 bytes takes a code of at least two bits and a few more bits.
    constexpr uint64_t perByte = 2048;
    if (mode & 0x80) {
        static std::vector<uint8_t> padded;
        padded.assign(input.begin(), input.end());
        padded.resize(std::max<size_t>(padded.size(), 200001));
        vexa::fuzz::DecodeOnce(padded, vexa::METHOD_IMPLODED, flags, size, perByte);
    } else {
        vexa::fuzz::DecodeOnce(input, vexa::METHOD_IMPLODED, flags, size, perByte);
    }
    return 0;
}
