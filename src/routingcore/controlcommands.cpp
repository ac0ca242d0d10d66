// The control commands of the two ends of a channel: executing what the peer
// sent, and queueing this side's replies, probes, pending commands, capacity
// reports and speed-test filler after every flush.
#include "foundation/log.h"
#include "routingcore/channelside.h"
#include "routingcore/channelsilence.h"
#include "tunnels/channelfinetuning.h"
#include "tunnels/customtunnel.h"
#include "tunnels/targettraffictotals.h"
#include "tunnels/tunnelchannel.h"

#include <algorithm>

namespace corvalin
{

namespace
{

constexpr int32_t PingBytes = 12;

} // namespace

int32_t TChannelSide::TunnelTarget(const TChannelConnection& Connection) const
{
  // A connection without a group counts its control traffic under target -1.
  return Connection.Group != nullptr ? Connection.Group->TargetID() : -1;
}

void TChannelSide::CountControl(int32_t Source, int32_t Destination, uint32_t Bytes)
{
  FHooks.CountTraffic(Source, Destination, Bytes);
  // Control commands carry no user data: their bytes are overhead only, and
  // the targets' byte totals stay those of the traffic they carry.
  if (FTraffic != nullptr)
    FTraffic->CountTraffic(Source, Destination, Bytes, 0, 1);
}

std::string TChannelSide::TunnelName(const TChannelConnection& Connection) const
{
  // The group's tunnel is asked first. A connection without one falls back on the tunnel that owns
  // its channel, and with neither the name is empty, so log prefixes then show empty brackets.
  const TCustomTunnel* tunnel = Connection.Group != nullptr ? Connection.Group->Tunnel() : nullptr;
  if (tunnel != nullptr)
    return tunnel->GetTunnelName();
  const TTunnelChannel* channel = Connection.Channel();
  return channel != nullptr && channel->GetOwningTunnel() != nullptr
             ? channel->GetOwningTunnel()->GetTunnelName()
             : std::string();
}

// Splits received packets on the header's control flag: user data goes to the group as a slice,
// control commands are parsed and executed. False comes back only when a control command fails to
// parse. PayloadBytes is set before the split, so the caller gets it in every case.
bool TChannelSide::HandleTunnelPacket(TChannelConnection& Connection, const uint8_t* Packet, uint32_t Length,
                                      uint32_t& PayloadBytes)
{
  if (Connection.Channel() != nullptr)
    Connection.Channel()->SetLastActivity(Now());
  TTunnelHeader header;
  const uint32_t headerLength = ReadTunnelHeader(Packet, header);
  PayloadBytes = header.PayloadLength;
  if (!header.IsControlCommand)
  {
    // A slice needs both a flow id to belong to and a group to reassemble it; without either the
    // payload goes no further, yet the packet still counts as handled.
    if (header.HasFlowID && Connection.Group != nullptr)
      Connection.Group->ReceiveSlice(header, Packet + headerLength, header.PayloadLength);
    return true;
  }
  // The peer is the source here; QueueCommand counts the opposite direction. Counting comes before
  // parsing, so a command that turns out corrupt is counted too.
  CountControl(TunnelTarget(Connection), FControlTargetID, header.PayloadLength);
  TControlCommand command;
  if (ParseControlCommand(Packet, Length, command) != crOK)
  {
    CorruptStream(Connection, Packet, Length);
    return false;
  }
  ExecuteCommand(Connection, command, Packet, Length);
  return true;
}

void TChannelSide::CorruptStream(TChannelConnection&, const uint8_t* Packet, uint32_t Length)
{
  // Both 16-bit words are read low byte first, so bytes 34 12 (hex) give 0x1234. Packet must hold
  // at least four bytes, whatever Length says. This method only logs; the false returned by
  // HandleTunnelPacket is what tells the caller.
  const uint32_t flags = uint32_t(Packet[2]) | (uint32_t(Packet[3]) << 8);
  if (flags == ControlCommandFlags)
    Log(lsError, "Previous packet internal command");
  LogFmt(lsError, "Got corrupted data inside unencrypted VPN stream (4) ",
         uint32_t(Packet[0]) | (uint32_t(Packet[1]) << 8), " ", Length);
}

void TChannelSide::ExecuteCommand(TChannelConnection& Connection, const TControlCommand& Command,
                                  const uint8_t* Packet, uint32_t Length)
{
  TTunnelChannel* channel = Connection.Channel();
  const uint32_t a = Command.Arguments[0];
  switch (Command.Code)
  {
  case ccPingRequest:
    // Probe ids are one byte; anything else is not ours to echo.
    if (a <= 0xFF)
      Connection.PingReplyQueue.Push(int32_t(a));
    break;
  case ccPingReply:
  {
    // The id indexes ProbeSendTimes and ProbeSendLags, which are filled under one-byte ids, so a
    // larger value from the peer must be dropped before it is used.
    if (a > 0xFF)
      break;
    // Noted even when the round trip below is discarded: any answer moves the point from which
    // OldestUnansweredProbe searches, and may end a silence.
    Connection.AnsweredProbeID = a;
    if (EndChannelSilence(Connection))
      LogChannelSilence(Connection, SilencePrefix(Connection));
    // Clock and stamp are both cut to 16 bits, and the subtraction survives a wrap between them:
    // sent at 65500 and answered at 36 gives 72 ms.
    const int16_t rtt = int16_t(uint16_t(uint64_t(Milliseconds()) & 0xFFFF) - Connection.ProbeSendTimes[a]);
    // A reply older than 32767 ms measures nothing: its stamp has wrapped.
    if (rtt >= 0)
    {
      Connection.SetLatency(rtt, LagSince(Connection.ProbeSendLags[a], uint32_t(rtt)));
      NoteProbeRoundTrip(Connection, rtt);
    }
    break;
  }
  case ccPingTestStarted:
  case ccPingTestEnded:
    if (channel != nullptr)
      channel->SetRemotePingTestRunning(Command.Code == ccPingTestStarted);
    break;
  case ccSpeedTestStarted:
  case ccSpeedTestEnded:
    if (channel != nullptr)
      channel->SetRemoteSpeedTestRunning(Command.Code == ccSpeedTestStarted);
    break;
  case ccCapacityReport:
  {
    // The arguments come in the order SendControlCommands writes them, and the directions are as
    // the peer sees them.
    const uint32_t toWAN = Command.Arguments[0];
    const uint32_t fromWAN = Command.Arguments[1];
    const uint32_t maximum = Command.Arguments[2];
    const std::string prefix = "[VPN] [" + TunnelName(Connection) + "] [" + Connection.Name() + "] ";
    if (toWAN == 0 && fromWAN == 0)
      LogFmt(lsInformational, prefix, "Remote side has reported a maximum channel bandwidth of ", maximum,
             " KBit/s to us");
    else
      LogFmt(lsInformational, prefix,
             "Remote side has reported an expected maximum link capacity from/to WAN of ", fromWAN, "/",
             toWAN, " KBit/s, and a maximum channel bandwidth of ", maximum, " KBit/s to us");
    // What the peer takes from its WAN limits what this side sends.
    const bool toChanged = fromWAN != Connection.RemoteCapacityToWAN;
    // Both comparisons must run before the two assignments below, which overwrite the values they
    // compare with.
    const bool fromChanged = toWAN != Connection.RemoteCapacityFromWAN;
    // The directions cross over: if the peer reports 20000 to and 50000 from its WAN, this side
    // stores 50000 as the remote limit to WAN and 20000 as the one from WAN.
    Connection.RemoteCapacityToWAN = fromWAN;
    Connection.RemoteCapacityFromWAN = toWAN;
    // What the peer can send at most is what this channel can receive at most.
    if (channel != nullptr)
      channel->SetMaxBandwidthFromWAN(maximum);
    if (TChannelWANLink* link = Connection.WANLink)
    {
      // The remote figure takes effect only if it changed and is below the local capacity, or no
      // local one is set (0). A remote 50000 replaces a local 100000 but leaves the effective
      // value alone when the local capacity is 40000.
      const uint32_t localTo = link->CapacityToWAN();
      if (toChanged && Connection.RemoteCapacityToWAN != Connection.EffectiveCapacityToWAN &&
          (localTo == 0 || localTo > Connection.RemoteCapacityToWAN))
      {
        Connection.EffectiveCapacityToWAN = Connection.RemoteCapacityToWAN;
        LogFmt(lsInformational, "[WAN] [", link->Name(),
               "] New effective physical link capacity to WAN (based on remote report) is ",
               Connection.EffectiveCapacityToWAN, " KBit/s");
      }
      const uint32_t localFrom = link->CapacityFromWAN();
      if (fromChanged && Connection.RemoteCapacityFromWAN != Connection.EffectiveCapacityFromWAN &&
          (localFrom == 0 || localFrom > Connection.RemoteCapacityFromWAN))
      {
        Connection.EffectiveCapacityFromWAN = Connection.RemoteCapacityFromWAN;
        LogFmt(lsInformational, "[WAN] [", link->Name(),
               "] New effective physical link capacity from WAN (based on remote report) is ",
               Connection.EffectiveCapacityFromWAN, " KBit/s");
      }
    }
    break;
  }
  case ccDataPlanReport:
    LogFmt(lsInformational, "[VPN] [", TunnelName(Connection), "] [", Connection.Name(),
           "] Remote side has reported ", a, " MB left on the data plan assigned to the WAN module used");
    break;
  case ccFlowAcknowledgements:
    // The whole packet is passed on, because the acknowledgement records are read from it and not
    // from the parsed arguments.
    if (Connection.Group != nullptr)
      Connection.Group->ProcessAckRecords(Packet, Length);
    break;
  default:
    // The filler and codes this side does not know are only counted.
    break;
  }
}

void TChannelSide::QueueCommand(TChannelConnection& Connection, uint32_t Code, const uint32_t* Arguments,
                                uint32_t Count, int32_t Tag)
{
  // The buffer is sized for ControlCommandMaxArguments arguments, so Count must not exceed that.
  uint8_t packet[ControlCommandBaseBytes + 4 * ControlCommandMaxArguments];
  const uint32_t size = WriteControlCommand(packet, Code, Arguments, Count);
  CountControl(FControlTargetID, TunnelTarget(Connection), size);
  Connection.WriteTunnelPacket(packet, size, Tag);
}

// Ping replies go first and need the least room. The pending command, the probe and the capacity
// report follow only if there is room for them; each keeps its pending mark until it has been
// queued, so whatever does not fit waits for a later call.
void TChannelSide::SendControlCommands(TChannelConnection& Connection)
{
  int32_t space = Connection.GetSendBufferSpace();
  int32_t id = 0;
  // Space is tested before Pop, so an id leaves the queue only when its reply can be queued. With
  // 30 bytes free two replies go out and 6 bytes remain.
  while (space >= PingBytes && Connection.PingReplyQueue.Pop(id))
  {
    const uint32_t argument = uint32_t(id);
    QueueCommand(Connection, ccPingReply, &argument, 1, TagPingReply);
    space -= PingBytes;
  }
  // This one test covers all three commands below; space is not reduced between them.
  if (space < CommandRoom)
    return;
  // Zero stands for no pending command.
  if (Connection.PendingCommand != 0)
  {
    QueueCommand(Connection, Connection.PendingCommand, nullptr, 0, TagPendingCommand);
    Connection.PendingCommand = 0;
  }
  if (Connection.ProbePending)
  {
    // The id on the wire is the low byte of the running number, so probe 300 goes out as 44 and
    // reuses the stamps of slot 44.
    const uint32_t probe = Connection.ProbeID & 0xFF;
    // The stamps are written before the request is queued and before ProbePending is cleared,
    // since the reply and the timeout check both look them up by this id.
    Connection.ProbeSendTimes[probe] = uint16_t(uint64_t(Milliseconds()) & 0xFFFF);
    Connection.ProbeSendLags[probe] = LagStamp();
    QueueCommand(Connection, ccPingRequest, &probe, 1, TagPingRequest);
    Connection.ProbePending = false;
  }
  if (Connection.CapacityReportPending)
  {
    // The order is fixed by the reader in ExecuteCommand: capacity to WAN, capacity from WAN,
    // maximum channel bandwidth.
    const uint32_t report[3] = {Connection.ReportedCapacityToWAN, Connection.ReportedCapacityFromWAN,
                                Connection.Channel() != nullptr ? Connection.Channel()->GetMaxBandwidthToWAN()
                                                                : 0};
    QueueCommand(Connection, ccCapacityReport, report, 3, TagCapacityReport);
    LogCapacityReport(Connection, report);
    Connection.CapacityReportPending = false;
  }
}

void TChannelSide::LogCapacityReport(TChannelConnection& Connection, const uint32_t Report[3])
{
  const TTunnelChannel* channel = Connection.Channel();
  // Unlike reports received from the peer, reports sent are logged only when the channel's
  // fine-tuning asks for speed-test logs.
  if (channel == nullptr || channel->GetFinetuning() == nullptr ||
      !channel->GetFinetuning()->GetLogSpeedtests())
    return;
  const std::string prefix = "[VPN] [" + TunnelName(Connection) + "] [" + Connection.Name() + "] ";
  if (Report[0] == 0 && Report[1] == 0)
    LogFmt(lsInformational, prefix, "Reported a maximum channel bandwidth of ", Report[2], " KBit/s from us");
  else
    LogFmt(lsInformational, prefix, "Reported local link capacity from/to WAN of ", Report[1], "/", Report[0],
           " KBit/s, and a maximum channel bandwidth of ", Report[2], " KBit/s from us");
}

namespace
{

// The slot of the connection's oldest probe that was sent and awaits its
// answer; false when there is none.
bool OldestUnansweredProbe(const TChannelConnection& Connection, uint32_t& Oldest)
{
  const uint32_t answered = Connection.AnsweredProbeID & 0xFF;
  const uint32_t sent = Connection.ProbeID & 0xFF;
  // Equal ids mean that nothing is outstanding. The channel test also serves the callers, which
  // use Channel() without a check of their own once this function returns true.
  if (answered == sent || Connection.Channel() == nullptr)
    return false;
  // Ids wrap at one byte: with 255 answered and 2 sent last, the oldest open probe is 0. With 4
  // answered and 5 still pending, the slot found is 5 itself, which has not been sent.
  Oldest = (answered + 1) & 0xFF;
  // A probe requested but not sent yet has no stamp of its own.
  return Oldest != sent || !Connection.ProbePending;
}

// Milliseconds since Stamp (the low 16 bits of a clock millisecond).
uint16_t ProbeAgeMs(int64_t Now, uint16_t Stamp)
{
  // The cast back to 16 bits handles the wrap: a stamp of 65000 read at 1000 gives an age of 1536
  // ms.
  return uint16_t(uint16_t(uint64_t(Now) & 0xFFFF) - Stamp);
}

} // namespace

// Applies two rules to the oldest open probe: an age above the smoothed latency is fed in as a
// latency sample without waiting for the reply, and the silence check decides whether the channel
// has gone quiet. ProbeCheckDueMs predicts when either can next fire, so a change to the
// conditions here must be matched there.
void TChannelSide::CheckProbeTimeout(TChannelConnection& Connection)
{
  uint32_t oldest = 0;
  if (!OldestUnansweredProbe(Connection, oldest))
    return;
  const uint32_t answered = Connection.AnsweredProbeID & 0xFF;
  // The age read as 16 bits without sign: a probe unanswered for more than
  // 32767 ms still counts as late.
  const uint16_t age = ProbeAgeMs(Milliseconds(), Connection.ProbeSendTimes[oldest]);
  if (int32_t(age) > Connection.Channel()->GetSmoothedLatency())
    Connection.SetLatency(age, LagSince(Connection.ProbeSendLags[oldest], age));
  const uint16_t answeredAge = ProbeAgeMs(Milliseconds(), Connection.ProbeSendTimes[answered]);
  // The other channels are looked at only once the probe is late at all.
  const int64_t now = Milliseconds();
  // Zero here means the others were not looked at, while -1 from OthersQuietMs means there are no
  // others to compare with.
  const int64_t othersQuiet = age > MinimumSilenceMs ? OthersQuietMs(Connection, now) : 0;
  if (CheckChannelSilence(Connection, age, answeredAge, now - Connection.LastReceiveMs, othersQuiet))
    LogChannelSilence(Connection, SilencePrefix(Connection));
}

int64_t TChannelSide::ProbeCheckDueMs(const TChannelConnection& Connection) const
{
  uint32_t oldest = 0;
  if (!OldestUnansweredProbe(Connection, oldest))
    return NoProbeCheck;
  const int64_t now = Milliseconds();
  const int32_t age = ProbeAgeMs(now, Connection.ProbeSendTimes[oldest]);
  // Up to this age the latency rule finds the probe on time and the silence
  // rule finds it younger than its limit.
  int64_t onTime = Connection.Channel()->GetSmoothedLatency();
  // The earlier of the two limits decides. A connection already marked silent has no silence limit
  // left to reach, so only the latency rule counts.
  if (!Connection.Silent)
    onTime = std::min<int64_t>(onTime, ConnectionSilenceLimitMs(Connection));
  // Both rules need an age above the limit, hence the extra millisecond: at age 40 with a limit of
  // 100 the check is due in 61 ms, when the age is 101.
  return age > onTime ? now : now + (onTime - age) + 1;
}

int64_t TChannelSide::OthersQuietMs(const TChannelConnection& Connection, int64_t Now) const
{
  // A joined channel is a member of its group until it drops.
  const TChannelGroup* group = Connection.Group;
  if (group == nullptr || group->ChannelCount() < 2)
    return -1;
  // The clamp keeps a receive time later than Now from giving a negative result, which would read
  // as the -1 for no other channels.
  return std::max<int64_t>(Now - group->OthersLastReceiveMs(Connection), 0);
}

std::string TChannelSide::SilencePrefix(const TChannelConnection& Connection) const
{
  return "[VPN] [" + TunnelName(Connection) + "] [" + Connection.Name() + "] ";
}

// Writes filler while a speed test runs, limited by the packets per call, the bytes owed and the
// send buffer space. False means only that a flush failed; having nothing to send is a success.
bool TChannelSide::SendSpeedTestFiller(TChannelConnection& Connection)
{
  TTunnelChannel* channel = Connection.Channel();
  // Filler is held back as long as PendingLength shows bytes still waiting to go out.
  if (channel == nullptr || !channel->GetSpeedTestRunning() || Connection.PendingLength > 0)
    return true;
  int32_t space = Connection.GetSendBufferSpace();
  for (int32_t i = 0; i < FillerPacketsPerCall && Connection.FillerBytesOwed > FillerThreshold &&
                      space >= int32_t(FillerCommandBytes);
       ++i)
  {
    CountControl(FControlTargetID, TunnelTarget(Connection), FillerCommandBytes);
    Connection.WriteTunnelPacket(FFiller, FillerCommandBytes, TagFiller);
    if (Connection.Socket()->SendBufferFull())
    {
      if (!FlushChannel(Connection))
        return false;
      // Ends the loop after this packet has been deducted from the bytes owed; the space read
      // before the flush no longer holds.
      space = 0;
    }
    else
      space -= int32_t(FillerCommandBytes);
    // Stops at zero where the packet is larger than the rest owed.
    Connection.FillerBytesOwed =
        Connection.FillerBytesOwed > FillerCommandBytes ? Connection.FillerBytesOwed - FillerCommandBytes : 0;
  }
  return true;
}

} // namespace corvalin
