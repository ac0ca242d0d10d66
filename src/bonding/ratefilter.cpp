#include "bonding/ratefilter.h"

#include <cmath>

namespace corvalin
{
namespace
{

int64_t ToFixed(double Value)
{
  return static_cast<int64_t>(std::llround(Value * double(TRateFilter::One)));
}

int64_t Coefficient(int64_t Constant, int64_t StepMicroseconds)
{
  if (Constant <= 0)
    return TRateFilter::One;
  const double x = double(StepMicroseconds) / 1000000.0;
  return ToFixed(1.0 - std::exp(-x / (double(Constant) / double(TRateFilter::One))));
}

} // namespace

TRateFilter::TRateFilter(double RiseSeconds, double FallSeconds)
    : FRiseConstant(ToFixed(RiseSeconds)), FFallConstant(ToFixed(FallSeconds))
{
}

int64_t TRateFilter::Update(int64_t Sample, int64_t StepMicroseconds)
{
  const __int128 target = __int128(Sample) * One;
  // At its sample the filter stays there whatever the step: an idle meter,
  // updated by every sweep with a step of its own, needs no coefficient
  // (their exponentials were a good part of an idle hub's sweep).
  if (FValue == target)
    return FValue >> 32;
  if (StepMicroseconds != FStep)
  {
    FStep = StepMicroseconds;
    TCoefficients& known = FKnown[static_cast<uint64_t>(StepMicroseconds / 1000) & 7];
    if (known.Step != StepMicroseconds)
    {
      known.Step = StepMicroseconds;
      known.Rise = Coefficient(FRiseConstant, StepMicroseconds);
      known.Fall = Coefficient(FFallConstant, StepMicroseconds);
    }
    FRiseCoefficient = known.Rise;
    FFallCoefficient = known.Fall;
  }
  const int64_t coefficient = FValue < target ? FRiseCoefficient : FFallCoefficient;
  const __int128 moved = ((target - FValue) * coefficient) >> 32;
  FValue = static_cast<int64_t>(FValue + moved);
  return FValue >> 32;
}

void TRateFilter::Reset()
{
  FValue = 0;
  FStep = -1;
}

} // namespace corvalin
