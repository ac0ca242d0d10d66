// Severities of the log, numbered as syslog numbers them: a lower number is
// more severe, and a severity is "at or above" a level when its number is <=.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvalin
{

enum TLogSeverity : uint8_t
{
  lsEmergency = 0,
  lsAlert = 1,
  lsCritical = 2,
  lsError = 3,
  lsWarning = 4,
  lsNotice = 5,
  lsInformational = 6,
  lsDebug = 7,
};

// "Emergency" ... "Informational", "Debug": the names the web log views show.
std::string_view SeverityName(TLogSeverity Severity);
// The 9-character names of a log line: "Info     ", "Critical " ...
std::string_view SeverityPaddedName(TLogSeverity Severity);

} // namespace corvalin
