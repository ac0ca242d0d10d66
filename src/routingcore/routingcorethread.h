// The data-plane thread: one thread that will move every packet between the
// LAN port, the tun devices and the tunnel channels, and runs the bonding
// engine. It owns the packet pools and the main loop, registers with the
// health monitor's heartbeat supervision when it is built, and makes the
// kernel forward nothing itself while it exists.
//
//   constructed (suspended) -> Start -> main loop -> Terminate -> Execute
//   returns -> destructor: heartbeat unregistered, then everything freed in a
//   logged order.
#pragma once

#include "foundation/monotonicclock.h"
#include "foundation/threadqueues.h"
#include "foundation/vthread.h"
#include "routingcore/channeljoin.h"
#include "routingcore/channelside.h"
#include "routingcore/channelsupervision.h"
#include "routingcore/defaultroute.h"
#include "routingcore/hoststatistics.h"
#include "routingcore/learntroutes.h"
#include "routingcore/packetpools.h"
#include "routingcore/ratelimitedlog.h"
#include "routingcore/routingcoredataplane.h"
#include "routingcore/routingcoreloop.h"
#include "routingcore/tickcost.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

class TLANNetworkFeed;
class TTunnelStateFeed;
class TRouteRegistry;
class TSharedListManager;
class TTargetTrafficTotals;
class TTaskletManager;
class TRouteResolverThread;
class TRawLANV6RouteResolver;
class TRoutingCoreNAT;
class TRoutingSettings;
class TThreadHeartbeatMonitor;
class TTunnelEngine;

struct TRoutingCoreThreadOptions
{
  // Spare packets each reserve is refilled to and trimmed to.
  int32_t PacketLowMark = 1000;
  int32_t PacketHighMark = 2000;
  // What the packet and fragment pools may take from the heap together; 0:
  // a quarter of the installed RAM, at least 256 MiB. At the ceiling a
  // packet that needs a block is dropped (counted, logged rate-limited).
  uint64_t PacketMemoryCeilingBytes = 0;
  const TClockSource* Clock = nullptr; // the machine's clock when null
  TThreadHeartbeatMonitor* Heartbeats = nullptr;
  // Pins the thread to CPU 1 on machines with two or more CPUs.
  bool PinToCPU = true;
  // Runs the deferred close of dropped channels (none when null).
  TTaskletManager* Tasklets = nullptr;
  TChannelSideHooks* ChannelHooks = nullptr;
  TChannelGroupDirectory* ChannelGroups = nullptr; // the channel join's groups when null
  TChannelJoinHooks* JoinHooks = nullptr;
  // The local WAN port node channels leave through (none on a device
  // without one); it outlives the thread.
  TChannelWANLink* WANLink = nullptr;
  // The bonding engine: tunnel groups, their flow table, send and receive
  // roads. Without one, nothing goes into or out of a tunnel.
  TTunnelEngine* Engine = nullptr;
  // Host records at most; 0: 256 x the installed RAM in MiB.
  uint32_t HostTableCapacity = 0;
  const IRouterOwnAddresses* OwnAddresses = nullptr;
  TTunDeviceSystem* TunSystem = nullptr; // the machine's when null
  // Next-hop resolution for the LAN; without it the thread knows no LAN
  // networks.
  TRouteResolverThread* RouteResolver = nullptr;
  // The LAN's IPv6 routes and neighbours; without it no IPv6 reaches the LAN.
  TRawLANV6RouteResolver* V6Resolver = nullptr;
  // Feeds the NAT's settings-fed rules and the routing rules' kernel routes.
  TRoutingSettings* Routing = nullptr;
  // The channel sockets' TCP statistics (the kernel's when null) and the
  // draws of the channel supervision (the process generator when null).
  TTCPStatisticsReader* TCPStatistics = nullptr;
  const TRandomSource* Random = nullptr;
  // The free memory in KB as the health monitor measures it; without it the
  // bulk-bonding credit limit stays as it is.
  std::function<int64_t()> MemoryFreeKB;
  // The ip tool of the default route switching; the process's runner when
  // empty.
  std::function<bool(const std::vector<std::string>& Args, bool Quiet)> RunIp;
  // The LAN settings' "LAN SharedList" and the registry's interface
  // notifications, followed from the thread's start (with a route resolver);
  // the connected tunnels' up/down records are published on the latter.
  TSharedListManager* LANNetworkList = nullptr;
  TSharedListManager* InterfaceNotifications = nullptr;
  // The traffic totals per routing target: control commands, packets out of
  // a tunnel and packets a tunnel group queues are counted there.
  TTargetTrafficTotals* Traffic = nullptr;
  // The networks the dynamic routing learnt from the peers; the thread takes
  // each new table at its tick.
  TLearntRouteExchange* LearntRoutes = nullptr;
};

class TRoutingCoreThread : public TVThread, private TRoutingCoreLoopStages
{
public:
  static constexpr uint32_t HeartbeatIntervalMs = 4700;

  TRoutingCoreThread(TRouteRegistry& Registry, const TRoutingCoreThreadOptions& Options);
  ~TRoutingCoreThread() override;

  // Any thread: a channel that reached data mode; the thread takes it over.
  void QueueNewChannel(std::unique_ptr<TChannelHandOff> HandOff) { FNewChannels.Push(HandOff.release()); }
  void SetDisconnectAll() { FDisconnectAll.store(true, std::memory_order_release); }
  // Any thread (the LAN settings when applied): the next tick reopens the
  // LAN port with a fresh filter.
  void RequestLANReopen() { FDataPlane->RequestLANReopen(); }
  bool DisconnectAllRequested() const { return FDisconnectAll.load(std::memory_order_acquire); }
  // No tunnel channel is connected.
  bool AllTunnelsDisconnected() const { return FChannels->AllTunnelsDisconnected(); }

