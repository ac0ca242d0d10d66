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
#include "routingcore/packetpools.h"
#include "routingcore/routingcoreloop.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace corvalin
{

class TRouteRegistry;
class TRoutingCoreNAT;
class TRoutingSettings;
class TThreadHeartbeatMonitor;

struct TRoutingCoreThreadOptions
{
  // Spare packets each reserve is refilled to and trimmed to.
  int32_t PacketLowMark = 1000;
  int32_t PacketHighMark = 2000;
  const TClockSource* Clock = nullptr; // the machine's clock when null
  TThreadHeartbeatMonitor* Heartbeats = nullptr;
  // Pins the thread to CPU 1 on machines with two or more CPUs.
  bool PinToCPU = true;
  // Feeds the NAT's settings-fed rules and the routing rules' kernel routes.
  TRoutingSettings* Routing = nullptr;
};

class TRoutingCoreThread : public TVThread, private TRoutingCoreLoopStages
{
public:
  static constexpr uint32_t HeartbeatIntervalMs = 4700;

  TRoutingCoreThread(TRouteRegistry& Registry, const TRoutingCoreThreadOptions& Options);
  ~TRoutingCoreThread() override;

  // Any thread: a channel connection that reached data mode; the thread
  // takes it over.
  void QueueNewChannel(void* ChannelConnection) { FNewChannels.Push(ChannelConnection); }
  void SetDisconnectAll() { FDisconnectAll.store(true, std::memory_order_release); }
  bool DisconnectAllRequested() const { return FDisconnectAll.load(std::memory_order_acquire); }
  // No tunnel channel is connected (there are none before the tunnels come).
  bool AllTunnelsDisconnected() const { return true; }

  // Sends a heartbeat when more than 4700 ms of 100-ms ticks passed since the
  // last one.
  void HeartbeatIfDue(uint32_t CurrentTick);

  int32_t LANTargetID() const { return FLANTargetID; }
  int32_t RouterServicesTargetID() const { return FRouterServicesTargetID; }
  TPacketMemoryCacheManagers& Packets() { return *FPackets; }
  TFragmentedPacketMemoryCacheManagers& Fragments() { return *FFragments; }
  TRoutingCoreLoop& Loop() { return *FLoop; }
  TRoutingCoreNAT& NAT() { return *FNAT; }

protected:
  void Execute() override;

private:
  bool DataPlaneReady() override { return FDataPlaneReady.load(std::memory_order_acquire); }
  void MaintainPools() override { FPackets->Maintain(); }
  void SourceReady(TEpollSource& Source) override;
  void SourceError(TEpollSource& Source) override;
  void AfterPoll() override {}
  void Tick(int64_t ElapsedMs) override;
  void Millisecond() override {}

  const TClockSource& FClock;
  TThreadHeartbeatMonitor* FHeartbeats;
  bool FPinToCPU;
  uint32_t FLastHeartbeatTick;
  uint32_t FHostTableWarningTick;
  uint64_t FHeartbeatThreadID;
  std::atomic<bool> FDisconnectAll{false};
  std::atomic<bool> FDataPlaneReady{false};
  TLockedThreadPointerQueue FNewChannels{64};
  std::unique_ptr<TPacketMemoryCacheManagers> FPackets;
  std::unique_ptr<TFragmentedPacketMemoryCacheManagers> FFragments;
  int32_t FLANTargetID;
  int32_t FRouterServicesTargetID;
  std::unique_ptr<TRoutingCoreLoop> FLoop;
  TRoutingSettings* FRouting;
  std::unique_ptr<TRoutingCoreNAT> FNAT;
};

} // namespace corvalin
