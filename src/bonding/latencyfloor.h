// The round trip of a channel's link with nothing queued in it: the lowest
// latency sample of the last 30 to 60 seconds. Samples taken while the link
// is busy carry its queue; the lowest of them is as close to the empty
// link as the channel gets, and forgetting old windows follows a route that
// became longer. The same windows, keeping the highest sample, give what a
// link carried at best lately (TDeliveredPeak): a second in which the
// channel was given less says nothing about the link.
#pragma once

#include <algorithm>
#include <cstdint>

namespace corvalin
{

template <bool Highest, uint32_t Window>
class TWindowedExtreme
{
public:
  static constexpr uint32_t WindowTicks = Window;

  void Reset() { *this = TWindowedExtreme{}; }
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
      FCurrent = FCurrent == 0 ? Sample : Pick(FCurrent, Sample);
  }
  // 0 until a sample came.
  uint32_t Value() const
  {
    if (FCurrent == 0 || FPrevious == 0)
      return std::max(FCurrent, FPrevious);
    return Pick(FCurrent, FPrevious);
  }

private:
  static uint32_t Pick(uint32_t A, uint32_t B) { return Highest ? std::max(A, B) : std::min(A, B); }

  uint32_t FCurrent = 0;
  uint32_t FPrevious = 0;
  uint32_t FWindowStart = 0;
  bool FStarted = false;
};

using TLatencyFloor = TWindowedExtreme<false, 300>;
using TDeliveredPeak = TWindowedExtreme<true, 100>;

} // namespace corvalin
