// How long an unreliable flow waits for a missing packet before skipping
// it: a mean and deviation of the observed reordering delay (thousandths of
// a millisecond) whose gain follows the time since the last sample, faster
// when the delay grows. Result mean + 4 deviations, 10 .. 1500 ms.
#pragma once

#include <cstdint>

namespace corvalin
{

class TReorderTimeoutEstimator
{
public:
  static constexpr int32_t Minimum = 10;
  static constexpr int32_t Maximum = 1500;

  // Starts over from X ms (ignored unless positive); the timeout becomes X.
  void Reset(int32_t X);
  // A delay sample (ms) taken Elapsed ms after the previous one; returns and
  // keeps the new timeout.
  int32_t Update(int32_t Sample, int32_t Elapsed);
  int32_t Timeout() const { return FTimeout; }

private:
  int32_t FMean = 50000;
  int32_t FDeviation = 25000;
  int32_t FFastPeriod = 500;
  int32_t FSlowPeriod = 2000;
  int32_t FTimeout = 50;
};

} // namespace corvalin
