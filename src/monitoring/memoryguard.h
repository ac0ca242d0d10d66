// Guards the appliance against running out of memory, once per supervision
// cycle: below the warning and the critical watermark it asks the kernel to
// drop its caches (in a cycle in which free memory fell), below the reboot
// watermark it reboots. The watermarks are whole MiB computed at start-up
// from the RAM size (config/deviceidentity.h); a watermark of 0 never fires,
// which is how a firmware upload switches the guard off.
//
// Free memory is what the kernel can give without swapping: MemAvailable of
// /proc/meminfo, which counts the reclaimable page cache (free plus buffers
// alone would count a full file cache as exhausted memory and reboot a
// healthy appliance). Kernels without that line give free plus buffer RAM.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace corvalin
{

class TRebootRoad;

inline constexpr const char* DropCachesPath = "/proc/sys/vm/drop_caches";

// KiB the kernel can give; -1 when neither /proc/meminfo nor sysinfo tells.
int64_t ReadAvailableMemoryKiB(const std::string& ProcRoot = "/proc");

struct TMemoryWatermarks
{
  int32_t RebootMiB = 0;
  int32_t CriticalMiB = 0;
  int32_t WarningMiB = 0;

  // The start-up's, from the installed memory.
  static TMemoryWatermarks FromMemorySizes();
};

class TMemoryGuard
{
public:
  // Reboot may be none: the lines are logged, nothing reboots.
  TMemoryGuard(const TMemoryWatermarks& Watermarks, TRebootRoad* Reboot);

  // One check with the free memory just read (-1: unknown, nothing done and
  // MemoryFreeKB keeps its value).
  void Check(int64_t AvailableKiB);

  // -1 until the first reading.
  int32_t MemoryFreeKB() const { return FMemoryFreeKB.load(std::memory_order_relaxed); }
  // Any thread (the firmware upload switches the guard off with zeros).
  void SetWatermarks(const TMemoryWatermarks& Watermarks);
  TMemoryWatermarks Watermarks() const;

private:
  TRebootRoad* FReboot;
  std::atomic<int32_t> FRebootMiB;
  std::atomic<int32_t> FCriticalMiB;
  std::atomic<int32_t> FWarningMiB;
  std::atomic<int32_t> FMemoryFreeKB{-1};
};

} // namespace corvalin
