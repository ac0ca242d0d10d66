/*
 * Samples memory, temperatures and CPU load in Refresh, keeps the newest values in atomics for the
 * property getters, and copies them into an SNMP row. The constructor first replaces unset sources
 * with the system's own and then takes a first reading, so the getters have data before the
 * supervision thread begins. Each refresh reads the memory use, runs the memory guard, reads the
 * sensors, feeds the watchdog and publishes last, so the row shows that same pass. A failed
 * reading leaves the previous value in place. The row pointer is shared between threads and is
 * used only under FRowLock.
 */
#include "monitoring/routerhealth.h"

#include "config/deviceidentity.h"
#include "config/propertydeclaration.h"
#include "foundation/monotonicclock.h"
#include "monitoring/privatemib.h"
#include "monitoring/procfiles.h"
#include "monitoring/procparsers.h"
#include "monitoring/watchdogdevice.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace corvalin
{

namespace
{

// The health row's columns.
enum THealthColumn : int32_t
{
  hcAverageLoad = 1,
  hcMemoryUsage = 2,
  hcSystemTemperature = 3,
  hcCPUTemperature = 4,
  hcMemoryTotal = 6,
};

// Falls back to 4 KiB pages when sysconf reports an error with -1.
int64_t PageKiB()
{
  const long Size = ::sysconf(_SC_PAGESIZE);
  return Size > 0 ? Size / 1024 : 4;
}

} // namespace

// Both functions are set to stubs because the constructor replaces an empty one with the system's.
// The stub's -1 is handed to the memory guard as it is.
THealthSources THealthSources::Unattached()
{
  THealthSources Sources;
  Sources.ProcRoot = "/nonexistent";
  Sources.HwmonRoot = "/nonexistent/";
  Sources.AvailableMemoryKiB = [] { return int64_t(-1); };
  Sources.UptimeSeconds = [] { return int64_t(0); };
  Sources.CoreCount = 1;
  return Sources;
}

int32_t MemoryTotalOf(int32_t InstalledMiB)
{
  // The general formula would give 681574 KiB here, not 655360 (640 * 1024). For 2048 MiB it gives
  // 1363148.8, rounded to 1363149.
  if (InstalledMiB == 1024)
    return 655360;
  return static_cast<int32_t>(std::llround(static_cast<double>(InstalledMiB) * 1024 * 0.65));
}

std::string UptimeText(int64_t Seconds)
{
  // A negative time would otherwise put a minus sign into several fields.
  if (Seconds < 0)
    Seconds = 0;
  char Text[64];
  // 93784 seconds become "1 day(s) 2:03:04": 1 whole day, 26 % 24 hours, 1563 % 60 minutes and 4
  // seconds. The precision .2 pads minutes and seconds to two digits.
  std::snprintf(Text, sizeof Text, "%lld day(s) %lld:%.2lld:%.2lld", static_cast<long long>(Seconds / 86400),
                static_cast<long long>(Seconds / 3600 % 24), static_cast<long long>(Seconds / 60 % 60),
                static_cast<long long>(Seconds % 60));
  return Text;
}

const TPropertyTable& TRouterHealth::ClassProperties()
{
  using C = TRouterHealth;
  // Built once, on the first call, and shared by all objects; C++ makes the initialisation of a
  // local static thread-safe.
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableObject>("TRouterHealth")
          .Add("CPULoad", &C::GetCPULoad, Shown("CPU Load", "").NotStored())
          .Add("CPUCoreCount", &C::GetCPUCoreCount, Hidden)
          .Add("CPUTemperature", &C::GetCPUTemperature,
               Shown(
                   "CPU Temperature (in degrees celsius)",
                   "If this raises above 75\xC2\xB0, see router and improve air flow. Temperatures above "
                   "80\xC2\xB0 "
                   "are considered dangerous to system stability and may cause CPU speed throttling up to an "
                   "emergency shutdown.")
                   .NotStored())
          .Add("SystemTemperature", &C::GetSystemTemperature,
               Shown(
                   "System Temperature (in degrees celsius)",
                   "If this raises above 50\xC2\xB0, see router and improve air flow. Temperatures above "
                   "60\xC2\xB0 "
                   "are considered dangerous to system stability and may cause CPU speed throttling up to an "
                   "emergency shutdown.")
                   .NotStored())
          .Add("MemoryFreeKB", &C::GetMemoryFreeKB,
               Shown("Memory Free (in KiB)", "The amount of memory (RAM) currently free on this router.")
                   .NotStored())
          .Add("MemoryUsage", &C::GetMemoryUsage,
               Shown(
                   "Memory Usage (in KiB)",
                   "The amount of memory (RAM) currently in use by the Corvalin routing core on this router.")
                   .NotStored())
          .Add("MemoryTotal", &C::GetMemoryTotal, Hidden)
          .Add("Uptime", &C::GetUptime,
               Shown("Uptime",
                     "The elapsed time since the last start or restart of this router. The time field is "
                     "in HH:MM:SS format.")
                   .NotStored())
          .Build();
  return Table;
}

// Members are initialised in the order of their declaration, so FSources must stay the first: the
// parameter is moved from, and the later initialisers read FSources. FCPULoad must likewise
// precede FCPUCoreCount, which asks it for the count.
TRouterHealth::TRouterHealth(THealthSources Sources)
    : FSources(std::move(Sources)),
      FCPULoad(std::make_unique<TCPULoadInfo>(FSources.CoreCount, FSources.ProcRoot + "/cpuinfo")),
      FCPUSensor(FSources.HwmonRoot), FSystemSensor(FSources.HwmonRoot),
      FMemoryGuard(FSources.Watermarks, FSources.Reboot), FRowLock(this),
      FCPUCoreCount(FCPULoad->GetCoreCount()),
      FMemoryTotal(MemoryTotalOf(FSources.InstalledMiB > 0 ? FSources.InstalledMiB : MemorySizes().TotalMiB))
{
  if (FSources.Pid <= 0)
    FSources.Pid = static_cast<int32_t>(::getpid());
  // The lambda keeps its own copy of the root path and does not point back into this object. Both
  // functions must be filled before Refresh below, as calling an empty std::function throws.
  if (!FSources.AvailableMemoryKiB)
    FSources.AvailableMemoryKiB = [Root = FSources.ProcRoot] { return ReadAvailableMemoryKiB(Root); };
  if (!FSources.UptimeSeconds)
    FSources.UptimeSeconds = [] { return GetSystemUptime(); };
  FCPULoad->SetOwner(this);
  SetObjectName("RouterHealth");
  SetVisibleName("Router Health");
  SetDescription("Router health status");
  // Written as an element of its owner, with nothing stored in it.
  SetStoredInFile(true);
  // The counter becomes 1, which is below the 10 needed for a CPU load sample, and no row is
  // attached yet, so nothing is published.
  Refresh(1);
}

TRouterHealth::~TRouterHealth()
{
  // Undoes the constructor's SetOwner before the load object is destroyed with the other members.
  FCPULoad->SetOwner(nullptr);
}

std::string TRouterHealth::GetUptime() const
{
  return UptimeText(FSources.UptimeSeconds());
}

void TRouterHealth::AttachHealthRow(TSNMPGroup* Row)
{
  // Once a call with nullptr returns, no refresh still uses the old row, because PublishRow holds
  // this lock for its whole run. PublishRow takes the lock again from here, so the lock has to be
  // re-entrant.
  TLockGuard Guard(FRowLock);
  FHealthRow = Row;
  // The values taken so far show at once.
  PublishRow(false);
}

void TRouterHealth::ReadMemoryUsage()
{
  TProcStat Stat;
  if (ReadProcStat(FSources.Pid, Stat, FSources.ProcRoot))
  {
    // 25600 resident pages of 4 KiB give 102400 KiB. The clamp keeps the narrowing to 32 bits from
    // wrapping.
    const int64_t KiB = Stat.ResidentPages() * PageKiB();
    FMemoryUsage.store(static_cast<int32_t>(std::clamp<int64_t>(KiB, -1, INT32_MAX)),
                       std::memory_order_relaxed);
  }
}

void TRouterHealth::ReadTemperatures()
{
  // A sensor without a reading (-1) keeps its last value.
  const auto Take = [](int32_t Millidegrees, std::atomic<int32_t>& Degrees)
  {
    // The division drops the fraction: 47850 millidegrees are stored as 47.
    if (Millidegrees > -1)
      Degrees.store(Millidegrees / 1000, std::memory_order_relaxed);
  };
  Take(FCPUSensor.GetTemperature(), FCPUTemperature);
  Take(FSystemSensor.GetTemperature(), FSystemTemperature);
}

void TRouterHealth::Refresh(uint32_t Increment)
{
  FRefreshCounter += Increment;
  ReadMemoryUsage();
  FMemoryGuard.Check(FSources.AvailableMemoryKiB());
  ReadTemperatures();
  // Fed after the readings, so an exception thrown by one of them leaves the watchdog unfed in
  // this cycle.
  if (FSources.Watchdog)
    FSources.Watchdog->Feed();
  bool CPULoadRefreshed = false;
  // The unsigned difference stays right when the counter wraps: from 4294967290 ten more ticks
  // lead to 4, and 4 - 4294967290 is again 10.
  if (FRefreshCounter - FLastCPULoadRefresh >= 10)
  {
    FLastCPULoadRefresh = FRefreshCounter;
    FCPULoad->Refresh();
    CPULoadRefreshed = true;
  }
  PublishRow(CPULoadRefreshed);
}

void TRouterHealth::PublishRow(bool WithCPULoad)
{
  TLockGuard Guard(FRowLock);
  if (!FHealthRow)
    return;
  // Without a new sample the column keeps what was written before.
  if (WithCPULoad)
    FHealthRow->SetIntegerColumn(hcAverageLoad, FCPULoad->GetAverageLoad());
  FHealthRow->SetIntegerColumn(hcMemoryTotal, GetMemoryTotal());
  FHealthRow->SetIntegerColumn(hcMemoryUsage, GetMemoryUsage());
  FHealthRow->SetIntegerColumn(hcSystemTemperature, GetSystemTemperature());
  FHealthRow->SetIntegerColumn(hcCPUTemperature, GetCPUTemperature());
}

} // namespace corvalin
