// The per-host credit limit of bulk bonding follows the free memory: none at
// or below the memory floor (7 % of the installed memory, at least 40 MiB),
// else a fifth of the free memory and the packet caches, at most 500.
#pragma once

#include <algorithm>
#include <cstdint>

namespace corvalin
{

inline constexpr int32_t MaximumWANOptimizerCreditLimit = 500;

inline int64_t MemoryFloorMiB(int64_t InstalledMiB)
{
  return std::max<int64_t>(InstalledMiB * 7 / 100, 40);
}

inline int32_t WANOptimizerCreditLimitFor(int64_t FreeMiB, int64_t FloorMiB, int64_t PacketCacheKB)
{
  if (FreeMiB <= FloorMiB)
    return 0;
  return int32_t(std::min<int64_t>((FreeMiB + PacketCacheKB / 1024) / 5, MaximumWANOptimizerCreditLimit));
}

} // namespace corvalin
