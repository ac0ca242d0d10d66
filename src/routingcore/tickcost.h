// What the routing core's 100-ms tick costs, for a hub with many channels:
// the ticks' time on the clock's counter, summed over a window of 50 ticks and
// turned into microseconds by the counter's own rate over the same window
// (no calibration pause), with the channel count the ticks walked. One line
// per window goes out while channels exist; a window without any says nothing.
// Routing core thread only; nothing here allocates except the line itself.
#pragma once

#include "foundation/monotonicclock.h"

#include <cstdint>
#include <string>

namespace corvalin
{

class TTickCost
{
public:
  static constexpr uint32_t WindowTicks = 50;

  explicit TTickCost(const TClockSource& Clock);

  uint64_t Start() const { return FClock.ReadCounter(); }
  // The tick that began at counter Began walked Channels channels. True when
  // the window ended with channels in it: Line holds its report.
  bool Finish(uint64_t Began, int32_t Channels, std::string& Line);

private:
  void OpenWindow(uint64_t Counter);

  const TClockSource& FClock;
  uint64_t FWindowCounter = 0;
  int64_t FWindowMs = 0;
  uint64_t FCycles = 0;
  uint64_t FLongest = 0;
  int64_t FChannelSum = 0;
  int32_t FMostChannels = 0;
  uint32_t FTicks = 0;
};

} // namespace corvalin
