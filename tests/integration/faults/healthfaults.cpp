#include "tests/integration/faults/healthfaults.h"

#include "appliance/serviceslots.h"
#include "foundation/log.h"
#include "monitoring/healthservices.h"
#include "monitoring/memoryguard.h"
#include "monitoring/rebootroad.h"
#include "routingcore/threadheartbeat.h"
#include "tests/appliance/insidesandbox.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

namespace corvalin::test
{

namespace
{

enum THealthFault
{
  hfNone,
  hfStallRoutingCore,
  hfStallMain,
  hfLowMemory,
  hfThrowCycle,
};

THealthFault FaultFromEnvironment()
{
  const char* Text = std::getenv("CORVALIN_HEALTH_FAULT");
  const std::string Name = Text ? Text : "";
  if (Name == "stall-routingcore")
    return hfStallRoutingCore;
  if (Name == "stall-main")
    return hfStallMain;
  if (Name == "low-memory")
    return hfLowMemory;
  if (Name == "throw-cycle")
    return hfThrowCycle;
  return hfNone;
}

int32_t TimeScaleFromEnvironment()
{
  const char* Text = std::getenv("CORVALIN_HEALTH_TIMESCALE");
  const int Scale = Text ? std::atoi(Text) : 1;
  return Scale >= 1 && Scale <= 100 ? Scale : 1;
}

// Real seconds from the reboot's scheduling to its run: long enough for a
// test to try a save in between.
int32_t RebootDelayFromEnvironment()
{
  const char* Text = std::getenv("CORVALIN_HEALTH_REBOOTDELAY");
  const int Delay = Text ? std::atoi(Text) : -1;
  return Delay >= 0 && Delay <= 60 ? Delay : TRebootActions::DefaultDelaySeconds;
}

std::atomic<bool> GArmed{false};

// Stands between the supervised threads and the monitor: once armed, the
// thread registered under StallName blocks for good in its next beat, which
// is what a hung loop looks like to the monitor.
class TStallingMonitor final : public TThreadHeartbeatMonitor
{
public:
  TStallingMonitor(TThreadHeartbeatMonitor& Next, std::string StallName, uint64_t StallID)
      : FNext(Next), FStallName(std::move(StallName)), FStallID(StallID)
  {
  }
  void RegisterThread(uint64_t ThreadID, const std::string& Name) override
  {
    if (Name == FStallName)
      FStallID.store(ThreadID);
    FNext.RegisterThread(ThreadID, Name);
  }
  void Heartbeat(uint64_t ThreadID) override
  {
    if (GArmed.load(std::memory_order_relaxed) && ThreadID == FStallID.load(std::memory_order_relaxed))
    {
      LogFmt(lsNotice, "Fault injection: the ", FStallName, " thread stalls");
      for (;;)
        ::pause();
    }
    FNext.Heartbeat(ThreadID);
  }
  void UnregisterThread(uint64_t ThreadID) override { FNext.UnregisterThread(ThreadID); }

private:
  TThreadHeartbeatMonitor& FNext;
  std::string FStallName;
  std::atomic<uint64_t> FStallID{0};
};

// Below the warning, then the critical, then the reboot watermark, one
// supervision cycle each.
int64_t FallingMemoryKiB()
{
  static int32_t Step = 0;
  const TMemoryWatermarks Marks = TMemoryWatermarks::FromMemorySizes();
  if (!GArmed.load(std::memory_order_relaxed))
    return ReadAvailableMemoryKiB();
  const int32_t MiB[] = {Marks.WarningMiB - 1, Marks.CriticalMiB - 1, Marks.RebootMiB - 1};
  const int32_t Index = Step < 2 ? Step++ : 2;
  return static_cast<int64_t>(std::max(MiB[Index], 0)) * 1024;
}

} // namespace

void InstallHealthFaults(TServiceSlots& Slots)
{
  // This build exists to make the daemon reboot its machine: outside the
  // sandbox that machine would be the host.
  if (!InsideTheSandbox())
  {
    std::fputs("corvalind_faults runs only inside scripts/sandbox\n", stderr);
    std::exit(2);
  }
  const THealthFault Fault = FaultFromEnvironment();
  const int32_t Scale = TimeScaleFromEnvironment();
  const int32_t RebootDelay = RebootDelayFromEnvironment();
  TServiceStep Create = std::move(Slots.CreateHealthThread);
  Slots.CreateHealthThread = [Create, Fault, Scale, RebootDelay](TServiceContext& Context)
  {
    THealthMonitorSetup& Setup = Context.Lifetime.Make<THealthMonitorSetup>();
    Setup.TimeScale = Scale;
    Setup.RebootDelaySeconds = RebootDelay;
    if (Fault == hfLowMemory)
      Setup.AvailableMemoryKiB = &FallingMemoryKiB;
    if (Fault == hfThrowCycle)
      Setup.CycleHook = []
      {
        if (GArmed.load(std::memory_order_relaxed))
          throw std::runtime_error("Fault injection: the supervision cycle fails");
      };
    Context.Services.Provide(Setup);
    if (Create)
      Create(Context);
    TThreadHeartbeatMonitor* Monitor = Context.Services.Find<TThreadHeartbeatMonitor>();
    if (Monitor && (Fault == hfStallRoutingCore || Fault == hfStallMain))
    {
      // The main thread registered with the monitor itself; the routing core
      // thread registers later, through the stand-in.
      const TMainThreadHeartbeat* Main = Context.Services.Find<TMainThreadHeartbeat>();
      TStallingMonitor& Stalling = Context.Lifetime.Make<TStallingMonitor>(
          *Monitor, Fault == hfStallRoutingCore ? "RoutingCore" : "corvalinglobals",
          Fault == hfStallMain && Main ? Main->ThreadID : 0);
      Context.Services.Provide<TThreadHeartbeatMonitor>(Stalling);
    }
    if (Fault != hfNone || Scale != 1 || RebootDelay != TRebootActions::DefaultDelaySeconds)
      LogFmt(lsNotice, "Fault injection: health fault ", static_cast<int>(Fault), ", time scale ", Scale,
             ", reboot delay ", RebootDelay, " s");
  };
  TServiceStep Start = std::move(Slots.StartHealthSupervision);
  Slots.StartHealthSupervision = [Start](TServiceContext& Context)
  {
    if (Start)
      Start(Context);
    GArmed.store(true);
  };
}

} // namespace corvalin::test
