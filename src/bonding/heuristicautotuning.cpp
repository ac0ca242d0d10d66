/*
 * Raises a channel's bandwidth limit step by step through timed speed tests and takes a step back
 * when a test fails. Process drives it: each call runs the step of the current state, so the
 * timing depends on the environment's ticks. StartTest works out an increment, lets the record of
 * earlier results bend it, saves the old limit and raises it; Test then watches sending rate and
 * latency until it can judge. Successes and failures go into the shared record, which steers the
 * next choice of target, while the test interval stretches after failures and shrinks after gains.
 */
#include "bonding/heuristicautotuning.h"

#include "routingcore/channelconnection.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace corvalin
{

namespace
{

constexpr uint32_t ResetInterval = 3;
constexpr uint32_t TooSlowResetInterval = 10;
constexpr uint32_t FirstGoodInterval = 4;
constexpr uint32_t CongestionInterval = 20;
constexpr uint32_t CongestionQuietCount = 300;
constexpr uint32_t NoTestIncrease = 100;
constexpr uint32_t MinRetargetGap = 10;

// Halving before adding keeps the sum within 32 bits; two odd speeds lose one, so 5 and 7 give 5.
uint32_t Midpoint(uint32_t Low, uint32_t High)
{
  return Low / 2 + High / 2;
}

} // namespace

// The environment is kept by reference and must outlive this object.
THeuristicAutotuning::THeuristicAutotuning(TTunnelChannel& Channel, const TAutotuningEnvironment& Environment,
                                           int32_t ResultCapacity)
    : TCustomChannelAutotuning(Channel), FEnvironment(Environment), FResults(ResultCapacity)
{
}

// The 64-bit parameter lets callers multiply the interval without overflow before it is clamped.
// Repeated quadrupling from 3 gives 12, 48, 192 and ends at 36000, or at 3000 on a slow channel.
void THeuristicAutotuning::SetTestInterval(uint64_t Ticks)
{
  const bool slow = Channel().GetStatus() == csConnectedTooSlow;
  FTestInterval = uint32_t(std::clamp<uint64_t>(Ticks, slow ? 10 : 3, slow ? 3000 : 36000));
}

// Restarts the timing and the first-test flags but keeps the result record, so earlier speeds
// still steer the tests that follow.
void THeuristicAutotuning::Reset()
{
  TTunnelChannel& channel = Channel();
  if (channel.GetBandwidthAutotuning())
    channel.SetMaxBandwidthToWAN(tuning::StartValue(channel));
  SetTestInterval(channel.GetStatus() == csConnectedTooSlow ? TooSlowResetInterval : ResetInterval);
  FFirstAfterReset = true;
  FFirstTest = true;
  FLastTestTick = FEnvironment.Tick();
  FState = hsStart;
}

void THeuristicAutotuning::ComputeIncrement()
{
  // Low latency links take bigger steps.
  const uint32_t average = tuning::AverageLatency(Channel());
  // An average of 9 ms gives 10000, 10 to 29 ms give 5000, and 30 ms or more give 2000.
  const uint32_t limit = average <= 9 ? 10000 : (average >= 30 ? 2000 : 5000);
  FIncrement = tuning::TestIncrement(Channel(), FLastIncrease, FFirstTest, limit);
  // Cleared only after TestIncrement has read it, so a gain feeds one computation; a second one in
  // the same test start sees 0.
  FLastIncrease = 0;
}

int32_t THeuristicAutotuning::Lookup(uint32_t Speed)
{
  int32_t node = FResults.FindOrInsert(Speed);
  if (node != TTuningResultContainer::None)
    return node;
  Log(lsError, "Heuristic Autotuning: Result set is broken!");
  if (FResults.Current() == TTuningResultContainer::None)
    Log(lsError, "ResultSet.CurrentTest is not assigned!");
  // Drops the whole record and tries once more. The result can still be none, which ChooseTarget
  // checks for.
  FResults.Clear();
  return FResults.FindOrInsert(Speed);
}

int32_t THeuristicAutotuning::Retarget(uint32_t Speed)
{
  const uint32_t maximum = Channel().GetMaxBandwidthToWAN();
  const int32_t node = Lookup(Speed);
  // With a limit of 8000, a Speed of 10000 sets the increment to 2000. A Speed of 8000 or less
  // cannot be a target above the limit, so the plain increment decides.
  if (Speed > maximum)
  {
    FIncrement = Speed - maximum;
    return node;
  }
  ComputeIncrement();
  return Lookup(maximum + FIncrement);
}

void THeuristicAutotuning::ChooseTarget()
{
  using TNode = TTuningResultContainer::TNode;
  constexpr int32_t none = TTuningResultContainer::None;
  // Read before Lookup, which may change the current node; the check below needs the node of the
  // earlier test.
  const int32_t previous = FResults.Current();
  const uint32_t maximum = Channel().GetMaxBandwidthToWAN();
  int32_t n = Lookup(maximum + FIncrement);
  if (n == none)
  {
    ComputeIncrement();
    return;
  }
  {
    // A target that failed more often than it succeeded, above one that
    // holds, is tested again as planned.
    const int32_t l = FResults.LowerOf(n);
    const TNode& node = FResults.Node(n);
    if (n == previous && l != none && FResults.Node(l).Failures < FResults.Node(l).Successes &&
        node.Successes < node.Failures)
      return;
  }
  // Each pass may move the target to another node, whose own record is then judged. The pass limit
  // ends a search that keeps moving between speeds, and the last increment stands.
  bool retargeted = true;
  for (int32_t pass = 0; pass < MaxRetargets && retargeted; ++pass)
  {
    retargeted = false;
    if (n == none)
    {
      ComputeIncrement();
      return;
    }
    const TNode& node = FResults.Node(n);
    const int32_t l = FResults.LowerOf(n);
    const int32_t h = FResults.HigherOf(n);
    const TNode* lower = l != none ? &FResults.Node(l) : nullptr;
    const TNode* higher = h != none ? &FResults.Node(h) : nullptr;
    // Holds the speed by value, as Retarget may clear the record the node references point into.
    // Left empty, it ends the search and keeps the target.
    std::optional<uint32_t> to;
    if (node.Successes == 0 && node.Failures == 0)
    {
      // An untested target above a failing speed gives way to that lower speed, which is tested
      // without a further look at its neighbours.
      if (lower != nullptr && lower->Successes < lower->Failures)
      {
        Retarget(lower->Speed);
        return;
      }
      if (higher != nullptr)
      {
        // A higher speed that has not proved itself, untested ones included, leaves this target to
        // be tested; one that holds is tried instead.
        if (higher->Failures >= higher->Successes)
          return;
        to = higher->Speed;
      }
    }
    else if (node.Failures >= node.Successes && node.Successes > 0)
    {
      // At a tie the target is tested again. With 1 success and 2 failures at 12000 and a lower
      // node at 8000, the next target is 10000.
      if (node.Successes < node.Failures)
        to = lower != nullptr ? Midpoint(lower->Speed, node.Speed) : node.Speed / 2;
    }
    else if (node.Failures > 0 && node.Successes == 0)
    {
      // The target has only failed. A lower node that is no better, or untested, is tried next; if
      // the lower one holds, a faster success justifies testing this target again, and otherwise
      // the gap is halved while it is at least 10.
      if (lower != nullptr && lower->Failures >= lower->Successes)
        to = lower->Speed;
      else if (higher != nullptr && higher->Failures < higher->Successes)
        return;
      else if (lower != nullptr && node.Speed - lower->Speed >= MinRetargetGap)
        to = Midpoint(lower->Speed, node.Speed);
    }
    else if (node.Successes > node.Failures && higher != nullptr)
    {
      const int32_t hh = FResults.HigherOf(h);
      if (higher->Successes > 0)
      {
        // The target holds, so a higher speed that holds too is taken. One that fails more often
        // than it succeeds, and more often than this target, is approached by the midpoint.
        if (higher->Successes > higher->Failures)
          to = higher->Speed;
        else if (higher->Successes < higher->Failures && node.Failures < higher->Failures)
        {
          if (higher->Speed - node.Speed < MinRetargetGap)
            return;
          to = Midpoint(node.Speed, higher->Speed);
        }
      }
      else if (hh != none)
      {
        const TNode& highest = FResults.Node(hh);
        // The next speed up never succeeded, but one beyond it may have: with successes at 10000
        // and 12000 and a failure at 11000, the search jumps to 12000. Otherwise it tries 10500.
        if (highest.Failures < highest.Successes)
          to = highest.Speed;
        else
        {
          if (higher->Speed - node.Speed < MinRetargetGap)
            return;
          to = Midpoint(node.Speed, higher->Speed);
        }
      }
    }
    if (to)
    {
      n = Retarget(*to);
      retargeted = true;
    }
  }
}

void THeuristicAutotuning::StartTest(TChannelConnection& Connection)
{
  TTunnelChannel& channel = Channel();
  const uint32_t now = FEnvironment.Tick();
  const int32_t congestion = CongestionReport();
  // A report below the limit becomes the limit. The increment of 0 means no test follows unless
  // ChooseTarget raises it.
  if (congestion > 0 && uint32_t(congestion) < channel.GetMaxBandwidthToWAN())
  {
    channel.SetMaxBandwidthToWAN(uint32_t(congestion));
    FIncrement = 0;
    // Taken: a report kept for ever would cap every later test.
    TCustomChannelAutotuning::ReportCongestion(0);
  }
  else
    ComputeIncrement();
  ChooseTarget();
  uint32_t maximum = channel.GetMaxBandwidthToWAN();
  // A step of a thousandth of the limit or less is not tested: at 50000 it must exceed 50. The
  // first-test flag stays set on this path.
  if (maximum / 1000 >= FIncrement)
  {
    FLastTestTick = now;
    SetTestInterval(uint64_t(FTestInterval) * 4);
    FLastIncrease += NoTestIncrease;
    FState = hsWaiting;
    return;
  }
  const uint32_t capacity = tuning::LinkCapacity(Connection);
  // A capacity of 0 sets no bound, and the 64-bit sum cannot wrap. With a capacity of 100000 and a
  // limit of 98000, an increment of 5000 is cut to 2000; at or above capacity the test is put off.
  if (capacity != 0 && capacity < uint64_t(maximum) + FIncrement)
  {
    if (maximum >= capacity)
    {
      FLastTestTick = now;
      SetTestInterval(uint64_t(FTestInterval) * 2);
      FLastIncrease = 0;
      FState = hsWaiting;
      return;
    }
    FIncrement = capacity - maximum;
  }
  FFirstTest = false;
  tuning::AnnounceSpeedTest(channel, Connection, true);
  Connection.FillerBytesOwed = 0;
  FFillerOwed = 0;
  // Saved before the limit is raised, because Fail goes back to this value.
  FPreTestSpeed = maximum;
  FLastTestTick = now;
  FLastIncrease = 0;
  tuning::TuningLog(channel, "Starting speedtest at ", maximum, " KBit/s, trying an increase of ", FIncrement,
                    " KBit/s");
  maximum += FIncrement;
  channel.SetMaxBandwidthToWAN(maximum);
  FState = hsTesting;
}

void THeuristicAutotuning::Process(TChannelConnection& Connection)
{
  ++FProcessCount;
  TTunnelChannel& channel = Channel();
  const uint32_t now = FEnvironment.Tick();
  switch (FState)
  {
  case hsStart:
    if (channel.GetBandwidthAutotuning() && tuning::Usable(channel.GetStatus()))
    {
      // Once a first test has run, switching autotuning off and on again leads to waiting, so the
      // due time still counts.
      if (FFirstTest)
        StartTest(Connection);
      else
        FState = hsWaiting;
    }
    break;
  case hsTesting:
    Test(Connection, now);
    break;
  case hsBlocked:
    if (tuning::Usable(channel.GetStatus()))
      FState = hsWaiting;
    break;
  case hsWaiting:
    Wait(Connection, now);
    break;
  }
}

void THeuristicAutotuning::Test(TChannelConnection& Connection, uint32_t Now)
{
  TTunnelChannel& channel = Channel();
  // The test was ended elsewhere: nothing is recorded and the interval stays.
  if (!channel.GetSpeedTestRunning())
  {
    FState = hsWaiting;
    return;
  }
  const uint32_t optimal = channel.GetOptimalLatencyBelow();
  const uint32_t average = tuning::AverageLatency(channel);
  const uint32_t sending = tuning::SendingBandwidth(channel);
  uint32_t maximum = channel.GetMaxBandwidthToWAN();
  const uint32_t window = tuning::WindowEstimate(channel);
  if (tuning::QuickCongestionResponse(channel) && window != 0 && window < maximum)
  {
    tuning::TuningLog(channel, "Experiencing congestion, aborting speedtest.");
    // Fail multiplies this by four, so the next test is due 80 ticks later.
    SetTestInterval(CongestionInterval);
    FResults.RecordFailure(Now);
    Fail(Connection, Now);
    return;
  }
  // With an average latency of 40, a test sending at the full limit ends at tick 41; one that does
  // not reach it runs until tick 101.
  if (Now > FLastTestTick + MinTestTicks &&
      (Now > FLastTestTick + MaxTestTicks || (Now > FLastTestTick + average && sending >= maximum)))
  {
    FState = hsWaiting;
    tuning::AnnounceSpeedTest(channel, Connection, false);
    channel.SetSpeedTestPending(false);
    FLastTestTick = Now;
    if (sending < FPreTestSpeed)
    {
      tuning::TuningLog(channel, "Speedtest done, didn't reach even previous speed of ", FPreTestSpeed,
                        " KBit/s but only ", sending, " KBit/s");
      FProcessCount = 0;
      Fail(Connection, Now);
      return;
    }
    if (tuning::LatestLatency(channel) >= optimal || average >= optimal)
    {
      Fail(Connection, Now);
      return;
    }
    if (tuning::KeepReachedSpeed(channel, sending, maximum))
    {
      FLastIncrease = maximum - FPreTestSpeed;
      // A gain brings the next test soon: an average of 50 ms draws from 5 up, though the clamp
      // may raise the result.
      SetTestInterval(FEnvironment.RandomFromTo(average / 10));
    }
    else if (FPreTestSpeed < maximum)
    {
      FLastIncrease = maximum - FPreTestSpeed;
      SetTestInterval(FEnvironment.RandomFromTo(average / 10));
      tuning::TuningLog(channel, "Speedtest done, increased from ", FPreTestSpeed, " KBit/s by ",
                        FLastIncrease, " KBit/s to ", maximum, " KBit/s");
      FResults.RecordSuccess(Now);
    }
    else
    {
      FLastIncrease = 0;
      FFirstAfterReset = false;
      SetTestInterval(uint64_t(FTestInterval) * 4);
      tuning::TuningLog(channel, "Speedtest done, no increase from ", FPreTestSpeed, " KBit/s");
    }
    // Applies to each good test until a failure or a test without gain clears the flag.
    if (FFirstAfterReset)
      SetTestInterval(FirstGoodInterval);
    FProcessCount = 0;
    tuning::CheckMinimumSpeed(channel);
    return;
  }
  if (optimal < average)
  {
    tuning::TuningLog(channel, "Aborting speedtest as latency is too high - optimal is ", optimal,
                      " ms, current average is ", average, " ms");
    FState = hsBlocked;
    FProcessCount = 0;
    Fail(Connection, Now);
    return;
  }
  if (channel.GetStatus() == csConnectedStalled)
    FState = hsBlocked;
  tuning::OweSpeedTestFiller(Connection, maximum, FFillerOwed);
}

// Leaves FState alone, so a caller wanting another state sets it first. The interval grows
// fourfold with each failure, for example from 5 to 20 to 80.
void THeuristicAutotuning::Fail(TChannelConnection& Connection, uint32_t Now)
{
  TTunnelChannel& channel = Channel();
  FResults.RecordFailure(Now);
  FFirstAfterReset = false;
  tuning::RevertSpeedTest(channel, Connection, FPreTestSpeed);
  SetTestInterval(uint64_t(FTestInterval) * 4);
  FLastTestTick = Now;
  FLastIncrease = 0;
  tuning::CheckMinimumSpeed(channel, true);
}

void THeuristicAutotuning::Wait(TChannelConnection& Connection, uint32_t Now)
{
  TTunnelChannel& channel = Channel();
  const int32_t congestion = CongestionReport();
  // A new report below the rate counts against the speed last tested.
  if (congestion > 0 && uint32_t(congestion) < channel.GetMaxBandwidthToWAN() &&
      congestion != FCongestionSeen)
  {
    // After more than 300 calls since Test last zeroed the count, the interval, however long it
    // has grown, is set to 20.
    if (FProcessCount > CongestionQuietCount)
      SetTestInterval(CongestionInterval);
    // The report itself stays for StartTest to take; remembering its value keeps it from counting
    // as a failure on every call.
    FCongestionSeen = congestion;
    FResults.RecordFailure(Now);
    return;
  }
  if (!channel.GetBandwidthAutotuning())
  {
    FState = hsStart;
    return;
  }
  const TChannelStatus status = channel.GetStatus();
  // All conditions must clear before a test starts. When traffic is to be kept low, a limit of
  // 8000 also needs at least 2000 being sent.
  if (status == csConnectedStalled || tuning::PeerTesting(channel) || !tuning::Usable(status) ||
      Now < FLastTestTick + FTestInterval ||
      tuning::AverageLatency(channel) >= channel.GetOptimalLatencyBelow() ||
      (channel.GetMinimizeAutotuningTraffic() &&
       tuning::SendingBandwidth(channel) < channel.GetMaxBandwidthToWAN() / 4))
    return;
  StartTest(Connection);
}

} // namespace corvalin
