// Fixed text forms of date-time values for logs, HTTP headers, file names and
// reports. Month and day names are English abbreviations whatever the locale;
// offsets are minutes east of UTC.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/datetime.h"

namespace corvalin
{

// Index 1..12 and ISO day 1 (Monday) .. 7; index 0 is empty.
extern const char* const ShortMonthNames[13];
extern const char* const ShortDayNames[8];

std::string DateTimeToSQLStr(TDateTime Value);        // 2024-03-05 07:08:09
std::string DateTimeToISO8601Str(TDateTime Value);    // 2024-03-05T07:08:09
std::string DateTimeToFileStampStr(TDateTime Value);  // 2024-03-05_070809
std::string DateTimeToCompactStr(TDateTime Value);    // 20240305070809
std::string DateTimeToRFC1123Str(TDateTime UTCValue); // Tue, 05 Mar 2024 07:08:09 GMT
std::string LocalDateTimeToRFC1123Str(int32_t UTCOffset, TDateTime LocalValue);
std::string DateTimeToRFC822Str(int32_t UTCOffset, TDateTime Value);    // Tue, 5 Mar 2024 07:08:09 +0100
std::string DateTimeToCommonLogStr(int32_t UTCOffset, TDateTime Value); // 05/Mar/2024:07:08:09 +0100
std::string DateTimeToSyslogStr(TDateTime Value);                       // Mar  5 07:08:09
// The same text written into Out, which holds SyslogDateCapacity bytes; returns
// its length (15 for any valid date), without a terminating zero. For writers
// that must not allocate, such as the logging thread.
constexpr size_t SyslogDateCapacity = 16;
size_t DateTimeToSyslogChars(TDateTime Value, char* Out);

std::string NowRFC1123Str();
std::string NowRFC822Str();
std::string NowFileStampStr();

// Both return 0 for "no date" and raise std::invalid_argument for a field
// outside its calendar range.
TDateTime ParseDateTimeFixed(std::string_view Text);
TDateTime ParseDateTimeLoose(std::string_view Text);

} // namespace corvalin
