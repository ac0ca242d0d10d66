/*
 * Joins the packet rings of eth0, tun0 and tun1 to the code that routes their packets. An epoll
 * event comes in through SourceReady, which drains the matching ring into the shared receive
 * stage; that stage calls back here to learn neighbours, check sources and hand packets on to the
 * LAN path. Most calls lean on parts that may be absent: without a route resolver there are no LAN
 * networks, port or path, and before Attach there is no path or NAT, so each call tests for what
 * it needs. The IPv6 resolver has to be set before Attach, which passes it to the path.
 */
#include "routingcore/routingcoredataplane.h"

#include "foundation/systeminfo.h"
#include "routingcore/packetpools.h"
#include "routingcore/routingcorenat.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace corvalin
{

namespace
{

// Release reason of a LAN packet while there is no LAN path to take it.
constexpr int32_t NoIngressYet = 60;
// The host table holds 256 hosts per MiB of RAM; the MACs learned from LAN
// traffic stay below a tenth of that per VLAN.
constexpr int64_t HostsPerMiB = 256;

// The floor of 64 MiB keeps the limit useful when little or no RAM is reported: 64 * 256 / 10
// gives 1638 addresses. From 160 MiB on (40960 / 10 = 4096) the cache's own MaxEntries is the
// tighter bound.
int32_t LearnLimit()
{
  const int64_t hosts = std::max<int64_t>(GetTotalRAMMiB(), 64) * HostsPerMiB;
  return int32_t(std::min<int64_t>(hosts / 10, 1 << 20));
}

// Copied with memcpy because an address inside a frame need not be aligned for a 32-bit load. The
// bytes stay in network order, as the route caches expect.
uint32_t ReadIPv4(const uint8_t* Bytes)
{
  uint32_t value;
  std::memcpy(&value, Bytes, 4);
  return value;
}

TMACAddress ReadMAC(const uint8_t* Bytes)
{
  TMACAddress mac;
  std::memcpy(mac.Bytes, Bytes, 6);
  return mac;
}

// Context is the receive stage that ReadPacketRing passes along with the callback; the cast is
// only valid for that type.
void OnTunFrame(void* Context, const uint8_t* Frame, uint32_t Length, uint32_t TagControl, uint32_t Hash)
{
  static_cast<TLANReceive*>(Context)->OnTunFrame(Frame, Length, TagControl, Hash);
}

void OnLANFrame(void* Context, const uint8_t* Frame, uint32_t Length, uint32_t TagControl, uint32_t Hash)
{
  static_cast<TLANReceive*>(Context)->OnLANFrame(Frame, Length, TagControl, Hash);
}

// Adding and removing both build their rule here, so a removal presents the same values as the
// addition did. The full mask limits the rule to the one services address.
TSourceNATRule ServicesSourceRule(uint32_t ServicesAddress, uint32_t NewSource)
{
  return {ServicesAddress, 0xFFFFFFFFu, NewSource, 0};
}

// Value-initialised first, so a field not set here is zero rather than random, in the rule to add
// as in the rule to remove.
TPortForwardingRule ServicesForwardingRule(const TServicesForwardingRule& Rule, uint32_t ServicesAddress)
{
  TPortForwardingRule r{};
  r.DestinationAddress = Rule.Address;
  r.DestinationPort = Rule.Port;
  r.Protocol = Rule.Protocol;
  r.NewAddress = ServicesAddress;
  r.NewPort = Rule.NewPort;
  r.ProtocolCopy = Rule.Protocol;
  r.SegmentationID = Rule.SegmentationID;
  return r;
}

void OnBulkBondingTunFrame(void* Context, const uint8_t* Frame, uint32_t Length, uint32_t TagControl,
                           uint32_t Hash)
{
  static_cast<TLANReceive*>(Context)->OnBulkBondingTunFrame(Frame, Length, TagControl, Hash);
}

} // namespace

// The receive stage and the networks view get this object through its private interfaces and must
// not outlive it. The LAN port exists exactly when the networks view does, which lets later code
// test one and use the other.
TRoutingCoreDataPlane::TRoutingCoreDataPlane(TPacketMemoryCacheManagers& Packets, TRoutingCoreLoop& Loop,
                                             int32_t LANTargetID, int32_t RouterServicesTargetID,
                                             TRouteResolverThread* Resolver, TTunDeviceSystem& System,
                                             const TClockSource& Clock)
    : FPackets(Packets), FLoop(Loop),
      FNetworks(Resolver != nullptr
                    ? std::make_unique<TLANNetworks>(LANTargetID, RouterServicesTargetID, *Resolver,
                                                     static_cast<TServicesNATRules&>(*this), LearnLimit())
                    : nullptr),
      FTuns(System), FReassembler(Packets, Clock),
      FReceive(Packets, FReassembler, static_cast<TLANLearning&>(*this),
               static_cast<TLANReceiveTargets&>(*this), LANTargetID),
      FLANTargetID(LANTargetID), FRouterServicesTargetID(RouterServicesTargetID), FSystem(System),
      FClock(Clock)
{
  FServicesSource.Kind = esServices;
  FBulkSource.Kind = esBulkbonding;
  FLANSource.Kind = esLAN;
  if (FNetworks != nullptr)
  {
    FLANPort = std::make_unique<TLANPort>(*FNetworks, FSystem, FClock);
    FLANPort->SetObserver(static_cast<TLANPortObserver*>(this));
  }
}

TRoutingCoreDataPlane::~TRoutingCoreDataPlane()
{
  // The path hands the engine's roads back before the tables it uses go.
  FPath.reset();
  // The IPv6 resolver is not owned here and lives on, so it must drop its pointer to the transmit
  // ring before the LAN port goes.
  if (FV6Resolver != nullptr)
    FV6Resolver->AttachTransmit(nullptr);
  if (FLANPort != nullptr)
    FLANPort->SetObserver(nullptr);
}

// May be called again to replace the path. The NAT and engine are stored even without LAN
// networks, because the services rules and bulk bonding use them without a path.
void TRoutingCoreDataPlane::Attach(TRoutingCoreNAT& NAT, THostStatistics& Hosts, TTunnelEngine* Engine,
                                   const std::atomic<uint32_t>* Tick, TRawPacketInterface* LANTransmit)
{
  FNAT = &NAT;
  FEngine = Engine;
  if (FNetworks == nullptr)
    return;
  TRawPacketInterface& transmit = LANTransmit != nullptr ? *LANTransmit : FLANPort->Transmit();
  // The old path gives the engine's roads back before the new one takes them.
  FPath.reset();
  FPath = std::make_unique<TLANPath>(FPackets, *FNetworks, NAT, Hosts, Engine, transmit,
                                     static_cast<TTunWriter&>(*this), FLANTargetID, FRouterServicesTargetID,
                                     Tick, FClock);
  FPath->SetCapturer(&FCapturer);
  // The path receives the pointer as it is now; a resolver set later would not reach it.
  FPath->SetV6Resolver(FV6Resolver);
  if (FV6Resolver != nullptr)
    FV6Resolver->AttachTransmit(&transmit);
}

// With ticks 11, 11, 12, 22 the work runs at the first 11 and at 22. The last tick starts at 0, so
// tick 0 does nothing.
void TRoutingCoreDataPlane::V6TimerTick(uint32_t Tick)
{
  // The loop may see one tick value twice; the resolver's work runs once.
  if (FV6Resolver == nullptr || Tick % TV6RouteResolver::TimerTickEvery != 0 || Tick == FLastV6Tick)
    return;
  FLastV6Tick = Tick;
  FV6Resolver->TimerTick();
}

void TRoutingCoreDataPlane::SuperviseLANPort()
{
  if (FLANPort == nullptr)
    return;
  // The request is passed on before Supervise, so that the same call can act on it.
  if (FNetworks->TakeReopenWanted())
    FLANPort->SetLANNetworksChanged();
  FLANPort->Supervise();
}

void TRoutingCoreDataPlane::FlushLANOutput()
{
  if (FLANPort != nullptr)
    FLANPort->Transmit().Flush();
}

// Runs while the socket is still open, since epoll can only remove a live descriptor. The flag
// skips a source the loop has already dropped or never accepted.
void TRoutingCoreDataPlane::BeforeLANClose()
{
  if (FLANSourceAdded)
    FLoop.EpollRemove(FLANSource);
  FLANSourceAdded = false;
}

// A reopened ring has a new socket, so the source is filled in again before it is added. If the
// add fails the flag stays false and the next close removes nothing.
void TRoutingCoreDataPlane::AfterLANOpen()
{
  FLANSource.Descriptor = FLANPort->Receive().Socket();
  FLANSource.Owner = &FLANPort->Receive();
  FLANSourceAdded = FLoop.EpollAdd(FLANSource) == 0;
}

// Rules reach the NAT only after Attach; an earlier call has no effect.
void TRoutingCoreDataPlane::AddSourceRule(uint32_t ServicesAddress, uint32_t NewSource)
{
  if (FNAT != nullptr)
    FNAT->TunSourceNAT().AddRule(ServicesSourceRule(ServicesAddress, NewSource));
}

void TRoutingCoreDataPlane::RemoveSourceRule(uint32_t ServicesAddress, uint32_t NewSource)
{
  if (FNAT != nullptr)
    FNAT->TunSourceNAT().RemoveRule(ServicesSourceRule(ServicesAddress, NewSource));
}

void TRoutingCoreDataPlane::AddForwardingRule(const TServicesForwardingRule& Rule, uint32_t ServicesAddress)
{
  if (FNAT != nullptr)
    FNAT->TunPortForwarder().AddRule(ServicesForwardingRule(Rule, ServicesAddress));
}

void TRoutingCoreDataPlane::RemoveForwardingRule(const TServicesForwardingRule& Rule,
                                                 uint32_t ServicesAddress)
{
  if (FNAT != nullptr)
    FNAT->TunPortForwarder().RemoveRule(ServicesForwardingRule(Rule, ServicesAddress));
}

// The range is checked before the cast, otherwise VLAN 65536 would wrap to 0 and -1 to 65535 and
// pick another network's cache.
TMinimalRouteARPCache* TRoutingCoreDataPlane::Cache(int32_t VLAN)
{
  return FNetworks != nullptr && VLAN >= 0 && VLAN <= 0xFFFF ? FNetworks->RouteCache(uint16_t(VLAN))
                                                             : nullptr;
}

bool TRoutingCoreDataPlane::HasLANNetwork(int32_t VLAN)
{
  return Cache(VLAN) != nullptr;
}

void TRoutingCoreDataPlane::LearnFromARPReply(int32_t VLAN, const uint8_t* SenderIPv4,
                                              const uint8_t* SenderMAC)
{
  TMinimalRouteARPCache* cache = Cache(VLAN);
  if (cache == nullptr)
    return;
  // The cache learns first, so the delivery is told only when the MAC can be looked up.
  cache->LearnFromARPReply(ReadIPv4(SenderIPv4), ReadMAC(SenderMAC));
  if (FPath != nullptr)
    FPath->Delivery().NextHopLearned(uint16_t(VLAN));
}

// VLAN 0 is refused here, unlike in the other VLAN checks. Only a request the port reports as
// answered is counted.
void TRoutingCoreDataPlane::AnswerARPRequest(int32_t VLAN, const uint8_t* ARP, uint32_t Size)
{
  if (FLANPort != nullptr && VLAN > 0 && VLAN <= 0x0FFF &&
      FLANPort->AnswerARPRequest(uint16_t(VLAN), ARP, Size))
    ++FARPAnswersSent;
}

bool TRoutingCoreDataPlane::IsIPv4Routable(int32_t VLAN, const uint8_t* Source)
{
  TMinimalRouteARPCache* cache = Cache(VLAN);
  return cache != nullptr && cache->IsRoutable(ReadIPv4(Source));
}

void TRoutingCoreDataPlane::LearnIPv4MAC(int32_t VLAN, const uint8_t* Source, const uint8_t* MAC)
{
  if (TMinimalRouteARPCache* cache = Cache(VLAN))
    cache->LearnMAC(ReadIPv4(Source), ReadMAC(MAC));
}

// Source must hold 16 readable bytes. VLANs are limited to 12 bits, and an unknown resolver means
// not routable.
bool TRoutingCoreDataPlane::IsIPv6Routable(int32_t VLAN, const uint8_t* Source)
{
  if (FV6Resolver == nullptr || VLAN < 0 || VLAN > 0x0FFF)
    return false;
  TIPv4orV6Address address;
  std::memcpy(address.Bytes, Source, 16);
  return FV6Resolver->IsIPRoutable(uint16_t(VLAN), address);
}

void TRoutingCoreDataPlane::UpdateIPv6Neighbour(int32_t VLAN, const uint8_t* Source, const uint8_t* MAC)
{
  if (FV6Resolver == nullptr || VLAN < 0 || VLAN > 0x0FFF)
    return;
  TIPv4orV6Address address;
  std::memcpy(address.Bytes, Source, 16);
  FV6Resolver->UpdateNeighbour(uint16_t(VLAN), address, ReadMAC(MAC));
}

bool TRoutingCoreDataPlane::IsRouterOwnIPv4(const uint8_t* Address)
{
  return FNetworks != nullptr && FNetworks->IsRouterOwnIPv4(ReadIPv4(Address));
}

// Comparing readiness before and after queues the ring once, however often this is called, while
// the services address is refreshed on every call. The add is queued, not made directly as for the
// LAN ring, because this may run outside the loop's thread.
void TRoutingCoreDataPlane::CreateTunDevice(const std::string& IPv4Network, const std::string& IPv6Network)
{
  const bool before = FTuns.DataPlaneReady();
  FTuns.CreateTunDevice(IPv4Network, IPv6Network);
  if (FNetworks != nullptr)
    FNetworks->SetServicesAddress(FTuns.ServicesAddresses().LocalIPv4);
  if (!before && FTuns.DataPlaneReady() && FTuns.ServicesRing().IsOpen())
  {
    FServicesSource.Descriptor = FTuns.ServicesRing().Socket();
    FServicesSource.Owner = &FTuns.ServicesRing();
    FLoop.QueueEpollAdd(&FServicesSource);
  }
}

void TRoutingCoreDataPlane::CreateBulkBondingTunDevice(const std::string& IPv4Network,
                                                       const std::string& IPv6Network)
{
  const bool before = FTuns.BulkBondingTunReady();
  FTuns.CreateBulkBondingTunDevice(IPv4Network, IPv6Network);
  if (!before && FTuns.BulkBondingTunReady() && FTuns.BulkBondingRing().IsOpen())
  {
    FBulkSource.Descriptor = FTuns.BulkBondingRing().Socket();
    FBulkSource.Owner = &FTuns.BulkBondingRing();
    FLoop.QueueEpollAdd(&FBulkSource);
  }
}

// Callback must be one that casts its context back to TLANReceive, as the three above do.
void TRoutingCoreDataPlane::ReadPacketRing(TPacketMMAP3RawPacketInterface& Ring, TRingFrameCallback Callback)
{
  Ring.ReceivePackets(TunFrameLimit, MaxRingBlocks, Callback, &FReceive);
}

// Sources are told apart by address. A LAN event with the ring closed reads nothing but still
// returns true, as the source belongs here.
bool TRoutingCoreDataPlane::SourceReady(TEpollSource& Source)
{
  if (&Source == &FLANSource)
  {
    if (FLANPort != nullptr && FLANPort->Receive().IsOpen())
      FLANPort->Receive().ReceivePackets(LANFrameLimit, MaxRingBlocks, &OnLANFrame, &FReceive);
  }
  else if (&Source == &FServicesSource)
    ReadPacketRing(FTuns.ServicesRing(), &OnTunFrame);
  else if (&Source == &FBulkSource)
    ReadPacketRing(FTuns.BulkBondingRing(), &OnBulkBondingTunFrame);
  else
    return false;
  return true;
}

void TRoutingCoreDataPlane::SourceFailed(TEpollSource& Source)
{
  if (&Source != &FLANSource || FLANPort == nullptr)
    return;
  // The loop has already taken the source out, so clearing the flag keeps BeforeLANClose from
  // removing it twice. Failures of the tun sources are ignored here.
  FLANSourceAdded = false;
  FLANPort->RequestLANReopen();
}

// A failure is not counted here, unlike in WriteTun; the caller sees it as a negative result.
ssize_t TRoutingCoreDataPlane::WriteTunPacket(const TPacketBuffer& Packet)
{
  return write(FTuns.TunDescriptor(), Packet.L3, Packet.Size);
}

// A missing tun1 counts as a failed write too.
void TRoutingCoreDataPlane::WriteBulkBondingTun(const uint8_t* Data, uint32_t Length)
{
  if (FTuns.BulkBondingDescriptor() < 0 || write(FTuns.BulkBondingDescriptor(), Data, Length) < 0)
    ++FBulkTunWriteFailures;
}

// Ports arrive in host order and are turned to network order for the bonding side. Without an
// engine or its bulk side the packet is untouched and stays with the caller.
bool TRoutingCoreDataPlane::TakeBulkBondingPacket(uint16_t SourcePort, uint16_t DestinationPort,
                                                  TOwnedPacket& Packet)
{
  TBulkBondingSide* bulk = FEngine != nullptr ? FEngine->BulkBonding() : nullptr;
  return bulk != nullptr &&
         Packet.HandOver([&](TPacketBuffer* P)
                         { return bulk->TakeKernelPacket(htons(SourcePort), htons(DestinationPort), P); });
}

void TRoutingCoreDataPlane::WriteTun(const uint8_t* Data, uint32_t Length)
{
  // A write to tun0 hands the packet to the kernel's own receive path and
  // does not wait; a refused one is counted as a full link's loss.
  if (write(FTuns.TunDescriptor(), Data, Length) < 0)
    ++FTunWriteFailures;
}

// The packet is only lent to the resolver; the caller keeps it.
void TRoutingCoreDataPlane::OfferLinkLocalICMPv6(TPacketBuffer& Packet, int32_t VLAN)
{
  if (FV6Resolver != nullptr && VLAN >= 0 && VLAN <= 0x0FFF)
    OfferICMPv6(*FV6Resolver, Packet, uint16_t(VLAN));
}

// Takes ownership: the packet is either moved into the path or freed here, so the caller must not
// use it again.
void TRoutingCoreDataPlane::ProcessLANPacket(TOwnedPacket Packet)
{
  if (FPath != nullptr)
    FPath->ProcessLANPacket(std::move(Packet));
  else
    FPackets.FreePacket(std::move(Packet), NoIngressYet);
}

bool TRoutingCoreDataPlane::TranslateTunPacket(TPacketBuffer* Packet)
{
  // Until the NAT is attached nothing is translated, and the decision
  // refuses the packet anyway.
  return FPath == nullptr || FPath->TranslateTunPacket(*Packet);
}

// Without a path the packet is not touched, so the caller still owns it and has to free it.
TTunRouteResult TRoutingCoreDataPlane::RouteTunPacket(TOwnedPacket& Packet)
{
  return FPath != nullptr ? FPath->RouteTunPacket(Packet) : trNoRoute;
}

} // namespace corvalin
