// Date and time values of the configuration as ISO 8601 text.
#pragma once

#include "foundation/datetime.h"

#include <string>
#include <string_view>

namespace corvalin
{

// Accepted forms, chosen by length ("/" may replace both "-"):
//   "T"hh:nn:ss                       time of day only
//   yyyy-mm-dd                        date only
//   yyyy-mm-dd hh:nn:ss               date and time ("T" may replace the blank)
//   yyyy-mm-ddThh:nn:ss.zzzZ          with milliseconds
// 0 for any other length, a separator out of place or a field out of range;
// throws std::invalid_argument ("%d-%d-%d is not a valid date
// specification") for a date the calendar does not have.
TDateTime ISO8601ToDateTime(std::string_view Text);

// Empty for 0; the date form for a whole day; the time-only form on day 0;
// otherwise date, "T" and time without milliseconds.
std::string DateTimeToISO8601(TDateTime Value);

// Floating-point properties whose lower-case type name contains "tdate",
// "tdatetime" or "ttime" hold date and time values.
bool IsDateTimeTypeName(std::string_view TypeName);

} // namespace corvalin
