/*
 * Turns the growth of the process's CPU time between two samples into a percentage of the whole
 * machine, with the previous sample kept in the monitor as the baseline.
 */
#include "foundation/cpuusagemonitor.h"

#include <sys/resource.h>
#include <sys/sysinfo.h>

namespace corvalin
{

TProcessCPUTimes ReadProcessCPUTimes()
{
  rusage Usage{};
  if (getrusage(RUSAGE_SELF, &Usage) != 0)
    return {};
  auto Microseconds = [](const timeval& T) { return int64_t(T.tv_sec) * 1000000 + T.tv_usec; };
  return {Microseconds(Usage.ru_utime), Microseconds(Usage.ru_stime)};
}

int32_t GetProcessorCount()
{
  static const int32_t Count = []
  {
    const int N = get_nprocs();
    return N > 0 ? int32_t(N) : 1;
  }();
  return Count;
}

TCPUUsageMonitor::TCPUUsageMonitor(const TClockSource& Clock, TProcessCPUTimesReader Reader, int32_t CPUCount)
    : FClock(Clock), FReader(Reader), FCPUCount(CPUCount > 0 ? CPUCount : GetProcessorCount())
{
}

int32_t TCPUUsageMonitor::GetUsage()
{
  const TProcessCPUTimes Times = FReader();
  const int64_t Now = FClock.Milliseconds();
  const int64_t Elapsed = Now - FLastSampleTime;
  // Returning before the baseline moves keeps the time of calls in quick succession: it counts in
  // the next full sample.
  if (Elapsed < MinimumSampleInterval)
    return FLastPercentage;
  // With 4 CPUs, 1,000,000 µs consumed in 500 ms give 1,000,000 / (500 × 10 × 4) = 50 percent.
  const int64_t Consumed = (Times.UserMicroseconds - FLastUser) + (Times.SystemMicroseconds - FLastSystem);
  // µs over (ms × 1000 × CPUs) in percent.
  int64_t Percentage = Consumed / (Elapsed * 10 * FCPUCount);
  if (Percentage > 100)
    Percentage = 100;
  // A failed getrusage reads as zero times, which makes Consumed negative after an earlier sample.
  if (Percentage < 0)
    Percentage = 0;
  FLastUser = Times.UserMicroseconds;
  FLastSystem = Times.SystemMicroseconds;
  FLastSampleTime = Now;
  FLastPercentage = int32_t(Percentage);
  return FLastPercentage;
}

} // namespace corvalin
