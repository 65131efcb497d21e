// The external attributes of an entry: DOS bits in the low byte and, from Unix tools, the
// st_mode in the high 16 bits.
#pragma once

#include <cstdint>

namespace vexa {

inline constexpr uint32_t UnixFileTypeMask = 0170000;
inline constexpr uint32_t UnixRegularFile = 0100000;
inline constexpr uint32_t UnixFolder = 0040000;

// True when the high half holds the mode of a regular file or a folder (a link, a device or
// plain DOS bits give false).
constexpr bool HoldsUnixFileMode(uint32_t external) {
    const uint32_t type = (external >> 16) & UnixFileTypeMask;
    return type == UnixRegularFile || type == UnixFolder;
}

// The permission bits the engine restores: never set-uid, set-gid or sticky.
constexpr uint32_t UnixPermissionBits(uint32_t external) {
    return (external >> 16) & 0777;
}

}  // namespace vexa
