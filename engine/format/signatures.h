// The record signatures of the archive format, as 32-bit little-endian values.
#pragma once

#include <cstdint>

namespace vexa {

inline constexpr uint32_t CENTRAL_FILE_HEADER_SIGNATURE = 0x02014b50;           // PK 01 02
inline constexpr uint32_t LOCAL_FILE_HEADER_SIGNATURE = 0x04034b50;             // PK 03 04
inline constexpr uint32_t END_OF_CENTRAL_DIR_SIGNATURE = 0x06054b50;            // PK 05 06
inline constexpr uint32_t ZIP64_END_OF_CENTRAL_DIR_SIGNATURE = 0x06064b50;      // PK 06 06
inline constexpr uint32_t ZIP64_END_OF_CENTRAL_LOCATOR_SIGNATURE = 0x07064b50;  // PK 06 07
inline constexpr uint32_t MULTIPART_MARKER_SIGNATURE = 0x08074b50;              // PK 07 08
inline constexpr uint32_t DATA_DESCRIPTOR_SIGNATURE = 0x08074b50;               // same bytes
inline constexpr uint32_t SINGLE_PART_MARKER_SIGNATURE = 0x30304b50;            // "PK00"

// A 32-bit size or offset, or a 16-bit disk number or count, holding this value has its real
// value in a Zip64 record.
inline constexpr uint32_t ZIP64_MARKER32 = 0xFFFFFFFFu;
inline constexpr uint16_t ZIP64_MARKER16 = 0xFFFFu;

}  // namespace vexa
