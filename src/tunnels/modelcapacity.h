// The bonding capacity of device models, which caps what the tunnels of a
// router may carry together and what a peer can take. The maker's figures per
// model are not part of this build, so the table is a setting: every known
// model has the one configured capacity (the tunnel list's "BondingCapacity",
// MBit/s), DefaultBondingCapacityMBit until it is set; an unknown model has
// none (0), which lowers no limit.
#pragma once

#include <cstdint>

namespace corvalin
{

// 1 GBit/s: above what the WAN links of one site usually carry together, so
// the default caps nothing a real link set delivers.
constexpr int32_t DefaultBondingCapacityMBit = 1000;
constexpr int32_t MinimumBondingCapacityMBit = 1;
// 100 GBit/s; times 1000 (KBit/s) it still fits 32 bits.
constexpr int32_t MaximumBondingCapacityMBit = 100000;

// The capacity of ModelIndex in MBit/s: ConfiguredMBit for a known model,
// 0 for index 0 and for indexes past the model table.
int32_t ModelCapacityMBit(uint8_t ModelIndex, int32_t ConfiguredMBit);

} // namespace corvalin
