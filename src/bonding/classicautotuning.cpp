/*
 * Finds a channel's rate by raising its maximum for a while and judging the rate and latency that
 * result. Each call of Process caps the maximum at the link's capacity, then either starts a test
 * that is due or carries on the running one. StartTest saves the old maximum, which Revert needs
 * to undo a failed test. The channel's last probe time serves both as the start of a running test
 * and as the base for the next one, so each outcome sets it anew.
 */
#include "bonding/classicautotuning.h"

#include "routingcore/channelconnection.h"

#include <algorithm>
#include <cmath>

namespace corvalin
{

namespace
{

constexpr uint32_t ResetTestInterval = 10;
constexpr uint32_t MaxIncrement = 2000;

uint32_t Times4(uint32_t Ticks)
{
  // Widened to 64 bits and capped, so that a large interval does not wrap to a short one.
  return uint32_t(std::min<uint64_t>(uint64_t(Ticks) * 4, UINT32_MAX));
}

} // namespace

TClassicAutotuning::TClassicAutotuning(TTunnelChannel& Channel, const TAutotuningEnvironment& Environment)
    : TCustomChannelAutotuning(Channel), FEnvironment(Environment)
{
  RestartAtStartValue();
}

void TClassicAutotuning::RestartAtStartValue()
{
  TTunnelChannel& channel = Channel();
  if (channel.GetBandwidthAutotuning())
    channel.SetMaxBandwidthToWAN(tuning::StartValue(channel));
}

void TClassicAutotuning::Reset()
{
  ClassicReset();
}

void TClassicAutotuning::ClassicReset()
{
  RestartAtStartValue();
  SetTestInterval(ResetTestInterval);
  FFirstTest = true;
  // Counting from now makes the first test after a reset wait a full interval.
  Channel().SetLastProbeTime(FEnvironment.Tick());
}

void TClassicAutotuning::SetTestInterval(uint32_t Ticks)
{
  // The channel keeps the limits: 10..36000, 10..3000 while too slow.
  Channel().SetProbeInterval(Ticks);
}

void TClassicAutotuning::Process(TChannelConnection& Connection)
{
  ClassicProcess(Connection);
}

void TClassicAutotuning::ClassicProcess(TChannelConnection& Connection)
{
  TTunnelChannel& channel = Channel();
  const uint32_t now = FEnvironment.Tick();
  if (!channel.GetBandwidthAutotuning())
  {
    // Switched off in the middle of a test: the peer must not wait for an
    // end that would never come.
    if (channel.GetSpeedTestRunning())
      Revert(Connection, now);
    return;
  }
  if (!tuning::Usable(channel.GetStatus()))
    return;
  const uint32_t capacity = tuning::LinkCapacity(Connection);
  // A capacity of 0 sets no limit. The cap also applies during a test, so RunTest may see a lower
  // maximum than StartTest set.
  if (capacity != 0 && capacity < channel.GetMaxBandwidthToWAN())
    channel.SetMaxBandwidthToWAN(capacity);
  if (!channel.GetSpeedTestRunning())
    StartTest(Connection, now);
  else
    RunTest(Connection, now);
}

uint32_t TClassicAutotuning::Increment() const
{
  return tuning::TestIncrement(Channel(), FLastIncrease, FFirstTest, MaxIncrement);
}

void TClassicAutotuning::StartTest(TChannelConnection& Connection, uint32_t Now)
{
  TTunnelChannel& channel = Channel();
  const uint32_t maximum = channel.GetMaxBandwidthToWAN();
  // These refusals leave the probe time alone, so a test that is due is tried again at the next
  // call. With traffic minimised, a maximum of 8000 KBit/s is tested only while at least 2000 are
  // being sent.
  if (tuning::PeerTesting(channel) || Now < channel.GetLastProbeTime() + channel.GetProbeInterval() ||
      tuning::AverageLatency(channel) >= channel.GetOptimalLatencyBelow() ||
      (channel.GetMinimizeAutotuningTraffic() && tuning::SendingBandwidth(channel) < maximum / 4))
    return;
  FPreTestSpeed = maximum;
  // Set before the capacity check, so that a channel already at its capacity waits a whole
  // interval instead of asking again at each call.
  channel.SetLastProbeTime(Now);
  uint32_t increment = Increment();
  const uint32_t capacity = tuning::LinkCapacity(Connection);
  if (capacity != 0 && capacity < maximum + increment)
  {
    // At the link's capacity already: nothing to test until the next turn.
    if (maximum >= capacity)
      return;
    // With a capacity of 10000 and a maximum of 9500 KBit/s, an increment of 2000 shrinks to 500.
    increment = capacity - maximum;
  }
  FIncrement = increment;
  FFirstTest = false;
  tuning::AnnounceSpeedTest(channel, Connection, true);
  // Filler still owed from an earlier test must not count towards this one.
  FFillerOwed = 0;
  Connection.FillerBytesOwed = 0;
  tuning::TuningLog(channel, "Starting speedtest at ", maximum, " KBit/s, trying an increase of ", increment,
                    " KBit/s");
  // Increment has already used the last increase. Clearing it here means only a test that succeeds
  // sets a new one to build on.
  FLastIncrease = 0;
  channel.SetMaxBandwidthToWAN(maximum + increment);
}

void TClassicAutotuning::RunTest(TChannelConnection& Connection, uint32_t Now)
{
  TTunnelChannel& channel = Channel();
  const uint32_t last = channel.GetLastProbeTime();
  const uint32_t average = tuning::AverageLatency(channel);
  const uint32_t optimal = channel.GetOptimalLatencyBelow();
  const uint32_t sending = tuning::SendingBandwidth(channel);
  uint32_t maximum = channel.GetMaxBandwidthToWAN();
  // The test runs on through tick 20 in any case, then up to tick 100 while it is younger than the
  // average latency value or the sending rate is still below the raised maximum. Past tick 100 it
  // is judged even if the maximum was not reached.
  const bool goesOn = Now <= last + MinTestTicks ||
                      (Now <= last + MaxTestTicks && (Now <= last + average || sending < maximum));
  if (goesOn)
  {
    // While the test runs, only an average above the optimum aborts it; at the end, an average
    // equal to the optimum already fails.
    if (optimal < average)
    {
      tuning::TuningLog(channel, "Aborting speedtest as latency is too high - optimal is ", optimal,
                        " ms, current average is ", average, " ms");
      Revert(Connection, Now);
      return;
    }
    tuning::OweSpeedTestFiller(Connection, maximum, FFillerOwed);
    return;
  }

  tuning::AnnounceSpeedTest(channel, Connection, false);
  channel.SetSpeedTestPending(false);
  channel.SetLastProbeTime(Now);
  const uint32_t window = tuning::WindowEstimate(channel);
  // A test passes only without congestion, with at least the old speed reached, and with both the
  // latest and the average latency below the optimum. A window estimate of 0 does not count as
  // congestion.
  bool failed = true;
  if (tuning::QuickCongestionResponse(channel) && window != 0 && window < maximum)
    tuning::TuningLog(channel, "Experiencing congestion, aborting speedtest.");
  else if (sending < FPreTestSpeed)
    tuning::TuningLog(channel, "Speedtest done, didn't reach even previous speed of ", FPreTestSpeed,
                      " KBit/s but only ", sending, " KBit/s");
  else
    failed = tuning::LatestLatency(channel) >= optimal || average >= optimal;
  if (failed)
  {
    Revert(Connection, Now);
    return;
  }

  tuning::KeepReachedSpeed(channel, sending, maximum);
  // Judged on the maximum as it stands after the reached speed was kept. Going from 4000 to 5000
  // KBit/s records an increase of 1000, from which the next test's increment is derived.
  if (FPreTestSpeed < maximum)
  {
    FLastIncrease = maximum - FPreTestSpeed;
    // An average latency of 80 ms asks for 8 to 16 ticks, and the channel lifts anything below 10
    // to 10, so successful tests follow each other quickly.
    SetTestInterval(FEnvironment.RandomFromTo(average / 10));
    tuning::TuningLog(channel, "Speedtest done, increased from ", FPreTestSpeed, " KBit/s by ", FLastIncrease,
                      " KBit/s to ", maximum, " KBit/s");
  }
  else
  {
    FLastIncrease = 0;
    // No gain makes tests rarer: an interval of 50 ticks becomes 200, up to the channel's limit.
    SetTestInterval(Times4(channel.GetProbeInterval()));
    tuning::TuningLog(channel, "Speedtest done, no increase from ", FPreTestSpeed, " KBit/s");
  }
  tuning::CheckMinimumSpeed(channel);
}

void TClassicAutotuning::Revert(TChannelConnection& Connection, uint32_t Now)
{
  TTunnelChannel& channel = Channel();
  // Ends the test at the speed saved by StartTest. It also serves the case where autotuning is
  // switched off during a test, so it must not depend on RunTest having judged the result.
  tuning::RevertSpeedTest(channel, Connection, FPreTestSpeed);
  SetTestInterval(Times4(channel.GetProbeInterval()));
  channel.SetLastProbeTime(Now);
  // Without a last increase the next test starts again from a fraction of the rate instead of
  // doubling a step that has just failed.
  FLastIncrease = 0;
  tuning::CheckMinimumSpeed(channel, true);
}

} // namespace corvalin
