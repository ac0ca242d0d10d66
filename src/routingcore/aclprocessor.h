// The access lists of the router's own services as the routing core asks
// them: may this source open a connection to the local service at this
// protocol and port? By default the answer comes from the applied lists of
// the integrated services (appliance/localserviceacls.h, read without a
// lock); a port that no service registered is open. Tests and later
// subsystems may publish another processor here (with a TPublishGuard on
// ProcessACLProcessor(), kept alive while the routing core thread runs).
//
// The routing core asks for the first packets of a connection opened towards
// the router (its flow has seen no answer yet), from the LAN and from the
// tunnels alike; the router's own connections and their answers never ask.
#pragma once

#include "foundation/processwide.h"

#include <cstdint>

namespace corvalin
{

class TACLProcessor
{
public:
  virtual ~TACLProcessor() = default;
  // Protocol: the IP protocol; Port: the service's port in host order;
  // Source: 16 bytes, an IPv4 address as ::a.b.c.d; VLAN: the segment the
  // packet came in, 0 for none; FromLAN: it came from the LAN port rather than
  // a tunnel. Runs on the routing core thread: never blocks, never throws.
  virtual bool IsAccessAllowed(uint8_t Protocol, uint16_t Port, const uint8_t* Source, uint16_t VLAN,
                               bool FromLAN) = 0;
};

TProcessWide<TACLProcessor>& ProcessACLProcessor();
// The published processor, or the integrated services' lists.
TACLProcessor& GetACLProcessor();

} // namespace corvalin
