/*
 * Steers a channel's rate toward the WAN from latency and throughput samples, one Process call at
 * a time. Process refreshes the smoothed latency, lets the handler of the current state move the
 * rate, then stores the result in the active link profile. Reset reads that stored rate to choose
 * where the next test begins, so the profile has to be selected with SetLinkProfile before Reset.
 * A non-zero FForcedInterval ties the too-slow path to the running test and lets that test end
 * once the minimum rate is reached.
 */
#include "bonding/hybridautotuning.h"

#include "routingcore/channelconnection.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace corvalin
{

namespace
{

constexpr uint32_t AbortAfterTicks = 50;
constexpr uint32_t SettleTicks = 30;
constexpr uint32_t RetestDelayTicks = 25;
constexpr uint32_t IdleRetestAfterTicks = 96000;
constexpr uint32_t IdleTicksBeforeRetest = 48000;
constexpr uint32_t IdleSendingKBit = 15;
constexpr uint32_t PassiveFloor = 32;

} // namespace

// FProfiles is declared before FProfile and therefore already exists when its entry 0 is created
// here.
THybridAutotuning::THybridAutotuning(TTunnelChannel& Channel, const TAutotuningEnvironment& Environment)
    : TCustomChannelAutotuning(Channel), FEnvironment(Environment), FProfile(&FProfiles[0])
{
}

void THybridAutotuning::Reset()
{
  TTunnelChannel& channel = Channel();
  if (channel.GetBandwidthAutotuning())
  {
    const bool minimize = channel.GetMinimizeAutotuningTraffic();
    // Without a remembered rate the test begins at half the start value. With LastMax 8000 the
    // other branch begins at 4000, and with minimized traffic it goes straight to passive.
    if (!minimize && FProfile->LastMax == 0)
    {
      FState = hsIdle;
      channel.SetMaxBandwidthToWAN(tuning::StartValue(channel) / 2);
    }
    else
    {
      channel.SetMaxBandwidthToWAN(FProfile->LastMax != 0 ? FProfile->LastMax / 2
                                                          : tuning::StartValue(channel));
      FState = minimize ? hsPassive : hsIdle;
    }
  }
  FForcedInterval = 0;
  // A count of 0 makes the next StartTest clear FBestMeasured and sends the next successful test
  // through settling again.
  FCompletedTests = 0;
}

void THybridAutotuning::ReportCongestion(int32_t Value)
{
  TCustomChannelAutotuning::ReportCongestion(Value);
  tuning::CutToWindowOnCongestion(Channel());
}

void THybridAutotuning::SetLinkProfile(int32_t Key, uint32_t Value)
{
  FProfileKey = Key;
  // A new key gets a zeroed profile. Map entries do not move, so the pointer survives later
  // insertions.
  FProfile = &FProfiles[Key];
  if (Value == FProfile->LastReported)
    return;
  FProfile->LargestReported = std::max(FProfile->LargestReported, Value);
  // Only a drop rescales the rate: 8000 with the report going from 100 to 50 becomes 4000. Value
  // being smaller also means the divisor is not zero.
  if (FProfile->HighestMax != 0 && Value < FProfile->LastReported)
  {
    TTunnelChannel& channel = Channel();
    const double scaled =
        double(channel.GetMaxBandwidthToWAN()) * double(Value) / double(FProfile->LastReported);
    channel.SetMaxBandwidthToWAN(uint32_t(std::nearbyint(scaled)));
  }
  FProfile->LastReported = Value;
}

void THybridAutotuning::Process(TChannelConnection& Connection)
{
  TTunnelChannel& channel = Channel();
  if (!channel.GetBandwidthAutotuning() || !tuning::Usable(channel.GetStatus()))
    return;
  const uint32_t now = FEnvironment.Tick();
  const uint32_t capacity = tuning::LinkCapacity(Connection);
  tuning::CheckMinimumSpeed(channel, true);
  if (channel.GetStatus() == csConnectedTooSlow)
    ForceTestWhileTooSlow(now, capacity);

  const int32_t average = int32_t(tuning::AverageLatency(channel));
  // The first sample seeds the average, later ones weigh a quarter: 40 followed by 80 gives (120 +
  // 80) / 4 = 50.
  FSmoothedLatency = FLatencyStarted ? (3 * FSmoothedLatency + average) / 4 : average;
  FLatencyStarted = true;

  switch (FState)
  {
  case hsIdle:
    StartTest(Connection, now);
    break;
  case hsTesting:
    Test(Connection, now, capacity);
    break;
  case hsSettling:
    if (!tuning::PeerTesting(channel) && uint32_t(average) < channel.GetOptimalLatencyBelow() &&
        now - FLastChange > SettleTicks)
    {
      // Widened to 64 bits because three times a large rate would overflow 32 bits.
      channel.SetMaxBandwidthToWAN(uint32_t(uint64_t(channel.GetMaxBandwidthToWAN()) * 3 / 4));
      FState = hsIdle;
      FNoTestBefore = now + RetestDelayTicks;
    }
    break;
  case hsPassive:
    Passive(now, capacity);
    break;
  }
  const uint32_t maximum = channel.GetMaxBandwidthToWAN();
  // Stored after the state handler so that cuts made in this call are remembered too.
  FProfile->LastMax = maximum;
  FProfile->HighestMax = std::max(FProfile->HighestMax, maximum);
}

// Runs before the state switch, so a forced test can start in the same Process call. The wait
// doubles with each forced test, 1, 2, 4 up to 512 and then 600; a value of 4 means 40 ticks since
// the last start. If no test is forced, a rate back at the minimum restores csConnected.
void THybridAutotuning::ForceTestWhileTooSlow(uint32_t Now, uint32_t Capacity)
{
  TTunnelChannel& channel = Channel();
  FForcedInterval = std::max<uint32_t>(FForcedInterval, 1);
  if (!tuning::PeerTesting(channel) && FState == hsPassive && (Now - FTestStart) / 10 >= FForcedInterval &&
      !(Capacity != 0 && channel.GetMaxBandwidthToWAN() >= Capacity))
  {
    FState = hsIdle;
    // A start time in the past lifts the retest delay that settling may have left.
    FNoTestBefore = FTestStart;
    Log(lsInformational, channel.LogPrefix() + "Forcing new Speedtest");
    FForcedInterval = std::min(FForcedInterval * 2, MaxForcedInterval);
  }
  else if (channel.GetMaxBandwidthToWAN() >= channel.GetMinBandwidthToWAN())
    channel.SetStatus(csConnected);
}

void THybridAutotuning::StartTest(TChannelConnection& Connection, uint32_t Now)
{
  TTunnelChannel& channel = Channel();
  // A refusal leaves the state idle, so the next Process call simply tries again.
  if (tuning::PeerTesting(channel) || Now < FNoTestBefore ||
      tuning::AverageLatency(channel) >= channel.GetOptimalLatencyBelow())
    return;
  tuning::TuningLog(channel, "Starting incremental speedtest at ", channel.GetMaxBandwidthToWAN(), " kbit");
  FTestStart = Now;
  tuning::AnnounceSpeedTest(channel, Connection, true);
  Connection.FillerBytesOwed = 0;
  FFillerOwed = 0;
  // Later tests begin with the current rate as best, so one that ends at once keeps it. The first
  // begins at 0, which Test reads as nothing measured.
  FBestMeasured = FCompletedTests > 0 ? double(channel.GetMaxBandwidthToWAN()) : 0.0;
  FStep = 0;
  FState = hsTesting;
  FLastChange = Now;
}

void THybridAutotuning::StopTest(TChannelConnection& Connection)
{
  tuning::AnnounceSpeedTest(Channel(), Connection, false);
  FState = hsPassive;
}

void THybridAutotuning::Test(TChannelConnection& Connection, uint32_t Now, uint32_t Capacity)
{
  TTunnelChannel& channel = Channel();
  const uint32_t optimal = channel.GetOptimalLatencyBelow();
  const uint32_t average = tuning::AverageLatency(channel);
  const uint32_t maximum = channel.GetMaxBandwidthToWAN();
  const uint32_t sending = tuning::SendingBandwidth(channel);
  if (optimal < average)
  {
    // The link is full: the best rate measured on the way up is the one.
    const uint32_t best = uint32_t(std::lround(FBestMeasured));
    // StopTest sets hsPassive, so it has to come before the assignment that may choose hsSettling.
    StopTest(Connection);
    if (best != 0)
    {
      ++FCompletedTests;
      tuning::TuningLog(channel, "Speedtest done, ", best, " kbit/s reached.");
      FState = FCompletedTests > 1 ? hsPassive : hsSettling;
      FLastChange = Now;
      channel.SetMaxBandwidthToWAN(best);
    }
    else
    {
      Log(lsWarning,
          channel.LogPrefix() +
              "Speedtest could not determine a suitable bandwidth. Passive Autotuning will be used.");
      channel.SetMaxBandwidthToWAN(tuning::StartValue(channel));
    }
    return;
  }
  // With a maximum of 10000 a sample of 8900 is too low, since 89000 < 90000. FLastChange is not
  // moved by rate steps, so the 50 ticks run from the start of the test.
  if (uint64_t(tuning::LatestSendingBandwidth(channel)) * 10 < uint64_t(maximum) * 9 &&
      Now - FLastChange > AbortAfterTicks)
  {
    const TChannelFineTuning* finetuning = channel.GetFinetuning();
    if (finetuning != nullptr && finetuning->GetLogSpeedtests())
      Log(lsDebug, channel.LogPrefix() +
                       "Speed increase does not result in more usable bandwidth. Aborting speedtest");
    channel.SetMaxBandwidthToWAN(sending);
    FBestMeasured = double(sending);
    StopTest(Connection);
    return;
  }
  if (FForcedInterval != 0 && maximum >= channel.GetMinBandwidthToWAN())
  {
    Log(lsNotice, channel.LogPrefix() + "Speedtest reached required Bandwidth, stopping.");
    // Without a known capacity the rate that reached the minimum stays.
    if (Capacity != 0)
      channel.SetMaxBandwidthToWAN(Capacity);
    StopTest(Connection);
    // Clearing the interval also restarts the doubling at 1 for the next slow phase.
    FForcedInterval = 0;
    return;
  }

  // A sample counts only if the channel used at least half of its allowance, 5000 of 10000, while
  // latency was low. The latest such sample replaces the one before, even a higher one.
  if (sending >= maximum / 2 && tuning::LatestLatency(channel) < optimal)
    FBestMeasured = double(sending);
  int32_t base = 0;
  // With an optimum of 100, a smoothed latency of 76 shrinks a step of 400 to 300 and adds a base
  // of 4.
  if (int64_t(FSmoothedLatency) * 4 > int64_t(optimal) * 3)
  {
    FStep -= FStep / 4;
    base = 4;
  }
  else
  {
    // Steady means a change within 5 or a tenth, whichever is larger. A step of 16 then grows to
    // 18; the added 1 gets it away from 0.
    if (std::abs(FSmoothedLatency - FPreviousLatency) <= std::max(5, FSmoothedLatency / 10))
      FStep += FStep / 16 + 1;
    base = int64_t(FSmoothedLatency) * 2 > int64_t(optimal) ? 16 : 32;
  }
  FStep = std::min(FStep, MaxStep);
  // Summed in 64 bits so that the comparison with the capacity cannot see a wrapped value.
  const uint64_t next = uint64_t(maximum) + uint32_t(base) + uint32_t(FStep);
  if (Capacity != 0 && next >= Capacity)
  {
    Log(lsWarning, channel.LogPrefix() + "Reached theoretical limit for WAN speed, stopping speedtest.");
    channel.SetMaxBandwidthToWAN(Capacity);
    StopTest(Connection);
  }
  else
  {
    channel.SetMaxBandwidthToWAN(uint32_t(std::min<uint64_t>(next, UINT32_MAX)));
    tuning::OweSpeedTestFiller(Connection, channel.GetMaxBandwidthToWAN(), FFillerOwed);
  }
  FPreviousLatency = FSmoothedLatency;
}

void THybridAutotuning::Passive(uint32_t Now, uint32_t Capacity)
{
  TTunnelChannel& channel = Channel();
  const uint32_t optimal = channel.GetOptimalLatencyBelow();
  const uint32_t average = tuning::AverageLatency(channel);
  const uint32_t latest = tuning::LatestLatency(channel);
  const uint32_t start = tuning::StartValue(channel);
  // Counts consecutive passive calls with little traffic; one busy call starts it over.
  FIdle = tuning::SendingBandwidth(channel) > IdleSendingKBit ? 0 : FIdle + 1;
  // Only the state changes here. The rest of this call still tunes passively and StartTest runs on
  // the next one.
  if (!tuning::PeerTesting(channel) && average < optimal && !channel.GetMinimizeAutotuningTraffic() &&
      Now - FTestStart > IdleRetestAfterTicks && FIdle > IdleTicksBeforeRetest)
    FState = hsIdle;
  const uint32_t best = uint32_t(std::lround(FBestMeasured));
  if (latest > optimal)
  {
    // The start value is the lower bound: best 3000, start 5000 and rate 9000 give 5000.
    const uint32_t fallback = best <= start ? start : best;
    if (fallback < channel.GetMaxBandwidthToWAN())
      channel.SetMaxBandwidthToWAN(fallback);
  }

  // Read again because the fallback may just have lowered it. If nothing limits the channel and
  // the rate is raised, the best value follows by a twentieth: 1000 with a new rate of 1200
  // becomes 1010.
  const uint32_t maximum = channel.GetMaxBandwidthToWAN();
  const bool limited = (Capacity != 0 && maximum >= Capacity) || average >= optimal || latest >= optimal;
  if (limited)
  {
    if (tuning::QueueBacksUp(channel, average))
    {
      if (best != 0 && best < maximum)
        channel.SetMaxBandwidthToWAN(best);
      else
        tuning::LowerGently(channel, PassiveFloor);
      if (channel.GetMaxBandwidthToWAN() < channel.GetMinBandwidthToWAN())
      {
        // Process checks this status before it calls ForceTestWhileTooSlow, which is how a forced
        // test comes about.
        channel.SetMaxBandwidthToWAN(channel.GetMinBandwidthToWAN() / 2);
        channel.SetStatus(csConnectedTooSlow);
      }
    }
  }
  else if (tuning::RaisePassively(channel, Capacity) != 0)
    FBestMeasured = 0.95 * FBestMeasured + 0.05 * double(channel.GetMaxBandwidthToWAN());
  if (Capacity != 0 && Capacity < channel.GetMaxBandwidthToWAN())
    channel.SetMaxBandwidthToWAN(Capacity);
}

} // namespace corvalin
