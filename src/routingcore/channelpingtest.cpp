/*
 * Moves a connected channel between its testing, waiting, usable, too slow and stalled states, at
 * most one transition per Decide call. Start opens a test, EndTest judges it, and UseIfFastEnough
 * picks the status once the latency is accepted. What must last between ticks lives in the
 * TTunnelChannel, and the command for the peer is left in the connection's PendingCommand, so the
 * class itself holds just a random source.
 */
#include "routingcore/channelpingtest.h"

#include "foundation/log.h"
#include "foundation/randomgenerator.h"
#include "routingcore/channelconnection.h"
#include "tunnels/customtunnel.h"
#include "tunnels/tunnelchannel.h"

#include <algorithm>
#include <string>

namespace corvalin
{

namespace
{

int32_t LatencyAverage(const TTunnelChannel& Channel)
{
  return Channel.GetLatencyEstimate().Mean;
}

bool FastEnough(const TTunnelChannel& Channel)
{
  return Channel.GetMaxBandwidthToWAN() >= Channel.GetMinBandwidthToWAN();
}

} // namespace

// Negative averages count as 0, and 64-bit arithmetic keeps the product from overflowing. An
// average of 120 gives 24 ticks with autotuning and 3 without; 600 would give 120 and 18, which
// the limits cut to 50 and 10.
uint32_t TChannelPingTest::TestLength(int32_t LatencyAverage, bool MaxLatencyAutotuning)
{
  const int64_t average = std::max<int64_t>(LatencyAverage, 0);
  if (MaxLatencyAutotuning)
    return uint32_t(std::clamp<int64_t>(average * 20 / 100, 10, 50));
  return uint32_t(std::clamp<int64_t>(average * 3 / 100, 3, 10));
}

// Also restarts a stuck test. The average begins anew from the current latency, so earlier samples
// do not weigh on the result, and a command still pending is replaced.
void TChannelPingTest::Start(TTunnelChannel& Channel, TChannelConnection& Connection, uint32_t Tick)
{
  Channel.SetPingTestStart(Tick);
  Channel.SetStatus(csConnectedPingTest);
  Channel.ResetLatencyAverage(int32_t(Channel.GetLatency()));
  Connection.PendingCommand = CommandStarted;
}

// Back-dates the last probe instead of storing a due time. At tick 1000 with an interval of 80 and
// an average of 50, a hub stores 925 and is due at 1005, the other end stores 970 and is due at
// 1050.
void TChannelPingTest::ScheduleProbe(TTunnelChannel& Channel, uint32_t Tick)
{
  const TCustomTunnel* tunnel = Channel.GetOwningTunnel();
  const bool hub = tunnel != nullptr && tunnel->Getmaster();
  const uint32_t average = uint32_t(std::max(LatencyAverage(Channel), 0));
  // The next probe is due that many ticks from now.
  Channel.SetLastProbeTime(Tick - Channel.GetProbeInterval() + (hub ? average / 10 : average));
}

// A null count and a count of 0 both mean that the group has no usable channel, so a slow channel
// is taken rather than none.
void TChannelPingTest::UseIfFastEnough(TTunnelChannel& Channel, const int32_t* UsableChannels,
                                       const char* Fast, const char* NoAlternative, const char* TooSlow)
{
  const std::string prefix = Channel.LogPrefix();
  if (FastEnough(Channel))
  {
    Log(lsInformational, prefix + Fast);
    Channel.SetStatus(csConnected);
  }
  else if (UsableChannels == nullptr || *UsableChannels == 0)
  {
    Log(lsInformational, prefix + NoAlternative);
    Channel.SetStatus(csConnected);
  }
  else
  {
    Log(lsInformational, prefix + TooSlow);
    Channel.SetStatus(csConnectedTooSlow);
  }
}

void TChannelPingTest::EndTest(TTunnelChannel& Channel, TChannelConnection& Connection, uint32_t Tick,
                               const int32_t* UsableChannels)
{
  Channel.SetPingTestLatency(uint32_t(std::max(LatencyAverage(Channel), 0)));
  if (Channel.GetMaxLatencyAutotuning())
  {
    // Works from the optimal latency as it stood before the retuning below: 20 gives 200, raised
    // to 250; 60 gives 600; 400 gives 4000, cut to 3000.
    Channel.SetMaxLatency(Channel.GetOptimalLatencyBelow() * 10);
    if (Channel.GetMaxLatency() < 250)
      Channel.SetMaxLatency(250);
    else if (Channel.GetMaxLatency() > 3000)
      Channel.SetMaxLatency(3000);
    Channel.AutotuneOptimalLatency();
    LogFmt(lsInformational, Channel.LogPrefix(), "New maximum latency after autotuning is ",
           Channel.GetMaxLatency(), "ms");
    LogFmt(lsInformational, Channel.LogPrefix(), "New optimal latency after autotuning is below ",
           Channel.GetOptimalLatencyBelow(), "ms");
  }
  const uint32_t latency = Channel.GetPingTestLatency();
  const uint32_t maximum = Channel.GetMaxLatency();
  if (latency > maximum)
  {
    LogFmt(lsWarning, Channel.LogPrefix(), "Ping test ended, latency is ", latency,
           "ms, but maximum allowed is ", maximum, "ms! Channel won't be used for now.");
    // The status stays csConnectedPingTest, so moving the start time is enough to begin another
    // round. No end command is queued for the peer, and the average runs on without a reset.
    Channel.SetPingTestStart(Tick);
    return;
  }
  Connection.PendingCommand = CommandEnded;
  const std::string ended = "Ping test ended, latency is " + std::to_string(latency) +
                            "ms, maximum allowed is " + std::to_string(maximum);
  // No probe is scheduled on this way out; Decide does that once the peer's test is over.
  if (Channel.GetRemotePingTestRunning())
  {
    Log(lsInformational, Channel.LogPrefix() + ended + "ms. Waiting for remote.");
    Channel.SetStatus(csConnectedPingTestWait);
    return;
  }
  UseIfFastEnough(Channel, UsableChannels, (ended + "ms, using channel.").c_str(),
                  (ended + "ms, minimum speed not reached, but no alternatives, using channel.").c_str(),
                  (ended + "ms, but minimum required speed is not reached, not using channel.").c_str());
  ScheduleProbe(Channel, Tick);
}

void TChannelPingTest::Decide(TChannelConnection& Connection, uint32_t Tick, const int32_t* UsableChannels)
{
  TTunnelChannel* channel = Connection.Channel();
  if (channel == nullptr)
    return;
  TTunnelChannel& c = *channel;
  const TChannelStatus status = c.GetStatus();
  const int32_t average = LatencyAverage(c);
  const uint32_t maximum = c.GetMaxLatency();
  const bool remoteTesting = c.GetRemotePingTestRunning();

  // Strictly more than the wait: entered at tick 1000, the test restarts at 1601. This rule comes
  // first, so it wins even when the peer finishes at that very tick.
  if (status == csConnectedPingTestWait && c.GetStatusChangeTick() + WaitForPeerTicks < Tick)
  {
    Log(lsInformational, c.LogPrefix() + "Stuck in test, restarting ping test");
    Start(c, Connection, Tick);
  }
  else if ((status == csConnected || status == csConnectedTooSlow || status == csConnectedStalled) &&
           remoteTesting)
  {
    // The two test states are left out of the condition, otherwise a running test would begin
    // again at every tick while the peer is testing.
    Log(lsInformational, c.LogPrefix() + "Remote is doing pingtest, doing one, too.");
    Start(c, Connection, Tick);
  }
  else if (status == csConnectedPingTestWait && !remoteTesting)
  {
    UseIfFastEnough(
        c, UsableChannels, "Remote is done with pingtest, using channel.",
        "Remote is done with pingtest, minimum speed not reached, but no alternatives, using channel.",
        "Remote is done with pingtest, but minimum required speed is not reached, not using channel.");
    // Between one and two latency averages, so that the channels of a
    // tunnel do not probe in step.
    const uint32_t base = uint32_t(std::max(average, 0));
    // Must be set before ScheduleProbe, which subtracts it. An average of 40 draws from 40 to 80,
    // and an average of 0 skips the draw.
    c.SetProbeInterval(base == 0 ? 0 : FRandom.NextInRange(base, 2 * base));
    ScheduleProbe(c, Tick);
  }
  else if (status == csConnected && average >= 0 && uint32_t(average) > maximum)
  {
    LogFmt(lsWarning, c.LogPrefix(), "Average latency is ", average, "ms, maximum allowed is ", maximum,
           "ms, channel stalled.");
    // With bandwidth autotuning 200 is then halved to 100, while 80 would give 40 and is held at
    // 48.
    c.SetStatus(csConnectedStalled);
    if (c.GetBandwidthAutotuning())
      c.SetMaxBandwidthToWAN(std::max(c.GetMaxBandwidthToWAN() / 2, MinimumStalledBandwidth));
  }
  else if (status == csConnectedStalled && (average < 0 || uint32_t(average) < maximum))
  {
    // An average equal to the maximum changes nothing either way, as stalling needs more and
    // recovery needs less. The latency logged is the current one, not the average compared.
    const std::string dropped = "Latency dropped to " + std::to_string(c.GetLatency()) +
                                "ms, maximum allowed is " + std::to_string(maximum);
    if (c.GetMaxLatencyAutotuning())
    {
      Log(lsInformational, c.LogPrefix() + dropped + "ms, starting ping test");
      Start(c, Connection, Tick);
    }
    else if (FastEnough(c))
    {
      Log(lsInformational, c.LogPrefix() + dropped + "ms, channel can be used again");
      c.SetStatus(csConnected);
      c.ResetLatencyAverage(int32_t(c.GetLatency()));
    }
    else
    {
      LogFmt(lsWarning, c.LogPrefix(), dropped, "ms, but minimum required speed of ",
             c.GetMinBandwidthToWAN(), " KBit/s is not reached, not using channel.");
      c.SetStatus(csConnectedTooSlow);
    }
  }
  else if (status == csConnectedPingTest)
  {
    // The length is worked out again at each tick from the running average, so it can shift during
    // the test. Started at 500 with a steady average of 120 and autotuning, the test ends at tick
    // 524.
    if (c.GetPingTestStart() + TestLength(average, c.GetMaxLatencyAutotuning()) > Tick)
      return;
    EndTest(c, Connection, Tick, UsableChannels);
  }
}

} // namespace corvalin
