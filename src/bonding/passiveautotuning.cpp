/*
 * Adjusts a channel's maximum send rate on each Process call from its latency, send queue and link
 * capacity. PassiveTurn picks who acts: the passive rules, the classic step or neither. A rate
 * lowered under the channel's minimum switches it to csConnectedTooSlow, which hands later calls
 * to the classic step as long as that status lasts.
 */
#include "bonding/passiveautotuning.h"

#include "routingcore/channelconnection.h"

#include <algorithm>

namespace corvalin
{

void TPassiveAutotuning::Reset()
{
  RestartAtStartValue();
}

bool TPassiveAutotuning::PassiveTurn(TChannelConnection& Connection)
{
  const TTunnelChannel& channel = Channel();
  if (!channel.GetBandwidthAutotuning())
    return false;
  const TChannelStatus status = channel.GetStatus();
  if (status == csConnectedTooSlow)
  {
    // The classic step has already run when false comes back, so the caller must do nothing more
    // this time.
    ClassicProcess(Connection);
    return false;
  }
  // Ping tests and stalls belong to the routing core's decisions.
  return status == csConnected;
}

void TPassiveAutotuning::Process(TChannelConnection& Connection)
{
  if (!PassiveTurn(Connection))
    return;
  TTunnelChannel& channel = Channel();
  const uint32_t capacity = tuning::LinkCapacity(Connection);
  const uint32_t optimal = channel.GetOptimalLatencyBelow();
  const uint32_t average = tuning::AverageLatency(channel);
  const uint32_t maximum = channel.GetMaxBandwidthToWAN();
  const bool limited = (capacity != 0 && maximum >= capacity) || average >= optimal ||
                       tuning::LatestLatency(channel) >= optimal;
  if (limited)
    LowerOnBackedUpQueue(average);
  else
    tuning::RaisePassively(channel, capacity);
  // The maximum is read again because the step above may have changed it; a capacity of 0 sets no
  // cap.
  if (capacity != 0 && capacity < channel.GetMaxBandwidthToWAN())
    channel.SetMaxBandwidthToWAN(capacity);
}

void TPassiveAutotuning::LowerOnBackedUpQueue(uint32_t Average)
{
  TTunnelChannel& channel = Channel();
  if (!tuning::QueueBacksUp(channel, Average))
    return;
  tuning::LowerGently(channel, LowestRate);
  StartOverWhenTooSlow();
}

void TPassiveAutotuning::StartOverWhenTooSlow()
{
  TTunnelChannel& channel = Channel();
  const uint32_t minimum = channel.GetMinBandwidthToWAN();
  if (channel.GetMaxBandwidthToWAN() < minimum)
  {
    ClassicReset();
    // A minimum of 200 with the rate down at 199 restarts at 100.
    channel.SetMaxBandwidthToWAN(minimum / 2);
    channel.SetStatus(csConnectedTooSlow);
  }
}

void TPassiveAutotuning::ReportCongestion(int32_t Value)
{
  TCustomChannelAutotuning::ReportCongestion(Value);
  tuning::CutToWindowOnCongestion(Channel());
}

} // namespace corvalin
