// "CPULoad", the CPU load as the configuration tree shows it (read-only):
// clock, core count, the busiest core's load, the one-minute average and the
// load of each core. The measuring is the router's CPU load meter's
// (foundation/cpuloadmeter.h), which the start-up's sampling drives once a
// second and which warns from 75 % average; this object copies its figures
// on every Refresh, so the user interfaces read plain values and nothing
// dangles when the meter goes before it.
#pragma once

#include "config/configurableobject.h"
#include "foundation/fixedcriticalsection.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace corvalin
{

class TCPULoadMeter;

// The highest "cpu MHz" of Path (/proc/cpuinfo) as a whole number; -1 when
// the file cannot be read or names none.
int32_t GetCPUSpeed(const std::string& CPUInfoPath = "/proc/cpuinfo");

class TCPULoadInfo : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  static constexpr int32_t MaxCores = 32;

  // CoreCount 0: the cores this process may run on, as the meter counts
  // them. CPUInfoPath: where the clock is read.
  explicit TCPULoadInfo(int32_t CoreCount = 0, const std::string& CPUInfoPath = "/proc/cpuinfo");

  // The meter whose figures Refresh copies; nullptr when it goes. Any thread.
  void AttachMeter(TCPULoadMeter* Meter);
  // Copies the meter's latest figures (nothing without a meter).
  void Refresh();
  // Holds the meter back until it is resumed (an upload that needs every
  // core); the figures keep their last values.
  void Suspend();

  int32_t GetCPUSpeed() const { return FCPUSpeed; }
  int32_t GetCoreCount() const { return FCoreCount; }
  int32_t GetCurrentLoad() const { return FCurrentLoad.load(std::memory_order_relaxed); }
  int32_t GetAverageLoad() const { return FAverageLoad.load(std::memory_order_relaxed); }
  std::string GetAverageLoadString() const { return std::to_string(GetAverageLoad()); }
  // Core Index + 1's load in %; -1 for an index at or beyond CoreCount.
  int32_t GetCoreLoad(int32_t Index) const;

private:
  TFixedCriticalSection FLock; // the meter pointer against Refresh
  TCPULoadMeter* FMeter = nullptr;
  int32_t FCPUSpeed;
  int32_t FCoreCount;
  std::atomic<int32_t> FCurrentLoad{0};
  std::atomic<int32_t> FAverageLoad{0};
  std::array<std::atomic<int32_t>, MaxCores> FCoreLoads{};
};

} // namespace corvalin
