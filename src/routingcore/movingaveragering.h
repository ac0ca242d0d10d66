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

  TMovingAverageRing& First() { return FFirst; }
  TMovingAverageRing& Second() { return FSecond; }
  TMovingAverageRing& Loss() { return FLoss; }
  const TMovingAverageRing& First() const { return FFirst; }
  const TMovingAverageRing& Second() const { return FSecond; }
  const TMovingAverageRing& Loss() const { return FLoss; }
  int32_t HistoryLength() const { return FHistoryLength; }

private:
  int32_t FHistoryLength;
  TMovingAverageRing FFirst;
  TMovingAverageRing FSecond;
  TMovingAverageRing FLoss;
};

} // namespace corvalin
