// The seam between the routing core thread and the bonding engine, which is
// built after the routing core and plugs itself in from its own services.
//
//   LAN / tun0 packet -> routing decision (flows kept in the engine's flow
//   table) -> TTunnelEngine::EnqueueToGroup -> class queues -> egress
//   scheduler -> channels of the group                       (send road)
//
//   channel unit -> channel side -> TChannelJoinHooks::ReceiveSlice -> flow
//   receivers, reordering -> TTunnelPacketSink::RouteTunnelPacket -> routing
//   decision with the group as source -> LAN, tun0 or another tunnel
//                                                            (receive road)
//
// Every call runs on the routing core thread; none may throw or block.
// A packet handed over by value is taken; one lent by reference to a handle
// is taken when the handle comes back empty; a packet lent by plain
// reference stays the caller's.
#pragma once

#include "routingcore/bondingsweephook.h"
#include "routingcore/bulkbondingside.h"
#include "routingcore/channeljoin.h"
#include "routingcore/flowrouter.h"
#include "routingcore/ownedpacket.h"
#include "routingcore/packetbuffer.h"

#include <cstdint>

namespace corvalin
{

class TRoutingCoreThread;

// What the routing core does when the engine's flow table lets a flow go.
class TRoutedFlowRelease
{
public:
  virtual ~TRoutedFlowRelease() = default;
  // False keeps the flow (its reverse flow or the bulk-bonding side still
  // needs it).
  virtual bool MayFlowExpire(TRoutedFlow& Flow) = 0;
  // The record is about to go back to the pool: reverse links, host
  // records and NAT entries that point at it are cleared.
  virtual void OnFlowFreed(TRoutedFlow& Flow) = 0;
};

// Where the engine hands the packets a group received, in order.
class TTunnelPacketSink
{
public:
  virtual ~TTunnelPacketSink() = default;
  // A packet from the group of SourceTarget, L3 filled in; taken over.
  virtual void RouteTunnelPacket(int32_t SourceTarget, TOwnedPacket Packet) = 0;
  // A packet that another thread queued for a group and that has no flow
  // (any more): when it is a TCP reset, the decision runs again as for a
  // packet from the LAN and the new flow is classified, so the reset still
  // reaches its peer. The flow, or null when the packet is no reset or the
  // decision refused it; the caller keeps the packet.
  virtual TRoutedFlow* RouteQueuedReset(TPacketBuffer& /*Packet*/) { return nullptr; }
  // Offered every packet the group received, before its VLAN check; the
  // caller keeps it.
  virtual void CaptureTunnelPacket(int32_t /*SourceTarget*/, const TPacketBuffer& /*Packet*/) {}
};

// The bonding engine as the routing core thread drives it. It is also the
// channel join's hooks (groups made, channels joined, slices and
// acknowledgements received) and the loop's per-millisecond sweep.
class TTunnelEngine : public TChannelJoinHooks, public TBondingSweepHook
{
public:
  // The thread that drives the engine, once it has made its packet pools,
  // channel side and host records; called from its constructor.
  virtual void AttachRoutingCore(TRoutingCoreThread& /*Thread*/) {}
  // The flow table the routing decision keeps its flows in.
  virtual TRoutingFlowTable& FlowTable() = 0;
  virtual void SetFlowRelease(TRoutedFlowRelease* Release) = 0;
  virtual void SetPacketSink(TTunnelPacketSink* Sink) = 0;
  // The connected group of a tunnel target, or null.
  virtual TRoutingTargetGroup* FindGroup(int32_t TargetID) = 0;
  // Sets the flow's traffic class from its target group's rules.
  virtual void ClassifyFlow(TRoutedFlow& Flow, TPacketBuffer& Packet) = 0;
  // The group's class queues take the packet (Packet comes back empty);
  // false: refused, the caller keeps it.
  virtual bool EnqueueToGroup(TRoutingTargetGroup& Group, TRoutedFlow& Flow, TOwnedPacket& Packet) = 0;
  // After every poll: egress scheduling of the groups with ready classes.
  virtual void SendPending() = 0;
  // Nothing for SendPending or the millisecond sweep until a packet, a
  // channel's bytes or a ring of the loop's waker comes (see loopwake.h):
  // the loop may sleep until its next tick. An engine that cannot tell
  // answers false.
  virtual bool Resting() { return false; }
  // Every 100 ms tick: acknowledgements, retransmissions, probe time-outs,
  // class and rule synchronisation, expired receivers and flows.
  virtual void Tick(uint32_t CurrentTick) = 0;
  // Bulk bonding (the WAN optimizer); null when the engine has none.
  virtual TBulkBondingSide* BulkBonding() { return nullptr; }
};

} // namespace corvalin
