// The ping test of a connected channel and the decisions that put it to use
// or take it out of use. Both ends stop using the channel, measure its
// latency for a short while with the probes of the per-tick supervision, may
// retune the allowed maximum latency, and then decide. Runs once per tick for
// every connected channel on the routing core thread; the first rule that
// applies wins:
//
//   state           event                                    next state
//   PingTestWait    more than 600 ticks in it                PingTest (restarted)
//   Connected,      the peer started a ping test             PingTest
//   TooSlow,
//   Stalled
//   PingTestWait    the peer finished its test               Connected, or TooSlow when
//                                                            MaxBandwidthToWAN < MinBandwidthToWAN
//                                                            and the group has a usable channel
//   Connected       latency average > MaxLatency             Stalled (bandwidth autotuning:
//                                                            MaxBandwidthToWAN halved, at least 48)
//   Stalled         latency average < MaxLatency             PingTest (latency autotuning),
//                                                            else Connected or TooSlow
//   PingTest        test over, latency > MaxLatency          PingTest (restarted)
//   PingTest        test over, the peer still testing        PingTestWait
//   PingTest        test over                                Connected or TooSlow as above
//
// Timers (100-ms ticks): test length latency average x 20 / 100 in 10..50
// with latency autotuning, x 3 / 100 in 3..10 without; the wait for the peer
// 600. Every decision to use or not to use schedules the autotuning's next
// probe. The peer learns of a start (command 20) and of an end (21).
#pragma once

#include <cstdint>

namespace corvalin
{

class TChannelConnection;
class TRandomSource;
class TTunnelChannel;

class TChannelPingTest
{
public:
  static constexpr uint32_t WaitForPeerTicks = 600;
  static constexpr uint32_t MinimumStalledBandwidth = 48;
  static constexpr uint16_t CommandStarted = 20;
  static constexpr uint16_t CommandEnded = 21;

  explicit TChannelPingTest(const TRandomSource& Random) : FRandom(Random) {}

  // One tick of the channel's decisions. UsableChannels: the channels of its
  // group that were usable at the last count (none when null), read only by
  // the decisions that need it: it lives in the group, one more object to
  // fetch for every channel at every tick of a hub with thousands of them.
  void Decide(TChannelConnection& Connection, uint32_t Tick, const int32_t* UsableChannels);

  // The test length in ticks for a latency average.
  static uint32_t TestLength(int32_t LatencyAverage, bool MaxLatencyAutotuning);
  static void Start(TTunnelChannel& Channel, TChannelConnection& Connection, uint32_t Tick);

private:
  // The peer finished or this side did: use the channel when it is fast
  // enough or the group has no usable channel, each with its log line.
  void UseIfFastEnough(TTunnelChannel& Channel, const int32_t* UsableChannels, const char* Fast,
                       const char* NoAlternative, const char* TooSlow);
  void ScheduleProbe(TTunnelChannel& Channel, uint32_t Tick);
  void EndTest(TTunnelChannel& Channel, TChannelConnection& Connection, uint32_t Tick,
               const int32_t* UsableChannels);

  const TRandomSource& FRandom;
};

} // namespace corvalin
