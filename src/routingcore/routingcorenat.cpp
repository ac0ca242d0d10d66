/*
 * Offers an IPv4 packet to two NAT processors in turn and stops at the first that translates it.
 * The three translate methods differ only in the pair, the order and the directions they hand to
 * Offer. All four processors are built on the one port manager, and a freed flow is removed from
 * all four.
 */
#include "routingcore/routingcorenat.h"

#include "routingcore/natsettings.h"
#include "routingcore/packetbuffer.h"
#include "routingcore/routingsettings.h"

namespace corvalin
{

namespace
{

bool IsIPv4(const TPacketBuffer& Packet)
{
  // The size is checked before the first byte is read; 20 bytes is the shortest IPv4 header. A
  // first byte of 0x45 gives 4 after the shift.
  return Packet.L3 != nullptr && Packet.Size >= 20 && (Packet.L3[0] >> 4) == 4;
}

// From the first receive stage on, Size counts from L3; never past the block.
uint32_t L3Bytes(const TPacketBuffer& Packet)
{
  const uint32_t room = Packet.RoomFrom(Packet.L3);
  // A Size of 1500 with 1400 bytes of room yields 1400.
  return Packet.Size < room ? Packet.Size : room;
}

bool Offer(TNATProcessor& First, bool FirstForward, TNATProcessor& Second, bool SecondForward,
           TPacketBuffer& Packet)
{
  if (!IsIPv4(Packet))
    return false;
  const uint32_t bytes = L3Bytes(Packet);
  auto run = [&](TNATProcessor& P, bool Forward)
  {
    return Forward ? P.TranslateForward(Packet.L3, Packet.Hash, true, bytes)
                   : P.TranslateReverse(Packet.L3, Packet.Hash, true, bytes);
  };
  return run(First, FirstForward) || run(Second, SecondForward);
}

} // namespace

TRoutingCoreNAT::TRoutingCoreNAT(const TRoutingSettings* Settings, const TClockSource& Clock)
    : FSourceNAT(FPorts, Settings != nullptr ? Settings->GetNATRules() : nullptr, Clock),
      FPortForwarder(FPorts, Settings != nullptr ? Settings->GetPortforwardingRules() : nullptr, true, Clock),
      FTunSourceNAT(FPorts, nullptr, Clock), FTunPortForwarder(FPorts, nullptr, false, Clock)
{
}

bool TRoutingCoreNAT::TranslateLANIngress(TPacketBuffer& Packet)
{
  return Offer(FSourceNAT, false, FPortForwarder, true, Packet);
}

// The directions mirror ingress: the forwarder runs in reverse here and forward there, the source
// NAT the other way round.
bool TRoutingCoreNAT::TranslateLANEgress(TPacketBuffer& Packet)
{
  return Offer(FPortForwarder, false, FSourceNAT, true, Packet);
}

bool TRoutingCoreNAT::TranslateTunPacket(TPacketBuffer& Packet)
{
  return Offer(FTunPortForwarder, false, FTunSourceNAT, true, Packet);
}

void TRoutingCoreNAT::ReloadRules()
{
  // The tun pair was built with null rule lists, so it has no settings to pick up.
  FSourceNAT.ReloadRules();
  FPortForwarder.ReloadRules();
}

void TRoutingCoreNAT::RemoveFlow(const TFlowKey& Key)
{
  FSourceNAT.RemoveFlow(Key);
  FPortForwarder.RemoveFlow(Key);
  FTunSourceNAT.RemoveFlow(Key);
  FTunPortForwarder.RemoveFlow(Key);
}

} // namespace corvalin
