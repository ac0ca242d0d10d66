/*
 * Refreshes each channel's copies of its measured state and, in the same pass, gathers the sums
 * and extremes of the group. The per-channel copies are written first because the totals are built
 * from them. Every entry must have a channel state, as it is read without a test for null.
 */
#include "bonding/channeltotals.h"

#include "bonding/connectedtunnelinterface.h"

#include <algorithm>

namespace corvalin
{

void TChannelTotals::Update(TConnectedTunnelInterface* const* Channels, int32_t Count)
{
  *this = TChannelTotals{};
  // These two defaults are 1 to serve as divisors; they start from 0 here so that the sum and
  // maximum are exact, and go back to 1 at the end if nothing raised them.
  LargestLatency = 0;
  TotalHeadroom = 0;
  int64_t stabilitySum = 0;
  for (int32_t i = 0; i < Count; ++i)
  {
    TConnectedTunnelInterface& c = *Channels[i];
    const TTunnelChannelState& s = *c.Channel();
    const int32_t max = std::max(s.CreditedBandwidthToWAN, 0);
    c.Bandwidth = static_cast<uint32_t>(max);
    if (!s.SpeedTestRunning)
      c.Headroom = s.SendingBandwidth < max ? static_cast<uint32_t>(max - s.SendingBandwidth) : 0;
    TotalHeadroom += c.Headroom;
    TotalBandwidth += c.Bandwidth;
    c.Latency = static_cast<uint32_t>(std::max(s.AverageLatency, 0));
    LargestLatency = std::max<int32_t>(LargestLatency, static_cast<int32_t>(c.Latency));
    const bool activeWithBandwidth = c.Active && c.Bandwidth != 0;
    if (activeWithBandwidth)
      SmallestActiveLatency = std::min<int32_t>(SmallestActiveLatency, static_cast<int32_t>(c.Latency));
    // The lower of the channel's own stability and the measured one goes into the average.
    stabilitySum += std::min(c.LinkStability, s.LinkStability);
    LargestCost = std::max(LargestCost, s.Cost);
    LargestPacketLoss = std::max(LargestPacketLoss, s.PacketLoss);
    LargestMaxBandwidth = std::max(LargestMaxBandwidth, s.CreditedBandwidthToWAN);
    if (c.PerChannelValue >= 0)
      LargestPerChannelValue = std::max(LargestPerChannelValue, c.PerChannelValue);
    if (activeWithBandwidth)
    {
      LargestActiveLinkStability = std::max(LargestActiveLinkStability, s.LinkStability);
      ++ActiveCount;
    }
  }
  if (Count > 0)
    AverageLinkStability = static_cast<int32_t>(stabilitySum / Count);
  if (TotalBandwidth != 0)
  {
    // A headroom of 1500 out of 10000 is 15 percent and counts as low. The 64-bit product keeps
    // the multiplication from wrapping.
    LowHeadroom = uint64_t(TotalHeadroom) * 100 / TotalBandwidth < 20;
    // Headroom kept through a speed test can exceed the current bandwidth; the min keeps the
    // subtraction from wrapping.
    UsedBandwidth = TotalBandwidth - std::min(TotalHeadroom, TotalBandwidth);
  }
  if (LargestLatency == 0)
    LargestLatency = 1;
  if (TotalHeadroom == 0)
    TotalHeadroom = 1;
}

} // namespace corvalin
