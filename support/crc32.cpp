#include "support/crc32.h"

#include <libdeflate.h>

namespace vexa {

uint32_t CrcUpdate(uint32_t crc, const void* data, size_t count) {
    if (count == 0) return crc;
    // libdeflate keeps its value complemented between calls; our register is not. Its
    // carry-less-multiply kernel is several times faster than zlib's table walk.
    return ~libdeflate_crc32(~crc, data, count);
}

uint32_t CrcUpdate(uint32_t crc, std::span<const uint8_t> data) {
    return CrcUpdate(crc, data.data(), data.size());
}

uint32_t Crc32Of(std::span<const uint8_t> data) {
    return ~CrcUpdate(CrcSeed, data);
}

}  // namespace vexa
