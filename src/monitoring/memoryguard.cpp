/*
 * Check compares each reading with the one before it and with the three watermarks, and then
 * requests a reboot, drops the kernel caches or does nothing. The last reading and the marks are
 * atomics, so other threads can read the figure or change the marks while checks run.
 * ReadAvailableMemoryKiB gives a reading in the unit Check expects, including -1 for unknown.
 */
#include "monitoring/memoryguard.h"

#include "config/deviceidentity.h"
#include "foundation/hostactions.h"
#include "foundation/log.h"
#include "monitoring/procfiles.h"
#include "monitoring/procparsers.h"
#include "monitoring/rebootroad.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <limits>

namespace corvalin
{

namespace
{

constexpr size_t MaxMemInfoBytes = 64 * 1024;

void DropCaches()
{
  HostActions().WriteProcFile(DropCachesPath, "3");
}

} // namespace

int64_t ReadAvailableMemoryKiB(const std::string& ProcRoot)
{
  std::string Text;
  if (ReadKernelFile(ProcRoot + "/meminfo", Text, MaxMemInfoBytes))
  {
    const int64_t Available = ParseMemAvailableKiB(Text);
    if (Available >= 0)
      return Available;
  }
  struct sysinfo Info;
  if (::sysinfo(&Info) != 0)
    return -1;
  // sysinfo counts in units of mem_unit bytes, so the product is taken in 128 bits and capped:
  // 1000 units of 4096 bytes give 4000 KiB.
  const unsigned __int128 Bytes =
      (static_cast<unsigned __int128>(Info.freeram) + Info.bufferram) * std::max<uint32_t>(Info.mem_unit, 1);
  return static_cast<int64_t>(std::min<unsigned __int128>(Bytes >> 10, std::numeric_limits<int64_t>::max()));
}

TMemoryWatermarks TMemoryWatermarks::FromMemorySizes()
{
  const TMemorySizes& Sizes = MemorySizes();
  return {Sizes.MemoryRebootWatermarkMiB, Sizes.MemoryCriticalWatermarkMiB, Sizes.MemoryWarningWatermarkMiB};
}

TMemoryGuard::TMemoryGuard(const TMemoryWatermarks& Watermarks, TRebootRoad* Reboot)
    : FReboot(Reboot), FRebootMiB(Watermarks.RebootMiB), FCriticalMiB(Watermarks.CriticalMiB),
      FWarningMiB(Watermarks.WarningMiB)
{
}

void TMemoryGuard::SetWatermarks(const TMemoryWatermarks& Watermarks)
{
  FRebootMiB.store(Watermarks.RebootMiB, std::memory_order_relaxed);
  FCriticalMiB.store(Watermarks.CriticalMiB, std::memory_order_relaxed);
  FWarningMiB.store(Watermarks.WarningMiB, std::memory_order_relaxed);
}

TMemoryWatermarks TMemoryGuard::Watermarks() const
{
  return {FRebootMiB.load(std::memory_order_relaxed), FCriticalMiB.load(std::memory_order_relaxed),
          FWarningMiB.load(std::memory_order_relaxed)};
}

void TMemoryGuard::Check(int64_t AvailableKiB)
{
  if (AvailableKiB < 0)
    return;
  // Before the first reading the stored -1 divides to 0, so Previous cannot exceed Current and the
  // first check can reboot but not warn.
  const int32_t Previous = FMemoryFreeKB.load(std::memory_order_relaxed) / 1024;
  const int32_t FreeKB =
      static_cast<int32_t>(std::min<int64_t>(AvailableKiB, std::numeric_limits<int32_t>::max()));
  FMemoryFreeKB.store(FreeKB, std::memory_order_relaxed);
  const int32_t Current = FreeKB / 1024;
  const TMemoryWatermarks Marks = Watermarks();
  // Tested before the fall in memory, so a steady low level still reboots. Whole MiB are compared:
  // with a mark of 20, 20479 KiB counts as 19 and fires, 20480 KiB does not.
  if (Marks.RebootMiB > Current)
  {
    LogFmt(lsEmergency, "Remaining available memory dropped to ", Current,
           " MiB, which is below the safety low watermark of ", Marks.RebootMiB, " MiB, rebooting system.");
    if (FReboot)
      FReboot->Request("Out of memory", false);
    return;
  }
  // Keeps a steady low level from logging and dropping caches in every cycle; a fall inside the
  // same MiB does not count either.
  if (Previous <= Current)
    return;
  if (Marks.CriticalMiB > Current)
  {
    LogFmt(lsCritical, "Remaining available memory dropped to ", Current, " MiB, expect system reboot.");
    DropCaches();
  }
  else if (Marks.WarningMiB > Current)
  {
    LogFmt(lsWarning, "Remaining available memory dropped to ", Current, " MiB");
    DropCaches();
  }
}

} // namespace corvalin
