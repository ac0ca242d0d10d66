#include "bonding/carriers.h"

#include <bit>

namespace corvalin
{

uint32_t FreeCarrierBit(uint32_t Used)
{
  const uint32_t free = ~Used & ~UntrackedCarrier;
  return free == 0 ? UntrackedCarrier : free & (0u - free);
}

bool MayBeMissing(uint32_t Carriers, uint32_t Redundancy, uint32_t Doubt)
{
  if (Carriers == 0)
    return true;
  // An untracked carrier is never known to answer: it counts as one more
  // channel in doubt.
  const uint32_t inDoubt = Doubt | (Carriers & UntrackedCarrier);
  if ((Carriers & ~inDoubt) != 0)
    return false;
  return uint32_t(std::popcount(inDoubt)) > Redundancy;
}

} // namespace corvalin
