// A ring of the last n per-interval values with their running average, and
// the three rings a channel keeps for an hour of measuring intervals. The
// routing core's channel supervision fills them; the bonding engine reads them.
#pragma once

#include <cstdint>
#include <memory>

namespace corvalin
{

class TMovingAverageRing
{
public:
  // Every entry starts at InitialValue, so the average does too. Size below 1
  // is taken as 1.
  TMovingAverageRing(int32_t Size, int32_t InitialValue);

  void AddValue(int32_t Value);
  // The value stored Back steps ago, 0 being the latest; Back is taken modulo
  // the size.
  int32_t GetRecent(int32_t Back) const;

  int32_t Average() const { return FAverage; }
  int64_t Sum() const { return FSum; }
  int32_t Size() const { return FSize; }

private:
  std::unique_ptr<int32_t[]> FEntries;
  int64_t FSum;
  int32_t FHead = 0;
  int32_t FSize;
  int32_t FAverage;
};

class TSocketPerformanceHistory
{
public:
  static constexpr int32_t ChannelHistoryLength = 3600;

  explicit TSocketPerformanceHistory(int32_t HistoryLength);

  // One measuring interval: the two channel counters (divided by 1000 here)
  // and the loss ratio in percent (capped at 100).
  void AddInterval(int64_t FirstCounter, int64_t SecondCounter, int32_t LossPercent);
  // The loss of the latest interval, the one value the bonding engine reads.
  int32_t LatestLoss() const { return FLoss.GetRecent(0); }

  // Loss at or above these counts as heavy, medium, light.
  static constexpr int32_t HeavyLoss = 25;
  static constexpr int32_t MediumLoss = 5;
  static constexpr int32_t LightLoss = 1;
  // The intervals of the whole history that have a first counter (a round
  // trip) above 0, and how many of them had heavy, medium or light loss.
  // Kept as intervals come and go: the link stability reads them every
  // second for every channel, and a walk over an hour of intervals was most
  // of an idle hub's supervision.
  struct TLossTally
  {
    int32_t Counted = 0;
    int32_t Heavy = 0;
    int32_t Medium = 0;
    int32_t Light = 0;
  };
  const TLossTally& Tally() const { return FTally; }

  // Read only: the tally follows every interval through AddInterval.
  const TMovingAverageRing& First() const { return FFirst; }
  const TMovingAverageRing& Second() const { return FSecond; }
  const TMovingAverageRing& Loss() const { return FLoss; }
  int32_t HistoryLength() const { return FHistoryLength; }

private:
  int32_t FHistoryLength;
  TMovingAverageRing FFirst;
  TMovingAverageRing FSecond;
  TMovingAverageRing FLoss;
  TLossTally FTally;

  void Tally(int32_t First, int32_t Loss, int32_t Step);
};

} // namespace corvalin
