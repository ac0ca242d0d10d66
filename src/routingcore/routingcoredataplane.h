// The packet side of the routing core thread: tun0 and tun1 with their
// receive rings as epoll sources, the first receive stage they feed, and the
// write of a packet to tun0. Created with the thread; the devices come with
// CreateTunDevice, and the data plane is ready once tun0 exists.
//
// With a route resolver the data plane keeps the routing core's view of the
// LAN networks (fed by the LAN settings' records), which the receive stage
// asks and teaches, and the LAN port eth0: its receive ring is an epoll
// source, its transmit ring the LAN delivery's. Once attached to the NAT and
// the host records (and the bonding engine, when there is one) the LAN path
// routes what the rings bring; until then a LAN or tun0 packet finds no
// route and is freed with that reason, counted by its stage.
//
// Routing core thread only, except the two Create calls, which run before
// the thread starts or from a channel's set-up while the flag is false.
#pragma once

#include "foundation/monotonicclock.h"
#include "routingcore/ipfragmentreassembler.h"
#include "routingcore/lannetworks.h"
#include "routingcore/lanpath.h"
#include "routingcore/lanport.h"
#include "routingcore/lanreceive.h"
#include "routingcore/packetcapturer.h"
#include "routingcore/rawlanv6routeresolver.h"
#include "routingcore/routingcoreloop.h"
#include "routingcore/tundevices.h"

#include <cstdint>
#include <memory>
#include <string>

