// Small free routines the engine shares: 64-bit min/max, percentages, name helpers, the
// MS-DOS date/time repair, file times, replacing a file, volumes, temporary names, path-name
// conversion and two helpers of the AES code. The plain file-system and text layer they sit
// on is platform/platform.h. None of them keeps state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace vexa {

constexpr int64_t Min64(int64_t a, int64_t b) {
    return a < b ? a : b;
}
constexpr int64_t Max64(int64_t a, int64_t b) {
    return a > b ? a : b;
}

// part as a whole percentage of whole: rounded to nearest (ties to even), always 0..100: 100
// when part >= whole, 0 when whole <= 0 or part <= 0. Every progress report and ratio goes
// through it, including ratios of declared sizes, which may be anything.
int PercentOf(int64_t part, int64_t whole);

// total + size, held at INT64_MAX instead of overflowing: sums of sizes an archive declares.
constexpr int64_t AddSize(int64_t total, uint64_t size) {
    constexpr auto kMax = static_cast<uint64_t>(INT64_MAX);
    if (total < 0) {
        const uint64_t below = 0 - static_cast<uint64_t>(total);  // how far total is below 0
        if (size < below) return total + static_cast<int64_t>(size);
        size -= below;
        total = 0;
    }
    return size >= kMax - static_cast<uint64_t>(total) ? INT64_MAX
                                                       : total + static_cast<int64_t>(size);
}

// total - size for a size already counted by AddSize: never below 0 when total is not, and
// never overflowing however large the declared size.
constexpr int64_t SubtractSize(int64_t total, uint64_t size) {
    if (total <= 0) return total;
    return size >= static_cast<uint64_t>(total) ? 0 : total - static_cast<int64_t>(size);
}

// The name ends with the path separator (a folder in the writer's lists).
bool EndsWithPathDelim(std::string_view name);
// text begins with prefix, ASCII letters compared without case.
bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix);

// Replace every '\' by '/' (or the other way) in place; the argument is also returned.
std::string& BackslashToSlash(std::string& s);
std::string& SlashToBackslash(std::string& s);

// The last / first count characters (code points) of a UTF-8 string; the whole string when
// it is shorter, "" for a count <= 0.
std::string RightString(std::string_view s, int count);
std::string LeftString(std::string_view s, int count);

// True when s holds one of '*', '?', '<', '>', '|'.
bool IsWildcard(std::string_view s);

// True when c occurs in set.
constexpr bool CharInSet(char c, std::string_view set) {
    return set.find(c) != std::string_view::npos;
}

// Repairs an impossible packed MS-DOS date/time (date in the high half) by clamping each
// field to its range; a valid value comes back bit for bit. Days are not checked against the
// length of the month.
uint32_t FixDosDateTime(uint32_t dosDateTime);

// A file's modification time (a trailing '/' ignored); the current time when it cannot be had.
TDateTime GetFileDateTime(std::string path);

// Where a result named `name` (an archive, a copy) is written: the file a symbolic link
// leads to (the link stays a link), else name itself. Only a regular file is ever replaced:
// raises EFCreateError naming `name` when it is, or leads to, anything else (a device, a
// FIFO, a socket, a folder) and when it is a link that leads to no file.
std::string ResultTargetOf(const std::string& name);

// Moves oldName to newName, replacing newName. On one file system this is a single atomic
// rename; across file systems the data are copied beside newName, checked, committed and
// renamed over it, and oldName is then removed. On any failure newName is left as it was,
// no temporary file remains, and the result holds the errno of the step that failed. Never
// raises. What is not a regular file at newName is never replaced (RenameOverRegularFile).
TOSStatus RenameOverFile(const std::string& oldName, const std::string& newName);

// Puts a copy of source at dest, replacing dest: a rename when possible, otherwise a checked
// copy as above. The source may be gone afterwards (renamed); the caller removes it if not.
// Raises EFOpenError when the source cannot be opened, otherwise Exception
// "Error: Could not copy from <source> -> <dest>"; dest is untouched on failure.
void MoveOrCopyFile(const std::string& source, const std::string& dest);

// Volumes: no labels on this host, so setting one fails.
bool ChangeVolumeLabel(const std::string& rootPath, const std::string& label);

// Creates an empty, uniquely named file "QVZ…" in folder (the temporary folder when empty)
// and returns its name; "" on failure.
std::string MakeTempFileName(const std::string& folder);

// Mode 0 asks for short (8.3) names, mode 1 for long names. This host has no short names,
// so both give the path back with each component as found.
inline constexpr int cpnShortNames = 0;
inline constexpr int cpnLongNames = 1;
std::string ConvertPathNames(const std::string& path, int mode);

// Salt length of an AES strength value: 8, 12 or 16 bytes for 128, 192, 256-bit keys.
constexpr int AESSaltLength(int strength) {
    return (strength & 3) * 4 + 4;
}

// Fills up to 8 bytes of buffer from the CSPRNG and returns how many.
int FillEntropy(std::span<uint8_t> buffer);

}  // namespace vexa
