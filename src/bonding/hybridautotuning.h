// Hybrid bandwidth autotuning: an incremental speed test that raises the
// rate step by step until the latency rises, then passive tuning that keeps
// it; a test that finds nothing usable falls back to passive tuning.
//
//   0 idle      --peer quiet, due, latency below the optimum--> 1 (command 23)
//   1 testing   --latency above the optimum--> 2 after the first test, else 3
//                 (rate := best measured; none: the start value, passive)
//               --rate sample below 9/10 for 50 ticks--> 3 (rate := measured)
//               --forced test reached MinBandwidthToWAN--> 3
//               --next step reaches the link capacity--> 3 (rate := capacity)
//               otherwise rate += 4..32 + step (step grows while the
//               latency is steady, shrinks above 3/4 of the optimum)
//   2 settling  --latency below the optimum for 30 ticks--> 0 (rate x 3/4,
//                 no test for 25 ticks)
//   3 passive   the passive rules, reductions straight to the best measured
//               rate; after 9600 s with 4800 s idle --> 0
//
// While csConnectedTooSlow a new test is forced every (1, 2, 4 .. 600) x 10
// ticks after the last one, until the minimum is reached.
//
// Link profiles keep, per key, the highest rate and the last one; a reset
// starts the test at half of the last rate of the active profile, so a
// reconnect does not start from nothing.
#pragma once

#include "bonding/autotuningsupport.h"
#include "tunnels/channelautotuning.h"

#include <cstdint>
#include <map>

namespace corvalin
{

class THybridAutotuning : public TCustomChannelAutotuning
{
public:
  enum TState : int32_t
  {
    hsIdle = 0,
    hsTesting = 1,
    hsSettling = 2,
    hsPassive = 3
  };
  struct TLinkProfile
  {
    uint32_t HighestMax = 0;
    uint32_t LargestReported = 0;
    uint32_t LastMax = 0;
    uint32_t LastReported = 0;
  };
  static constexpr int32_t MaxStep = 1024;
  static constexpr uint32_t MaxForcedInterval = 600;

  explicit THybridAutotuning(TTunnelChannel& Channel,
                             const TAutotuningEnvironment& Environment = TAutotuningEnvironment::Real());

  void Process(TChannelConnection& Connection) override;
  void Reset() override;
  void ReportCongestion(int32_t Value) override;
  void SetLinkProfile(int32_t Key, uint32_t Value) override;
  int32_t Algorithm() const override { return atHybrid; }

  TState State() const { return FState; }
  double BestMeasured() const { return FBestMeasured; }
  int32_t Step() const { return FStep; }
  uint32_t ForcedInterval() const { return FForcedInterval; }
  int32_t CompletedTests() const { return FCompletedTests; }
  const TLinkProfile& Profile() const { return *FProfile; }

private:
  void StartTest(TChannelConnection& Connection, uint32_t Now);
  void Test(TChannelConnection& Connection, uint32_t Now, uint32_t Capacity);
  // Ends the test: command 24, flag off, passive from now.
  void StopTest(TChannelConnection& Connection);
  void Passive(uint32_t Now, uint32_t Capacity);
  void ForceTestWhileTooSlow(uint32_t Now, uint32_t Capacity);

  const TAutotuningEnvironment& FEnvironment;
  std::map<int32_t, TLinkProfile> FProfiles;
  TLinkProfile* FProfile;
  double FBestMeasured = 0;
  int32_t FSmoothedLatency = 0;
  int32_t FPreviousLatency = 0;
  bool FLatencyStarted = false;
  int32_t FStep = 0;
  uint32_t FTestStart = 0;
  uint32_t FIdle = 0;
  int32_t FProfileKey = 0;
  uint32_t FNoTestBefore = 0;
  uint32_t FLastChange = 0;
  int32_t FCompletedTests = 0;
  uint32_t FForcedInterval = 0;
  uint32_t FFillerOwed = 0;
  TState FState = hsIdle;
};

} // namespace corvalin
