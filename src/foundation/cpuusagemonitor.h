// How much of the machine the daemon itself is using, so that deferrable
// background work can give way while it is busy.
#pragma once

#include "foundation/monotonicclock.h"

#include <cstdint>

namespace corvalin
{

struct TProcessCPUTimes
{
  int64_t UserMicroseconds = 0;
  int64_t SystemMicroseconds = 0;
};

// User and system CPU time of the whole process so far (getrusage).
TProcessCPUTimes ReadProcessCPUTimes();

// Online CPUs (get_nprocs) read once per process; 1 when that answers 0.
int32_t GetProcessorCount();

using TProcessCPUTimesReader = TProcessCPUTimes (*)();

// Not thread-safe: one thread samples it.
class TCPUUsageMonitor
{
public:
  // Below this many milliseconds since the last sample GetUsage repeats the
  // last percentage: shorter windows say more about the clock than the load.
  static constexpr int64_t MinimumSampleInterval = 10;

  // CPUCount 0 or less: the machine's count.
  explicit TCPUUsageMonitor(const TClockSource& Clock = TClockSource::Real(),
                            TProcessCPUTimesReader Reader = &ReadProcessCPUTimes, int32_t CPUCount = 0);
  virtual ~TCPUUsageMonitor() = default;

  // CPU time used since the last sample, in percent of all CPUs (0..100);
  // -1 until the first sample spans MinimumSampleInterval. The first sample
  // is taken against the process start.
  virtual int32_t GetUsage();

  int32_t CPUCount() const { return FCPUCount; }

private:
  const TClockSource& FClock;
  TProcessCPUTimesReader FReader;
  int32_t FCPUCount;
  int64_t FLastUser = 0;
  int64_t FLastSystem = 0;
  int64_t FLastSampleTime = 0;
  int32_t FLastPercentage = -1;
};

} // namespace corvalin
