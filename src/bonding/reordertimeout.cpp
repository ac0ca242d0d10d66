/*
 * Estimates how long to wait for a late packet from a moving mean of the delays plus four times
 * their deviation, both kept in thousandths.
 */
#include "bonding/reordertimeout.h"

#include <algorithm>

namespace corvalin
{

void TReorderTimeoutEstimator::Reset(int32_t X)
{
  if (X <= 0)
    return;
  // Kept in range so that the thousandths stay within 32 bits.
  X = std::min(X, 1000000);
  FMean = 1000 * X;
  FDeviation = 500 * X;
  FFastPeriod = 500;
  FSlowPeriod = 2000;
  FTimeout = std::min(X, Maximum);
}

int32_t TReorderTimeoutEstimator::Update(int32_t Sample, int32_t Elapsed)
{
  Sample = std::clamp(Sample, 0, 1000000);
  const int32_t Period = 1000 * Sample > FMean ? FFastPeriod : FSlowPeriod;
  const int32_t G = std::max(Elapsed > 0 ? Period / Elapsed : Period, 10);
  const int32_t H = G / 2;
  const int32_t D = 1000 * Sample - FMean;
  // From a mean of 50 ms, a 100 ms sample after 10 ms with period 500 has G = 50, so the mean
  // becomes 51 ms.
  FMean = int32_t((int64_t(FMean) * G + D) / G);
  FDeviation = int32_t((int64_t(FDeviation) * H + (D < 0 ? -int64_t(D) : D) - FDeviation) / H);
  FTimeout =
      int32_t(std::clamp<int64_t>((int64_t(FMean) + 4 * int64_t(FDeviation)) / 1000, Minimum, Maximum));
  return FTimeout;
}

} // namespace corvalin
