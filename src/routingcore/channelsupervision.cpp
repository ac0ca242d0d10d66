#include "routingcore/channelsupervision.h"

#include "foundation/log.h"
#include "routingcore/channelduelist.h"
#include "routingcore/channelgroup.h"
#include "routingcore/channelside.h"
#include "routingcore/stageguard.h"
#include "tunnels/channelautotuning.h"
#include "tunnels/channelfinetuning.h"
#include "tunnels/latencyestimate.h"
#include "tunnels/tunnelchannel.h"

#include <sys/socket.h>

#include <algorithm>
#include <cmath>

namespace corvalin
{

namespace
{

bool GoingAway(TChannelStatus Status)
{
  return Status == csDisconnected || Status == csError || Status == csDisconnecting;
}

// The local capacity of one direction becomes effective when it is set, new,
// and lower than what the peer reported (or the peer reported nothing).
void LocalCapacity(const TChannelWANLink& Link, uint32_t Local, uint32_t Remote, uint32_t& Effective,
                   const char* Direction)
{
  if (Local == 0 || Local == Effective || (Remote != 0 && Local >= Remote))
    return;
  Effective = Local;
  LogFmt(lsInformational, "[WAN] [", Link.Name(), "] New effective physical link capacity ", Direction,
         " WAN (based on local report) is ", Effective, " KBit/s");
}

} // namespace

TChannelSupervision::TChannelSupervision(TChannelSide& Channels, const TChannelSupervisionOptions& Options)
    : FChannels(Channels), FClock(Options.Clock != nullptr ? *Options.Clock : TClockSource::Real()),
      FTCP(Options.TCP != nullptr ? *Options.TCP : TTCPStatisticsReader::Real()),
      FDisconnectAll(Options.DisconnectAll),
      FPingTest(Options.Random != nullptr ? *Options.Random : TRandomSource::Real())
{
}

void TChannelSupervision::SuperviseChannels(uint32_t Tick, int64_t ElapsedMs)
{
  FSumToWAN = 0;
  FSumFromWAN = 0;
  Guarded("232372238129FFF4",
          [&]
          {
            // A drop takes the channel out of the list being walked; walking
            // from the end keeps the indexes of the ones still to come.
            const auto& channels = FChannels.Channels();
            for (size_t i = channels.size(); i-- > 0;)
            {
              // A channel that joined or left since the last count changes
              // its group's.
              CountUsableChannels();
              if (i >= channels.size())
                continue;
              TChannelConnection& connection = *channels[i];
              if (connection.Channel() == nullptr)
              {
                ListIfBusy(connection);
                continue;
              }
              bool kept = false;
              if (!Guarded("A2372399127534F4", [&] { kept = StatusAndCapacities(connection, Tick); }))
              {
                connection.Channel()->SetStatus(csError);
                FChannels.DropChannel(connection);
                continue;
              }
              if (!kept)
                continue;
              if (Tick % StatisticsEveryTicks == 0)
                Guarded("B2372319289C2311", [&] { TCPStatistics(connection, Tick); });
              Guarded("12192A23BC232371",
                      [&]
                      {
                        if (TCustomChannelAutotuning* autotuning = connection.Channel()->GetAutotuning())
                          autotuning->Process(connection);
                      });
              Guarded("23A23F2343BCD211",
                      [&] { FPingTest.Decide(connection, Tick, UsableChannels(connection.Group)); });
              Guarded("1212891A2323D232", [&] { Bandwidth(connection, Tick, ElapsedMs); });
              Guarded("2323A23981258999", [&] { CountersAndProbes(connection, Tick); });
              ListIfBusy(connection);
            }
          });
  FTotalToWAN = FSumToWAN;
  FTotalFromWAN = FSumFromWAN;
}

void TChannelSupervision::ServiceChannels()
{
  // Only the listed channels: one without work would find nothing to do
  // here, nor would one parked until its probe's check. A drop empties its
  // entry; channels listed meanwhile wait for the next step.
  FChannels.ListDueProbeChecks();
  const TChannelDueList& due = FChannels.DueChannels();
  for (size_t i = due.Size(); i-- > 0;)
  {
    TChannelConnection* listed = due.At(i);
    if (listed == nullptr)
      continue;
    TChannelConnection& connection = *listed;
    Guarded("DE23231112AF19A1",
            [&]
            {
              FChannels.CheckProbeTimeout(connection);
              const TSBBSSLVPNSocket* socket = connection.Socket();
              if ((socket != nullptr && socket->HasError()) ||
                  (connection.Channel() != nullptr && connection.Channel()->GetStatus() == csError) ||
                  !FChannels.FlushChannel(connection))
                FChannels.DropChannel(connection);
            });
  }
  FChannels.PruneDueChannels();
}

void TChannelSupervision::ListIfBusy(TChannelConnection& Connection)
{
  // What the pass requested (probes, reports) and what other threads changed
  // (a speed test, an error) goes to the millisecond step; a channel without
  // work would only be walked past there. A hub's idle channels are most of
  // them: listing every one after each tick cost a walk over all of them.
  if (TChannelSide::HasWork(Connection))
    FChannels.MarkDue(Connection);
}

bool TChannelSupervision::StatusAndCapacities(TChannelConnection& Connection, uint32_t Tick)
{
  TTunnelChannel& channel = *Connection.Channel();
  if (GoingAway(channel.GetStatus()) ||
      (FDisconnectAll != nullptr && FDisconnectAll->load(std::memory_order_acquire)))
  {
    FChannels.DropChannel(Connection);
    return false;
  }
  Connection.FlushesThisTick = 0;
  TChannelWANLink* link = Connection.WANLink;
  if (link == nullptr)
    return true;
  const uint32_t localTo = link->CapacityToWAN();
  const uint32_t localFrom = link->CapacityFromWAN();
  const uint32_t maximum = channel.GetMaxBandwidthToWAN();
  // Capacity changes go out at once, bandwidth changes at most every 10 s.
  if (Connection.ReportedCapacityToWAN != localTo || Connection.ReportedCapacityFromWAN != localFrom ||
      (maximum != Connection.ReportedMaxBandwidth &&
       Tick >= Connection.LastReportTick + MaxBandwidthReportTicks))
  {
    Connection.CapacityReportPending = true;
    Connection.ReportedCapacityToWAN = localTo;
    Connection.ReportedCapacityFromWAN = localFrom;
    Connection.ReportedMaxBandwidth = maximum;
    Connection.LastReportTick = Tick;
  }
  LocalCapacity(*link, localTo, Connection.RemoteCapacityToWAN, Connection.EffectiveCapacityToWAN, "to");
  LocalCapacity(*link, localFrom, Connection.RemoteCapacityFromWAN, Connection.EffectiveCapacityFromWAN,
                "from");
  return true;
}

int32_t TChannelSupervision::StabilitySample(const TSocketPerformanceHistory& History, bool Stalled)
{
  const TSocketPerformanceHistory::TLossTally& tally = History.Tally();
  if (tally.Counted == 0)
    return 100;
  const int64_t penalty = Stalled ? int64_t(3) * tally.Counted
                                  : int64_t(3) * tally.Heavy + int64_t(2) * tally.Medium + tally.Light;
  return 100 - int32_t(std::lround(double(penalty) / 3.0 / double(tally.Counted) * 100.0));
}

void TChannelSupervision::TCPStatistics(TChannelConnection& Connection, uint32_t Tick)
{
  TSBBSSLVPNSocket* socket = Connection.Socket();
  if (socket == nullptr)
    return;
  TTunnelChannel& channel = *Connection.Channel();
  TTCPInfo info;
  uint32_t sent = 0;
  uint32_t lost = 0;
  if (!FTCP.ReadTCPInfo(socket->Handle(), info))
    return;

  TChannelSocketFigures& figures = channel.SocketFigures;
  const tcp_info& tcp = info.Standard;
  figures.CongestionWindow.store(tcp.tcpi_snd_cwnd, std::memory_order_relaxed);
  const uint64_t windowBytes = uint64_t(tcp.tcpi_snd_cwnd) * tcp.tcpi_snd_mss;
  figures.WindowBytes.store(uint32_t(std::min<uint64_t>(windowBytes, UINT32_MAX)), std::memory_order_relaxed);
  // Bytes per millisecond of round trip, as KBit/s; no round trip yet, no rate.
  const uint32_t rate =
      tcp.tcpi_rtt == 0
          ? 0
          : uint32_t(std::min<double>(std::round(double(windowBytes) / (double(tcp.tcpi_rtt) / 1000.0) * 8.0),
                                      double(UINT32_MAX)));
  figures.WindowRate.store(rate, std::memory_order_relaxed);
  const uint32_t average = uint32_t(std::lround(
      (double(figures.WindowRateAverage.load(std::memory_order_relaxed)) * 9.0 + double(rate)) / 10.0));
  figures.WindowRateAverage.store(average, std::memory_order_relaxed);
  DeliveredRate(Connection, TCPBytesAcked(info), Tick);

  if (channel.GetBandwidthAutotuning() && !channel.GetSpeedTestRunning())
  {
    const uint32_t congestion = channel.GetFinetuning()->GetQuickCongestionResponse() ? rate : average;
    TCustomChannelAutotuning* autotuning = channel.GetAutotuning();
    if (autotuning != nullptr && congestion < channel.GetMaxBandwidthToWAN())
      autotuning->ReportCongestion(int32_t(std::min<uint32_t>(congestion, INT32_MAX)));
  }

  // Loss needs the kernel's per-socket counters; the window figures, which
  // the autotuning steers by, do not.
  if (!FTCP.ReadPacketCounters(socket->Handle(), sent, lost))
    return;
  TSocketPerformanceHistory& history = Connection.History;
  const bool sampled = sent != 0;
  if (sampled)
  {
    const int32_t loss = int32_t(std::min<double>(std::round(double(lost) / double(sent) * 100.0), 100.0));
    history.AddInterval(tcp.tcpi_rtt, tcp.tcpi_rttvar, loss);
  }
  const int32_t previous = channel.GetLinkStability();
  const int32_t stability = StabilitySample(history, channel.GetStatus() == csConnectedStalled);
  const int32_t newest = history.LatestLoss();
  channel.SetPacketLossAndLinkStability(newest, stability);
  // Without a new sample the history has not moved: nothing to report.
  if (sampled)
    LossTrend(Connection, newest, stability, previous);
}

void TChannelSupervision::DeliveredRate(TChannelConnection& Connection, uint64_t Acked, uint32_t Tick)
{
  TChannelSocketFigures& figures = Connection.Channel()->SocketFigures;
  const int descriptor = Connection.Socket()->Handle();
  // A new socket (a resumed channel) counts from 0 again; a kernel without
  // the field gives 0 throughout.
  const bool comparable = descriptor == Connection.AckedDescriptor && Acked >= Connection.AckedBytesSeen &&
                          Tick > Connection.AckedTickSeen && Connection.AckedBytesSeen != 0;
  const uint64_t rate =
      comparable ? (Acked - Connection.AckedBytesSeen) * 8 / (uint64_t(Tick - Connection.AckedTickSeen) * 100)
                 : 0;
  figures.DeliveredRate.store(uint32_t(std::min<uint64_t>(rate, UINT32_MAX)), std::memory_order_relaxed);
  Connection.AckedDescriptor = descriptor;
  Connection.AckedBytesSeen = Acked;
  Connection.AckedTickSeen = Tick;
}

void TChannelSupervision::LossTrend(TChannelConnection& Connection, int32_t Loss, int32_t Stability,
                                    int32_t Previous)
{
  const TMovingAverageRing& losses = Connection.History.Loss();
  bool above = Loss > losses.Average();
  bool below = Loss < losses.Average();
  for (int32_t back = 1; back <= 5; ++back)
  {
    above = above && Loss > losses.GetRecent(back);
    below = below && Loss < losses.GetRecent(back);
  }
  const std::string prefix = Connection.Channel()->LogPrefix();
  if (above && Stability < Previous)
    LogFmt(lsWarning, prefix, "Degraded channel performance due to continued ", Loss,
           "% packet loss on the WAN link, link stability reduced to ", Stability, "%");
  else if (above)
    LogFmt(lsInformational, prefix, "Degraded channel performance due to ", Loss,
           "% packet loss on the WAN link");
  else if (below && Loss != 0)
    LogFmt(lsInformational, prefix, "Packet loss on WAN link has dropped to ", Loss, "%");
  else if (below)
    Log(lsInformational, prefix + "There no longer is packet loss on the WAN link");
}

void TChannelSupervision::Bandwidth(TChannelConnection& Connection, uint32_t Tick, int64_t ElapsedMs)
{
  TTunnelChannel& channel = *Connection.Channel();
  // Bytes x 8 per millisecond is KBit/s.
  channel.SetCurrentBandwidthFromWAN(uint32_t(int64_t(Connection.BytesReceivedThisTick) * 8 / ElapsedMs));
  channel.SetCurrentBandwidthToWAN(uint32_t(int64_t(Connection.BytesSentThisTick) * 8 / ElapsedMs));
  FSumToWAN += channel.GetCurrentBandwidthToWAN();
  FSumFromWAN += channel.GetCurrentBandwidthFromWAN();

  TChannelSocketFigures& figures = channel.SocketFigures;
  uint32_t budget = std::max<uint32_t>(
      uint32_t(int64_t(std::max(channel.GetSmoothedBandwidthToWAN(), 0)) * 1280 / 1000), MinimumSendBudget);
  TSBBSSLVPNSocket* socket = Connection.Socket();
  if (socket != nullptr && socket->Handle() != Connection.FiguresDescriptor)
  {
    Connection.FiguresDescriptor = socket->Handle();
    Connection.SendQueueLevelSeen = -1;
    Connection.SendBufferSizeSeen = -1;
    Connection.KernelUnsentSeen = -1;
    Connection.WrittenSinceUnsentSeen = true;
  }
  // Nothing written since the kernel's queue was last seen empty: it still
  // is. The kernel grows a send buffer only as sent data is acknowledged,
  // so its size stays too; it is read again once a second all the same.
  const bool quiet = Connection.BytesSentThisTick == 0 && Connection.SendQueueLevelSeen == 0;
  // An empty queue's sample moves the smoothed level until its step (an
  // eighth of it) is below one byte; from then on the sample changes
  // nothing and need not be taken.
  TLatencyEstimate next{channel.GetSmoothedSendQueue(), 0};
  const bool settled = UpdateLatencyEstimate(next, 0) == channel.GetSmoothedSendQueue();
  if (!quiet || !settled)
    FChannels.UpdateSendQueueLevel(Connection);
  if (socket != nullptr)
  {
    // The buffer's size caps a budget above the minimum (the kernel never
    // grants less than that) and measures how full a queue is, in whole
    // percent: the few bytes an emptied queue's smoothed level keeps are 0 %
    // of any buffer. An idle channel needs neither, and a hub holds
    // thousands of them: its size is asked again as soon as either needs
    // it, which is this tick's level.
    const bool used = budget > MinimumSendBudget ||
                      int64_t(channel.GetSmoothedSendQueue()) * 100 >= int64_t(MinimumSendBudget);
    if (!used)
      Connection.SendBufferSizeSeen = -1;
    else if (!quiet || Connection.SendBufferSizeSeen < 0 || Tick % StatisticsEveryTicks == 0)
    {
      int size = 0;
      socklen_t length = sizeof size;
      Connection.SendBufferSizeSeen =
          getsockopt(socket->Handle(), SOL_SOCKET, SO_SNDBUF, &size, &length) == 0 && size > 0 ? size : 0;
      if (Connection.SendBufferSizeSeen > 0)
        figures.SendBufferSize.store(uint32_t(size), std::memory_order_relaxed);
    }
    if (Connection.SendBufferSizeSeen > 0)
      budget = std::min(budget, uint32_t(Connection.SendBufferSizeSeen));
  }
  figures.SendBudget.store(budget, std::memory_order_relaxed);
  FChannels.UpdatePacingLimit(Connection);
}

void TChannelSupervision::CountersAndProbes(TChannelConnection& Connection, uint32_t Tick)
{
  TTunnelChannel& channel = *Connection.Channel();
  Connection.BytesReceivedThisTick = 0;
  Connection.BytesSentThisTick = 0;
  const bool usable = channel.GetStatus() == csConnected;
  if (Connection.Group != nullptr && usable != Connection.ChannelUsable)
    Connection.Group->UsableChannels += usable ? 1 : -1;
  Connection.ChannelUsable = usable;
  Connection.Cost = channel.GetCost();
  if (Connection.ProbePending)
    return;
  // An idle channel that saves traffic probes once a second, except in a
  // ping test, which needs every sample it can get.
  const bool idle = channel.GetStatus() != csConnectedPingTest &&
                    channel.GetFinetuning()->GetSaveTrafficWhenIdle() &&
                    channel.GetSmoothedBandwidthToWAN() <= int32_t(IdleBandwidthKBit) &&
                    channel.GetSmoothedBandwidthFromWAN() <= int32_t(IdleBandwidthKBit);
  if (idle && Tick % StatisticsEveryTicks != 0)
    return;
  Connection.ProbeID = Connection.NextProbeID();
  Connection.ProbeSendTimes[Connection.ProbeID & 0xFF] = uint16_t(uint64_t(FClock.Milliseconds()) & 0xFFFF);
  Connection.ProbePending = true;
}

const int32_t* TChannelSupervision::UsableChannels(const TChannelGroup* Group) const
{
  return Group != nullptr ? &Group->UsableChannels : nullptr;
}

void TChannelSupervision::CountUsableChannels()
{
  // Between joins and drops the counts follow each channel's own change
  // (CountersAndProbes): only a moved list needs them counted again.
  if (FCounted && FCountedVersion == FChannels.ListVersion())
    return;
  FCounted = true;
  FCountedVersion = FChannels.ListVersion();
  const auto& channels = FChannels.Channels();
  for (const auto& connection : channels)
    if (connection->Group != nullptr)
      connection->Group->UsableChannels = 0;
  for (const auto& connection : channels)
    if (connection->Group != nullptr && connection->ChannelUsable)
      ++connection->Group->UsableChannels;
}

} // namespace corvalin
