// The routing core's main loop runs the bonding engine's per-millisecond sweep
// (credits, class shares, channel heaps, ready classes) without knowing the
// bonding engine: the engine installs an implementation of this interface.
#pragma once

#include <cstdint>

namespace corvalin
{

class TBondingSweepHook
{
public:
  virtual ~TBondingSweepHook() = default;
  // Called on the routing core thread whenever at least 1 ms has passed.
  virtual void SweepTunnelGroups(int64_t ElapsedMs) = 0;
};

} // namespace corvalin
