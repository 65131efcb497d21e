/*
 * Converts between packed DOS values, calendar fields and day-count date-times. Packed values are
 * split first and validated on their fields; only valid ones reach the calendar arithmetic. That
 * arithmetic counts days from 1970 and is shifted by kUnixEpochDays to the date-time epoch. The
 * OrNow functions replace an invalid value with the current time.
 */
#include "support/dos_date_time.h"

#include <cmath>

namespace vexa {

namespace {
constexpr bool IsLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1 to 12, as it indexes the table; IsValidDosDateTime checks the month first for this
// reason.
int DaysInMonth(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int y, int m, int d) {
    // Years start in March here, so January and February belong to the year before and the leap
    // day comes last.
    y -= m <= 2;
    // Division truncates towards zero, so negative years are shifted to round down.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, with the same March-based years and 400-year eras of 146097 days.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

constexpr double kUnixEpochDays = 25569.0;  // 1970-01-01 as a date-time value
}  // namespace

// Does no checking: month 0 or second 62 can come out. 0x58210000 gives 44 + 1980 = 2024, month 1,
// day 1, midnight.
TDosFields SplitDosDateTime(uint32_t v) {
    TDosFields f;
    f.year = static_cast<int>(v >> 25) + 1980;
    f.month = static_cast<int>((v >> 21) & 0x0F);
    f.day = static_cast<int>((v >> 16) & 0x1F);
    f.hour = static_cast<int>((v >> 11) & 0x1F);
    f.minute = static_cast<int>((v >> 5) & 0x3F);
    f.second = static_cast<int>(v & 0x1F) * 2;
    return f;
}

bool IsValidDosDateTime(uint32_t v) {
    const TDosFields f = SplitDosDateTime(v);
    return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= DaysInMonth(f.year, f.month) &&
           f.hour < 24 && f.minute < 60 && f.second < 60;
}

TDosFields SplitDateTime(TDateTime value) {
    TDosFields f;
    const double days = std::floor(value);
    int64_t secs = std::llround((value - days) * 86400.0);
    int64_t day = static_cast<int64_t>(days);
    // Rounding can reach a full day: a fraction of 0.999999 gives 86400 seconds, which must become
    // 0:00 of the next day, not hour 24.
    if (secs >= 86400) {
        secs -= 86400;
        ++day;
    }
    CivilFromDays(day - static_cast<int64_t>(kUnixEpochDays), f.year, f.month, f.day);
    f.hour = static_cast<int>(secs / 3600);
    f.minute = static_cast<int>(secs / 60 % 60);
    f.second = static_cast<int>(secs % 60);
    return f;
}

bool TryDosDateTimeToDateTime(uint32_t v, TDateTime& value) {
    if (!IsValidDosDateTime(v)) return false;
    const TDosFields f = SplitDosDateTime(v);
    // 1 January 2024 is day 19723 from 1970, so noon that day becomes 45292.5.
    value = static_cast<double>(DaysFromCivil(f.year, f.month, f.day)) + kUnixEpochDays +
            (f.hour * 3600 + f.minute * 60 + f.second) / 86400.0;
    return true;
}

TDateTime DosDateTimeOrNow(uint32_t v) {
    TDateTime value = 0;
    return TryDosDateTimeToDateTime(v, value) ? value : Now();
}

TDosFields DosFieldsOrNow(uint32_t v) {
    return IsValidDosDateTime(v) ? SplitDosDateTime(v) : SplitDateTime(Now());
}

}  // namespace vexa
