#include "bonding/passiveautotuning.h"

#include "routingcore/channelconnection.h"

#include <algorithm>

namespace corvalin
{

namespace
{

constexpr uint32_t PassiveStepLimit = 200;
constexpr int32_t PassiveFillBelow = 10;

} // namespace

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
    RaiseTowardWindow(channel, (capacity != 0 ? capacity : maximum) / 50, PassiveStepLimit, PassiveFillBelow);
  if (capacity != 0 && capacity < channel.GetMaxBandwidthToWAN())
    channel.SetMaxBandwidthToWAN(capacity);
}

void TPassiveAutotuning::LowerOnBackedUpQueue(uint32_t Average)
{
  TTunnelChannel& channel = Channel();
  const int32_t fill = tuning::SendQueueFill(channel);
  if (!(((Average > channel.GetOptimalLatencyBelow() && fill > 50) || fill >= 100) &&
        channel.GetMaxBandwidthToWAN() > 32))
    return;
  tuning::LowerGently(channel, LowestRate);
  const uint32_t minimum = channel.GetMinBandwidthToWAN();
  if (channel.GetMaxBandwidthToWAN() < minimum)
  {
    ClassicReset();
    channel.SetMaxBandwidthToWAN(minimum / 2);
    channel.SetStatus(csConnectedTooSlow);
  }
}

void TPassiveAutotuning::RaiseTowardWindow(TTunnelChannel& Channel, uint32_t Step, uint32_t Limit,
                                           int32_t FillBelow)
{
  const uint32_t maximum = Channel.GetMaxBandwidthToWAN();
  const uint32_t instant = tuning::WindowEstimate(Channel);
  const uint32_t smoothed = tuning::SmoothedWindowEstimate(Channel);
  if (tuning::SendingBandwidth(Channel) < maximum - maximum / 20 || maximum >= instant ||
      maximum >= smoothed || tuning::SendQueueFill(Channel) >= FillBelow)
    return;
  const uint32_t optimal = Channel.GetOptimalLatencyBelow();
  const uint32_t average = tuning::AverageLatency(Channel);
  const uint32_t nearOptimum = optimal - optimal / 10;
  // Close to the optimal latency the link is nearly full: creep.
  if (average >= nearOptimum || tuning::LatestLatency(Channel) >= nearOptimum)
    Step = 1;
  else if (average >= 100)
    Step /= average / 100;
  Step = std::clamp<uint32_t>(Step, 1, Limit);
  const uint64_t stepped = uint64_t(maximum) + Step;
  const uint32_t raised = instant >= stepped ? uint32_t(std::min<uint64_t>(smoothed, stepped)) : instant;
  Channel.SetMaxBandwidthToWAN(raised);
}

void TPassiveAutotuning::ReportCongestion(int32_t Value)
{
  TCustomChannelAutotuning::ReportCongestion(Value);
  TTunnelChannel& channel = Channel();
  if (!tuning::QuickCongestionResponse(channel) || !channel.GetBandwidthAutotuning() ||
      channel.GetSpeedTestRunning())
    return;
  const int32_t fill = tuning::SendQueueFill(channel);
  if (fill <= 50)
    return;
  const uint32_t instant = tuning::WindowEstimate(channel);
  const uint32_t estimate = fill >= 91 ? instant : std::max(instant, tuning::SmoothedWindowEstimate(channel));
  // A socket without a round trip yet has no estimate, not a rate of 0.
  if (estimate == 0 || estimate >= channel.GetMaxBandwidthToWAN())
    return;
  channel.SetMaxBandwidthToWAN(estimate);
  LogFmt(lsInformational, channel.LogPrefix(),
         "Experiencing congestion, reducing maximum bandwidth to WAN to ", estimate, " KBit/s");
}

} // namespace corvalin
