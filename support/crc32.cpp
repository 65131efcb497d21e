#include "support/crc32.h"

#include <zlib.h>

namespace vexa {

uint32_t CrcUpdate(uint32_t crc, const void* data, size_t count) {
    if (count == 0) return crc;
    // zlib keeps its value complemented between calls; our register is not.
    return ~static_cast<uint32_t>(
        crc32_z(~crc & 0xFFFFFFFFul, static_cast<const Bytef*>(data), count));
}

uint32_t CrcUpdate(uint32_t crc, std::span<const uint8_t> data) {
    return CrcUpdate(crc, data.data(), data.size());
}

uint32_t Crc32Of(std::span<const uint8_t> data) { return ~CrcUpdate(CrcSeed, data); }

}  // namespace vexa
