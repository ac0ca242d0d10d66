// The NAT of the routing core thread: one port manager shared by two source
// NAT processors and two port forwarders. The settings-fed pair serves the
// LAN port (packets in from it and out to it), the dynamic pair the services
// tun device tun0. The routing core calls the translations once a packet's
// next hop is known, the rule reload on its periodic pass and RemoveFlow
// whenever its flow table frees a flow. Routing core thread only.
#pragma once

#include "foundation/monotonicclock.h"
#include "routingcore/ipportmanager.h"
#include "routingcore/portforwarder.h"
#include "routingcore/sourcenat.h"

#include <cstdint>

namespace corvalin
{

struct TPacketBuffer;
class TRoutingSettings;

class TRoutingCoreNAT
{
public:
  // Settings: the masquerading and port forwarding lists of the routing
  // settings, or null (then only the dynamic pair has rules).
  TRoutingCoreNAT(const TRoutingSettings* Settings, const TClockSource& Clock);

  // A packet in from the LAN port: replies to masqueraded flows first, then
  // port forwarding. True when translated (the packet's key follows).
  bool TranslateLANIngress(TPacketBuffer& Packet);
  // A packet about to leave through the LAN port: replies of forwarded
  // connections first, then masquerading.
  bool TranslateLANEgress(TPacketBuffer& Packet);
  // An IPv4 packet read from tun0: the dynamic forwarder's replies, then the
  // dynamic source NAT.
  bool TranslateTunPacket(TPacketBuffer& Packet);

  // The settings-fed pair picks up changed lists.
  void ReloadRules();
  void RemoveFlow(const TFlowKey& Key);

  TIPPortManager& Ports() { return FPorts; }
  TSourceNATProcessor& SourceNAT() { return FSourceNAT; }
  TPortForwarder& PortForwarder() { return FPortForwarder; }
  TSourceNATProcessor& TunSourceNAT() { return FTunSourceNAT; }
  TPortForwarder& TunPortForwarder() { return FTunPortForwarder; }

private:
  TIPPortManager FPorts{TIPPortManager::MakeRange(1, 65534)};
  TSourceNATProcessor FSourceNAT;
  TPortForwarder FPortForwarder;
  TSourceNATProcessor FTunSourceNAT;
  TPortForwarder FTunPortForwarder;
};

} // namespace corvalin
