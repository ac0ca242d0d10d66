// The health monitor's costs. A heartbeat runs on the beating thread (the
// routing core's loop among them): from 1, 4 and 8 threads at once it is
// measured beside a relaxed atomic store of the same word per thread, the
// least a beat can cost. One supervision cycle with every sensor on a
// fixture tree (hwmon chips, /proc files, a watchdog file) is measured as
// the health thread's CPU time per second.
#include "foundation/cpuloadmeter.h"
#include "foundation/hostactions.h"
#include "foundation/log.h"
#include "foundation/logsink.h"
#include "monitoring/rebootroad.h"
#include "monitoring/routerhealth.h"
#include "monitoring/routerhealththread.h"
#include "monitoring/watchdogdevice.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

namespace corvalin
{
namespace
{

constexpr int MaxThreads = 8;

struct alignas(64) TBaselineSlot
{
  std::atomic<uint64_t> Word{0};
};
std::array<TBaselineSlot, MaxThreads> GBaseline;

void BM_BaselineRelaxedStore(benchmark::State& State)
{
  TBaselineSlot& Slot = GBaseline[static_cast<size_t>(State.thread_index())];
  uint64_t Tick = 0;
  for (auto _ : State)
    Slot.Word.store(++Tick, std::memory_order_relaxed);
}
BENCHMARK(BM_BaselineRelaxedStore)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

TRebootActions NoReboot()
{
  TRebootActions Actions;
  Actions.MakeStorageReadOnly = [] {};
  Actions.ScheduleReboot = [](const std::string&) {};
  Actions.RebootNow = [] {};
  return Actions;
}

TRebootRoad GReboot(NoReboot());
TRouterHealthThread GMonitor(nullptr, GReboot);

void BM_Heartbeat(benchmark::State& State)
{
  const uint64_t ID = 1000 + static_cast<uint64_t>(State.thread_index());
  if (State.thread_index() == 0)
    for (uint64_t N = 0; N < static_cast<uint64_t>(State.threads()); ++N)
      GMonitor.RegisterThread(1000 + N, "bench");
  for (auto _ : State)
    GMonitor.Heartbeat(ID);
}
BENCHMARK(BM_Heartbeat)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

class TQuietLog : public TLogSink
{
public:
  void Add(TLogSeverity, std::string_view) override {}
};

// The watchdog is a file of the fixture tree.
class TBenchHost : public TForwardingHostActions
{
public:
  explicit TBenchHost(std::string Path) : FPath(std::move(Path)) {}
  int OpenWatchdog() override { return ::open(FPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC); }
  void WriteProcFile(const std::string&, const std::string&) override {}

private:
  std::string FPath;
};

void WriteFile(const std::filesystem::path& Path, const std::string& Text)
{
  std::filesystem::create_directories(Path.parent_path());
  std::ofstream(Path) << Text;
}

void BM_SupervisionCycle(benchmark::State& State)
{
  TQuietLog Quiet;
  TLogSink* Previous = SetLogSink(&Quiet);
  char Template[] = "/tmp/health-bench.XXXXXX";
  const std::filesystem::path Root = ::mkdtemp(Template);
  WriteFile(Root / "proc/4242/stat",
            "4242 (corvalind) S 1 4242 4242 0 -1 4194624 2735 0 0 0 12 34 0 0 20 0 9 0 "
            "123456 283115520 1543 18446744073709551615 1 2 3 0 0 0 0 4096 0 0 0 0 17 3 "
            "0 0 0 0 0\n");
  WriteFile(Root / "proc/meminfo", "MemTotal: 1000000 kB\nMemFree: 10000 kB\nMemAvailable: 500000 kB\n");
  WriteFile(Root / "proc/cpuinfo", "cpu MHz\t\t: 1999.500\ncpu MHz\t\t: 2400.000\n");
  WriteFile(Root / "hwmon/hwmon0/name", "coretemp\n");
  for (int Core = 1; Core <= 4; ++Core)
  {
    WriteFile(Root / ("hwmon/hwmon0/temp" + std::to_string(Core) + "_input"), "45000\n");
    WriteFile(Root / ("hwmon/hwmon0/temp" + std::to_string(Core) + "_label"), "Core " + std::to_string(Core));
  }
  WriteFile(Root / "hwmon/hwmon1/name", "nct6776\n");
  WriteFile(Root / "hwmon/hwmon1/temp1_input", "38000\n");
  WriteFile(Root / "hwmon/hwmon1/temp2_input", "40000\n");
  WriteFile(Root / "watchdog", "");
  {
    TBenchHost Host((Root / "watchdog").string());
    TPublishGuard<THostActions> Published(ProcessHostActions(), &Host);
    TWatchdogDevice Watchdog;
    TRebootRoad Reboot(NoReboot(), &Watchdog);
    THealthSources Sources;
    Sources.ProcRoot = (Root / "proc").string();
    Sources.HwmonRoot = (Root / "hwmon").string() + "/";
    Sources.Pid = 4242;
    Sources.InstalledMiB = 1024;
    Sources.CoreCount = 4;
    Sources.Watermarks = {32, 64, 128};
    Sources.Watchdog = &Watchdog;
    Sources.Reboot = &Reboot;
    TRouterHealth Health(std::move(Sources));
    // The CPU load meter as the start-up's sampling drives it, on the
    // machine's /proc/stat.
    TCPULoadMeter Meter;
    Meter.Resume();
    Health.GetCPULoad()->AttachMeter(&Meter);
    TRouterHealthThread::TOptions Options;
    TRouterHealthThread Monitor(&Health, Reboot, Options);
    Monitor.RegisterThread(1, "corvalinglobals");
    Monitor.RegisterThread(2, "RoutingCore");
    for (auto _ : State)
    {
      Meter.Refresh();
      Monitor.Heartbeat(1);
      Monitor.Heartbeat(2);
      Monitor.RunCycle();
      Monitor.AdvanceTick();
    }
    Health.GetCPULoad()->AttachMeter(nullptr);
  }
  std::filesystem::remove_all(Root);
  SetLogSink(Previous);
}
BENCHMARK(BM_SupervisionCycle)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace corvalin

BENCHMARK_MAIN();
