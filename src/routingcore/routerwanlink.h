// The hub WAN port as the WAN link of the channels that leave through it:
// its device name and the capacities its link speed settings hold, read by
// the routing core without the configurator's lock.
#pragma once

#include "appliance/hubwaninterface.h"
#include "appliance/interfacelinkspeed.h"
#include "routingcore/channelconnection.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace corvalin
{

class TRouterWANLink : public TChannelWANLink
{
public:
  explicit TRouterWANLink(const TRouterWANInterface& Port) : FPort(Port) {}

  std::string Name() const override { return FPort.GetInterfaceName(); }
  uint32_t CapacityToWAN() const override
  {
    return Capacity(FPort.GetLinkSpeed() ? FPort.GetLinkSpeed()->GetBandwidthCapacityToWAN() : 0);
  }
  uint32_t CapacityFromWAN() const override
  {
    return Capacity(FPort.GetLinkSpeed() ? FPort.GetLinkSpeed()->GetBandwidthCapacityFromWAN() : 0);
  }

private:
  // The setters take any value; a negative one means nothing is known.
  static uint32_t Capacity(int32_t KBit) { return static_cast<uint32_t>(std::max(KBit, 0)); }

  const TRouterWANInterface& FPort;
};

} // namespace corvalin
