// Classic bandwidth autotuning: active speed tests. While the channel is
// connected (csConnected or csConnectedTooSlow) and neither end tests, a
// test raises MaxBandwidthToWAN by an increment, announces itself to the
// peer (command 23) and fills the link up to the new rate with filler
// traffic; when it ends (command 24) the rate reached decides.
//
//   idle     --due, latency below the optimum-->     testing (Max += increment)
//   testing  --20..100 ticks, rate reached, latency fine--> idle (kept, interval
//                                                    L..2L, L = latency div 10)
//   testing  --latency high / congestion / rate below the old speed--> idle
//                                                    (reverted, interval x 4)
//
// Timers: the test is due at the channel's last probe time + probe interval
// (ticks; 10..36000, 10..3000 while csConnectedTooSlow); the ping test's
// decisions move the same schedule. A test lasts at least 20 ticks and at
// most 100.
//
// The increment doubles the last successful increase (at most half the
// rate, at most 2000 KBit/s); without one it is a fraction of the rate: half
// for the first test after a reset, then a fifth (MinimizeAutotuningTraffic)
// or a twentieth, at most 100 KBit/s. The effective link capacity caps
// everything.
#pragma once

#include "bonding/autotuningsupport.h"
#include "tunnels/channelautotuning.h"

#include <cstdint>

namespace corvalin
{

class TClassicAutotuning : public TCustomChannelAutotuning
{
public:
  static constexpr uint32_t MinTestTicks = 20;
  static constexpr uint32_t MaxTestTicks = 100;

  // With autotuning on, the channel starts at the SpeedtestStartValue.
  explicit TClassicAutotuning(TTunnelChannel& Channel,
                              const TAutotuningEnvironment& Environment = TAutotuningEnvironment::Real());

  void Process(TChannelConnection& Connection) override;
  void Reset() override;
  int32_t Algorithm() const override { return atClassic; }

  uint32_t PreTestSpeed() const { return FPreTestSpeed; }
  uint32_t LastIncrease() const { return FLastIncrease; }
  bool FirstTest() const { return FFirstTest; }

protected:
  // The classic start-over: start value, interval 10, first test next, the
  // schedule from now.
  void ClassicReset();
  // The classic step, for the variants that fall back on it while the
  // channel is too slow.
  void ClassicProcess(TChannelConnection& Connection);
  // With autotuning on, MaxBandwidthToWAN back to the SpeedtestStartValue.
  void RestartAtStartValue();
  const TAutotuningEnvironment& Environment() const { return FEnvironment; }

private:
  void StartTest(TChannelConnection& Connection, uint32_t Now);
  void RunTest(TChannelConnection& Connection, uint32_t Now);
  uint32_t Increment() const;
  // A test that failed: back to the pre-test speed, a longer interval.
  void Revert(TChannelConnection& Connection, uint32_t Now);
  void SetTestInterval(uint32_t Ticks);

  const TAutotuningEnvironment& FEnvironment;
  uint32_t FPreTestSpeed = 0;
  uint32_t FIncrement = 0;
  uint32_t FLastIncrease = 0;
  uint32_t FFillerOwed = 0;
  bool FFirstTest = true;
};

} // namespace corvalin
