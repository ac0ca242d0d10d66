// A budget of log lines per second for messages that outside traffic can
// trigger at line rate (bad frames, short fragments): a flood must not turn
// into a log flood. The lines that did not fit are counted and reported in
// one line when the next second opens.
#pragma once

#include "foundation/monotonicclock.h"

#include <cstdint>
#include <string>

namespace corvalin
{

class TRateLimitedLog
{
public:
  TRateLimitedLog(std::string Name, const TClockSource& Clock, int32_t LinesPerSecond = 10);

  // True when one more line may go out now.
  bool Allow();
  int64_t SuppressedTotal() const { return FSuppressedTotal; }

private:
  std::string FName;
  const TClockSource& FClock;
  int32_t FLinesPerSecond;
  int64_t FWindowStart = INT64_MIN;
  int32_t FLinesInWindow = 0;
  int32_t FSuppressedInWindow = 0;
  int64_t FSuppressedTotal = 0;
};

} // namespace corvalin
