/*
 * Measures and waits out microseconds by counting ticks of the clock source's counter, converted
 * with a rate in ticks per millisecond. Calibrate derives that rate from the ticks and
 * milliseconds passed since the last calibration point; the constructor, Restart and
 * DelayMicroseconds call it, while GetElapsedMicroseconds uses the rate as it stands.
 */
#include "foundation/microsecondtimer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace corvalin
{

namespace
{

inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

} // namespace

TMicrosecondTimer::TMicrosecondTimer(const TClockSource& Source)
    : FSource(Source), FStartTSC(Source.ReadCounter()), FStartMs(Source.Milliseconds()),
      FCalibrationTSC(FStartTSC), FCalibrationMs(FStartMs)
{
  FSource.Sleep(50);
  Calibrate();
}

void TMicrosecondTimer::Calibrate()
{
  const uint64_t Counter = FSource.ReadCounter();
  if (FCyclesPerMs != 0 && Counter - FCalibrationTSC <= FCyclesPerMs * 100)
    return;
  const int64_t Now = FSource.Milliseconds();
  const int64_t Elapsed = Now - FCalibrationMs;
  // With no millisecond elapsed there is nothing to divide by; the old calibration point stays, so
  // the next attempt spans a longer interval.
  if (Elapsed <= 0)
    return;
  const double Measured = static_cast<double>(Counter - FCalibrationTSC) / static_cast<double>(Elapsed);
  // Later measurements count for a tenth, so one odd reading shifts the rate little: 3000000 and a
  // measured 3100000 give 3010000.
  if (FCyclesPerMs == 0)
    FCyclesPerMs = static_cast<uint64_t>(std::llround(Measured));
  else
    FCyclesPerMs =
        static_cast<uint64_t>(std::llround((9.0 * static_cast<double>(FCyclesPerMs) + Measured) / 10.0));
  FCalibrationTSC = Counter;
  FCalibrationMs = Now;
}

void TMicrosecondTimer::Restart()
{
  Calibrate();
  FStartTSC = FSource.ReadCounter();
  FStartMs = FSource.Milliseconds();
}

uint64_t TMicrosecondTimer::GetElapsedMicroseconds() const
{
  const uint64_t CyclesPerMicrosecond = FCyclesPerMs / 1000;
  if (CyclesPerMicrosecond == 0)
    return 0;
  return (FSource.ReadCounter() - FStartTSC) / CyclesPerMicrosecond;
}

void TMicrosecondTimer::DelayMicroseconds(uint64_t Microseconds)
{
  Calibrate();
  const uint64_t Begin = FSource.ReadCounter();
  // A delay of 5000 sleeps 4 ms and spins through the rest; Begin is read before the sleep, so an
  // overlong sleep shortens the spin.
  if (Microseconds > 2500)
    FSource.Sleep(static_cast<uint32_t>(std::min<uint64_t>((Microseconds - 1000) / 1000, UINT32_MAX)));
  const uint64_t Ticks = Microseconds * FCyclesPerMs / 1000;
  while (FSource.ReadCounter() - Begin < Ticks)
    CpuRelax();
}

} // namespace corvalin
