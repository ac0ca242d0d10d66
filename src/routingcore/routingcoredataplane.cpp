#include "routingcore/routingcoredataplane.h"

#include "routingcore/packetpools.h"

#include <unistd.h>

namespace corvalin
{

namespace
{

// Release reason of a LAN packet that no later stage takes yet.
constexpr int32_t NoIngressYet = 60;

void OnTunFrame(void* Context, const uint8_t* Frame, uint32_t Length, uint32_t TagControl, uint32_t Hash)
{
  static_cast<TLANReceive*>(Context)->OnTunFrame(Frame, Length, TagControl, Hash);
}

void OnBulkBondingTunFrame(void* Context, const uint8_t* Frame, uint32_t Length, uint32_t TagControl,
                           uint32_t Hash)
{
  static_cast<TLANReceive*>(Context)->OnBulkBondingTunFrame(Frame, Length, TagControl, Hash);
}

} // namespace

TRoutingCoreDataPlane::TRoutingCoreDataPlane(TPacketMemoryCacheManagers& Packets, TRoutingCoreLoop& Loop,
                                             int32_t LANTargetID, TTunDeviceSystem& System,
                                             const TClockSource& Clock)
    : FPackets(Packets), FLoop(Loop), FTuns(System), FReassembler(Packets, Clock),
      FReceive(Packets, FReassembler, static_cast<TLANLearning&>(*this),
               static_cast<TLANReceiveTargets&>(*this), LANTargetID)
{
  FServicesSource.Kind = esServices;
  FBulkSource.Kind = esBulkbonding;
}

void TRoutingCoreDataPlane::CreateTunDevice(const std::string& IPv4Network, const std::string& IPv6Network)
{
  const bool before = FTuns.DataPlaneReady();
  FTuns.CreateTunDevice(IPv4Network, IPv6Network);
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

void TRoutingCoreDataPlane::ReadPacketRing(TPacketMMAP3RawPacketInterface& Ring, TRingFrameCallback Callback)
{
  Ring.ReceivePackets(TunFrameLimit, MaxRingBlocks, Callback, &FReceive);
}

bool TRoutingCoreDataPlane::SourceReady(TEpollSource& Source)
{
  if (&Source == &FServicesSource)
    ReadPacketRing(FTuns.ServicesRing(), &OnTunFrame);
  else if (&Source == &FBulkSource)
    ReadPacketRing(FTuns.BulkBondingRing(), &OnBulkBondingTunFrame);
  else
    return false;
  return true;
}

ssize_t TRoutingCoreDataPlane::WriteTunPacket(const TPacketBuffer& Packet)
{
  return write(FTuns.TunDescriptor(), Packet.L3, Packet.Size);
}

void TRoutingCoreDataPlane::ProcessLANPacket(TPacketBuffer* Packet)
{
  FPackets.FreePacket(Packet, NoIngressYet);
}

} // namespace corvalin
