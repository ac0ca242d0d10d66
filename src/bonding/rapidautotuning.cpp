#include "bonding/rapidautotuning.h"

#include "routingcore/channelconnection.h"

#include <algorithm>

namespace corvalin
{

namespace
{

constexpr uint32_t RapidStepLimit = 5000;
constexpr int32_t RapidFillBelow = 100;

} // namespace

void TRapidAutotuning::Reset()
{
  RestartAtStartValue();
  FInitialSpeedPending = true;
  FFloor.Reset();
  FPeak.Reset();
  FDrained = false;
}

bool TRapidAutotuning::QueueStands(uint32_t Average, uint32_t EmptyRoundTrip)
{
  return EmptyRoundTrip != 0 && Average > EmptyRoundTrip + std::max(EmptyRoundTrip / 2, StandingQueueMs);
}

bool TRapidAutotuning::DrainStandingQueue()
{
  TTunnelChannel& channel = Channel();
  const uint32_t now = Environment().Tick();
  FFloor.Add(tuning::LatestLatency(channel), now);
  FPeak.Add(tuning::DeliveredRate(channel), now);
  if (!QueueStands(tuning::AverageLatency(channel), FFloor.Value()))
    return false;
  const uint32_t maximum = channel.GetMaxBandwidthToWAN();
  const uint32_t delivered = FPeak.Value();
  // A queue the channel does not fill is not its rate's doing (the other
  // direction's traffic, another user of the link).
  if (uint64_t(tuning::SendingBandwidth(channel)) * 2 < maximum || delivered == 0)
    return true;
  // The delivered figure is renewed once a second: one cut per figure.
  if (FDrained && now - FLastDrain < 10)
    return true;
  const uint32_t target = std::max({delivered - delivered / 10, maximum / 2, LowestRate});
  if (target >= maximum)
    return true;
  channel.SetMaxBandwidthToWAN(target);
  FDrained = true;
  FLastDrain = now;
  tuning::TuningLog(channel, "Queue standing in the link, lowering speed to ", target, " KBit/s");
  StartOverWhenTooSlow();
  return true;
}

void TRapidAutotuning::Process(TChannelConnection& Connection)
{
  if (!PassiveTurn(Connection))
    return;
  TTunnelChannel& channel = Channel();
  const uint32_t capacity = tuning::LinkCapacity(Connection);
  if (FInitialSpeedPending && Connection.RemoteCapacityToWAN != 0)
  {
    FInitialSpeedPending = false;
    if (channel.GetMaxBandwidthToWAN() < capacity / 10)
      channel.SetMaxBandwidthToWAN(capacity / 10);
    tuning::TuningLog(channel, "Initial speed is assumed to be ", channel.GetMaxBandwidthToWAN(), " KBit/s");
  }
  if (FollowCongestion(capacity))
    return;
  const bool standing = DrainStandingQueue();

  const bool busy = Environment().HighCPULoad();
  const uint32_t optimal = channel.GetOptimalLatencyBelow();
  const uint32_t average = tuning::AverageLatency(channel);
  const uint32_t maximum = channel.GetMaxBandwidthToWAN();
  if (!standing && (capacity == 0 || maximum < capacity) && average < optimal &&
      tuning::LatestLatency(channel) < optimal && !busy)
  {
    const uint32_t step = FCongestionSeen && uint64_t(FHighestSet) * 10 < uint64_t(maximum) * 9
                              ? FHighestSet / 100
                              : (capacity != 0 ? capacity : maximum) / 5;
    tuning::RaiseTowardWindow(channel, {step, RapidStepLimit, RapidFillBelow, true});
    // The window may allow more than the link: the link's capacity is the
    // ceiling.
    if (capacity != 0 && channel.GetMaxBandwidthToWAN() > capacity)
      channel.SetMaxBandwidthToWAN(capacity);
    FHighestSet = std::max(FHighestSet, channel.GetMaxBandwidthToWAN());
  }
  else if (average > optimal)
  {
    FCongestionSeen = true;
    LowerOnBackedUpQueue(average);
  }
  else if (busy && maximum > CPULoadFloor && uint64_t(tuning::SendingBandwidth(channel)) * 8 / 10 > maximum)
  {
    tuning::LowerGently(channel, CPULoadFloor);
    tuning::TuningLog(channel, "Due to very high CPU load the channel speed has been reduced to ",
                      channel.GetMaxBandwidthToWAN(), " KBit/s");
  }
}

bool TRapidAutotuning::FollowCongestion(uint32_t Capacity)
{
  TTunnelChannel& channel = Channel();
  const int32_t reported = CongestionReport();
  if (reported != 0 && reported < FHandledCongestion)
  {
    if (uint32_t(std::max(reported, 0)) < channel.GetMaxBandwidthToWAN())
      channel.SetMaxBandwidthToWAN(uint32_t(std::max(reported, 0)));
    FHandledCongestion = reported;
    tuning::TuningLog(channel, "Congestion experienced, limiting speed to ", channel.GetMaxBandwidthToWAN(),
                      " KBit/s");
    FSendingAtCongestion = tuning::SendingBandwidth(channel);
    FCongestionSeen = true;
    return true;
  }
  if (!(reported > FHandledCongestion && tuning::QuickCongestionResponse(channel) &&
        tuning::AverageLatency(channel) < channel.GetOptimalLatencyBelow()))
    return false;
  const int64_t target = int64_t(FHandledCongestion) + (int64_t(reported) - FHandledCongestion) / 4;
  FHandledCongestion = reported;
  const uint32_t maximum = channel.GetMaxBandwidthToWAN();
  if (int64_t(maximum) >= target)
    return true;
  if (Capacity != 0 && int64_t(Capacity) < target)
  {
    if (Capacity / 2 > maximum)
    {
      channel.SetMaxBandwidthToWAN(Capacity / 2);
      tuning::TuningLog(channel, "Congestion ended, setting speed to ", Capacity / 2, " KBit/s");
    }
  }
  else
  {
    channel.SetMaxBandwidthToWAN(uint32_t(target));
    tuning::TuningLog(channel, "Congestion ended, restoring speed to ", uint32_t(target), " KBit/s");
  }
  return true;
}

} // namespace corvalin
