// CRC-32 of the ZIP format: reflected polynomial 0xEDB88320, register preset to all ones and
// complemented at the end. The table and the single step are kept because the traditional
// cipher steps its key words with them; whole buffers go through zlib, which is far faster.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vexa {

namespace detail {
constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        table[i] = c;
    }
    return table;
}
}  // namespace detail

// The process-wide table: entry i is the reflected CRC of the byte i.
inline constexpr std::array<uint32_t, 256> CRCTable = detail::MakeCrcTable();

// The register's start value; the final checksum is its complement.
inline constexpr uint32_t CrcSeed = 0xFFFFFFFFu;

// One step of the register with one byte.
constexpr uint32_t CrcStep(uint32_t crc, uint8_t b) {
    return CRCTable[(crc ^ b) & 0xFFu] ^ (crc >> 8);
}

// Advances the register (not complemented) over a buffer; same result as CrcStep per byte.
uint32_t CrcUpdate(uint32_t crc, std::span<const uint8_t> data);
uint32_t CrcUpdate(uint32_t crc, const void* data, size_t count);

// The finished checksum of a whole buffer (seeded and complemented).
uint32_t Crc32Of(std::span<const uint8_t> data);

}  // namespace vexa
