#include "routingcore/routingcorethread.h"

#include "appliance/tickcount.h"
#include "foundation/cpuaffinity.h"
#include "foundation/log.h"
#include "foundation/systemcommands.h"
#include "foundation/taskletmanager.h"
#include "routingcore/lannetworkfeed.h"
#include "routingcore/routeregistry.h"
#include "routingcore/routingcorenat.h"
#include "routingcore/routingrules.h"
#include "routingcore/routingsettings.h"
#include "routingcore/threadheartbeat.h"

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

std::atomic<uint64_t> GNextHeartbeatID{1};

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
      FHostTableWarningTick(FLastHeartbeatTick),
      FHeartbeatThreadID(GNextHeartbeatID.fetch_add(1, std::memory_order_relaxed)), FRouting(Options.Routing)
{
  if (FHeartbeats != nullptr)
    FHeartbeats->RegisterThread(FHeartbeatThreadID, "RoutingCore");
  InsertForwardDrop(&RunIptablesArgv);
  InsertForwardDrop(&RunIp6tablesArgv);
  FPackets = std::make_unique<TPacketMemoryCacheManagers>(Options.PacketLowMark, Options.PacketHighMark);
  FFragments = std::make_unique<TFragmentedPacketMemoryCacheManagers>();
  FLANTargetID = Registry.GetTargetID("LAN");
  FRouterServicesTargetID = Registry.GetTargetID("RouterServices");
  FLoop = std::make_unique<TRoutingCoreLoop>(static_cast<TRoutingCoreLoopStages&>(*this), FClock);
  FHosts = std::make_unique<THostStatistics>(Options.HostTableCapacity != 0 ? Options.HostTableCapacity
                                                                            : HostTableCapacityOfMemory(),
                                             FHostTableWarningTick, Options.OwnAddresses);
  FNAT = std::make_unique<TRoutingCoreNAT>(FRouting, FClock);
  if (!FLoop->Valid())
    LogFmt(lsCritical, "Routing core cannot create its epoll set, errno ", errno);
  FJoinHooks = Options.JoinHooks != nullptr ? nullptr : std::make_unique<TChannelJoinHooks>();
  FChannelJoin = std::make_unique<TChannelJoin>(
      FNewChannels, Options.JoinHooks != nullptr ? *Options.JoinHooks : *FJoinHooks,
      [] { return TickCount100ms.load(std::memory_order_relaxed); });
  TChannelSideOptions channels;
  channels.Clock = &FClock;
  channels.Hooks = Options.ChannelHooks;
  channels.Groups = Options.ChannelGroups != nullptr ? Options.ChannelGroups : FChannelJoin.get();
  channels.DisconnectAll = &FDisconnectAll;
  channels.Loop = FLoop.get();
  channels.ControlTargetID = Registry.GetTargetID("Control");
  FChannels = std::make_unique<TChannelSide>(channels);
  FTasklets = Options.Tasklets;
  if (FTasklets != nullptr)
    FTasklets->AddTask(TaskletMethod<&TChannelSide::CloseDroppedChannels>(FChannels.get()), 2000, 500, 500);
  FDataPlane = std::make_unique<TRoutingCoreDataPlane>(
      *FPackets, *FLoop, FLANTargetID, FRouterServicesTargetID, Options.RouteResolver,
      Options.TunSystem != nullptr ? *Options.TunSystem : TTunDeviceSystem::Real(), FClock);
  FDataPlane->Attach(*FNAT, *FHosts, Options.Engine);
  if (FDataPlane->Networks() != nullptr &&
      (Options.LANNetworkList != nullptr || Options.InterfaceNotifications != nullptr))
    FLANFeed = std::make_unique<TLANNetworkFeed>(*FDataPlane->Networks(), Options.LANNetworkList,
                                                 Options.InterfaceNotifications);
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
  Log(lsInformational, "Freeing channel connections");
  // Queued hand-offs are closed before the connections and the groups go.
  FChannelJoin.reset();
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

void TRoutingCoreThread::Tick(int64_t)
{
  if (FLANFeed != nullptr)
    FLANFeed->ProcessIncoming();
  HeartbeatIfDue(TickCount100ms.load(std::memory_order_relaxed));
  FChannelJoin->AcceptNewChannels(*FChannels);
  FDataPlane->SuperviseLANPort();
  FChannelJoin->ExpireGroups(*FChannels);
  FNAT->ReloadRules();
  FHosts->ExpireIdleHosts(TickCount100ms.load(std::memory_order_relaxed));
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
  // Pending output first, then the speed-test filler of channels that were
  // not flushed. A drop takes the channel out of the list being walked.
  const auto& channels = FChannels->Channels();
  for (size_t i = 0; i < channels.size();)
  {
    TChannelConnection& connection = *channels[i];
    bool healthy = true;
    if (connection.PendingLength > 0 || connection.CoalescedLength > 0 ||
        (connection.Socket() != nullptr && connection.Socket()->Queued() > 0))
      healthy = FChannels->FlushChannel(connection);
    else
      healthy = FChannels->SendSpeedTestFiller(connection);
    if (healthy)
      ++i;
    else
      FChannels->DropChannel(connection);
  }
}

void TRoutingCoreThread::Execute()
{
  try
  {
    if (FPinToCPU && GetOnlineCPUCount() >= 2)
      PinThreadToCPUs({RoutingCoreCPU});
    FClock.Sleep(StartPauseMs);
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
