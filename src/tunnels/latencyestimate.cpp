#include "tunnels/latencyestimate.h"

#include <cmath>

namespace corvalin
{

int32_t GetLatencyEstimateTimeout(const TLatencyEstimate& Estimate)
{
  return static_cast<int32_t>(std::nearbyint(1.3 * Estimate.Mean + 6.0 * Estimate.Deviation));
}

} // namespace corvalin