namespace corvalin
{

class THostStatistics;
class TPacketMemoryCacheManagers;
class TRoutingCoreNAT;
class TTunnelEngine;

class TRoutingCoreDataPlane : private TLANLearning,
                              private TLANReceiveTargets,
                              private TServicesNATRules,
                              private TLANPortObserver,
                              private TTunWriter
{
public:
  static constexpr uint32_t TunFrameLimit = 1500;
  // An untagged frame of 1500 bytes of IP, or a tagged one the ring kept
  // its tag in.
  static constexpr uint32_t LANFrameLimit = LANPortFrameLimit;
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

  // The LAN's IPv6 resolver (may be null); set before Attach. The LAN path
  // hands it the discovery messages and asks it for neighbours, and its
  // frames leave through the LAN transmit ring.
  void SetV6Resolver(TRawLANV6RouteResolver* Resolver) { FV6Resolver = Resolver; }
  // The resolver's periodic work, on every 11th tick.
  void V6TimerTick(uint32_t Tick);
  // Builds the LAN path (without a route resolver there is none). Engine
  // may be null; LANTransmit replaces the LAN port's transmit ring (tests).
  void Attach(TRoutingCoreNAT& NAT, THostStatistics& Hosts, TTunnelEngine* Engine,
              const std::atomic<uint32_t>* Tick = nullptr, TRawPacketInterface* LANTransmit = nullptr);
  // The per-tick step of the LAN port: reopened when the LAN settings asked
  // for it, when the LAN networks changed or a ring is closed.
  void SuperviseLANPort();
  // Hands the frames queued on the LAN transmit ring to the kernel; the ring
  // sends by itself only once a sixteenth of it is full.
  void FlushLANOutput();
  // Any thread.
  void RequestLANReopen()
  {
    if (FLANPort != nullptr)
      FLANPort->RequestLANReopen();
  }

  // The loop's event for one of this object's sources; false when the
  // source is not one of them.
  bool SourceReady(TEpollSource& Source);
  // A source the loop took out of its set after an error: the LAN port is
  // reopened at the next tick.
  void SourceFailed(TEpollSource& Source);
  void ReadPacketRing(TPacketMMAP3RawPacketInterface& Ring, TRingFrameCallback Callback);
  // Size bytes from L3 in one write; the write's result.
  ssize_t WriteTunPacket(const TPacketBuffer& Packet);
  // A datagram into tun1 (bulk bonding's local sockets); a refused write is
  // counted.
  void WriteBulkBondingTun(const uint8_t* Data, uint32_t Length);

  TLANReceive& Receive() { return FReceive; }
  TTunDevices& Tuns() { return FTuns; }
  // Null without a route resolver.
  TLANNetworks* Networks() { return FNetworks.get(); }
  TLANPort* LANPort() { return FLANPort.get(); }
  // Null until attached.
  TLANPath* Path() { return FPath.get(); }
  // The capture tools' listeners register here; Maintain runs every tick.
  TPacketCapturer& Capturer() { return FCapturer; }
  int64_t TunWriteFailures() const { return FTunWriteFailures; }
  int64_t BulkTunWriteFailures() const { return FBulkTunWriteFailures; }
  int64_t ARPAnswersSent() const { return FARPAnswersSent; }

private:
  // TLANLearning, from the LAN networks view and the IPv6 resolver.
  bool HasLANNetwork(int32_t VLAN) override;
  void LearnFromARPReply(int32_t VLAN, const uint8_t* SenderIPv4, const uint8_t* SenderMAC) override;
  void AnswerARPRequest(int32_t VLAN, const uint8_t* ARP, uint32_t Size) override;
  bool RouteFilterOn() override { return FNetworks != nullptr && FNetworks->RouteFilter(); }
  bool IsIPv4Routable(int32_t VLAN, const uint8_t* Source) override;
  void LearnIPv4MAC(int32_t VLAN, const uint8_t* Source, const uint8_t* MAC) override;
  bool IsIPv6Routable(int32_t VLAN, const uint8_t* Source) override;
  void UpdateIPv6Neighbour(int32_t VLAN, const uint8_t* Source, const uint8_t* MAC) override;
  bool IsRouterOwnIPv4(const uint8_t* Address) override;
  bool IsRouterOwnIPv6(const uint8_t* Address) override
  {
    return FNetworks != nullptr && FNetworks->IsRouterOwnIPv6(Address);
  }
  // TServicesNATRules: into the tun0 pair of the NAT once attached.
  void AddSourceRule(uint32_t ServicesAddress, uint32_t NewSource) override;
  void RemoveSourceRule(uint32_t ServicesAddress, uint32_t NewSource) override;
  void AddForwardingRule(const TServicesForwardingRule& Rule, uint32_t ServicesAddress) override;
  void RemoveForwardingRule(const TServicesForwardingRule& Rule, uint32_t ServicesAddress) override;
  // TLANPortObserver.
  void BeforeLANClose() override;
  void AfterLANOpen() override;
  // TTunWriter.
  void WriteTun(const uint8_t* Data, uint32_t Length) override;
  // TLANReceiveTargets.
  bool CaptureActive() override { return FCapturer.Active(); }
  void CapturePacket(const TPacketBuffer* Packet, int32_t TargetID) override
  {
    if (Packet != nullptr)
      FCapturer.CapturePacket(TargetID, *Packet);
  }
  void OfferLinkLocalICMPv6(TPacketBuffer& Packet, int32_t VLAN) override;
  void ProcessLANPacket(TOwnedPacket Packet) override;
  bool TranslateTunPacket(TPacketBuffer* Packet) override;
  TTunRouteResult RouteTunPacket(TOwnedPacket& Packet) override;
  bool TakeBulkBondingPacket(uint16_t SourcePort, uint16_t DestinationPort, TOwnedPacket& Packet) override;

  TMinimalRouteARPCache* Cache(int32_t VLAN);

  TPacketMemoryCacheManagers& FPackets;
  TRoutingCoreLoop& FLoop;
  std::unique_ptr<TLANNetworks> FNetworks;
  TTunDevices FTuns;
  TIPFragmentReassembler FReassembler;
  TLANReceive FReceive;
  TEpollSource FServicesSource;
  TEpollSource FBulkSource;
  TEpollSource FLANSource;
  bool FLANSourceAdded = false;
  int32_t FLANTargetID;
  int32_t FRouterServicesTargetID;
  TTunDeviceSystem& FSystem;
  const TClockSource& FClock;
  std::unique_ptr<TLANPort> FLANPort;
  TRoutingCoreNAT* FNAT = nullptr;
  TRawLANV6RouteResolver* FV6Resolver = nullptr;
  uint32_t FLastV6Tick = 0;
  int64_t FTunWriteFailures = 0;
  int64_t FBulkTunWriteFailures = 0;
  int64_t FARPAnswersSent = 0;
  TTunnelEngine* FEngine = nullptr;
  TPacketCapturer FCapturer{FPackets};
  // Last: it goes first, handing the engine's roads back.
  std::unique_ptr<TLANPath> FPath;
};

} // namespace corvalin
