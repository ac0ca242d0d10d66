// What every packet source of the bonding engine shares: byte totals in and
// out and an estimate of the output rate, refreshed at most once per meter
// interval. The estimate is a smoothed average of the per-interval rates; a
// source that stays idle for ten intervals freezes its estimate at 0 and the
// first traffic after that restarts the filter from nothing.
//
// Meter states: measuring (idle count < 10) -> frozen (idle count 10, estimate
// 0) -> measuring again on the first dequeued byte.
#pragma once

#include "bonding/ratefilter.h"
#include "foundation/monotonicclock.h"
#include "foundation/timestamps.h"

#include <cstdint>

namespace corvalin
{

struct TPacketBuffer;

class TAbstractPacketSource
{
public:
  virtual ~TAbstractPacketSource() = default;
  virtual bool IsEmpty() = 0;
  virtual TPacketBuffer* Peek() = 0;
  virtual TPacketBuffer* Pop() = 0;
};

class TAbstractMeteredPacketSource : public TAbstractPacketSource
{
public:
  static constexpr int32_t IdleIntervalsToFreeze = 10;

  // The estimate starts at InitialRate (KBit/s).
  TAbstractMeteredPacketSource(int32_t InitialRate, int32_t MeterInterval);

  virtual void UpdateMeter(int64_t NowMs);
  virtual void AddEnqueuedBytes(int64_t Bytes);
  // Adds, then updates the meter at the current time.
  virtual void AddDequeuedBytes(int64_t Bytes);

  // The meter at the current time, then its estimate.
  int32_t GetCurrentRate();
  // Milliseconds of the source's own clock.
  int64_t NowMs();
  // Tests drive time through a clock source; null returns to the time-stamp
  // counter.
  void SetClock(const TClockSource* Clock) { FClock = Clock; }

  int64_t EnqueuedBytes() const { return FEnqueued; }
  int64_t DequeuedBytes() const { return FDequeued; }
  int32_t AveragedRate() const { return FAveragedRate; }
  int32_t LastRate() const { return FLastRate; }
  int32_t EstimatedRate() const { return FEstimatedRate; }
  int32_t EstimatedBytesPerMs() const { return FEstimatedBytesPerMs; }
  int32_t IdleCount() const { return FIdleCount; }
  // The estimate has frozen at 0 and every byte taken out was counted by an
  // interval: later updates leave the meter as it is until traffic returns.
  // Bytes taken out since the last interval are not yet in the estimate;
  // the next update sees them and starts it again.
  bool Frozen() const
  {
    return FIdleCount >= IdleIntervalsToFreeze && FEstimatedRate == 0 && FLastRate == 0 &&
           FAveragedRate == 0 && FDequeued == FDequeuedAtLastUpdate;
  }
  int32_t MeterInterval() const { return FMeterInterval; }

protected:
  // The metered end of a Pop: counts a packet out, or updates the meter when
  // there was none. Returns Packet.
  TPacketBuffer* CountPopped(TPacketBuffer* Packet);
  // The metered end of a Peek.
  TPacketBuffer* MeteredPeek(void* Head);

  TRateFilter FFilter{0.005, 1.0};
  int64_t FLastUpdate = 0;
  int64_t FDequeuedAtLastUpdate = 0;
  int64_t FDequeued = 0;
  int64_t FEnqueued = 0;
  TTimestampAccumulator FClockAccumulator;
  const TClockSource* FClock = nullptr;
  int32_t FMeterInterval;
  int32_t FAveragedRate = 0;
  int32_t FLastRate = 0;
  int32_t FEstimatedRate;
  int32_t FEstimatedBytesPerMs;
  int32_t FIdleCount = 0;
};

} // namespace corvalin
