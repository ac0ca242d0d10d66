// The round trip of a channel's link with nothing queued in it: the lowest
// latency sample of the last 30 to 60 seconds. Samples taken while the link
// is busy carry its queue; the lowest of them is as close to the empty
// link as the channel gets, and forgetting old windows follows a route that
// became longer.
#pragma once

#include <algorithm>
#include <cstdint>

namespace corvalin
{

class TLatencyFloor
{
public:
  static constexpr uint32_t WindowTicks = 300;

  void Reset() { *this = TLatencyFloor{}; }
  // A sample of 0 is no measurement.
  void Add(uint32_t Sample, uint32_t Tick)
  {
    if (FStarted && Tick - FWindowStart >= WindowTicks)
    {
      FPrevious = FCurrent;
      FCurrent = 0;
      FWindowStart = Tick;
    }
    if (!FStarted)
    {
      FStarted = true;
      FWindowStart = Tick;
    }
    if (Sample != 0)
      FCurrent = FCurrent == 0 ? Sample : std::min(FCurrent, Sample);
  }
  // 0 until a sample came.
  uint32_t Value() const
  {
    if (FCurrent == 0 || FPrevious == 0)
      return std::max(FCurrent, FPrevious);
    return std::min(FCurrent, FPrevious);
  }

private:
  uint32_t FCurrent = 0;
  uint32_t FPrevious = 0;
  uint32_t FWindowStart = 0;
  bool FStarted = false;
};

} // namespace corvalin
