// The external attributes of an entry: DOS bits in the low byte and, from Unix tools, the
// st_mode in the high 16 bits.
#pragma once

#include <cstdint>

namespace vexa {

inline constexpr uint32_t UnixFileTypeMask = 0170000;
inline constexpr uint32_t UnixRegularFile = 0100000;
inline constexpr uint32_t UnixFolder = 0040000;
inline constexpr uint32_t UnixSymLink = 0120000;

constexpr bool IsLinkMode(uint32_t mode) {
    return (mode & UnixFileTypeMask) == UnixSymLink;
}

// True when the high half holds the mode of a regular file or a folder (a link, a device or
// plain DOS bits give false).
constexpr bool HoldsUnixFileMode(uint32_t external) {
    const uint32_t type = (external >> 16) & UnixFileTypeMask;
    return type == UnixRegularFile || type == UnixFolder;
}

// A symbolic link as Unix tools store one (zip -y, 7-Zip, bsdtar, Python): the link type in
// the high half of the attributes, from a Unix host (high byte of version made by).
constexpr bool HoldsUnixLink(uint16_t versionMadeBy, uint32_t external) {
    constexpr uint16_t kHostUnix = 3;
    return (versionMadeBy >> 8) == kHostUnix && IsLinkMode(external >> 16);
}

// The permission bits the engine restores: never set-uid, set-gid or sticky.
constexpr uint32_t UnixPermissionBits(uint32_t external) {
    return (external >> 16) & 0777;
}

// Attributes without a Unix mode (an entry from memory or a stream, a folder that is not on
// disk) get the usual one, so that peers honouring the Unix host byte never make files no
// one may read: 0644 (0444 when read-only) for a file, 0755 for a folder.
constexpr uint32_t WithUnixMode(uint32_t external, bool folder) {
    constexpr uint32_t kDosReadOnly = 0x01;
    constexpr uint32_t kDosFolder = 0x10;
    if ((external >> 16) != 0) return external;
    if (folder) return external | kDosFolder | ((UnixFolder | 0755) << 16);
    const uint32_t permissions = (external & kDosReadOnly) != 0 ? 0444 : 0644;
    return external | ((UnixRegularFile | permissions) << 16);
}

}  // namespace vexa
