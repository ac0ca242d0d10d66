// "RouterHealth", the appliance's health as the configuration tree shows it
// (read-only): CPU load, CPU and board temperatures, free memory, the
// daemon's own memory and the uptime. The supervision thread refreshes it once
// per cycle; a refresh also runs the memory guard, feeds the hardware
// watchdog and copies the values into the health row of the private MIB
// (1.3.6.1.4.1.32473.1.2: 1 average CPU load, 2 the daemon's memory, 3 board
// and 4 CPU temperature, 6 the memory budget; 5 is not the health monitor's).
//
// Everything it reads of the machine comes through THealthSources, so tests
// run it on fixture trees.
#pragma once

#include "config/configurableobject.h"
#include "foundation/fixedcriticalsection.h"
#include "monitoring/cpuloadinfo.h"
#include "monitoring/hwmonsensors.h"
#include "monitoring/memoryguard.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace corvalin
{

class TRebootRoad;
class TSNMPGroup;
class TWatchdogDevice;

struct THealthSources
{
  std::string ProcRoot = "/proc"; // <pid>/stat, meminfo, cpuinfo
  std::string HwmonRoot = "/sys/class/hwmon/";
  // Free memory in KiB; empty: ReadAvailableMemoryKiB(ProcRoot).
  std::function<int64_t()> AvailableMemoryKiB;
  // Seconds since boot; empty: the system's.
  std::function<int64_t()> UptimeSeconds;
  int32_t Pid = 0;          // whose resident memory is shown; 0: this process
  int32_t InstalledMiB = 0; // 0: the start-up's RAM size
  int32_t CoreCount = 0;    // 0: the cores this process may run on
  TMemoryWatermarks Watermarks = TMemoryWatermarks::FromMemorySizes();
  // None: no watchdog is fed.
  TWatchdogDevice* Watchdog = nullptr;
  // None: the memory guard only logs.
  TRebootRoad* Reboot = nullptr;

  // Reads nothing of the machine and acts on nothing: for an object that
  // only describes its class.
  static THealthSources Unattached();
};

// The memory budget in KiB: 640 MiB for exactly 1024 MiB of RAM, otherwise
// 65 % of the RAM, to the nearest KiB.
int32_t MemoryTotalOf(int32_t InstalledMiB);
// "<days> day(s) <h>:<mm>:<ss>" (hours without a leading zero).
std::string UptimeText(int64_t Seconds);

class TRouterHealth : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  // Detects the sensors and takes the first readings (Refresh(1)).
  explicit TRouterHealth(THealthSources Sources = {});
  ~TRouterHealth() override;

  // Advances the refresh counter by Increment and takes every reading; the
  // CPU load once the counter moved on by 10 since its last refresh. Only the
  // supervision thread calls it (and the constructor).
  void Refresh(uint32_t Increment);

  // The health row of the private MIB; nullptr when it goes. Any thread.
  void AttachHealthRow(TSNMPGroup* Row);

  TCPULoadInfo* GetCPULoad() const { return FCPULoad.get(); }
  int32_t GetCPUCoreCount() const { return FCPUCoreCount; }
  int32_t GetCPUTemperature() const { return FCPUTemperature.load(std::memory_order_relaxed); }
  int32_t GetSystemTemperature() const { return FSystemTemperature.load(std::memory_order_relaxed); }
  int32_t GetMemoryFreeKB() const { return FMemoryGuard.MemoryFreeKB(); }
  int32_t GetMemoryUsage() const { return FMemoryUsage.load(std::memory_order_relaxed); }
  int32_t GetMemoryTotal() const { return FMemoryTotal; }
  std::string GetUptime() const;

  TMemoryGuard& MemoryGuard() { return FMemoryGuard; }
  const TCPUSensor& CPUSensor() const { return FCPUSensor; }
  const TSystemSensor& SystemSensor() const { return FSystemSensor; }
  uint32_t RefreshCounter() const { return FRefreshCounter; }

private:
  void ReadMemoryUsage();
  void ReadTemperatures();
  void PublishRow(bool WithCPULoad);

  THealthSources FSources;
  std::unique_ptr<TCPULoadInfo> FCPULoad;
  TCPUSensor FCPUSensor;
  TSystemSensor FSystemSensor;
  TMemoryGuard FMemoryGuard;
  TFixedCriticalSection FRowLock; // the row pointer against its use
  TSNMPGroup* FHealthRow = nullptr;
  const int32_t FCPUCoreCount;
  const int32_t FMemoryTotal;
  std::atomic<int32_t> FCPUTemperature{-1};
  std::atomic<int32_t> FSystemTemperature{-1};
  std::atomic<int32_t> FMemoryUsage{-1};
  uint32_t FRefreshCounter = 0;
  uint32_t FLastCPULoadRefresh = 0;
};

} // namespace corvalin
