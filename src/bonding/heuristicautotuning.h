// Heuristic bandwidth autotuning: speed tests like the classic ones, steered
// by the record of earlier tests (TTuningResultContainer): a target speed
// that failed before is approached from below by halves, one that
// succeeded is passed for the next higher speed that did too.
//
//   0 start     --first test after a reset--> StartTest (1), else 3
//   1 testing   --congestion / latency above the optimum / below the old
//                 speed--> 3 or 2 (failure recorded, reverted, interval x 4)
//               --10..100 ticks, rate reached--> 3 (success recorded,
//                 interval L..2L, L = latency div 10)
//               --csConnectedStalled--> 2
//   2 blocked   --connected again--> 3
//   3 waiting   --due, peer quiet, latency below the optimum--> StartTest
//               a new congestion report below the rate: a failure recorded
//
// Timers (ticks): the test is due at the last test + the test interval
// (3..36000, 10..3000 while csConnectedTooSlow; 3 after a reset, 4 after
// the first good test, 20 after congestion); a test lasts 11 to 100.
#pragma once

#include "bonding/autotuningsupport.h"
#include "bonding/tuningresultcontainer.h"
#include "tunnels/channelautotuning.h"

#include <cstdint>

namespace corvalin
{

class THeuristicAutotuning : public TCustomChannelAutotuning
{
public:
  enum TState : int32_t
  {
    hsStart = 0,
    hsTesting = 1,
    hsBlocked = 2,
    hsWaiting = 3
  };
  static constexpr uint32_t MinTestTicks = 10;
  static constexpr uint32_t MaxTestTicks = 100;
  static constexpr int32_t MaxRetargets = 50;

  explicit THeuristicAutotuning(TTunnelChannel& Channel,
                                const TAutotuningEnvironment& Environment = TAutotuningEnvironment::Real(),
                                int32_t ResultCapacity = TTuningResultContainer::DefaultCapacity);

  void Process(TChannelConnection& Connection) override;
  void Reset() override;
  int32_t Algorithm() const override { return atHeuristic; }

  // The test start of a due test (also the steps 1 to 5 alone, for tests).
  void StartTest(TChannelConnection& Connection);

  TState State() const { return FState; }
  uint32_t TestInterval() const { return FTestInterval; }
  uint32_t LastTestTick() const { return FLastTestTick; }
  uint32_t Increment() const { return FIncrement; }
  uint32_t LastIncrease() const { return FLastIncrease; }
  void SetLastIncrease(uint32_t Value) { FLastIncrease = Value; }
  const TTuningResultContainer& Results() const { return FResults; }
  TTuningResultContainer& Results() { return FResults; }

private:
  void SetTestInterval(uint64_t Ticks);
  // The increment without regard to the record; clears the last increase.
  void ComputeIncrement();
  // Steers the increment by the record of the target's neighbours.
  void ChooseTarget();
  // The node of Speed; a full record starts over (logged).
  int32_t Lookup(uint32_t Speed);
  // N := the node of X; the increment reaches X, or the plain increment
  // when X is not above the rate. The node of the new target.
  int32_t Retarget(uint32_t Speed);
  void Test(TChannelConnection& Connection, uint32_t Now);
  void Fail(TChannelConnection& Connection, uint32_t Now);
  void Wait(TChannelConnection& Connection, uint32_t Now);

  const TAutotuningEnvironment& FEnvironment;
  TTuningResultContainer FResults;
  uint32_t FPreTestSpeed = 0;
  uint32_t FIncrement = 0;
  uint32_t FLastTestTick = 0;
  uint32_t FTestInterval = 3;
  uint32_t FLastIncrease = 0;
  int32_t FCongestionSeen = 0;
  uint32_t FProcessCount = 0;
  uint32_t FFillerOwed = 0;
  TState FState = hsStart;
  bool FFirstTest = true;
  bool FFirstAfterReset = true;
};

} // namespace corvalin
