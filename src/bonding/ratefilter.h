// The smoothing filter of the packet meters: a first-order low-pass in 32.32
// fixed point with separate time constants for rising and falling input, so
// that a meter can follow a burst quickly and forget it slowly (or the other
// way round). The exponential coefficients are computed only for a time step
// not seen before, and only when the value moves: the last eight steps keep
// theirs, as meters alternate between a few steps (100 and 101 ms, 1 and
// 2 ms). Everything else is integer arithmetic.
#pragma once

#include <cstdint>

namespace corvalin
{

class TRateFilter
{
public:
  // Time constants in seconds; 0 makes the filter follow at once.
  TRateFilter(double RiseSeconds, double FallSeconds);

  // One step of StepMicroseconds toward Sample; returns the integer part of
  // the new value (rounded toward minus infinity).
  int64_t Update(int64_t Sample, int64_t StepMicroseconds);
  void Reset();
  // Starts the filter at Value (as if it had settled there).
  void Preset(int64_t Value) { FValue = Value * One; }

  int64_t Value() const { return FValue; } // 32.32
  // The coefficients and step of the last update that moved the value.
  int64_t RiseCoefficient() const { return FRiseCoefficient; }
  int64_t FallCoefficient() const { return FFallCoefficient; }
  int64_t Step() const { return FStep; }

  static constexpr int64_t One = int64_t(1) << 32;

private:
  int64_t FValue = 0;
  int64_t FRiseConstant; // 32.32 seconds
  int64_t FFallConstant;
  int64_t FRiseCoefficient = One;
  int64_t FFallCoefficient = One;
  int64_t FStep = -1; // microseconds the coefficients were computed for

  struct TCoefficients
  {
    int64_t Step = -1;
    int64_t Rise = One;
    int64_t Fall = One;
  };
  TCoefficients FKnown[8];
};

} // namespace corvalin
