#include "foundation/monotonicclock.h"

#include "foundation/threadqueues.h"

#include <sys/sysinfo.h>
#include <time.h>

#include <cerrno>

namespace corvalin
{

namespace
{

int64_t ClockMilliseconds(clockid_t Clock)
{
  timespec Now;
  clock_gettime(Clock, &Now);
  return static_cast<int64_t>(Now.tv_sec) * 1000 + Now.tv_nsec / 1000000;
}

// Read during static initialisation so that the clock starts near 0 when
// the process starts; the function-local static also covers callers from
// other translation units' static initialisers.
int64_t ClockBase()
{
  static const int64_t Base = ClockMilliseconds(CLOCK_MONOTONIC_RAW);
  return Base;
}

[[maybe_unused]] const int64_t ClockBaseAtStartUp = ClockBase();

} // namespace

int64_t GetMonotonicMilliseconds()
{
  return ClockMilliseconds(CLOCK_MONOTONIC_RAW) - ClockBase();
}

int64_t GetTickCountMilliseconds()
{
  return ClockMilliseconds(CLOCK_MONOTONIC);
}

int64_t GetSystemUptime()
{
  struct sysinfo Info
  {
  };
  if (sysinfo(&Info) != 0)
    return 0;
  return Info.uptime;
}

void SleepMilliseconds(uint32_t Ms)
{
  timespec Left{static_cast<time_t>(Ms / 1000), static_cast<long>(Ms % 1000) * 1000000L};
  while (nanosleep(&Left, &Left) != 0 && errno == EINTR)
  {
  }
}

bool TClockSource::WaitForData(TCustomLockedThreadPointerQueue& Queue, uint32_t Ms) const
{
  return Queue.WaitForData(Ms);
}

const TClockSource& TClockSource::Real()
{
  static const TClockSource* const Source = new TClockSource;
  return *Source;
}

} // namespace corvalin
