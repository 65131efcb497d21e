/*
 * Orders archive entry headers by the list's current sort mode and notes when a stored entry has a
 * Zip64 record. Compare applies one rule per mode: text comparison for names, larger value first
 * for dates and sizes, a difference of percentages for the rate, and part number then offset for
 * the physical order. The helpers read the headers through their accessors, so values held in a
 * Zip64 record are compared at full width.
 */
#include "engine/format/sorted_zip.h"

#include "support/utils.h"

namespace vexa {

namespace {

// The century rule matters here: packed years run from 1980 to 2107, and 2100 has no 29 February.
bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool IsValidDosDateTime(uint32_t v) {
    const int year = static_cast<int>(v >> 25) + 1980;
    const int month = static_cast<int>((v >> 21) & 0x0F);
    const int day = static_cast<int>((v >> 16) & 0x1F);
    const int hour = static_cast<int>((v >> 11) & 0x1F);
    const int minute = static_cast<int>((v >> 5) & 0x3F);
    const int twoSeconds = static_cast<int>(v & 0x1F);
    // The month is tested before DaysInMonth uses it as an index. A packed value of 0 has month 0
    // and is rejected.
    return month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month) && hour < 24 &&
           minute < 60 && twoSeconds < 30;
}

// An impossible packed date counts as the zero date, as a failed conversion does.
TDateTime DateTimeOf(const TZipHeaderInfo& entry) {
    const uint32_t packed = entry.last_mod_file_date_time();
    return IsValidDosDateTime(packed) ? FileDateToDateTime(static_cast<int32_t>(packed)) : 0;
}

int RateOf(const TZipHeaderInfo& entry) {
    return PercentOf(static_cast<int64_t>(entry.compressed_size()),
                     static_cast<int64_t>(entry.uncompressed_size()));
}

// +1 when b is larger, else -1: the larger value first and never a tie.
template <class V>
int LargerFirst(V a, V b) {
    return b > a ? 1 : -1;
}

int ComparePhysical(const TZipHeaderInfo& a, const TZipHeaderInfo& b) {
    if (a.disk_number_start() != b.disk_number_start())
        return a.disk_number_start() > b.disk_number_start() ? 1 : -1;
    if (a.relative_offset() == b.relative_offset()) return 0;
    return a.relative_offset() > b.relative_offset() ? 1 : -1;
}

}  // namespace

int TSortedZip::Compare(const TZipHeaderInfo* key1, const TZipHeaderInfo* key2) const {
    const TZipHeaderInfo& a = *key1;
    const TZipHeaderInfo& b = *key2;
    switch (FSortMode) {
        case ByName:
            return CompareTextAscii(a.directory() + a.filename(), b.directory() + b.filename());
        case ByFileName:
            return CompareTextAscii(a.filename(), b.filename());
        case ByDirectoryName:
            return CompareTextAscii(a.directory(), b.directory());
        case ByDate:
            return LargerFirst(DateTimeOf(a), DateTimeOf(b));
        case ByCompressedSize:
            return LargerFirst(a.compressed_size(), b.compressed_size());
        case ByUnCompressedSize:
            return LargerFirst(a.uncompressed_size(), b.uncompressed_size());
        case ByRate:
            // A positive result puts b first: 90 percent for b against 40 for a gives 50. Equal
            // percentages give 0, a tie.
            return RateOf(b) - RateOf(a);
        case ByNone:
            return ComparePhysical(a, b);
    }
    return -1;
}

bool TSortedZip::InsertItem(int& index, TZipHeaderInfo* item) {
    const bool taken = TSortedObjectList::InsertItem(index, item);
    // Set only once the base list has taken the item, so a refused one does not count.
    if (taken && !FIsZip64 && item->Zip64_Extended() != nullptr) FIsZip64 = true;
    return taken;
}

}  // namespace vexa
