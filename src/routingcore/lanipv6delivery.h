// Writing routed IPv6 packets to the LAN port, with the LAN's IPv6 resolver
// finding the interface (untagged LAN or VLAN) and the neighbour's MAC.
//
// A packet's VLAN (its key's Segment) is tried first when the resolver
// serves it and the destination lies there; else the untagged LAN when the
// destination lies there; else, with route-back allowed, the VLAN whose
// networks hold the destination. Segment 0, or a VLAN without IPv6, goes to
// the untagged LAN, or with "all VLANs may talk to segment-0 tunnels" to the
// destination's VLAN. There is no NAT and no fragmentation: frames of 1515
// bytes and more (1519 tagged) are refused with an Error line.
//
// A packet whose neighbour is being solicited waits in a small pool of
// copies (at most 3 per destination, 32 in all, each for at most 1 s) and
// leaves as soon as the neighbour's MAC arrives; when the pool is full the
// packet is dropped, counted. No ICMPv6 error is sent.
//
// Routing core thread only; nothing is allocated per packet.
#pragma once

#include "foundation/monotonicclock.h"
#include "routingcore/lannetworks.h"
#include "routingcore/neighbourwaitpool.h"
#include "routingcore/packetbuffer.h"
#include "routingcore/ratelimitedlog.h"
#include "routingcore/rawpacketinterface.h"
#include "routingcore/v6routeresolver.h"

#include <atomic>
#include <cstdint>

namespace corvalin
{

class TLANIPv6Delivery : private TV6NeighbourObserver
{
public:
  static constexpr int32_t WaitingSlots = TNeighbourWaitPool::Slots;
  static constexpr int32_t WaitingPerDestination = TNeighbourWaitPool::PerDestination;
  static constexpr uint32_t WaitingTicks = TNeighbourWaitPool::WaitTicks;

  TLANIPv6Delivery(TLANNetworks& Networks, TRawPacketInterface& Transmit, const std::atomic<uint32_t>& Tick,
                   const TClockSource& Clock = TClockSource::Real());
  ~TLANIPv6Delivery() override;
  TLANIPv6Delivery(const TLANIPv6Delivery&) = delete;
  TLANIPv6Delivery& operator=(const TLANIPv6Delivery&) = delete;

  // Null: nothing is routable on the LAN for IPv6.
  void SetResolver(TV6RouteResolver* Resolver);
  TV6RouteResolver* Resolver() const { return FResolver; }

  // Writes the packet, or a copy of it once its neighbour is known; the
  // caller keeps the buffer.
  void WriteIPv6ToLAN(TPacketBuffer& Packet);

  int64_t FramesWritten() const { return FFramesWritten; }
  // Invalid or oversized packets.
  int64_t Refused() const { return FRefused; }
  // No interface or route for the destination, or no resolver.
  int64_t Unroutable() const { return FUnroutable; }
  int64_t WaitingDropped() const { return FWaiting.Dropped(); }
  int64_t WaitingExpired() const { return FWaiting.Expired(); }
  int32_t WaitingCount() const { return FWaiting.Count(); }

private:
  void NeighbourLearned(uint16_t VLAN) override;
  // Resolves and writes; a destination the interface routes but whose MAC
  // is not known yet waits. False when nothing was written.
  bool Deliver(TPacketBuffer& Packet, uint32_t Length, uint16_t VLAN, const TIPv4orV6Address& Destination,
               bool LoudDrops);
  // Room: bytes free in front of L3 for the link header.
  void Send(uint8_t* L3, uint32_t Room, uint32_t Length, const TFlowKey& Key, const TMACAddress& MAC,
            uint16_t VLAN, bool LoudDrops);
  void Wait(const uint8_t* L3, uint32_t Length, uint16_t VLAN, const TIPv4orV6Address& Destination);
  uint32_t Now() const { return FTick.load(std::memory_order_relaxed); }

  TLANNetworks& FNetworks;
  TRawPacketInterface& FTransmit;
  const std::atomic<uint32_t>& FTick;
  TV6RouteResolver* FResolver = nullptr;
  TRateLimitedLog FLog;
  TNeighbourWaitPool FWaiting{"IPv6"};
  int64_t FFramesWritten = 0;
  int64_t FRefused = 0;
  int64_t FUnroutable = 0;
};

} // namespace corvalin
