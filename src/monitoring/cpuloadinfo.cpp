/*
 * Holds a copy of the CPU load figures as properties of the configuration tree. The constructor
 * fixes the clock and core count once and describes the properties that this machine can fill; the
 * property table itself is static and shared by all instances. Refresh copies the attached meter's
 * figures into atomics under the lock, and the getters read those atomics without it. The meter is
 * borrowed, so it must be detached with a null pointer before it is freed.
 */
#include "monitoring/cpuloadinfo.h"

#include "config/propertydeclaration.h"
#include "foundation/cpuloadmeter.h"
#include "foundation/log.h"
#include "monitoring/procfiles.h"
#include "monitoring/procparsers.h"

#include <algorithm>
#include <utility>

namespace corvalin
{

namespace
{

// /proc/cpuinfo of a large machine is a few hundred KiB.
constexpr size_t MaxCPUInfoBytes = 4 * 1024 * 1024;

// Needs one word for each of the MaxCores entries. Raising MaxCores alone would leave null
// pointers at the end, from which the constructor would then build strings.
constexpr const char* Ordinals[TCPULoadInfo::MaxCores] = {
    "first",        "second",       "third",          "fourth",        "fifth",        "sixth",
    "seventh",      "eighth",       "ninth",          "tenth",         "eleventh",     "twelfth",
    "thirteenth",   "fourteenth",   "fifteenth",      "sixteenth",     "seventeenth",  "eighteenth",
    "nineteenth",   "twentieth",    "twenty-first",   "twenty-second", "twenty-third", "twenty-fourth",
    "twenty-fifth", "twenty-sixth", "twenty-seventh", "twenty-eighth", "twenty-ninth", "thirtieth",
    "thirty-first", "thirty-second"};

// Index 0 gives "Core1Load". The property table and the constructor's metadata both take the name
// from here, so the two cannot drift apart.
std::string CoreLoadName(int32_t Index)
{
  return "Core" + std::to_string(Index + 1) + "Load";
}

// The fold makes one Add call per index. Index is a compile-time constant in each getter, so the
// lambda captures nothing.
template <int32_t... Index>
void AddCoreLoads(TPropertyTableBuilder<TCPULoadInfo, TConfigurableObject>& Builder,
                  std::integer_sequence<int32_t, Index...>)
{
  // Shown only for the cores the machine has (the constructor's metadata).
  (Builder.Add(
       CoreLoadName(Index), [](const TCPULoadInfo& Info) { return Info.GetCoreLoad(Index); }, Hidden),
   ...);
}

// A positive argument wins, then the number of cores in the process's affinity; if that is empty
// too, the error is logged and 1 is used. The result is therefore at least 1.
int32_t InitialCoreCount(int32_t CoreCount)
{
  if (CoreCount > 0)
    return CoreCount;
  const int32_t Cores = static_cast<int32_t>(AffinityCores().size());
  if (Cores > 0)
    return Cores;
  Log(lsError, "Could not retrieve the number of CPU cores available. Falling back to single core.");
  return 1;
}

} // namespace

int32_t GetCPUSpeed(const std::string& CPUInfoPath)
{
  std::string Text;
  if (!ReadKernelFile(CPUInfoPath, Text, MaxCPUInfoBytes))
    return -1;
  return ParseCPUSpeed(Text);
}

const TPropertyTable& TCPULoadInfo::ClassProperties()
{
  using C = TCPULoadInfo;
  // Built by the lambda on the first call only; the language makes this initialization safe when
  // several threads arrive together.
  static const TPropertyTable Table = []
  {
    TPropertyTableBuilder<C, TConfigurableObject> Builder("TCPULoadInfo");
    // The clock is shown only where it could be read (constructor).
    Builder.Add("CPUSpeed", &C::GetCPUSpeed, Hidden)
        .Add("CoreCount", &C::GetCoreCount, Hidden)
        .Add("CurrentLoad", &C::GetCurrentLoad,
             Shown("Current CPU load in %", "This is the current CPU load in % during the last second. If "
                                            "the router uses a multi-core CPU, "
                                            "then this value is the load of the core with the highest load")
                 .NotStored())
        .Add(
            "AverageLoad", &C::GetAverageLoad,
            Shown(
                "Average CPU load in %",
                "This is the average CPU load in % for the last minute. If the router uses a multi-core CPU, "
                "then this value is the load of the core with the highest load")
                .NotStored())
        .Add("AverageLoadString", &C::GetAverageLoadString, Hidden);
    AddCoreLoads(Builder, std::make_integer_sequence<int32_t, MaxCores>{});
    return Builder.Build();
  }();
  return Table;
}

// The namespace in corvalin::GetCPUSpeed is needed, because inside the class the bare name finds
// the member function, which takes no path.
TCPULoadInfo::TCPULoadInfo(int32_t CoreCount, const std::string& CPUInfoPath)
    : FLock(this), FCPUSpeed(corvalin::GetCPUSpeed(CPUInfoPath)), FCoreCount(InitialCoreCount(CoreCount))
{
  if (FCPUSpeed > 0)
    LogFmt(lsInformational, "CPU is currently running at ", FCPUSpeed, " MHz");
  SetObjectName("CPULoad");
  SetVisibleName("CPU Load");
  SetDescription(
      "Information on this router's CPU utilization. If applicable, information for each processing "
      "core is included.");
  // Measured, never stored.
  SetStoredInFile(false);
  if (FCPUSpeed > 0)
    MetaData().AddProperty(
        "CPUSpeed", "CPU clock frequency in MHz",
        "The clock frequency in MHz, the CPU is currently running at. This value is not directly "
        "related to the networking performance of this router and serves diagnostic purposes "
        "only.",
        false, uaReadWrite);
  // A single core gets no property of its own. A machine with 40 cores gets Core1Load to
  // Core32Load, as the loop ends at MaxCores.
  if (FCoreCount > 1)
    for (int32_t Index = 0; Index < std::min(FCoreCount, MaxCores); ++Index)
    {
      const std::string Ordinal = Ordinals[Index];
      MetaData().AddProperty(CoreLoadName(Index), "Load of the " + Ordinal + " CPU core in %",
                             "This is the current load of the " + Ordinal +
                                 " CPU core during the last second.",
                             false, uaReadWrite);
    }
}

void TCPULoadInfo::AttachMeter(TCPULoadMeter* Meter)
{
  // Refresh and Suspend use the meter under this lock, so once a detaching call returns, neither
  // is still inside the old meter.
  TLockGuard Guard(FLock);
  FMeter = Meter;
}

void TCPULoadInfo::Refresh()
{
  TLockGuard Guard(FLock);
  if (!FMeter)
    return;
  // The stores are independent: a reader may see the new current load beside the previous average,
  // but each number is whole.
  FCurrentLoad.store(FMeter->CurrentLoad(), std::memory_order_relaxed);
  FAverageLoad.store(FMeter->AverageLoad(), std::memory_order_relaxed);
  // All MaxCores slots are filled, even those beyond FCoreCount. Negative figures become 0, which
  // leaves -1 from GetCoreLoad to mean a bad index.
  for (int32_t Index = 0; Index < MaxCores; ++Index)
    FCoreLoads[static_cast<size_t>(Index)].store(std::max(FMeter->CoreLoad(Index), 0),
                                                 std::memory_order_relaxed);
}

void TCPULoadInfo::Suspend()
{
  TLockGuard Guard(FLock);
  if (FMeter)
    FMeter->Suspend();
}

int32_t TCPULoadInfo::GetCoreLoad(int32_t Index) const
{
  // With 4 cores, index 3 is the last valid one. With 40, index 32 already gives -1, because the
  // array has only MaxCores slots.
  if (Index < 0 || Index >= FCoreCount || Index >= MaxCores)
    return -1;
  return FCoreLoads[static_cast<size_t>(Index)].load(std::memory_order_relaxed);
}

} // namespace corvalin
