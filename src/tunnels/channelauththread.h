// The common base of the two channel handshake threads (hub side: the
// master, node side: the slave). It keeps what the dialogue learned of the
// peer and the objects it selected, and the helpers both sides share: the
// penalty delay before refusals that could reveal configuration, the reply
// check of the node, and the end of a successful handshake, which moves the
// channel into data mode and hands it to the data plane.
#pragma once

#include "tunnels/corvachat.h"
#include "tunnels/handshakeenvironment.h"

#include <cstdint>
#include <string>

namespace corvalin
{

class TCustomTunnel;
class TTunnelChannel;

class TChannelAuthThread : public TCorvaChatThread
{
public:
  TChannelAuthThread(std::string ClassName, const THandshakeEnvironment& Environment, std::string PeerName,
                     std::string PeerAddress, int32_t Value1, int32_t Value2);

  // 3000 ms plus a random 0..999 ms.
  void PenaltyDelay();
  // One line; true when it begins "+OK". Otherwise, unless Quiet, the
  // refusal is logged and kept as the channel's last connection error.
  bool ReadReplyOK(int32_t TimeoutMs, bool Quiet = false);
  // A value reply ("+OK n lines following", then the lines): as ReadReplyOK,
  // with Value the first line, or empty when the peer says that none
  // follows, so that an empty value never waits for a line that is not
  // coming.
  bool ReadValueReply(int32_t TimeoutMs, std::string& Value, bool Quiet = false);

  const std::string& RemoteSerial() const { return FRemoteSerial; }
  const std::string& RemoteFirmware() const { return FRemoteFirmware; }
  const std::string& RemoteBootID() const { return FRemoteBootID; }
  int32_t ProtocolVersion() const { return FProtocolVersion; }
  TTunnelChannel* Channel() const { return FChannel; }
  TCustomTunnel* Tunnel() const { return FTunnel; }

protected:
  // "[VPN] [tunnel] [channel]" as far as they are known.
  std::string VPNPrefix() const;
  // Security text, status, probing stamps, then the data-mode set-up with
  // the socket; the thread gives the socket away here. OverHubWAN: the
  // channel left through the local WAN port, whose capacities it reports.
  void CompleteHandshake(uint32_t LocalAddress, uint32_t PeerAddress, int32_t HandshakeValue,
                         bool OverHubWAN = false);
  // The connection limiter's slot the channel carries into data mode; none
  // unless the thread's listener took one.
  virtual TConnectionSlot HandOverSlot() { return {}; }
  int32_t ReadTimeout() const { return FEnvironment.ReadTimeoutMs; }

  const THandshakeEnvironment& FEnvironment;
  std::string FRemoteSerial;
  std::string FRemoteFirmware;
  TTunnelChannel* FChannel = nullptr;
  TCustomTunnel* FTunnel = nullptr;
  std::string FRemoteBootID;
  int32_t FProtocolVersion = 0;

private:
  // True when Line begins "+OK"; else see ReadReplyOK.
  bool AcceptReply(const std::string& Line, bool Quiet);
};

} // namespace corvalin
