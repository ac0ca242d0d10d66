#include "routingcore/routingcorethread.h"

#include "appliance/tickcount.h"
#include "config/deviceidentity.h"
#include "foundation/cpuaffinity.h"
#include "foundation/log.h"
#include "foundation/systemcommands.h"
#include "foundation/taskletmanager.h"
#include "routingcore/creditlimit.h"
#include "routingcore/lannetworkfeed.h"
#include "routingcore/lanpath.h"
#include "routingcore/routeregistry.h"
#include "routingcore/routingcorenat.h"
#include "routingcore/routingrules.h"
#include "routingcore/routingsettings.h"
#include "routingcore/stageguard.h"
#include "routingcore/threadheartbeat.h"
#include "routingcore/tunnelengine.h"
#include "routingcore/tunnelstatefeed.h"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

namespace corvalin
{

namespace
{

constexpr uint32_t StartPauseMs = 100;
constexpr int32_t RoutingCoreCPU = 1;
// How long the start waits for the LAN lists' managers (the heartbeat comes
// every 4.7 s).
constexpr uint32_t LANListWaitMs = 1000;

// The kernel forwards nothing itself: every packet goes through the routing
// core. The rule is inserted once; a restart finds it there and adds no
// second copy, and it stays after the daemon ends, so that a stopped data
// plane forwards nothing either.
void InsertForwardDrop(bool (*Run)(const std::vector<std::string>&, bool))
{
  if (!Run({"-C", "FORWARD", "-j", "DROP"}, true))
    Run({"-I", "FORWARD", "-j", "DROP"}, false);
}

} // namespace

TRoutingCoreThread::TRoutingCoreThread(TRouteRegistry& Registry, const TRoutingCoreThreadOptions& Options)
    : TVThread("TRoutingCoreThread"),
      FClock(Options.Clock != nullptr ? *Options.Clock : TClockSource::Real()),
      FHeartbeats(Options.Heartbeats), FPinToCPU(Options.PinToCPU),
      FLastHeartbeatTick(TickCount100ms.load(std::memory_order_relaxed)),
      FHostTableWarningTick(FLastHeartbeatTick), FHeartbeatThreadID(NextThreadHeartbeatID()),
      FRouting(Options.Routing), FMemoryFreeKB(Options.MemoryFreeKB),
      FMemoryFloorMiB(MemoryFloorMiB(MemorySizes().TotalMiB))
{
  FTraffic = Options.Traffic;
  FLearntExchange = Options.LearntRoutes;
  if (FHeartbeats != nullptr)
    FHeartbeats->RegisterThread(FHeartbeatThreadID, "RoutingCore");
  InsertForwardDrop(&RunIptablesArgv);
  InsertForwardDrop(&RunIp6tablesArgv);
  FPacketCeiling.LimitBytes =
      Options.PacketMemoryCeilingBytes != 0
          ? Options.PacketMemoryCeilingBytes
          : std::max<uint64_t>(uint64_t(MemorySizes().TotalMiB) << 18, uint64_t(256) << 20);
  FPackets = std::make_unique<TPacketMemoryCacheManagers>(Options.PacketLowMark, Options.PacketHighMark);
  FPackets->SetCeiling(&FPacketCeiling);
  FFragments = std::make_unique<TFragmentedPacketMemoryCacheManagers>();
  FFragments->SetCeiling(&FPacketCeiling);
  FLANTargetID = Registry.GetTargetID("LAN");
  FRouterServicesTargetID = Registry.GetTargetID("RouterServices");
  FLoop = std::make_unique<TRoutingCoreLoop>(static_cast<TRoutingCoreLoopStages&>(*this), FClock);
  FHosts = std::make_unique<THostStatistics>(Options.HostTableCapacity != 0 ? Options.HostTableCapacity
                                                                            : HostTableCapacityOfMemory(),
                                             FHostTableWarningTick, Options.OwnAddresses);
  FNAT = std::make_unique<TRoutingCoreNAT>(FRouting, FClock);
  if (!FLoop->Valid())
    LogFmt(lsCritical, "Routing core cannot create its epoll set, errno ", errno);
  // The engine, when there is one, is the join's hooks.
  TChannelJoinHooks* joinHooks = Options.Engine != nullptr ? Options.Engine : Options.JoinHooks;
  FJoinHooks = joinHooks != nullptr ? nullptr : std::make_unique<TChannelJoinHooks>();
  FChannelJoin =
      std::make_unique<TChannelJoin>(FNewChannels, joinHooks != nullptr ? *joinHooks : *FJoinHooks,
                                     [] { return TickCount100ms.load(std::memory_order_relaxed); });
  FChannelJoin->SetWANLink(Options.WANLink);
  TChannelSideOptions channels;
  channels.Clock = &FClock;
  channels.Hooks = Options.ChannelHooks;
  channels.Groups = Options.ChannelGroups != nullptr ? Options.ChannelGroups : FChannelJoin.get();
  channels.DisconnectAll = &FDisconnectAll;
  channels.Loop = FLoop.get();
  channels.Lag = &FLoop->Lag();
  channels.ControlTargetID = Registry.GetTargetID("Control");
  channels.Traffic = FTraffic;
  FChannels = std::make_unique<TChannelSide>(channels);
  TChannelSupervisionOptions supervision;
  supervision.Clock = &FClock;
  supervision.Random = Options.Random;
  supervision.TCP = Options.TCPStatistics;
  supervision.DisconnectAll = &FDisconnectAll;
  FSupervision = std::make_unique<TChannelSupervision>(*FChannels, supervision);
  FTasklets = Options.Tasklets;
  if (FTasklets != nullptr)
    FTasklets->AddTask(TaskletMethod<&TChannelSide::CloseDroppedChannels>(FChannels.get()), 2000, 500, 500);
  FDataPlane = std::make_unique<TRoutingCoreDataPlane>(
      *FPackets, *FLoop, FLANTargetID, FRouterServicesTargetID, Options.RouteResolver,
      Options.TunSystem != nullptr ? *Options.TunSystem : TTunDeviceSystem::Real(), FClock);
  FEngine = Options.Engine;
  if (FEngine != nullptr)
  {
    FLoop->SetSweepHook(FEngine);
    FEngine->AttachRoutingCore(*this);
  }
  if (FRouting != nullptr)
  {
    TDefaultRouteSources route;
    TRoutingRuleCollection* rules = FRouting->GetRules();
    route.DefaultTargetID = [rules] { return rules->GetDefaultTargetID(); };
    route.DefaultInterfaceChanges = [rules] { return rules->DefaultInterfaceChanges(); };
    route.LANNetworks = [this]() -> const std::vector<TLANNetworkEntry>*
    {
      const TLANNetworks* networks = FDataPlane->Networks();
      return networks != nullptr ? &networks->Records() : nullptr;
    };
    route.TunPeerIPv4 = [this] { return FDataPlane->Tuns().TunPeerIPv4Text(); };
    // Without IPv6 on tun0 there is no IPv6 default route to point at it.
    route.TunPeerIPv6 = [this]
    { return FDataPlane->Tuns().TunIPv6Ready() ? FDataPlane->Tuns().TunPeerIPv6Text() : std::string(); };
    route.LANTargetID = FLANTargetID;
    route.RunIp = Options.RunIp;
    FDefaultRoute = std::make_unique<TDefaultRoute>(std::move(route));
  }
  FDataPlane->SetV6Resolver(Options.V6Resolver);
  FDataPlane->Attach(*FNAT, *FHosts, Options.Engine);
  if (FDataPlane->Path() != nullptr)
  {
    FDataPlane->Path()->SetTrafficTotals(FTraffic);
    // The join outlives nothing of the path: it goes first at the stop.
    FChannelJoin->SetClientIndex(&FDataPlane->Path()->Clients());
  }
  if (FDataPlane->Networks() != nullptr &&
      (Options.LANNetworkList != nullptr || Options.InterfaceNotifications != nullptr))
    FLANFeed = std::make_unique<TLANNetworkFeed>(*FDataPlane->Networks(), Options.LANNetworkList,
                                                 Options.InterfaceNotifications);
  if (Options.InterfaceNotifications != nullptr)
    FTunnelStates = std::make_unique<TTunnelStateFeed>(*Options.InterfaceNotifications);
}

TRoutingCoreThread::~TRoutingCoreThread()
{
  // The loop and the pools are this object's: the thread ends before they go.
  Terminate();
  WaitFor();
  Log(lsInformational, "Unregistering from Thread Heartbeat");
  if (FHeartbeats != nullptr)
    FHeartbeats->UnregisterThread(FHeartbeatThreadID);
  Log(lsInformational, "Unregistered from Thread Heartbeat");
  FLANFeed.reset();
  FTunnelStates.reset();
  Log(lsInformational, "Freeing channel connections");
  // Queued hand-offs are closed before the connections and the groups go.
  FChannelJoin.reset();
  // The engine outlives the thread: nothing of the data plane stays in it.
  if (FEngine != nullptr)
  {
    FEngine->SetFlowRelease(nullptr);
    FEngine->SetPacketSink(nullptr);
  }
  if (FTasklets != nullptr)
    FTasklets->RemoveTask(TaskletMethod<&TChannelSide::CloseDroppedChannels>(FChannels.get()));
  FChannels.reset();
  FJoinHooks.reset();
  FLoop.reset();
  // The devices' rings and the packets held for reassembly go before the
  // pools they came from.
  FDataPlane.reset();
  Log(lsInformational, "Freeing packet caches");
  FPackets.reset();
  FFragments.reset();
  Log(lsInformational, "Packet caches freed");
  Log(lsNotice, "All routing core structures are freed");
}

void TRoutingCoreThread::HeartbeatIfDue(uint32_t CurrentTick)
{
  if (uint64_t(CurrentTick - FLastHeartbeatTick) * 100 <= HeartbeatIntervalMs)
    return;
  if (FHeartbeats != nullptr)
    FHeartbeats->Heartbeat(FHeartbeatThreadID);
  FLastHeartbeatTick = CurrentTick;
}

void TRoutingCoreThread::Tick(int64_t ElapsedMs)
{
  if (ElapsedMs == 0)
  {
    Log(lsDebug, "Tick took less than 1ms. Weird!");
    return;
  }
  // Every rule below that acts on every n-th tick tests this one value.
  const uint32_t tick = TickCount100ms.load(std::memory_order_relaxed);
  const uint64_t began = FTickCost.Start();
  Guarded("AB239991143431A5",
          [&]
          {
            // What other threads published: LAN networks and interface flags.
            if (FLANFeed != nullptr)
              FLANFeed->ProcessIncoming();
            UpdateCreditLimit();
            if (FPacketCeiling.Refused != FCeilingRefusalsSeen)
            {
              FCeilingLog.Count(": ", FPacketCeiling.Refused - FCeilingRefusalsSeen, " blocks refused at ",
                                FPacketCeiling.LimitBytes >> 20, " MiB");
              FCeilingRefusalsSeen = FPacketCeiling.Refused;
            }
            FChannelJoin->AcceptNewChannels(*FChannels, &FClock);
            FDataPlane->SuperviseLANPort();
            FDataPlane->V6TimerTick(tick);
            FDataPlane->Capturer().Maintain();
            Guarded("232372238129FFF2", [&] { FNAT->ReloadRules(); });
            FSupervision->SuperviseChannels(tick, ElapsedMs);
            // The expiry of groups without channels; the rest of the group
            // pass is the tunnel engine's tick below.
            FChannelJoin->ExpireGroups(*FChannels);
            if (FTunnelStates != nullptr)
              FTunnelStates->Publish(*FChannelJoin);
            UpdateRoutingRules();
            TakeLearntRoutes();
            if (FDefaultRoute != nullptr)
            {
              Guarded("232372249539BFA5", [&] { FDefaultRoute->Tick(); });
              // The decision sends what no rule claims to the same target.
              if (FDataPlane->Path() != nullptr)
                FDataPlane->Path()->SetDefaultTarget(FDefaultRoute->CurrentTarget());
            }
            // The tunnel engine's tick (group pass, channel totals, flow
            // expiry), then the hosts those flows left idle.
            if (FEngine != nullptr)
              FEngine->Tick(tick);
            FHosts->ExpireIdleHosts(tick);
            HeartbeatIfDue(tick);
          });
  std::string costLine;
  if (FTickCost.Finish(began, int32_t(FChannels->Channels().size()), costLine))
    Log(lsDebug, costLine);
}

void TRoutingCoreThread::UpdateRoutingRules()
{
  if (FRouting == nullptr || FDataPlane->Path() == nullptr)
    return;
  TRoutingRuleCollection* rules = FRouting->GetRules();
  const int32_t changes = rules->RuleChanges();
  if (FRulesCompiled && changes == FSeenRuleChanges)
    return;
  std::vector<TRoutingRuleMatch> compiled;
  if (!rules->CompileRoutingRules(compiled))
    return;
  FSeenRuleChanges = changes;
  FRulesCompiled = true;
  TFlowRouter& router = FDataPlane->Path()->Router();
  router.SetRoutingRules(std::move(compiled));
  router.SetWANRouteBack(rules->GetAllowRouteBack());
}

void TRoutingCoreThread::TakeLearntRoutes()
{
  if (FLearntExchange == nullptr || FDataPlane->Path() == nullptr)
    return;
  FLearntExchange->Take(FLearntRoutes);
  // Every tick: a LAN path made again after a reopen starts without it.
  FDataPlane->Path()->Router().SetLearntRoutes(FLearntRoutes.get());
}

void TRoutingCoreThread::UpdateCreditLimit()
{
  if (!FMemoryFreeKB)
    return;
  const int32_t limit =
      WANOptimizerCreditLimitFor(FMemoryFreeKB() / 1024, FMemoryFloorMiB, FPackets->GetMemoryUsageKB());
  if (limit != FHosts->WANOptimizerCreditLimit())
    FHosts->SetWANOptimizerCreditLimit(limit);
}

bool TRoutingCoreThread::Resting()
{
  FProbeCheckDueMs = TChannelSide::NoProbeCheck;
  if (FInputPending)
    return false;
  // A listed channel keeps the loop polling every millisecond, unless all
  // it waits for is its probe's answer: the answer's bytes end the sleep,
  // and the check of a late probe is timed.
  if (!FChannels->MayRest(FProbeCheckDueMs))
    return false;
  return FEngine == nullptr || FEngine->Resting();
}

void TRoutingCoreThread::Millisecond()
{
  FSupervision->ServiceChannels();
}

void TRoutingCoreThread::SourceReady(TEpollSource& Source)
{
  if (Source.Kind == esChannel)
  {
    auto& connection = *static_cast<TChannelConnection*>(Source.Owner);
    if (!FChannels->ReceiveChannelData(connection))
      FChannels->DropChannel(connection);
    return;
  }
  // The tun rings are the data plane's; the LAN ring comes with its own
  // reader.
  FDataPlane->SourceReady(Source);
}

void TRoutingCoreThread::SourceError(TEpollSource& Source)
{
  if (Source.Kind == esChannel)
  {
    FChannels->DropChannel(*static_cast<TChannelConnection*>(Source.Owner));
    return;
  }
  // A failed source leaves the set; the tick reopens what it owns.
  FLoop->EpollRemove(Source);
  FDataPlane->SourceFailed(Source);
}

void TRoutingCoreThread::AfterPoll()
{
  // Units a read left in a channel socket's buffer: no ready event comes
  // for them, and acknowledgements and probe replies must not wait for the
  // next bytes on the wire.
  FInputPending = FChannels->ReceiveBufferedInput();
  // The groups' packets go onto their channels before the channels are
  // flushed.
  if (FEngine != nullptr)
    FEngine->SendPending();
  // Pending output first, then the speed-test filler of channels that were
  // not flushed. Only listed channels can have either (a write lists its
  // channel, a speed test keeps it listed); a drop empties its entry.
  const TChannelDueList& due = FChannels->DueChannels();
  for (size_t i = 0; i < due.Size(); ++i)
  {
    TChannelConnection* listed = due.At(i);
    if (listed == nullptr)
      continue;
    TChannelConnection& connection = *listed;
    bool healthy = true;
    if (connection.PendingLength > 0 || connection.CoalescedLength > 0 ||
        (connection.Socket() != nullptr && connection.Socket()->Queued() > 0))
      healthy = FChannels->FlushChannel(connection);
    else
      healthy = FChannels->SendSpeedTestFiller(connection);
    if (!healthy)
      FChannels->DropChannel(connection);
  }
  // What this pass wrote to the LAN leaves now, not when the ring fills.
  FDataPlane->FlushLANOutput();
}

void TRoutingCoreThread::Execute()
{
  // A logging thread that falls behind must not hold up a packet: lines
  // that find no free log entry are counted as lost instead.
  const TLogWithoutWaiting NoWait;
  try
  {
    if (FPinToCPU && GetCPUCount() >= 2)
      PinThreadToCPUs({RoutingCoreCPU});
    FClock.Sleep(StartPauseMs);
    if (FDefaultRoute != nullptr)
      FDefaultRoute->Start();
    // The current LAN records arrive before the first tick opens the LAN
    // port, so its first filter already holds them.
    if (FLANFeed != nullptr)
      FLANFeed->Subscribe(LANListWaitMs);
    FLoop->Begin();
    Log(lsInformational, "Routing core thread running");
    if (FRouting != nullptr)
      FRouting->GetRules()->ApplyRoutingRules(FRouting->GetTransferNetwork(),
                                              FRouting->GetV6TransferNetwork());
    FLoop->Run([this] { return Terminated(); });
    if (FLANFeed != nullptr)
      FLANFeed->Unsubscribe();
  }
  catch (const std::exception& E)
  {
    LogInternalException("E232AFDD2323CEAF", E);
  }
}

} // namespace corvalin
