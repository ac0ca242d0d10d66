// The packet side of the routing core thread: tun0 and tun1 with their
// receive rings as epoll sources, the first receive stage they feed, and the
// write of a packet to tun0. Created with the thread; the devices come with
// CreateTunDevice, and the data plane is ready once tun0 exists.
//
// With a route resolver the data plane keeps the routing core's view of the
// LAN networks (fed by the LAN settings' records), which the receive stage
// asks and teaches. Until the routing decision is wired to the thread (NAT
// and the tunnel groups come with the routing settings and the bonding
// engine), a packet from tun0 finds no route and is freed with that reason,
// counted by the receive stage.
//
// Routing core thread only, except the two Create calls, which run before
// the thread starts or from a channel's set-up while the flag is false.
#pragma once

#include "foundation/monotonicclock.h"
#include "routingcore/ipfragmentreassembler.h"
#include "routingcore/lannetworks.h"
#include "routingcore/lanreceive.h"
#include "routingcore/routingcoreloop.h"
#include "routingcore/tundevices.h"

#include <cstdint>
#include <memory>
#include <string>

namespace corvalin
{

class TPacketMemoryCacheManagers;

class TRoutingCoreDataPlane : private TLANLearning, private TLANReceiveTargets, private TServicesNATRules
{
public:
  static constexpr uint32_t TunFrameLimit = 1500;
  static constexpr int32_t MaxRingBlocks = 40;

  // Resolver may be null: the thread then knows no LAN networks.
  TRoutingCoreDataPlane(TPacketMemoryCacheManagers& Packets, TRoutingCoreLoop& Loop, int32_t LANTargetID,
                        int32_t RouterServicesTargetID, TRouteResolverThread* Resolver,
                        TTunDeviceSystem& System = TTunDeviceSystem::Real(),
                        const TClockSource& Clock = TClockSource::Real());
  ~TRoutingCoreDataPlane() override;

  // Creates the device and queues its ring into the epoll set.
  void CreateTunDevice(const std::string& IPv4Network, const std::string& IPv6Network);
  void CreateBulkBondingTunDevice(const std::string& IPv4Network, const std::string& IPv6Network);
  bool DataPlaneReady() const { return FTuns.DataPlaneReady(); }

  // The loop's event for one of this object's sources; false when the
  // source is not one of them.
  bool SourceReady(TEpollSource& Source);
  void ReadPacketRing(TPacketMMAP3RawPacketInterface& Ring, TRingFrameCallback Callback);
  // Size bytes from L3 in one write; the write's result.
  ssize_t WriteTunPacket(const TPacketBuffer& Packet);

  TLANReceive& Receive() { return FReceive; }
  TTunDevices& Tuns() { return FTuns; }
  // Null without a route resolver.
  TLANNetworks* Networks() { return FNetworks.get(); }

private:
  // TLANLearning, from the LAN networks view. The IPv6 side has no
  // resolver yet: nothing is routable there.
  bool HasLANNetwork(int32_t VLAN) override;
  void LearnFromARPReply(int32_t VLAN, const uint8_t* SenderIPv4, const uint8_t* SenderMAC) override;
  bool RouteFilterOn() override { return FNetworks != nullptr && FNetworks->RouteFilter(); }
  bool IsIPv4Routable(int32_t VLAN, const uint8_t* Source) override;
  void LearnIPv4MAC(int32_t VLAN, const uint8_t* Source, const uint8_t* MAC) override;
  bool IsIPv6Routable(int32_t, const uint8_t*) override { return false; }
  void UpdateIPv6Neighbour(int32_t, const uint8_t*, const uint8_t*) override {}
  bool IsRouterOwnIPv4(const uint8_t* Address) override;
  bool IsRouterOwnIPv6(const uint8_t* Address) override
  {
    return FNetworks != nullptr && FNetworks->IsRouterOwnIPv6(Address);
  }
  // TServicesNATRules: the services' NAT processors come with the NAT; until
  // then the rules have nowhere to go.
  void AddSourceRule(uint32_t, uint32_t) override {}
  void RemoveSourceRule(uint32_t, uint32_t) override {}
  void AddForwardingRule(const TServicesForwardingRule&, uint32_t) override {}
  void RemoveForwardingRule(const TServicesForwardingRule&, uint32_t) override {}
  // TLANReceiveTargets.
  bool CaptureActive() override { return false; }
  void CapturePacket(const TPacketBuffer*, int32_t) override {}
  void ProcessLANPacket(TPacketBuffer* Packet) override;
  bool TranslateTunPacket(TPacketBuffer*) override { return true; }
  TTunRouteResult RouteTunPacket(TPacketBuffer*) override { return trNoRoute; }
  bool TakeBulkBondingPacket(uint16_t, uint16_t, TPacketBuffer*) override { return false; }

  TMinimalRouteARPCache* Cache(int32_t VLAN);

  TPacketMemoryCacheManagers& FPackets;
  TRoutingCoreLoop& FLoop;
  std::unique_ptr<TLANNetworks> FNetworks;
  TTunDevices FTuns;
  TIPFragmentReassembler FReassembler;
  TLANReceive FReceive;
  TEpollSource FServicesSource;
  TEpollSource FBulkSource;
};

} // namespace corvalin
