// The bandwidth the bonding engine credits a channel with and weighs it by.
//
// A channel's MaxBandwidthToWAN is what an administrator entered or what its
// autotuning set; 0 means neither did (nothing entered and autotuning off,
// or an autotuning that has not started). Crediting 0 kept such a channel
// silent for ever: it never got a byte of sending credit, so everything for
// the tunnel waited in its class queues. Such a channel is credited with the
// effective physical capacity of its link when the two sides reported one,
// else with UnconfiguredChannelKBit; the socket's send space then paces it,
// as TCP's own congestion control does for a plain connection.
#pragma once

#include <cstdint>

namespace corvalin
{

// 1 GBit/s: the default bonding capacity of a device, more than one link of
// a site carries.
inline constexpr uint32_t UnconfiguredChannelKBit = 1000000;

uint32_t CreditedBandwidthKBit(uint32_t MaxBandwidthToWAN, uint32_t EffectiveCapacityToWAN);

} // namespace corvalin
