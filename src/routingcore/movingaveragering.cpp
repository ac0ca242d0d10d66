/*
 * Keeps running sums over fixed-size rings, so adding a value costs the same at any length.
 * TSocketPerformanceHistory moves three such rings in step, one slot per AddInterval. Its loss
 * tally drops the outgoing interval before the rings overwrite it and then adds the new one.
 */
#include "routingcore/movingaveragering.h"

#include <algorithm>

namespace corvalin
{

TMovingAverageRing::TMovingAverageRing(int32_t Size, int32_t InitialValue)
    : FSize(std::max<int32_t>(Size, 1)), FAverage(InitialValue)
{
  FEntries = std::make_unique<int32_t[]>(static_cast<size_t>(FSize));
  std::fill_n(FEntries.get(), FSize, InitialValue);
  FSum = int64_t(FSize) * InitialValue;
}

void TMovingAverageRing::AddValue(int32_t Value)
{
  FSum += int64_t(Value) - FEntries[FHead];
  FEntries[FHead] = Value;
  FHead = FHead + 1 == FSize ? 0 : FHead + 1;
  FAverage = static_cast<int32_t>(FSum / FSize);
}

int32_t TMovingAverageRing::GetRecent(int32_t Back) const
{
  // FHead is the next slot to write, so the latest value lies one behind it: size 3, head 0, Back
  // 0 gives (3 + 0 - 0 - 1) % 3 = 2.
  int64_t index = (int64_t(FSize) + FHead - (int64_t(Back) % FSize) - 1) % FSize;
  if (index < 0)
    index += FSize;
  return FEntries[index];
}

TSocketPerformanceHistory::TSocketPerformanceHistory(int32_t HistoryLength)
    : FHistoryLength(std::max<int32_t>(HistoryLength, 1)), FFirst(FHistoryLength, 0),
      FSecond(FHistoryLength, 0), FLoss(FHistoryLength, 0)
{
}

void TSocketPerformanceHistory::AddInterval(int64_t FirstCounter, int64_t SecondCounter, int32_t LossPercent)
{
  // The oldest interval leaves the rings (all of one length) as this one
  // enters.
  const int32_t oldest = FHistoryLength - 1;
  Tally(FFirst.GetRecent(oldest), FLoss.GetRecent(oldest), -1);
  FFirst.AddValue(static_cast<int32_t>(FirstCounter / 1000));
  FSecond.AddValue(static_cast<int32_t>(SecondCounter / 1000));
  FLoss.AddValue(std::clamp<int32_t>(LossPercent, 0, 100));
  // Read back from the rings, so that the later -1 step meets the same divided and capped values
  // and cancels this one exactly.
  Tally(FFirst.GetRecent(0), FLoss.GetRecent(0), 1);
}

void TSocketPerformanceHistory::Tally(int32_t First, int32_t Loss, int32_t Step)
{
  if (First <= 0)
    return;
  FTally.Counted += Step;
  if (Loss >= HeavyLoss)
    FTally.Heavy += Step;
  else if (Loss >= MediumLoss)
    FTally.Medium += Step;
  else if (Loss >= LightLoss)
    FTally.Light += Step;
}

} // namespace corvalin
