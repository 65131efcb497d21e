/*
 * Implements the engine's small stateless helpers for percentages, UTF-8 and path strings, MS-DOS
 * times, volume labels and temporary names. Most work on their arguments alone, while the rest
 * pass through to the platform layer and add a fallback or a limit. The string cutters share two
 * code-point helpers, and GetFileDateTime repairs the packed time with FixDosDateTime before
 * converting it.
 */
#include "support/utils.h"

#include <algorithm>
#include <cmath>

namespace vexa {

int PercentOf(int64_t part, int64_t whole) {
    if (whole <= 0 || part <= 0) return 0;
    if (part >= whole) return 100;
    // nearbyint rounds half to even under the default rounding mode; with 0 < part < whole
    // the result is within 0..100, so the conversion is always defined.
    const double pct =
        std::nearbyint(static_cast<double>(part) * 100.0 / static_cast<double>(whole));
    return static_cast<int>(std::clamp(pct, 0.0, 100.0));
}

std::string& BackslashToSlash(std::string& s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

std::string& SlashToBackslash(std::string& s) {
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

namespace {
bool IsContinuationByte(char c) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts code
    // points.
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Byte offset where the code point with the given index starts (s.size() when past the end).
size_t OffsetOfCodePoint(std::string_view s, size_t index) {
    size_t pos = 0;
    for (size_t seen = 0; pos < s.size(); ++pos) {
        if (IsContinuationByte(s[pos])) continue;
        // Stops at the lead byte of the wanted code point. In "aéb" (4 bytes) index 2 gives offset
        // 3, so LeftString with count 2 keeps "aé" whole.
        if (seen++ == index) return pos;
    }
    return s.size();
}

size_t CodePointCount(std::string_view s) {
    return static_cast<size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return !IsContinuationByte(c); }));
}
}  // namespace

std::string LeftString(std::string_view s, int count) {
    if (count <= 0) return {};
    return std::string(s.substr(0, OffsetOfCodePoint(s, static_cast<size_t>(count))));
}

std::string RightString(std::string_view s, int count) {
    if (count <= 0) return {};
    const size_t total = CodePointCount(s);
    // Must come before the subtraction below, which is unsigned and would wrap for a count above
    // total. For "aéb" and count 2, 3 - 2 = 1 skips one code point and leaves "éb".
    if (static_cast<size_t>(count) >= total) return std::string(s);
    return std::string(s.substr(OffsetOfCodePoint(s, total - static_cast<size_t>(count))));
}

bool IsWildcard(std::string_view s) {
    return s.find_first_of("*?<>|") != std::string_view::npos;
}

uint32_t FixDosDateTime(uint32_t dosDateTime) {
    const uint32_t time = dosDateTime & 0xFFFFu;
    const uint32_t date = dosDateTime >> 16;
    uint32_t hour = time >> 11;
    uint32_t minute = (time >> 5) & 63;
    // Seconds are stored in units of two, so a field of 30 means 60; it is clamped to 59 and
    // packed again as 29, that is 58 seconds.
    uint32_t second = (time & 31) * 2;
    uint32_t year = (date >> 9) + 1980;
    uint32_t month = (date >> 5) & 15;
    uint32_t day = date & 31;

    bool changed = false;
    auto clamp = [&changed](uint32_t& v, uint32_t lo, uint32_t hi) {
        if (v < lo) v = lo, changed = true;
        if (v > hi) v = hi, changed = true;
    };
    clamp(hour, 0, 23);
    clamp(minute, 0, 59);
    clamp(second, 0, 59);
    clamp(year, 1980, 2107);  // the 7-bit field's whole range
    clamp(month, 1, 12);
    clamp(day, 1, 31);
    // Returning the input itself keeps a valid value exact. An all-zero value has month and day 0,
    // so it is changed to 1 January 1980, 0x00210000.
    if (!changed) return dosDateTime;

    const uint32_t newDate = ((year - 1980) << 9) | (month << 5) | day;
    const uint32_t newTime = (second / 2) | (minute << 5) | (hour << 11);
    return (newDate << 16) | newTime;
}

TDateTime GetFileDateTime(std::string path) {
    if (!path.empty() && path.back() == PathDelim) path.pop_back();
    const int32_t age = FileAge(path);
    // -1 is the failure value, so it must be caught before the cast to unsigned, where the repair
    // would turn it into a plausible date.
    if (age == -1) return Now();
    const TDateTime value =
        FileDateToDateTime(static_cast<int32_t>(FixDosDateTime(static_cast<uint32_t>(age))));
    return std::isfinite(value) ? value : Now();
}

bool ChangeVolumeLabel(const std::string& rootPath, const std::string& label) {
    // The result of clearing the old label is ignored; only the second call decides what is
    // returned.
    SetVolumeLabel(rootPath, "");
    return SetVolumeLabel(rootPath, label);
}

std::string MakeTempFileName(const std::string& folder) {
    return MakeTempName(folder, "QVZ");
}

std::string ConvertPathNames(const std::string& path, int /*mode*/) {
    // Names are found exactly as written on a case-sensitive file system without alternate
    // names, so only the separators are tidied: doubled ones collapse, a trailing one stays
    // only when the input had it.
    const bool trailing = !path.empty() && path.back() == PathDelim;
    std::string out;
    if (!path.empty() && path.front() == PathDelim) out += PathDelim;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find(PathDelim, i);
        if (j == std::string::npos) j = path.size();
        // An empty component, from a leading or doubled separator, adds nothing. "/a//b" builds
        // "/a/b/", and the last separator is dropped below because the input had none.
        if (j > i) {
            out.append(path, i, j - i);
            out += PathDelim;
        }
        i = j + 1;
    }
    if (!trailing && out.size() > 1 && out.back() == PathDelim) out.pop_back();
    return out;
}

int FillEntropy(std::span<uint8_t> buffer) {
    // A buffer longer than 8 bytes is filled only at its front, so callers must use the returned
    // count.
    const size_t n = std::min<size_t>(8, buffer.size());
    RandomBytes(buffer.first(n));
    return static_cast<int>(n);
}

bool EndsWithPathDelim(std::string_view name) {
    return !name.empty() && name.back() == PathDelim;
}

bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
    // The length test comes first so that a text shorter than the prefix is refused without a
    // comparison.
    return text.size() >= prefix.size() &&
           CompareTextAscii(text.substr(0, prefix.size()), prefix) == 0;
}

}  // namespace vexa
