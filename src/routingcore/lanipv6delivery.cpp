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

void Put16(uint8_t* To, uint16_t Value)
{
  To[0] = uint8_t(Value >> 8);
  To[1] = uint8_t(Value);
}

// Bytes in front of the packet, where the link header goes.
uint32_t Room(const TPacketBuffer& Packet)
{
  return uint32_t(Packet.L3 - Packet.Data());
}

bool Same(const TIPv4orV6Address& A, const TIPv4orV6Address& B)
{
  return std::memcmp(A.Bytes, B.Bytes, 16) == 0;
}

} // namespace

TLANIPv6Delivery::TLANIPv6Delivery(TLANNetworks& Networks, TRawPacketInterface& Transmit,
                                   const std::atomic<uint32_t>& Tick, const TClockSource& Clock)
    : FNetworks(Networks), FTransmit(Transmit), FTick(Tick), FLog("LAN IPv6 delivery", Clock),
      FWaiting(std::make_unique<TWaiting[]>(WaitingSlots))
{
  for (int32_t i = 0; i < WaitingSlots; ++i)
    FWaiting[i].Used = false;
}

TLANIPv6Delivery::~TLANIPv6Delivery()
{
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
  if (frameLength >= (VLAN != 0 ? TaggedFrameLimit : UntaggedFrameLimit) || Room < linkLength)
  {
    ++FRefused;
    if (FLog.Allow())
      LogFmt(lsError, FormatFlowKey(Key), " tried to write oversized Ethernet frame size ", frameLength,
             VLAN != 0 ? " to VLAN" : " to LAN");
    return;
  }
  uint8_t* frame = L3 - linkLength;
  std::memcpy(frame, MAC.Bytes, 6);
  std::memcpy(frame + 6, FTransmit.OwnMAC(), 6);
  if (VLAN != 0)
  {
    Put16(frame + 12, 0x8100);
    Put16(frame + 14, uint16_t(VLAN & 0x0FFF));
  }
  Put16(L3 - 2, 0x86DD);
  if (FTransmit.SendFrame(frame, frameLength))
    ++FFramesWritten;
  ReportTransmitDrops(FTransmit, FLog, LoudDrops);
}

void TLANIPv6Delivery::Wait(const uint8_t* L3, uint32_t Length, uint16_t VLAN,
                            const TIPv4orV6Address& Destination)
{
  const uint32_t now = Now();
  ExpireWaiting(now);
  TWaiting* free = nullptr;
  int32_t sameDestination = 0;
  for (int32_t i = 0; i < WaitingSlots; ++i)
  {
    TWaiting& slot = FWaiting[i];
    if (!slot.Used)
    {
      if (free == nullptr)
        free = &slot;
    }
    else if (slot.VLAN == VLAN && Same(slot.Destination, Destination))
      ++sameDestination;
  }
  if (free == nullptr || sameDestination >= WaitingPerDestination || Length > sizeof(free->Frame) - 18)
  {
    ++FWaitingDropped;
    if (FLog.Allow())
      LogFmt(lsNotice, "IPv6 packet to ", AddressToStr(Destination),
             " dropped: too many packets wait for their LAN neighbours");
    return;
  }
  free->Used = true;
  free->VLAN = VLAN;
  free->Destination = Destination;
  free->Since = now;
  free->Length = Length;
  std::memcpy(free->Frame + 18, L3, Length);
}

void TLANIPv6Delivery::ExpireWaiting(uint32_t Now)
{
  for (int32_t i = 0; i < WaitingSlots; ++i)
    if (FWaiting[i].Used && int32_t(Now - FWaiting[i].Since - WaitingTicks) >= 0)
    {
      FWaiting[i].Used = false;
      ++FWaitingExpired;
    }
}

void TLANIPv6Delivery::NeighbourLearned(uint16_t VLAN)
{
  if (FResolver == nullptr)
    return;
  ExpireWaiting(Now());
  for (int32_t i = 0; i < WaitingSlots; ++i)
  {
    TWaiting& slot = FWaiting[i];
    TMACAddress mac;
    if (!slot.Used || slot.VLAN != VLAN || !FResolver->ResolveIP(VLAN, slot.Destination, mac))
      continue;
    slot.Used = false;
    TFlowKey key{};
    Send(slot.Frame + 18, 18, slot.Length, key, mac, VLAN, VLAN == 0);
  }
}

int32_t TLANIPv6Delivery::WaitingCount() const
{
  int32_t count = 0;
  for (int32_t i = 0; i < WaitingSlots; ++i)
    count += FWaiting[i].Used ? 1 : 0;
  return count;
}

} // namespace corvalin
