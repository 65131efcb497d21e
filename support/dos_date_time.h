// Packed MS-DOS date/time values taken apart, checked and turned into date-time values
// without going through the C library's normalisation (which would turn 31 February into
// 3 March instead of reporting it).
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace vexa {

struct TDosFields {
    int year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

TDosFields SplitDosDateTime(uint32_t dosDateTime);
// A real calendar date and time of day (31 February is not).
bool IsValidDosDateTime(uint32_t dosDateTime);
// The fields of a date-time value (days since 1899-12-30, local time).
TDosFields SplitDateTime(TDateTime value);
// The value as a date-time; false when it is not a real date.
bool TryDosDateTimeToDateTime(uint32_t dosDateTime, TDateTime& value);
// The value as a date-time, or the current date and time when it is not a real date.
TDateTime DosDateTimeOrNow(uint32_t dosDateTime);
TDosFields DosFieldsOrNow(uint32_t dosDateTime);

}  // namespace vexa
