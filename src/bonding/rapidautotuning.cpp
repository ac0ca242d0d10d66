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
  FLatestDelivered = 0;
  FAllowedAtDelivered = 0;
  FDeliveredAllAllowed = false;
  FDrained = false;
  FVerdictPending = false;
  FForeignQueue = false;
}

bool TRapidAutotuning::QueueStands(uint32_t Average, uint32_t EmptyRoundTrip)
{
  return EmptyRoundTrip != 0 && Average > EmptyRoundTrip + std::max(EmptyRoundTrip / 2, StandingQueueMs);
}

void TRapidAutotuning::NoteDelivered(uint32_t Delivered)
{
  if (Delivered == FLatestDelivered)
    return;
  FLatestDelivered = Delivered;
  FDeliveredAllAllowed = Delivered != 0 && FAllowedAtDelivered != 0 &&
                         Delivered >= FAllowedAtDelivered - FAllowedAtDelivered / 20;
  FAllowedAtDelivered = Channel().GetMaxBandwidthToWAN();
}

uint32_t TRapidAutotuning::DrainStandingQueue()
{
  TTunnelChannel& channel = Channel();
  const uint32_t now = Environment().Tick();
  const uint32_t latest = tuning::DeliveredRate(channel);
  FFloor.Add(tuning::LatestLatency(channel), now);
  FPeak.Add(latest, now);
  NoteDelivered(latest);
  const uint32_t average = tuning::AverageLatency(channel);
  const uint32_t floor = FFloor.Value();
  if (!QueueStands(average, floor))
  {
    FForeignQueue = false;
    FVerdictPending = false;
    return UINT32_MAX;
  }
  const uint32_t maximum = channel.GetMaxBandwidthToWAN();
  const uint32_t delivered = FPeak.Value();
  // A queue the channel does not fill is not its rate's doing (the other
  // direction's traffic, another user of the link).
  if (uint64_t(tuning::SendingBandwidth(channel)) * 2 < maximum || delivered == 0)
    return maximum;
  // A queue of the channel's own drains within a few seconds of a cut; one
  // that has not come halfway down to the empty round trip is another's.
  if (FVerdictPending && now - FLastDrain >= DrainVerdictTicks)
  {
    FVerdictPending = false;
    if (uint64_t(average) * 2 > uint64_t(FLatencyAtDrain) + floor)
    {
      FForeignQueue = true;
      FForeignLatency = average;
      tuning::TuningLog(channel, "Latency still ", average,
                        " ms 3 s after lowering the speed, keeping the speed near what the link delivered");
    }
  }
  // The other queue's latency grown by a queue's worth: the channel's own
  // on top of it.
  if (FForeignQueue && average > FForeignLatency + std::max(floor / 2, StandingQueueMs))
    FForeignQueue = false;
  // The delivered figure is renewed once a second: one cut per figure.
  const bool cutRecently = FDrained && now - FLastDrain < 10;
  if (FForeignQueue)
  {
    // No draining what the channel did not fill: the rate stays near what
    // the link carried, and a raise may go a little above that to find out
    // whether the link carries more.
    const uint32_t probe = delivered + delivered / 8;
    if (maximum <= probe || cutRecently)
      return probe;
    const uint32_t target = std::max({delivered, maximum / 2, LowestRate});
    Cut(target, now);
    return target;
  }
  if (cutRecently)
    return maximum;
  // A ramp overshoots within a second of its latest figure, and that figure
  // only says what the channel was allowed then: the link carried all of it,
  // and likely more. Nine tenths of it threw a ramp back by a step or two
  // (a 20 Mbit/s link cut from 2.6 to 1.9 Mbit/s a second into its
  // transfer). Only a cut after a quiet window keeps it: a slow link that
  // its rate swings around was cut within the window, and keeping its full
  // figure there left its own queue standing. Should the link carry no more
  // than the ramp's figure, the queue still stands a second later and the
  // next cut goes below what the link then delivered.
  const bool quietBefore = !FDrained || now - FLastDrain >= TDeliveredPeak::WindowTicks;
  const uint32_t ramp = FDeliveredAllAllowed && quietBefore ? FLatestDelivered : 0;
  const uint32_t target = std::max({delivered - delivered / 10, ramp, maximum / 2, LowestRate});
  if (target >= maximum)
    return maximum;
  Cut(target, now);
  FLatencyAtDrain = average;
  FVerdictPending = true;
  return target;
}

void TRapidAutotuning::Cut(uint32_t Target, uint32_t Now)
{
  TTunnelChannel& channel = Channel();
  channel.SetMaxBandwidthToWAN(Target);
  FDrained = true;
  FLastDrain = Now;
  tuning::TuningLog(channel, "Queue standing in the link, lowering speed to ", Target, " KBit/s");
  StartOverWhenTooSlow();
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
  // While a queue stands, a raise goes no further than a little above what
  // the link carried: enough to find that it carries more.
  const uint32_t ceiling = DrainStandingQueue();

  const bool busy = Environment().HighCPULoad();
  const uint32_t optimal = channel.GetOptimalLatencyBelow();
  const uint32_t average = tuning::AverageLatency(channel);
  const uint32_t maximum = channel.GetMaxBandwidthToWAN();
  if (maximum < ceiling && (capacity == 0 || maximum < capacity) && average < optimal &&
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
    if (channel.GetMaxBandwidthToWAN() > ceiling)
      channel.SetMaxBandwidthToWAN(ceiling);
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
