// The daemon's clocks. None of them follows changes of the wall-clock time:
// time-outs and schedules run on the raw monotonic clock relative to process
// start, cheap elapsed-time measurement on the time-stamp counter.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#else
#include <time.h>
#endif

namespace corvalin
{

class TCustomLockedThreadPointerQueue;

// Milliseconds of CLOCK_MONOTONIC_RAW since process start (0 at start-up).
int64_t GetMonotonicMilliseconds();

// Milliseconds of CLOCK_MONOTONIC from an arbitrary origin (the platform's
// tick count; slewed by NTP, never stepped).
int64_t GetTickCountMilliseconds();

// Seconds since boot.
int64_t GetSystemUptime();

// Sleeps the calling thread, resuming after signals.
void SleepMilliseconds(uint32_t Ms);

// The CPU's time-stamp counter; elsewhere a nanosecond counter, which the
// same calibration turns into milliseconds.
inline uint64_t ReadTimeStampCounter()
{
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  timespec Now;
  clock_gettime(CLOCK_MONOTONIC_RAW, &Now);
  return static_cast<uint64_t>(Now.tv_sec) * 1000000000u + static_cast<uint64_t>(Now.tv_nsec);
#endif
}

// The one injected clock: where code that reads time, sleeps or waits with a
// time-out gets its counter, milliseconds, sleeps and waits, so that its
// arithmetic can be driven by a fake clock in tests.
class TClockSource
{
public:
  virtual ~TClockSource() = default;
  virtual uint64_t ReadCounter() const { return ReadTimeStampCounter(); }
  virtual int64_t Milliseconds() const { return GetMonotonicMilliseconds(); }
  virtual int64_t TickCount() const { return GetTickCountMilliseconds(); }
  virtual void Sleep(uint32_t Ms) const { SleepMilliseconds(Ms); }
  // Waits up to Ms for Queue to receive something; true when it may have. A
  // test's clock may end the wait early, so that the waiter reads its time
  // again.
  virtual bool WaitForData(TCustomLockedThreadPointerQueue& Queue, uint32_t Ms) const;

  // The machine's clocks; never destroyed, so that objects freed at the
  // process's end may still read them.
  static const TClockSource& Real();
};

} // namespace corvalin
