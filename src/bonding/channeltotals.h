// The aggregates over a tunnel's channels against which channel scores and
// channel admission normalise.
#pragma once

#include <cstdint>

namespace corvalin
{

class TConnectedTunnelInterface;

struct TChannelTotals
{
  static constexpr int32_t NoActiveLatency = 50000;

  int32_t ActiveCount = 0;
  int32_t LargestMaxBandwidth = 0;
  int32_t LargestCost = 0;
  int32_t LargestPacketLoss = 0;
  int32_t LargestActiveLinkStability = 0;
  int32_t LargestLatency = 1;
  int32_t SmallestActiveLatency = NoActiveLatency;
  int32_t LargestPerChannelValue = 0;
  uint32_t TotalBandwidth = 0;
  uint32_t TotalHeadroom = 1;
  uint32_t UsedBandwidth = 0;
  int32_t AverageLinkStability = 0;
  bool LowHeadroom = false;

  // Recomputes everything from the channels; refreshes each channel's
  // bandwidth, headroom (kept during a speed test) and latency copies.
  void Update(TConnectedTunnelInterface* const* Channels, int32_t Count);
};

} // namespace corvalin
