// What every bandwidth autotuning algorithm shares: where it reads the time,
// its random draws and the CPU load, the channel figures it decides on
// (latencies, sending rate, congestion-window estimates, send-queue fill),
// and the steps that several algorithms take alike (announcing a speed test
// to the peer, owing filler traffic, the minimum-speed status rules, the
// log lines that LogSpeedtests switches on).
//
// Units: ticks of 100 ms, KBit/s, ms. Everything here runs on the routing
// core thread and allocates nothing unless it logs.
#pragma once

#include "foundation/cpuloadmeter.h"
#include "foundation/log.h"
#include "foundation/monotonicclock.h"
#include "foundation/randomgenerator.h"
#include "tunnels/tunnelchannel.h"

#include <cstdint>
#include <functional>

namespace corvalin
{

class TChannelConnection;

struct TAutotuningEnvironment
{
  // Ticks are its milliseconds div 100. Null: the process-wide tick count.
  const TClockSource* Clock = nullptr;
  // Null: the process-wide xorshift generator.
  const TRandomSource* Random = nullptr;
  // The router's CPU load; empty: never high.
  std::function<TCPULoadFigures()> CPULoad;

  uint32_t Tick() const;
  // A value in [Low, 2 x Low): Low + ((Low x x) >> 32) for the next draw x.
  uint32_t RandomFromTo(uint32_t Low) const;
  // A core above 95 % or the average above 70 %, with the daemon using at
  // least OwnLoadOfBusy percent of a core itself (or its share unknown).
  static constexpr int32_t OwnLoadOfBusy = 50;
  bool HighCPULoad() const;

