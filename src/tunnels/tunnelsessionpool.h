// The TLS session cache of the tunnel listener: a node that reconnects a
// channel within two minutes resumes its session instead of running a full
// handshake. Made once at start-up, freed at shutdown.
#pragma once

#include "foundation/tlssessionpool.h"

#include <cstdint>

namespace corvalin
{

constexpr int64_t TunnelSessionLifetimeMs = 120000;
constexpr int64_t TunnelSessionCleanupMs = 10000;

// Makes the cache unless it exists: sessions live 120 s, expired ones are
// swept at most every 10 s, and beyond 10 x (2 x CPUs) sessions the oldest
// go. CPUCount 0 takes the count found at start-up.
void CreateTunnelSessionPool(int32_t CPUCount = 0);
void FreeTunnelSessionPool();
// nullptr before CreateTunnelSessionPool and after FreeTunnelSessionPool.
TElSessionPool* TunnelSessionPool();

} // namespace corvalin
