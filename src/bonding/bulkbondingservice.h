// Bulk bonding (the WAN optimizer) as the bonding engine runs it: one
// TBulkBondingManager per joined tunnel group, made with the group and
// freed before it, the process's local sockets directory on tun1 and the
// socket reader and writer threads. It is the routing core's bulk bonding
// side (packets from the tunnels with the bulk flag, packets out of tun1,
// the flows it holds) and each group's bulk offer (the LAN packets of
// bulk-bonded flows end here instead of entering the tunnel).
//
// Routing core thread only, except what the socket threads do with the
// connections they hold. The threads start with the first group and stop
// when the service goes.
#pragma once

#include "bonding/bulkbondingmanager.h"
#include "bonding/bulksocketprocessorpool.h"
#include "bonding/connectedtunnelinterfacegroup.h"
#include "routingcore/bulkbondingside.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace corvalin
{

class TEngineTunnelGroup;
class TTunnelPacketSink;

// What the service needs of the routing core's tun1.
class TBulkBondingTun
{
public:
  virtual ~TBulkBondingTun() = default;
  // False while tun1 is not up: no tunnel gets bulk bonding then.
  virtual bool Ready() = 0;
  // The local address A and the peer address B of tun1, network order.
  virtual void Addresses(uint32_t& Local, uint32_t& Peer) = 0;
  virtual void Write(const uint8_t* L3, uint32_t Size) = 0;
};

class TRoutingCoreDataPlane;
// tun1 of the routing core's data plane.
std::unique_ptr<TBulkBondingTun> MakeDataPlaneBulkTun(TRoutingCoreDataPlane& DataPlane);

class TBulkBondingService final : public TBulkBondingSide
{
public:
  struct TSetup
  {
    TPacketMemoryCacheManagers* Pools = nullptr;
    TBulkBondingTun* Tun = nullptr;
    int32_t ProcessorCount = 1;
    TBulkSocketFactory* Sockets = nullptr; // the system's when null
    const TClockSource* Clock = nullptr;   // the machine's when null
    const TRandomSource* Random = nullptr; // the process generator when null
  };

  explicit TBulkBondingService(const TSetup& Setup);
  ~TBulkBondingService() override;
  TBulkBondingService(const TBulkBondingService&) = delete;
  TBulkBondingService& operator=(const TBulkBondingService&) = delete;

  // Where the kernel's packets toward the real client or server are routed.
  void SetSink(TTunnelPacketSink* Sink) { FSink = Sink; }
  // A joined tunnel gets its manager (when tun1 is up); a forgotten one
  // lets go of the group at once (it may go right after) and its manager is
  // freed at a later tick, once the socket threads have let go of its
  // connections: this thread never waits for them.
  void GroupCreated(TEngineTunnelGroup& Group);
  void GroupForgotten(TEngineTunnelGroup& Group);
  // Every 100 ms tick.
  void Tick();

  bool TakeTunnelPacket(int32_t SourceTarget, TPacketBuffer* Packet) override;
  bool TakeKernelPacket(uint16_t SourcePort, uint16_t DestinationPort, TPacketBuffer* Packet) override;
  bool OwnsFlow(TRoutingTargetGroup& Group, const TFlowKey& Key) override;
  void ReleaseFlow(TRoutingTargetGroup& Group, const TFlowKey& Key) override;

  TBulkBondingManager* FindManager(int32_t TargetID) const;
  TBulkBondingLocalSocketsDirectory& Directory() { return FDirectory; }
  // Kernel packets no connection took.
  uint64_t KernelPacketsWithoutSocket() const { return FNoSocket; }

private:
  class TTunnel;
  void RetireTunnel(int32_t TargetID);

  TSetup FSetup;
  TTunnelPacketSink* FSink = nullptr;
  TBulkBondingLocalSocketsDirectory FDirectory;
  std::unique_ptr<TBulkBondingSocketProcessorPool> FPool;
  std::map<int32_t, std::unique_ptr<TTunnel>> FTunnels;
  // The tunnels' managers in the map's order, for the tick's walk over
  // them (a walk over the map's nodes was a miss per tunnel): made again
  // after the map changed.
  std::vector<TBulkBondingManager*> FManagers;
  bool FManagersStale = false;
  std::vector<std::unique_ptr<TTunnel>> FRetiring;
  uint64_t FNoSocket = 0;
  int32_t FStatisticsTick = 0;
  bool FLoggedNoTun = false;
};

} // namespace corvalin
