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
//   standing queue    the smoothed latency above the link's empty round
//                     trip (its lowest recent sample) by half of it and at
//                     least 20 ms, the channel sending at least half its
//                     rate: at most once a second, down to nine tenths of
//                     the most the link delivered in a second lately, P (a
//                     queue in the link's router, which an unpaced socket
//                     fills without its own send queue growing); the first
//                     cut of a queue not below the latest second when the
//                     link delivered nearly all the channel was allowed in
//                     it (a second of a ramp: the link carries at least
//                     that); the raise waits while the queue stands. A
//                     queue that has not come halfway down to the empty
//                     round trip 3 s after such a drain is another's (the
//                     other direction's traffic, another user of the
//                     link): while it stands
//                     and grows no further by a queue's worth, the rate is
//                     only kept at most P and an eighth (down to P) and may
//                     be raised that far, so what the link carries is
//                     found even under another's queue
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

#include "bonding/latencyfloor.h"
#include "bonding/passiveautotuning.h"

namespace corvalin
{

class TRapidAutotuning : public TPassiveAutotuning
{
public:
  static constexpr uint32_t CPULoadFloor = 256;
  // A queue standing in the link: the smoothed latency this far above the
  // empty round trip, and at least half of it.
  static constexpr uint32_t StandingQueueMs = 20;
  // How long after a drain the queue must have come halfway down to count
  // as the channel's own.
  static constexpr uint32_t DrainVerdictTicks = 30;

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
  uint32_t EmptyRoundTrip() const { return FFloor.Value(); }
  bool ForeignQueue() const { return FForeignQueue; }

  // The link's own queue stands (see above).
  static bool QueueStands(uint32_t Average, uint32_t EmptyRoundTrip);

private:
  // True when a congestion rule took the tick.
  bool FollowCongestion(uint32_t Capacity);
  // The standing queue's cut; the highest rate a raise may reach this tick
  // (UINT32_MAX while no queue stands).
  uint32_t DrainStandingQueue();
  void Cut(uint32_t Target, uint32_t Now);

  // Follows the once-a-second delivered figure: whether the latest one
  // covers a second in which the link delivered nearly all the channel was
  // allowed at its start.
  void NoteDelivered(uint32_t Delivered);

  TLatencyFloor FFloor;
  TDeliveredPeak FPeak;
  uint32_t FLatestDelivered = 0;
  uint32_t FAllowedAtDelivered = 0;
  bool FDeliveredAllAllowed = false;
  uint32_t FLastDrain = 0;
  bool FDrained = false;
  // A drain's latency, judged DrainVerdictTicks later while the queue stands.
  uint32_t FLatencyAtDrain = 0;
  bool FVerdictPending = false;
  // The standing queue outlasted a drain: another's, at this latency.
  bool FForeignQueue = false;
  uint32_t FForeignLatency = 0;

  int32_t FHandledCongestion = 0;
  uint32_t FSendingAtCongestion = 0;
  uint32_t FHighestSet = 0;
  bool FCongestionSeen = false;
  bool FInitialSpeedPending = true;
};

} // namespace corvalin
