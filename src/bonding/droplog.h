// Counted refusals on the packet path. Every refusal is counted; a log line
// goes out for the first one and then at most once per interval, carrying
// how many happened since the last line, so a flood of bad input cannot flood
// the log.
#pragma once

#include "foundation/logseverity.h"

#include <cstdint>
#include <string>

namespace corvalin
{

class TDropLog
{
public:
  // Text starts every line; the line ends with " (" count " times)".
  explicit TDropLog(std::string Text, uint32_t IntervalTicks = 50, TLogSeverity Severity = lsWarning);

  // Counts one refusal at the 100 ms tick Now; logs when due.
  void Count(uint32_t NowTick);
  // Counts at the process tick.
  void Count();

  uint64_t Total() const { return FTotal; }

private:
  std::string FText;
  uint64_t FTotal = 0;
  uint64_t FUnlogged = 0;
  uint32_t FIntervalTicks;
  TLogSeverity FSeverity;
  uint32_t FLastLogTick = 0;
  bool FLogged = false;
};

} // namespace corvalin
