/*
 * Folds one sample into a latency estimate: mean 100, deviation 20 and sample 180 give error 80,
 * mean 110 and deviation 35.
 */
#include "bonding/latencyestimate.h"

#include <cstdlib>

namespace corvalin
{

int32_t UpdateLatencyEstimate(TLatencyEstimate& Estimate, int32_t Sample)
{
  const int64_t err = int64_t(Sample) - Estimate.Mean;
  Estimate.Mean = static_cast<int32_t>((8 * int64_t(Estimate.Mean) + err) / 8);
  Estimate.Deviation = static_cast<int32_t>((3 * int64_t(Estimate.Deviation) + std::llabs(err)) / 4);
  return Estimate.Mean;
}

} // namespace corvalin
