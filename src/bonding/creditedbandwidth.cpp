/*
 * Tests the sources in order of preference and returns the first nonzero one, so never 0.
 */
#include "bonding/creditedbandwidth.h"

namespace corvalin
{

uint32_t CreditedBandwidthKBit(uint32_t MaxBandwidthToWAN, uint32_t EffectiveCapacityToWAN)
{
  if (MaxBandwidthToWAN != 0)
    return MaxBandwidthToWAN;
  return EffectiveCapacityToWAN != 0 ? EffectiveCapacityToWAN : UnconfiguredChannelKBit;
}

} // namespace corvalin
