/*
 * Adds up the cost of ticks and reports once per window. Finish accumulates each tick, and the one
 * that fills the window copies the sums, reopens the window at its own end and formats the line.
 * Start's counter value must be passed to Finish.
 */
#include "routingcore/tickcost.h"

#include <algorithm>

namespace corvalin
{

TTickCost::TTickCost(const TClockSource& Clock) : FClock(Clock)
{
  OpenWindow(Clock.ReadCounter());
}

void TTickCost::OpenWindow(uint64_t Counter)
{
  FWindowCounter = Counter;
  FWindowMs = FClock.Milliseconds();
  FCycles = FLongest = 0;
  FChannelSum = 0;
  FMostChannels = 0;
  FTicks = 0;
}

bool TTickCost::Finish(uint64_t Began, int32_t Channels, std::string& Line)
{
  const uint64_t Ended = FClock.ReadCounter();
  // A counter that ran backwards counts as 0 instead of wrapping to a huge value.
  const uint64_t Cycles = Ended >= Began ? Ended - Began : 0;
  FCycles += Cycles;
  FLongest = std::max(FLongest, Cycles);
  FChannelSum += std::max(Channels, 0);
  FMostChannels = std::max(FMostChannels, Channels);
  if (++FTicks < WindowTicks)
    return false;
  const int64_t Ms = FClock.Milliseconds() - FWindowMs;
  const uint64_t Counted = Ended - FWindowCounter;
  const uint32_t Ticks = FTicks;
  const uint64_t Sum = FCycles;
  const uint64_t Longest = FLongest;
  const int64_t ChannelSum = FChannelSum;
  const int32_t Most = FMostChannels;
  // Reopened before the checks below, so a window without a report also starts afresh.
  OpenWindow(Ended);
  if (Most == 0 || Ms <= 0 || Counted == 0)
    return false;
  // Counter units per microsecond over the window itself.
  const double PerMicrosecond = double(Counted) / (double(Ms) * 1000.0);
  // Rounds to the nearest: 10,000,000 units in 5000 ms give 2 per microsecond, so 501 units become
  // 251.
  const auto Microseconds = [&](double Units) { return uint64_t(Units / PerMicrosecond + 0.5); };
  Line = "Routing core: " + std::to_string(Ticks) + " ticks in " + std::to_string((Ms + 500) / 1000) +
         " s took " + std::to_string(Microseconds(double(Sum) / Ticks)) + " us on average, longest " +
         std::to_string(Microseconds(double(Longest))) + " us, with " + std::to_string(ChannelSum / Ticks) +
         " channels on average";
  return true;
}

} // namespace corvalin
