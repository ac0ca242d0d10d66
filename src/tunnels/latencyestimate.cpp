#include "tunnels/latencyestimate.h"

namespace corvalin
{

int32_t GetLatencyEstimateTimeout(const TLatencyEstimate& Estimate)
{
  // In tenths, so that 1.3 is exact and the halves are seen as halves (they
  // go to the even neighbour).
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
