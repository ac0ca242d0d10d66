#include "bonding/bulkbondingservice.h"

#include "bonding/enginegroup.h"
#include "bonding/trafficclassrecord.h"
#include "foundation/log.h"
#include "routingcore/channeljoin.h"
#include "routingcore/packetpools.h"
#include "routingcore/routingcoredataplane.h"
#include "routingcore/tunnelengine.h"

namespace corvalin
{

namespace
{

class TDataPlaneBulkTun final : public TBulkBondingTun
{
public:
  explicit TDataPlaneBulkTun(TRoutingCoreDataPlane& DataPlane) : FDataPlane(DataPlane) {}
  bool Ready() override { return FDataPlane.Tuns().BulkBondingTunReady(); }
  void Addresses(uint32_t& Local, uint32_t& Peer) override
  {
    Local = FDataPlane.Tuns().BulkBondingAddresses().LocalIPv4;
    Peer = FDataPlane.Tuns().BulkBondingAddresses().PeerIPv4;
  }
  void Write(const uint8_t* L3, uint32_t Size) override { FDataPlane.WriteBulkBondingTun(L3, Size); }

private:
  TRoutingCoreDataPlane& FDataPlane;
};

} // namespace

std::unique_ptr<TBulkBondingTun> MakeDataPlaneBulkTun(TRoutingCoreDataPlane& DataPlane)
{
  return std::make_unique<TDataPlaneBulkTun>(DataPlane);
}

// One tunnel's manager with what it reaches of its group. When the group
// goes, the tunnel retires: it lets go of the group at once and lives on,
// without it, until the socket threads have let go of its connections.
class TBulkBondingService::TTunnel final : public TBulkBondingPaths, public TBulkBondingOffer
{
public:
  TTunnel(TBulkBondingService& Service, TEngineTunnelGroup& Group)
      : FService(Service), FGroup(&Group), FTargetID(Group.TargetID()),
        FToTunnel(Group.Bonding().SharedBulkPackets()), FThreads(*Service.FPool)
  {
    TBulkBondingManager::TSetup s;
    s.Pools = Service.FSetup.Pools;
    s.Directory = &Service.FDirectory;
    s.ToTunnel = FToTunnel.get();
    s.Paths = this;
    s.Threads = &FThreads;
    s.Sockets = Service.FSetup.Sockets;
    s.Clock = Service.FSetup.Clock;
    s.Random = Service.FSetup.Random;
    Service.FSetup.Tun->Addresses(s.TunAddressA, s.TunAddressB);
    const int32_t limit = Group.Bonding().EffectiveLimit();
    s.RateCeiling = limit > 0 ? uint32_t(limit) : 1000;
    s.TunnelName = Group.TunnelName();
    FManager = std::make_unique<TBulkBondingManager>(s);
    Group.Bonding().SetBulkBonding(this);
    Group.Bonding().SetBulkConnections(FManager.get());
  }
  ~TTunnel() override
  {
    Retire();
    // Waits only when the threads still hold a connection (the service's
    // end): a retired tunnel is freed once they let go.
    FManager.reset();
    // What the threads pushed after the group went.
    while (TPacketBuffer* p = FToTunnel->PopPacket())
      FService.FSetup.Pools->FreePacket(p, PushedAfterGroupLeft);
  }

  // Lets go of the group, which may go at once.
  void Retire()
  {
    if (FGroup == nullptr)
      return;
    FGroup->Bonding().SetBulkBonding(nullptr);
    FGroup->Bonding().SetBulkConnections(nullptr);
    FGroup = nullptr;
    FManager->Retire();
  }

  TBulkBondingManager& Manager() { return *FManager; }

  void WriteToTun(const uint8_t* L3, uint32_t Size) override { FService.FSetup.Tun->Write(L3, Size); }
  void RoutePacket(TPacketBuffer* Packet) override
  {
    if (FService.FSink != nullptr && FGroup != nullptr)
      FService.FSink->RouteTunnelPacket(FTargetID, TOwnedPacket::Adopt(Packet));
    else
      FService.FSetup.Pools->FreePacket(Packet, TunnelPacketNotRouted);
  }
  bool LookupFlow(const TFlowKey& Key, uint8_t& Origin) override
  {
    if (FGroup == nullptr)
      return false;
    TFlowKey key = Key;
    int32_t target = -1;
    return FGroup->Bonding().LookupFlowInfo(key, target, Origin);
  }
  bool QueueFlowCongestion(const TFlowKeyRecord& Key, uint32_t Rate, uint16_t Delay) override
  {
    return FGroup != nullptr && FGroup->Bonding().QueueFlowCongestion(Key, Rate, Delay);
  }
  // The LAN packets of a bulk-bonded flow end at its connection.
  bool OfferPacket(TPacketFlow*, TPacketBuffer* Packet, TTrafficClassStatistics* Statistics) override
  {
    return FManager->ProcessEndpointPacket(Packet, Statistics);
  }

