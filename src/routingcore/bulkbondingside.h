// What the routing core reaches of bulk bonding (the WAN optimizer), which
// the bonding engine provides: packets from a tunnel that the peer's bulk
// bonding sent, packets the kernel writes into tun1 for a bulk connection's
// local socket, and the flows bulk bonding still holds. Routing core thread
// only; packets handed over are taken over only when a call says true.
#pragma once

#include "routingcore/flowkey.h"
#include "routingcore/packetbuffer.h"

#include <cstdint>

namespace corvalin
{

class TRoutingTargetGroup;

class TBulkBondingSide
{
public:
  virtual ~TBulkBondingSide() = default;
  // A packet from SourceTarget's tunnel with the bulk-bonding flag, its flow
  // decided.
  virtual bool TakeTunnelPacket(int32_t SourceTarget, TPacketBuffer* Packet) = 0;
  // A TCP packet out of tun1, by its ports in network order.
  virtual bool TakeKernelPacket(uint16_t SourcePort, uint16_t DestinationPort, TPacketBuffer* Packet) = 0;
  // The group's bulk bonding holds the flow (or closed it within 60 s).
  virtual bool OwnsFlow(TRoutingTargetGroup& Group, const TFlowKey& Key) = 0;
  // The peer stopped carrying the flow by bulk bonding: its connection
  // closes.
  virtual void ReleaseFlow(TRoutingTargetGroup& Group, const TFlowKey& Key) = 0;
};

} // namespace corvalin
