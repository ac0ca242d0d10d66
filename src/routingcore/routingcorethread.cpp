#include "routingcore/routingcorethread.h"

#include "appliance/tickcount.h"
#include "foundation/cpuaffinity.h"
#include "foundation/log.h"
#include "foundation/systemcommands.h"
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
  FNAT = std::make_unique<TRoutingCoreNAT>(FRouting, FClock);
  if (!FLoop->Valid())
    LogFmt(lsCritical, "Routing core cannot create its epoll set, errno ", errno);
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
  Log(lsInformational, "Freeing channel connections");
  // Channel connections still queued belong to the bonding engine's
  // connection objects, which take them over once they exist; none are
  // queued before then.
  FLoop.reset();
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
  HeartbeatIfDue(TickCount100ms.load(std::memory_order_relaxed));
  FNAT->ReloadRules();
}

void TRoutingCoreThread::SourceReady(TEpollSource&)
{
  // The rings and channels that fill the set come with their own readers.
}

void TRoutingCoreThread::SourceError(TEpollSource& Source)
{
  // A failed source leaves the set; the tick reopens what it owns.
  FLoop->EpollRemove(Source);
}

void TRoutingCoreThread::Execute()
{
  try
  {
    if (FPinToCPU && GetOnlineCPUCount() >= 2)
      PinThreadToCPUs({RoutingCoreCPU});
    FClock.Sleep(StartPauseMs);
    FLoop->Begin();
    Log(lsInformational, "Routing core thread running");
    if (FRouting != nullptr)
      FRouting->GetRules()->ApplyRoutingRules(FRouting->GetTransferNetwork(),
                                              FRouting->GetV6TransferNetwork());
    FLoop->Run([this] { return Terminated(); });
  }
  catch (const std::exception& E)
  {
    LogInternalException("E232AFDD2323CEAF", E);
  }
}

} // namespace corvalin