  static constexpr int32_t TunnelPacketNotRouted = 82;
  // The group's own code for what it frees of the same queue.
  static constexpr int32_t PushedAfterGroupLeft = 304;

private:
  TBulkBondingService& FService;
  TEngineTunnelGroup* FGroup;
  const int32_t FTargetID;
  // The group's queue toward the tunnel, kept for the socket threads that
  // push into it until they let go.
  std::shared_ptr<TThreadPacketQueue> FToTunnel;
  TBulkTunnelSocketThreads FThreads;
  std::unique_ptr<TBulkBondingManager> FManager;
};

TBulkBondingService::TBulkBondingService(const TSetup& Setup)
    : FSetup(Setup), FDirectory(Setup.Random != nullptr ? *Setup.Random : TRandomSource::Real())
{
  if (FSetup.Clock == nullptr)
    FSetup.Clock = &TClockSource::Real();
}

TBulkBondingService::~TBulkBondingService()
{
  // Managers first: at the process's end they wait for the threads to let go
  // of their connections.
  FTunnels.clear();
  FRetiring.clear();
  FPool.reset();
}

void TBulkBondingService::RetireTunnel(int32_t TargetID)
{
  const auto it = FTunnels.find(TargetID);
  if (it == FTunnels.end())
    return;
  it->second->Retire();
  FRetiring.push_back(std::move(it->second));
  FTunnels.erase(it);
  FManagersStale = true;
}

void TBulkBondingService::GroupCreated(TEngineTunnelGroup& Group)
{
  if (FSetup.Pools == nullptr || FSetup.Tun == nullptr || !FSetup.Tun->Ready())
  {
    if (!FLoggedNoTun)
      Log(lsWarning, "[" + Group.TunnelName() + "] [WAN Optimizer] tun1 is not up, WAN Optimizer off");
    FLoggedNoTun = true;
    return;
  }
  if (FPool == nullptr)
    FPool = std::make_unique<TBulkBondingSocketProcessorPool>(FSetup.ProcessorCount, *FSetup.Clock);
  RetireTunnel(Group.TargetID());
  FTunnels[Group.TargetID()] = std::make_unique<TTunnel>(*this, Group);
  FManagersStale = true;
}

void TBulkBondingService::GroupForgotten(TEngineTunnelGroup& Group)
{
  RetireTunnel(Group.TargetID());
}

void TBulkBondingService::Tick()
{
  if (FManagersStale)
  {
    FManagers.clear();
    for (auto& [id, tunnel] : FTunnels)
      FManagers.push_back(&tunnel->Manager());
    FManagersStale = false;
  }
  for (TBulkBondingManager* manager : FManagers)
    manager->Maintain();
  if (++FStatisticsTick >= BulkStatisticsTicks)
  {
    FStatisticsTick = 0;
    for (TBulkBondingManager* manager : FManagers)
      manager->LogStatistics();
  }
  // A retired tunnel goes once its socket threads have let go, without a
  // wait on this thread.
  std::erase_if(FRetiring,
                [](const std::unique_ptr<TTunnel>& Tunnel) { return Tunnel->Manager().TryFinish(); });
}

TBulkBondingManager* TBulkBondingService::FindManager(int32_t TargetID) const
{
  const auto it = FTunnels.find(TargetID);
  return it != FTunnels.end() ? &it->second->Manager() : nullptr;
}

bool TBulkBondingService::TakeTunnelPacket(int32_t SourceTarget, TPacketBuffer* Packet)
{
  TBulkBondingManager* manager = FindManager(SourceTarget);
  return manager != nullptr && manager->ProcessPacketFromTunnel(Packet);
}

bool TBulkBondingService::TakeKernelPacket(uint16_t SourcePort, uint16_t DestinationPort,
                                           TPacketBuffer* Packet)
{
  TCustomBulkConnection* c = FDirectory.FindSocket(SourcePort, DestinationPort);
  if (c != nullptr && c->Manager().ProcessKernelPacket(Packet, SourcePort, DestinationPort))
    return true;
  ++FNoSocket;
  return false;
}

bool TBulkBondingService::OwnsFlow(TRoutingTargetGroup& Group, const TFlowKey& Key)
{
  TBulkBondingManager* manager = FindManager(Group.TargetID());
  return manager != nullptr && manager->OwnsFlow(Key);
}

void TBulkBondingService::ReleaseFlow(TRoutingTargetGroup& Group, const TFlowKey& Key)
{
  if (TBulkBondingManager* manager = FindManager(Group.TargetID()))
    manager->ReleaseFlow(Key);
}

} // namespace corvalin