  // The daemon's: process tick, process generator, the router's CPU load
  // meter (no load while none is published).
  static const TAutotuningEnvironment& Real();
};

// The figures an algorithm decides on.
namespace tuning
{
// Latency: the latest sample and the smoothed average (ms).
uint32_t LatestLatency(const TTunnelChannel& Channel);
uint32_t AverageLatency(const TTunnelChannel& Channel);
// Sending rate: the smoothed one and the last tick's sample (KBit/s).
uint32_t SendingBandwidth(const TTunnelChannel& Channel);
uint32_t LatestSendingBandwidth(const TTunnelChannel& Channel);
// The rate the TCP congestion window allows, now and smoothed (KBit/s).
uint32_t WindowEstimate(const TTunnelChannel& Channel);
uint32_t SmoothedWindowEstimate(const TTunnelChannel& Channel);
// What the link delivered per second between the last two readings of the
// socket's acknowledged bytes (KBit/s, 0: not known).
uint32_t DeliveredRate(const TTunnelChannel& Channel);
// The smoothed unsent bytes of the channel socket against its send buffer,
// 0..100 percent.
int32_t SendQueueFill(const TTunnelChannel& Channel);
// The effective physical capacity of the link to WAN (0: none known).
uint32_t LinkCapacity(const TChannelConnection& Connection);

// Lowers MaxBandwidthToWAN by max(1, Max div 200), not below Floor; never
// raises it.
void LowerGently(TTunnelChannel& Channel, uint32_t Floor);

// How a raise toward the congestion window goes.
struct TWindowRaise
{
  uint32_t Step = 0;
  uint32_t Limit = 0;
  int32_t FillBelow = 0;
  // Only the instant estimate bounds the raise. The smoothed one moves a
  // tenth of the way once a second, so a rate that may grow by a fifth per
  // tick would wait for it most of the time.
  bool InstantWindow = false;
};
// The channel uses nearly all of MaxBandwidthToWAN: the smoothed rate or
// the last tick's sample is at least 95 % of it. The sample counts because
// the smoothed rate needs about a second to catch up with every raise, and
// a link is only busy up to what it is allowed.
bool UsesItsBandwidth(const TTunnelChannel& Channel);
// The channel uses its bandwidth, the congestion-window estimates are above
// it and the send queue fill is below FillBelow: raises it by up to Step (1
// near the optimal latency, smaller at high latencies, then 1..Limit) toward
// the window estimates. The new rate, 0 when none.
uint32_t RaiseTowardWindow(TTunnelChannel& Channel, const TWindowRaise& Raise);
// The passive rule's raise, shared by the passive and hybrid variants: a
// fiftieth of the link's capacity (or of the current rate when the capacity
// is unknown), at most 200, while the send queue is below 10 %.
uint32_t RaisePassively(TTunnelChannel& Channel, uint32_t Capacity);
// The send queue backs up: (Average above the optimal latency and the queue
// more than half full) or the queue full, and the rate above 32 KBit/s.
bool QueueBacksUp(const TTunnelChannel& Channel, uint32_t Average);

// A congestion report with QuickCongestionResponse (autotuning on, no
// speed test): with the send queue more than half full the rate is cut at
// once to the larger congestion-window estimate, from 91 % fill on to the
// instant one.
void CutToWindowOnCongestion(TTunnelChannel& Channel);

// Speed tests: the flag, the command the peer sees (23 started, 24 ended)
// and the filler that fills the link up to the tested rate.
void AnnounceSpeedTest(TTunnelChannel& Channel, TChannelConnection& Connection, bool Started);
// What the routing core still has to send this tick so that data and filler
// together reach Target KBit/s (with a sixteenth to spare, so that the
// smoothed rate, which only approaches a steady rate from below, gets
// there). LastOwed is the caller's record of what it owed last tick.
void OweSpeedTestFiller(TChannelConnection& Connection, uint32_t Target, uint32_t& LastOwed);

// The increment of a speed test: twice the last increase, at most half the
// rate and at most Limit; without one (0) a share of the rate, half for the
// first test, then a fifth (MinimizeAutotuningTraffic) or a twentieth, at
// most 100. At least 1.
uint32_t TestIncrement(const TTunnelChannel& Channel, uint32_t LastIncrease, bool FirstTest, uint32_t Limit);
// A failed test: the revert line, the rate back to PreTest when lower,
// command 24 and both test flags off.
void RevertSpeedTest(TTunnelChannel& Channel, TChannelConnection& Connection, uint32_t PreTest);
// A test that ended below its target keeps what was sent: the line, and
// Maximum and the channel's rate down to Sending. True when it was lowered.
bool KeepReachedSpeed(TTunnelChannel& Channel, uint32_t Sending, uint32_t& Maximum);

// The minimum-speed rules after a test: csConnected below
// MinBandwidthToWAN becomes csConnectedTooSlow (a warning); csConnectedTooSlow
// at or above it becomes csConnected (a line when logging). NotBack skips
// the way back.
void CheckMinimumSpeed(TTunnelChannel& Channel, bool NotBack = false);

// The line "[VPN] [tunnel] [channel] " + pieces, at Informational, only with
// the fine-tuning's LogSpeedtests.
template <typename... TArgs>
void TuningLog(const TTunnelChannel& Channel, const TArgs&... Args)
{
  const TChannelFineTuning* finetuning = Channel.GetFinetuning();
  if (finetuning != nullptr && finetuning->GetLogSpeedtests())
    LogFmt(lsInformational, Channel.LogPrefix(), Args...);
}

// A status the algorithms work in: csConnected or csConnectedTooSlow.
inline bool Usable(TChannelStatus Status)
{
  return Status == csConnected || Status == csConnectedTooSlow;
}

inline uint32_t StartValue(const TTunnelChannel& Channel)
{
  return Channel.GetFinetuning() != nullptr ? Channel.GetFinetuning()->GetSpeedtestStartValue() : 512;
}
inline bool QuickCongestionResponse(const TTunnelChannel& Channel)
{
  return Channel.GetFinetuning() != nullptr && Channel.GetFinetuning()->GetQuickCongestionResponse();
}
// The peer runs a ping test or a speed test of its own.
inline bool PeerTesting(const TTunnelChannel& Channel)
{
  return Channel.GetRemotePingTestRunning() || Channel.GetRemoteSpeedTestRunning();
}
} // namespace tuning

} // namespace corvalin
