#include "bonding/latencyestimate.h"

#include <cstdlib>

namespace corvalin
{

void InitLatencyEstimate(TLatencyEstimate& Estimate, int32_t Sample)
{
  Estimate.Mean = Sample;
  Estimate.Deviation = Sample / 2;
}

int32_t UpdateLatencyEstimate(TLatencyEstimate& Estimate, int32_t Sample)
{
  const int64_t err = int64_t(Sample) - Estimate.Mean;
  Estimate.Mean = static_cast<int32_t>((8 * int64_t(Estimate.Mean) + err) / 8);
  Estimate.Deviation = static_cast<int32_t>((3 * int64_t(Estimate.Deviation) + std::llabs(err)) / 4);
  return Estimate.Mean;
}

int32_t GetLatencyEstimateTimeout(const TLatencyEstimate& Estimate)
{
  // In tenths, so that 1.3 is exact and the halves are seen as halves.
  const int64_t tenths = 13 * int64_t(Estimate.Mean) + 60 * int64_t(Estimate.Deviation);
  int64_t whole = tenths / 10;
  int64_t rest = tenths % 10; // same sign as tenths
  if (rest < 0)
  {
    whole -= 1;
    rest += 10;
  }
  if (rest > 5 || (rest == 5 && (whole & 1) != 0))
    whole += 1;
  return static_cast<int32_t>(whole);
}

} // namespace corvalin
