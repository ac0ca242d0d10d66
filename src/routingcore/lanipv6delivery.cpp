/*
 * Frames routed IPv6 packets in place and transmits them on the LAN port. WriteIPv6ToLAN checks a
 * packet and picks its interface, the resolver supplies the neighbour's MAC, and Send puts the
 * link header into the bytes before L3. While the MAC is unknown, Wait parks a copy; the resolver
 * reports news through NeighbourLearned, which takes the copies back out through Send. Until
 * SetResolver has supplied a resolver, valid packets are only counted as unroutable.
 */
#include "routingcore/lanipv6delivery.h"

#include "foundation/log.h"
#include "routingcore/flowkey.h"
#include "routingcore/landelivery.h"

#include <cstring>
#include <string>

namespace corvalin
{

namespace
{

// Bytes in front of the packet, where the link header goes.
uint32_t Room(const TPacketBuffer& Packet)
{
  return uint32_t(Packet.L3 - Packet.Data());
}

} // namespace

TLANIPv6Delivery::TLANIPv6Delivery(TLANNetworks& Networks, TRawPacketInterface& Transmit,
                                   const std::atomic<uint32_t>& Tick, const TClockSource& Clock)
    : FNetworks(Networks), FTransmit(Transmit), FTick(Tick), FLog("LAN IPv6 delivery", Clock)
{
}

TLANIPv6Delivery::~TLANIPv6Delivery()
{
  // The resolver keeps this object as its observer, so it must still exist here; without this call
  // it could report to a destroyed object.
  SetResolver(nullptr);
}

void TLANIPv6Delivery::SetResolver(TV6RouteResolver* Resolver)
{
  if (FResolver != nullptr)
    FResolver->SetObserver(nullptr);
  FResolver = Resolver;
  if (FResolver != nullptr)
    FResolver->SetObserver(static_cast<TV6NeighbourObserver*>(this));
}

void TLANIPv6Delivery::WriteIPv6ToLAN(TPacketBuffer& Packet)
{
  if (Packet.L3 == nullptr)
    return;
  uint32_t length = 0;
  if (!CheckPacketForLAN(Packet, length, FLog))
  {
    ++FRefused;
    return;
  }
  if (FResolver == nullptr)
  {
    ++FUnroutable;
    return;
  }
  TV6RouteResolver& resolver = *FResolver;
  TIPv4orV6Address destination;
  std::memcpy(destination.Bytes, Packet.L3 + 24, 16);
  const uint16_t segment = Packet.Hash.Segment;

  if (segment != 0 && resolver.HasInterface(segment))
  {
    // The first interface that routes the destination is final: Deliver's result is ignored, so a
    // packet waiting for its MAC does not fall through to the next one.
    if (resolver.IsIPRoutable(segment, destination))
      Deliver(Packet, length, segment, destination, false);
    else if (resolver.HasInterface(0) && resolver.IsIPRoutable(0, destination))
      Deliver(Packet, length, 0, destination, false);
    else if (uint16_t vlan = 0; FNetworks.AllowRouteBack() && resolver.FindInterface(destination, vlan))
      Deliver(Packet, length, vlan, destination, false);
    else
      ++FUnroutable;
    return;
  }

  TMACAddress mac;
  if (resolver.ResolveIP(0, destination, mac))
  {
    Send(Packet.L3, Room(Packet), length, Packet.Hash, mac, 0, true);
    return;
  }
  // The VLAN lookup comes before the wait, or a destination on a VLAN could be parked for the
  // untagged LAN. VLAN 0 is left to the next branch.
  if (uint16_t vlan = 0;
      FNetworks.AllVLANsMayTalkToSeg0Tunnels() && resolver.FindInterface(destination, vlan) && vlan != 0)
    Deliver(Packet, length, vlan, destination, false);
  else if (resolver.IsIPRoutable(0, destination))
    Wait(Packet.L3, length, 0, destination);
  else
    ++FUnroutable;
}

bool TLANIPv6Delivery::Deliver(TPacketBuffer& Packet, uint32_t Length, uint16_t VLAN,
                               const TIPv4orV6Address& Destination, bool LoudDrops)
{
  TMACAddress mac;
  if (FResolver->ResolveIP(VLAN, Destination, mac))
  {
    Send(Packet.L3, Room(Packet), Length, Packet.Hash, mac, VLAN, LoudDrops);
    return true;
  }
  // ResolveIP fails both for an unrouted destination and for an unknown MAC; this tells them
  // apart.
  if (FResolver->IsIPRoutable(VLAN, Destination))
    Wait(Packet.L3, Length, VLAN, Destination);
  else
    ++FUnroutable;
  return false;
}

void TLANIPv6Delivery::Send(uint8_t* L3, uint32_t Room, uint32_t Length, const TFlowKey& Key,
                            const TMACAddress& MAC, uint16_t VLAN, bool LoudDrops)
{
  const uint32_t linkLength = VLAN != 0 ? 18 : 14;
  const uint32_t frameLength = Length + linkLength;
  // A 1500-byte packet makes 1514 bytes untagged or 1518 tagged and passes; one byte more is
  // refused. Without the room test the header could be written ahead of the buffer.
  if (frameLength >= (VLAN != 0 ? TaggedFrameLimit : UntaggedFrameLimit) || Room < linkLength)
  {
    ++FRefused;
    if (FLog.Allow())
      LogFmt(lsError, FormatFlowKey(Key), " tried to write oversized Ethernet frame size ", frameLength,
             VLAN != 0 ? " to VLAN" : " to LAN");
    return;
  }
  uint8_t* frame = L3 - linkLength;
  PutLinkHeader(frame, MAC, FTransmit.OwnMAC(), VLAN, 0x86DD);
  if (FTransmit.SendFrame(frame, frameLength))
    ++FFramesWritten;
  ReportTransmitDrops(FTransmit, FLog, LoudDrops);
}

void TLANIPv6Delivery::Wait(const uint8_t* L3, uint32_t Length, uint16_t VLAN,
                            const TIPv4orV6Address& Destination)
{
  FWaiting.Park(L3, Length, VLAN, Destination, Now(), FLog);
}

void TLANIPv6Delivery::NeighbourLearned(uint16_t VLAN)
{
  if (FResolver == nullptr)
    return;
  TFlowKey key{};
  // The report names only the VLAN, not the neighbour, so waiting destinations are looked up
  // again.
  FWaiting.Release(
      VLAN, Now(),
      [&](const TIPv4orV6Address& Destination, TMACAddress& MAC)
      { return FResolver->ResolveIP(VLAN, Destination, MAC); },
      [&](uint8_t* L3, uint32_t Room, uint32_t Length, const TMACAddress& MAC)
      { Send(L3, Room, Length, key, MAC, VLAN, VLAN == 0); });
}

} // namespace corvalin
