// The per-tick pass over the connected channels, from the last to the first,
// every 100 ms on the routing core thread. For each channel, every step under
// its own guard:
//
//   status and capacities  disconnected, in error, disconnecting or all
//                          tunnels going down: dropped; a changed local link
//                          capacity reported to the peer at once, a changed
//                          MaxBandwidthToWAN at most every 100 ticks; the
//                          lower of the local and remote capacities effective
//   TCP statistics         every 10th tick: congestion window and its rate,
//                          congestion reports to the autotuning, loss and
//                          round trip into the history, link stability over
//                          the whole history, loss trend lines
//   autotuning             the algorithm's periodic step
//   ping test              the status decisions (TChannelPingTest)
//   bandwidth              bytes of the tick as KBit/s, unsent bytes (asked
//                          of the kernel only after the channel sent or
//                          while bytes were unsent), send budget and socket
//                          send buffer (asked only while the budget is above
//                          its minimum or bytes wait: then after a send and
//                          once a second)
//   counters and probes    per-tick counters cleared; a probe requested every
//                          tick, or every 10th on an idle channel that saves
//                          traffic and is not in a ping test
//
// An exception in the first step puts the channel in csError and drops it;
// in the others it only ends that step for that channel. The pass also sums
// the channels' current bandwidths into the thread's totals.
#pragma once

#include "foundation/monotonicclock.h"
#include "foundation/randomgenerator.h"
#include "routingcore/channelpingtest.h"
#include "routingcore/movingaveragering.h"
#include "routingcore/tcpstatisticsreader.h"

#include <atomic>
#include <cstdint>

namespace corvalin
{

class TChannelConnection;
class TChannelGroup;
class TChannelSide;

struct TChannelSupervisionOptions
{
  const TClockSource* Clock = nullptr;              // the machine's when null
  const TRandomSource* Random = nullptr;            // the process generator when null
  TTCPStatisticsReader* TCP = nullptr;              // the kernel's when null
  const std::atomic<bool>* DisconnectAll = nullptr; // never when null
};

class TChannelSupervision
{
public:
  static constexpr uint32_t StatisticsEveryTicks = 10;
  static constexpr uint32_t MaxBandwidthReportTicks = 100;
  static constexpr uint32_t IdleBandwidthKBit = 20;
  static constexpr uint32_t MinimumSendBudget = 4096;
  // Loss at or above these counts 3, 2, 1 against the link stability.
  static constexpr int32_t HeavyLoss = TSocketPerformanceHistory::HeavyLoss;
  static constexpr int32_t MediumLoss = TSocketPerformanceHistory::MediumLoss;
  static constexpr int32_t LightLoss = TSocketPerformanceHistory::LightLoss;

  TChannelSupervision(TChannelSide& Channels, const TChannelSupervisionOptions& Options);

  // One pass at Tick, ElapsedMs after the last one.
  void SuperviseChannels(uint32_t Tick, int64_t ElapsedMs);

  // The main loop's millisecond step for every channel with work
  // (TChannelSide::HasWork, as the tick's pass found it or a read, write or
  // intake since listed it), from the last
  // listed to the first: unanswered probes raise the latency, a socket in error or a
  // channel in csError is dropped, the rest flushed with their control
  // commands (probes, replies, ping test news, capacity reports).
  void ServiceChannels();

  // KBit/s over all channels at the last pass.
  uint32_t TotalBandwidthToWAN() const { return FTotalToWAN; }
  uint32_t TotalBandwidthFromWAN() const { return FTotalFromWAN; }

  // Stability from the history: 100 less the loss penalties of every second
  // that has a round-trip value (3 each while Stalled), from the history's
  // tally.
  static int32_t StabilitySample(const TSocketPerformanceHistory& History, bool Stalled);

private:
  // Lists a channel with work for the millisecond step.
  void ListIfBusy(TChannelConnection& Connection);
  // False when the channel was dropped.
  bool StatusAndCapacities(TChannelConnection& Connection, uint32_t Tick);
  void TCPStatistics(TChannelConnection& Connection, uint32_t Tick);
  // The rate the peer acknowledged since the last reading (Acked: the
  // connection's acknowledged bytes now).
  void DeliveredRate(TChannelConnection& Connection, uint64_t Acked, uint32_t Tick);
  void LossTrend(TChannelConnection& Connection, int32_t Loss, int32_t Stability, int32_t Previous);
  void Bandwidth(TChannelConnection& Connection, uint32_t Tick, int64_t ElapsedMs);
  void CountersAndProbes(TChannelConnection& Connection, uint32_t Tick);
  // The channels of Group that are usable (as of their last tick) among the
  // side's channels, as the ping test reads them during a pass: counted into
  // each group when the side's list moved (a join or a drop, also within a
  // pass) and followed as channels change; a count over every channel for
  // each channel made the pass grow with the square of the channels, and a
  // count every pass was a good part of an idle hub's time.
  const int32_t* UsableChannels(const TChannelGroup* Group) const;
  void CountUsableChannels();

  TChannelSide& FChannels;
  const TClockSource& FClock;
  TTCPStatisticsReader& FTCP;
  const std::atomic<bool>* FDisconnectAll;
  TChannelPingTest FPingTest;
  uint32_t FTotalToWAN = 0;
  uint32_t FTotalFromWAN = 0;
  uint32_t FSumToWAN = 0;
  uint32_t FSumFromWAN = 0;
  bool FCounted = false;
  uint64_t FCountedVersion = 0;
};

} // namespace corvalin
