// A smoothed mean with its mean deviation, for latencies, bandwidths and
// queue lengths that arrive as noisy samples. Every step moves the mean one
// eighth of the way to the sample and the deviation one quarter of the way
// to the sample's distance from the new mean, in integers, so the smoothing
// costs no floating point on the data plane.
#pragma once

#include <cstdint>

namespace corvalin
{

struct TLatencyEstimate
{
  int32_t Mean = 0;
  int32_t Deviation = 0;
};

// Mean = Value, deviation = Value div 2.
inline void InitLatencyEstimate(TLatencyEstimate& Estimate, int32_t Value)
{
  Estimate.Mean = Value;
  Estimate.Deviation = Value / 2;
}

// Mean += (Sample - Mean) / 8, then Deviation := (3 x Deviation +
// |Sample - Mean|) / 4. Returns the new mean. Sums are taken in 64 bits, so
// samples of the whole 32-bit range do not overflow.
inline int32_t UpdateLatencyEstimate(TLatencyEstimate& Estimate, int64_t Sample)
{
  Estimate.Mean = static_cast<int32_t>(Estimate.Mean + (Sample - Estimate.Mean) / 8);
  const int64_t Error = Sample - Estimate.Mean;
  const int64_t Distance = Error < 0 ? -Error : Error;
  Estimate.Deviation = static_cast<int32_t>((3 * static_cast<int64_t>(Estimate.Deviation) + Distance) / 4);
  return Estimate.Mean;
}

// The time-out a sample may take before it counts as late:
// round(1.3 x mean + 6 x deviation).
int32_t GetLatencyEstimateTimeout(const TLatencyEstimate& Estimate);

} // namespace corvalin
