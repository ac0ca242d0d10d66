// The run-time side of a channel: the status setter and the measurements the
// routing core, the handshakes and the autotuning feed. Several threads call
// these without a lock; every field is an atomic, and the smoothers are
// updated with a compare-and-swap so a concurrent reset is never torn.
#include "appliance/tickcount.h"
#include "foundation/log.h"
#include "tunnels/customtunnel.h"
#include "tunnels/tunnelchannel.h"
#include "tunnels/tunnelsnmprows.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace corvalin
{

namespace
{

int32_t UpdateEstimate(std::atomic<TLatencyEstimate>& Estimate, int64_t Sample)
{
  TLatencyEstimate Old = Estimate.load(std::memory_order_relaxed);
  TLatencyEstimate New;
  do
  {
    New = Old;
    UpdateLatencyEstimate(New, Sample);
  } while (!Estimate.compare_exchange_weak(Old, New, std::memory_order_relaxed));
  return New.Mean;
}

// True when a sample would leave the estimate's mean as it is and the
// published mean is the estimate's already: an idle channel's tick sets the
// same bandwidth at every tick, and a write of the same value takes each
// line of a hub's thousands of channels all the same. The bandwidths'
// deviation is never read, so the skipped step changes nothing anyone sees
// (a probe's few bytes once a second keep moving it, while the mean stays).
// A concurrent reset seen or not is as if the sample came before it.
bool Settled(const std::atomic<TLatencyEstimate>& Estimate, const std::atomic<int32_t>& Published,
             int64_t Sample)
{
  TLatencyEstimate New = Estimate.load(std::memory_order_relaxed);
  const int32_t Mean = New.Mean;
  return UpdateLatencyEstimate(New, Sample) == Mean && Published.load(std::memory_order_relaxed) == Mean;
}

void RestartEstimate(std::atomic<TLatencyEstimate>& Estimate, int32_t Value)
{
  TLatencyEstimate New;
  InitLatencyEstimate(New, Value);
  Estimate.store(New, std::memory_order_relaxed);
}

} // namespace

void TTunnelChannel::SetStatus(TChannelStatus Value)
{
  if (FStatus.load(std::memory_order_relaxed) == Value)
    return;
  try
  {
    FStatusChangeTick.store(TickCount100ms.load(std::memory_order_relaxed), std::memory_order_relaxed);
    FStatus.store(Value, std::memory_order_relaxed);
    if (Value == csConnecting || Value == csError || Value == csDisconnecting)
      SetPacketLossAndLinkStability(0, 0);
    SetSNMPColumn(4, ChannelStatusSNMPValue(Value));
    const std::string Text(ChannelStatusText(Value));
    Log(lsInformational, LogPrefix() + "Status changed to " + Text);
    PostStatistic("Status", Text);
  }
  catch (const std::exception& E)
  {
    LogInternalException("FE232CD23AB483EC", E);
  }
}

void TTunnelChannel::ResetMeasurements()
{
  if (GetStatus() != csDisconnected)
    SetStatus(csDisconnecting);
  SetCurrentBandwidthFromWAN(0);
  SetCurrentBandwidthToWAN(0);
  SetLatency(0);
  FMeasured.SmoothedBandwidthFromWAN.store(0, std::memory_order_relaxed);
  FMeasured.SmoothedBandwidthToWAN.store(0, std::memory_order_relaxed);
}

void TTunnelChannel::SetCurrentBandwidthToWAN(uint32_t Value)
{
  // Set at every tick, mostly to what it held: the row (another object, so
  // another cache line for each of a hub's thousands of channels) is
  // written only on a change. The exchange orders the value before the
  // row's look-up, as CreateSNMPRow orders the row before its read.
  if (FMeasured.CurrentBandwidthToWAN.load(std::memory_order_seq_cst) == Value &&
      Settled(FMeasured.BandwidthToEstimate, FMeasured.SmoothedBandwidthToWAN, Value))
    return;
  const bool changed = FMeasured.CurrentBandwidthToWAN.exchange(Value, std::memory_order_seq_cst) != Value;
  FMeasured.SmoothedBandwidthToWAN.store(UpdateEstimate(FMeasured.BandwidthToEstimate, Value),
                                         std::memory_order_relaxed);
  if (changed)
    SetSNMPColumn(7, Value);
}

void TTunnelChannel::SetCurrentBandwidthFromWAN(uint32_t Value)
{
  if (FMeasured.CurrentBandwidthFromWAN.load(std::memory_order_seq_cst) == Value &&
      Settled(FMeasured.BandwidthFromEstimate, FMeasured.SmoothedBandwidthFromWAN, Value))
    return;
  const bool changed = FMeasured.CurrentBandwidthFromWAN.exchange(Value, std::memory_order_seq_cst) != Value;
  FMeasured.SmoothedBandwidthFromWAN.store(UpdateEstimate(FMeasured.BandwidthFromEstimate, Value),
                                           std::memory_order_relaxed);
  if (changed)
    SetSNMPColumn(8, Value);
}

void TTunnelChannel::SetMaxBandwidthToWAN(uint32_t Value)
{
  if (FMaxBandwidthToWAN.exchange(Value, std::memory_order_relaxed) != Value)
    SetSNMPColumn(5, Value);
}

void TTunnelChannel::SetMaxBandwidthFromWAN(uint32_t Value)
{
  if (FMaxBandwidthFromWAN.exchange(Value, std::memory_order_relaxed) != Value)
    SetSNMPColumn(6, Value);
}

void TTunnelChannel::SetLatency(uint32_t Sample, uint32_t OwnLagMs)
{
  FMeasured.Latency.store(Sample, std::memory_order_relaxed);
  FMeasured.ChannelLatency.store(Sample - std::min(Sample, OwnLagMs), std::memory_order_relaxed);
  if (FMeasured.SmoothedLatency.load(std::memory_order_relaxed) == 0)
    RestartEstimate(FMeasured.LatencyEstimate, static_cast<int32_t>(Sample));
  FMeasured.SmoothedLatency.store(UpdateEstimate(FMeasured.LatencyEstimate, Sample),
                                  std::memory_order_relaxed);
}

void TTunnelChannel::ResetLatencyAverage(int32_t Value)
{
  RestartEstimate(FMeasured.LatencyEstimate, Value);
}

void TTunnelChannel::SetMaxLatency(uint32_t Value)
{
  const uint32_t Stored = FMaxLatency.load(std::memory_order_relaxed);
  if (Value == Stored)
    return;
  if (Value > 5000)
    FMaxLatency.store(5000, std::memory_order_relaxed);
  else if (Value >= 500)
    FMaxLatency.store(Value, std::memory_order_relaxed);
  else if (Stored == 0)
    FMaxLatency.store(500, std::memory_order_relaxed);
  try
  {
    PostStatistic("Maximum+allowed+latency+%28ms%29", std::to_string(GetMaxLatency()));
  }
  catch (const std::exception& E)
  {
    LogInternalException("2378719A823F237B", E);
  }
}

void TTunnelChannel::SetOptimalLatencyBelow(uint32_t Value)
{
  FOptimalLatencyBelow.store(std::clamp<uint32_t>(Value, 5, 2500), std::memory_order_relaxed);
  PostStatistic("Optimal+latency+below+%28ms%29", std::to_string(GetOptimalLatencyBelow()));
}

void TTunnelChannel::AutotuneOptimalLatency()
{
  const int32_t Timeout = GetLatencyEstimateTimeout(GetLatencyEstimate());
  // Single precision and round half to even, as the multiplier is stored.
  const float Product = static_cast<float>(Timeout + 75) * FFinetuning->GetOptimalLatencyMultiplier();
  int64_t Value = static_cast<int64_t>(std::nearbyint(Product));
  const int64_t MaxLatency = GetMaxLatency();
  Value = std::min<int64_t>(Value, 1000);
  Value = std::min<int64_t>(Value, MaxLatency / 2 + MaxLatency / 4);
  SetOptimalLatencyBelow(static_cast<uint32_t>(std::max<int64_t>(Value, 0)));
}

void TTunnelChannel::SetSendQueueBytes(uint32_t Value)
{
  FMeasured.SmoothedSendQueue.store(UpdateEstimate(FMeasured.SendQueueEstimate, Value),
                                    std::memory_order_relaxed);
}

void TTunnelChannel::SetProbeInterval(uint32_t Ticks)
{
  const uint32_t Upper = GetStatus() == csConnectedTooSlow ? 3000 : 36000;
  FMeasured.ProbeInterval.store(std::clamp<uint32_t>(Ticks, 10, Upper), std::memory_order_relaxed);
}

void TTunnelChannel::SetPacketLossAndLinkStability(int32_t Loss, int32_t Sample)
{
  FMeasured.PacketLoss.store(Loss, std::memory_order_relaxed);
  SetSNMPColumn(14, Loss);
  SetSNMPColumn(15, Sample);
  if (Sample == GetLinkStability())
    return;
  double Average = 100.0;
  int32_t Candidate = 100;
  if (FFinetuning->GetLinkstabilityChecks())
  {
    Average = (Sample + 59.0 * FMeasured.LinkStabilityAverage.load(std::memory_order_relaxed)) / 60.0;
    Candidate = static_cast<int32_t>(std::nearbyint(Average));
  }
  FMeasured.LinkStabilityAverage.store(Average, std::memory_order_relaxed);
  if (Candidate == GetLinkStability())
    return;
  FMeasured.LinkStability.store(Candidate, std::memory_order_relaxed);
  if (FFinetuning->GetWarnIfLinkStabilityBelow() > Candidate)
    Log(lsWarning, LogPrefix() + "Channel has a link stability of only " + std::to_string(Candidate) +
                       "%. Link may be faulty.");
  PostStatistic("Link+stability+%28percent%29", std::to_string(Candidate));
}

} // namespace corvalin