  // Sends a heartbeat when more than 4700 ms of 100-ms ticks passed since the
  // last one.
  void HeartbeatIfDue(uint32_t CurrentTick);

  int32_t LANTargetID() const { return FLANTargetID; }
  int32_t RouterServicesTargetID() const { return FRouterServicesTargetID; }
  TPacketMemoryCacheManagers& Packets() { return *FPackets; }
  const TMemoryCeiling& PacketCeiling() const { return FPacketCeiling; }
  TFragmentedPacketMemoryCacheManagers& Fragments() { return *FFragments; }
  TRoutingCoreLoop& Loop() { return *FLoop; }
  TChannelSide& Channels() { return *FChannels; }
  // Channels that joined their tunnels; taken over from the new-channel
  // queue at every tick.
  TChannelJoin& ChannelJoin() { return *FChannelJoin; }
  bool IsDataPlaneReady() const { return FDataPlane->DataPlaneReady(); }
  // The host records of live flows (their limits and bulk-bonding budget).
  THostStatistics& Hosts() { return *FHosts; }
  TRoutingCoreDataPlane& DataPlane() { return *FDataPlane; }
  TTargetTrafficTotals* Traffic() const { return FTraffic; }

  // Network texts in CIDR notation: the lower halves of the transfer
  // networks for tun0 (the data plane is ready once it exists), the upper
  // halves for tun1.
  void CreateTunDevice(const std::string& IPv4Network, const std::string& IPv6Network)
  {
    FDataPlane->CreateTunDevice(IPv4Network, IPv6Network);
  }
  void CreateBulkBondingTunDevice(const std::string& IPv4Network, const std::string& IPv6Network)
  {
    FDataPlane->CreateBulkBondingTunDevice(IPv4Network, IPv6Network);
  }
  ssize_t WriteTunPacket(const TPacketBuffer& Packet) { return FDataPlane->WriteTunPacket(Packet); }
  TRoutingCoreNAT& NAT() { return *FNAT; }
  TChannelSupervision& Supervision() { return *FSupervision; }
  // Null without routing settings.
  TDefaultRoute* DefaultRoute() { return FDefaultRoute.get(); }

protected:
  void Execute() override;

private:
  bool DataPlaneReady() override { return FDataPlane->DataPlaneReady(); }
  void MaintainPools() override { FPackets->Maintain(); }
  void SourceReady(TEpollSource& Source) override;
  void SourceError(TEpollSource& Source) override;
  void AfterPoll() override;
  bool InputPending() override { return FInputPending; }
  bool Resting() override;
  int64_t NextDueMs() override { return FProbeCheckDueMs; }
  void Tick(int64_t ElapsedMs) override;
  void Millisecond() override;
  void UpdateCreditLimit();
  // The routing rules' compiled form reaches the decision when they change.
  void UpdateRoutingRules();
  void TakeLearntRoutes();

  const TClockSource& FClock;
  TThreadHeartbeatMonitor* FHeartbeats;
  bool FPinToCPU;
  uint32_t FLastHeartbeatTick;
  uint32_t FHostTableWarningTick;
  uint64_t FHeartbeatThreadID;
  std::atomic<bool> FDisconnectAll{false};
  TLockedThreadPointerQueue FNewChannels{64};
  TMemoryCeiling FPacketCeiling;
  uint64_t FCeilingRefusalsSeen = 0;
  TRateLimitedLog FCeilingLog{"Packet memory ceiling reached, packets dropped", FClock, 1, 10000};
  TTickCost FTickCost{FClock};
  std::unique_ptr<TPacketMemoryCacheManagers> FPackets;
  std::unique_ptr<TFragmentedPacketMemoryCacheManagers> FFragments;
  int32_t FLANTargetID;
  int32_t FRouterServicesTargetID;
  std::unique_ptr<TRoutingCoreLoop> FLoop;
  TTaskletManager* FTasklets;
  std::unique_ptr<TChannelSide> FChannels;
  std::unique_ptr<TChannelJoinHooks> FJoinHooks;
  std::unique_ptr<TChannelJoin> FChannelJoin;
  std::unique_ptr<THostStatistics> FHosts;
  // Before the data plane: its decision reads the table until it is gone.
  TLearntRouteExchange* FLearntExchange = nullptr;
  std::unique_ptr<TLearntRouteTable> FLearntRoutes;
  std::unique_ptr<TRoutingCoreDataPlane> FDataPlane;
  TRoutingSettings* FRouting;
  std::unique_ptr<TRoutingCoreNAT> FNAT;
  TTunnelEngine* FEngine = nullptr;
  std::unique_ptr<TChannelSupervision> FSupervision;
  std::unique_ptr<TDefaultRoute> FDefaultRoute;
  int32_t FSeenRuleChanges = 0;
  bool FRulesCompiled = false;
  std::function<int64_t()> FMemoryFreeKB;
  bool FInputPending = false;
  // The earliest check of an awaited probe, found by the last Resting.
  int64_t FProbeCheckDueMs = TChannelSide::NoProbeCheck;
  int64_t FMemoryFloorMiB;
  std::unique_ptr<TLANNetworkFeed> FLANFeed;
  std::unique_ptr<TTunnelStateFeed> FTunnelStates;
  TTargetTrafficTotals* FTraffic = nullptr;
};

} // namespace corvalin
