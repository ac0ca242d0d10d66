// Rapid bandwidth autotuning, the default: a fast start and no speed tests
// while the channel is usable. Per tick, the first rule that applies:
//
//   initial speed     once the peer has reported its link capacity: at
//                     least a tenth of the effective capacity
//   new congestion    a congestion report lower than the one handled last:
//                     MaxBandwidthToWAN limited to it at once
//   congestion over   (QuickCongestionResponse, latency below the optimum) a
//                     higher report: back a quarter of the way up
//   raise             below the capacity, both latencies below the optimum,
//                     CPU not overloaded, the rate nearly used (smoothed or
//                     in the last tick) and the send queue not full: up to
//                     the instant congestion window's rate (its ten-second
//                     average would hold every step back) in
//                     steps of a fifth of the capacity (or of the rate), at
//                     most 5000 KBit/s; after congestion, in steps of a
//                     hundredth of the highest rate set, while that is below
//                     nine tenths of the current one
//   latency high      lowered gently while the send queue backs up; below
//                     MinBandwidthToWAN, half the minimum and
//                     csConnectedTooSlow
//   CPU overloaded    (current load above 95 % or average above 70 %, and
//                     the daemon itself using half a core or more) lowered
//                     by half a percent while the traffic exceeds it, not
//                     below 256; the raise waits while it holds
//
// While csConnectedTooSlow the classic speed tests run instead.
#pragma once

#include "bonding/passiveautotuning.h"

namespace corvalin
{

class TRapidAutotuning : public TPassiveAutotuning
{
public:
  static constexpr uint32_t CPULoadFloor = 256;

  using TPassiveAutotuning::TPassiveAutotuning;

  void Process(TChannelConnection& Connection) override;
  void Reset() override;
  // Only kept: the congestion rules act in Process, on the routing core's
  // next tick.
  void ReportCongestion(int32_t Value) override { TCustomChannelAutotuning::ReportCongestion(Value); }
  int32_t Algorithm() const override { return atRapid; }

  int32_t HandledCongestion() const { return FHandledCongestion; }
  bool CongestionSeen() const { return FCongestionSeen; }
  uint32_t HighestSet() const { return FHighestSet; }
  bool InitialSpeedPending() const { return FInitialSpeedPending; }

private:
  // True when a congestion rule took the tick.
  bool FollowCongestion(uint32_t Capacity);

  int32_t FHandledCongestion = 0;
  uint32_t FSendingAtCongestion = 0;
  uint32_t FHighestSet = 0;
  bool FCongestionSeen = false;
  bool FInitialSpeedPending = true;
};

} // namespace corvalin
