/*
 * Turns dequeued bytes into a rate estimate. Pops, peeks and rate queries all end in UpdateMeter,
 * which does nothing until a meter interval has passed, so the estimate moves only when one of
 * them is called. Enqueued bytes are merely totalled.
 */
#include "bonding/meteredpacketsource.h"

#include "routingcore/packetbuffer.h"

#include <algorithm>

namespace corvalin
{

TAbstractMeteredPacketSource::TAbstractMeteredPacketSource(int32_t InitialRate, int32_t MeterInterval)
    : FMeterInterval(std::max<int32_t>(MeterInterval, 1)), FEstimatedRate(std::max<int32_t>(InitialRate, 0)),
      FEstimatedBytesPerMs(FEstimatedRate / 8)
{
  FFilter.Preset(FEstimatedRate);
  StartTimestampAccumulator(FClockAccumulator);
}

int64_t TAbstractMeteredPacketSource::NowMs()
{
  if (FClock != nullptr)
    return FClock->Milliseconds();
  return static_cast<int64_t>(GetElapsedTimestampMilliseconds(FClockAccumulator, false));
}

void TAbstractMeteredPacketSource::UpdateMeter(int64_t Now)
{
  const int64_t elapsed = Now - FLastUpdate;
  // FMeterInterval is at least 1, so elapsed cannot be 0 in the division below.
  if (elapsed < FMeterInterval)
    return;
  FLastUpdate = Now;
  const int64_t delta = FDequeued - FDequeuedAtLastUpdate;
  FDequeuedAtLastUpdate = FDequeued;
  // 128000 bytes in 1000 ms give 128000 * 8 / 1024 = 1000 KBit/s.
  const int32_t rate = delta <= 0 ? 0 : static_cast<int32_t>(((delta * 1000 / elapsed) * 8) / 1024);
  FAveragedRate = static_cast<int32_t>((int64_t(rate) + FLastRate) / 2);
  FLastRate = rate;
  // Comes before the filter step, so that the interval that brought the traffic already feeds the
  // restarted filter.
  if (FIdleCount >= IdleIntervalsToFreeze && (FEstimatedRate > 0 || delta > 0))
  {
    FIdleCount = 0;
    FFilter.Reset();
  }
  if (FIdleCount < IdleIntervalsToFreeze)
  {
    FEstimatedRate =
        static_cast<int32_t>(std::max<int64_t>(FFilter.Update(FAveragedRate, elapsed * 1000), 0));
    FEstimatedBytesPerMs = FEstimatedRate / 8;
  }
  // A silent interval counts only once the estimate and the average have fallen to 0 too.
  if (FEstimatedRate == 0 && delta == 0 && FAveragedRate == 0 && FIdleCount < IdleIntervalsToFreeze)
    ++FIdleCount;
}

void TAbstractMeteredPacketSource::AddEnqueuedBytes(int64_t Bytes)
{
  FEnqueued += Bytes;
}

void TAbstractMeteredPacketSource::AddDequeuedBytes(int64_t Bytes)
{
  FDequeued += Bytes;
  UpdateMeter(NowMs());
}

TPacketBuffer* TAbstractMeteredPacketSource::CountPopped(TPacketBuffer* Packet)
{
  // An empty pop still updates the meter, so the estimate can fall after the source runs dry.
  if (Packet != nullptr)
    AddDequeuedBytes(Packet->Size);
  else
    UpdateMeter(NowMs());
  return Packet;
}

TPacketBuffer* TAbstractMeteredPacketSource::MeteredPeek(void* Head)
{
  UpdateMeter(NowMs());
  return static_cast<TPacketBuffer*>(Head);
}

int32_t TAbstractMeteredPacketSource::GetCurrentRate()
{
  UpdateMeter(NowMs());
  return FEstimatedRate;
}

} // namespace corvalin
