/*
 * Gives both handshake sides their reply parsing, log prefix and final hand-over. ReadReplyOK and
 * ReadValueReply read lines and let AcceptReply judge the first one, which also records refusals.
 * CompleteHandshake comes last: it stamps the channel's state, packs the socket and the learned
 * peer data into one hand-off object and gives that to the channel.
 */
#include "tunnels/channelauththread.h"

#include "foundation/log.h"
#include "tunnels/channelhandoff.h"
#include "tunnels/customtunnel.h"
#include "tunnels/tunnelchannel.h"

namespace corvalin
{

TChannelAuthThread::TChannelAuthThread(std::string ClassName, const THandshakeEnvironment& Environment,
                                       std::string PeerName, std::string PeerAddress, int32_t Value1,
                                       int32_t Value2)
    : TCorvaChatThread(std::move(ClassName), std::move(PeerName), std::move(PeerAddress), Value1, Value2),
      FEnvironment(Environment)
{
}

void TChannelAuthThread::PenaltyDelay()
{
  FEnvironment.Sleep(3000 + FEnvironment.RandomBelow(1000));
}

std::string TChannelAuthThread::VPNPrefix() const
{
  // The channel is looked at only once a tunnel is set, so a channel alone still gives the plain
  // "[VPN]".
  if (!FTunnel)
    return "[VPN]";
  std::string Prefix = "[VPN] [" + FTunnel->GetTunnelName() + "]";
  if (FChannel)
    Prefix += " [" + FChannel->GetChannelName() + "]";
  return Prefix;
}

bool TChannelAuthThread::ReadReplyOK(int32_t TimeoutMs, bool Quiet)
{
  return AcceptReply(ReadLine(TimeoutMs), Quiet);
}

bool TChannelAuthThread::ReadValueReply(int32_t TimeoutMs, std::string& Value, bool Quiet)
{
  // Cleared before reading, so a refusal leaves Value empty instead of holding the caller's old
  // text.
  Value.clear();
  const std::string Line = ReadLine(TimeoutMs);
  if (!AcceptReply(Line, Quiet))
    return false;
  // "+OK 0 lines following" succeeds without a second read. After "+OK 1 lines following" the next
  // line becomes Value, and that read gets its own TimeoutMs.
  if (Line.find(" 0 lines following") == std::string::npos)
    Value = ReadLine(TimeoutMs);
  return true;
}

bool TChannelAuthThread::AcceptReply(const std::string& Line, bool Quiet)
{
  // rfind from position 0 tests the start of the line only. An empty line does not match and
  // therefore counts as a refusal.
  if (Line.rfind("+OK", 0) == 0)
    return true;
  if (!Quiet)
  {
    Log(lsInformational, VPNPrefix() + " Remote side reported error: " + Line);
    if (FChannel)
      FChannel->SetLastConnectionError("Remote side reported: " + Line);
  }
  return false;
}

void TChannelAuthThread::CompleteHandshake(uint32_t LocalAddress, uint32_t PeerAddress,
                                           int32_t HandshakeValue, bool OverHubWAN)
{
  // FChannel is dereferenced unchecked, so the derived thread must have selected the channel
  // before it calls this.
  TTunnelChannel& Channel = *FChannel;
  Channel.BuildSecurityText(*Socket());
  Log(Channel.GetRecordMode() > 1 ? lsInformational : lsWarning,
      Channel.LogPrefix() + "Channel security level: " + Channel.GetSecurity());
  Channel.SetLastActivity(FEnvironment.Tick());
  // The new connection's latency is its own: the last figure of the one
  // before may be the age of a probe that link's death left unanswered, and
  // the supervision reads it as soon as the status says data mode.
  Channel.SetLatency(0);
  Channel.ResetLatencyAverage(0);
  Channel.SetStatus(csConnectedPingTest);
  Channel.SetPingTestStart(FEnvironment.Tick());

  auto Connection = std::make_unique<TChannelHandOff>();
  // The certificate callback points into this thread, which ends now.
  Socket()->SetValidationCallback(nullptr);
  // The socket leaves the thread here, so the steps that use it through Socket(), the security
  // text and the callback reset, have to come earlier.
  Connection->Socket = ReleaseSocket();
  Connection->Channel = FChannel;
  Connection->Tunnel = FTunnel;
  Connection->ProtocolVersion = FProtocolVersion;
  Connection->PeerBootID = FRemoteBootID;
  Connection->HandshakeValue = HandshakeValue;
  Connection->LocalAddress = LocalAddress;
  Connection->PeerAddress = PeerAddress;
  Connection->OverHubWAN = OverHubWAN;
  // Virtual call: the base returns an empty slot, and a derived thread overrides it to pass on one
  // it holds.
  Connection->Slot = HandOverSlot();
  Channel.SetupDataMode(std::move(Connection), FEnvironment);
}

} // namespace corvalin
