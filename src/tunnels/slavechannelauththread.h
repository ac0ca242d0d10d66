// The node's side of a channel handshake: one thread per connection attempt,
// started by TTunnelChannel::Connect.
//
//   resolve hub -> bind to the hub WAN port -> connect -> TLS (the hub's
//   certificate is classified while it arrives) -> fingerprint check ->
//   VERSION, SERIAL, [RESUME], TUNNEL, CHALLENGE/AUTHENTICATE, CHANNEL,
//   BOOTID, HUBIP, MAXCRYPTOMODE, [FIRMWARE, MTU: version 6], DATA ->
//   data mode, or csDisconnected after a wait of 1..2 s
//
// Every step after a failure is skipped; the channel's supervision starts
// the next attempt.
#pragma once

#include "foundation/logseverity.h"
#include "tunnels/channelauththread.h"

#include <cstdint>
#include <memory>
#include <string>

namespace corvalin
{

class TElSSLEngine;
class TElX509Certificate;

class TSlaveChannelAuthThread : public TChannelAuthThread
{
public:
  TSlaveChannelAuthThread(const THandshakeEnvironment& Environment, std::string HostName);
  ~TSlaveChannelAuthThread() override;

  void Setup(TCustomTunnel& Tunnel, TTunnelChannel& Channel, uint16_t Port, int32_t HandshakeValue);
  // The client socket of this attempt, whose certificate callback is
  // CheckPeerCertificate.
  static std::unique_ptr<TSBBSSLVPNSocket> CreateSocket(TSlaveChannelAuthThread& Thread);

  // Called by the TLS engine with the hub's certificate; the certificate is
  // always let through, the decision comes after the handshake.
  void CheckPeerCertificate(const TElX509Certificate& Certificate, bool& Validate);

  const std::string& ReceivedFingerprint() const { return FReceivedFingerprint; }
  bool Succeeded() const { return FSucceeded; }
  // The line chat once the TLS session is open, on the calling thread and
  // the socket set (Setup first): everything a hub's answers can reach. True
  // when they led to data mode.
  bool Chat() { return Negotiate(); }

protected:
  void Execute() override;

private:
  bool Attempt();
  bool BindSource(uint32_t& SourceAddress);
  bool CheckFingerprint();
  bool Negotiate();
  bool NegotiateCryptoMode();
  void AbortConnect(bool Wait);
  // The line, logged as a failure of the attempt.
  bool FailWith(TLogSeverity Severity, const std::string& Text);
  std::string ChannelPrefix() const;

  std::string FReceivedFingerprint;
  uint32_t FHubAddress = 0;
  uint32_t FSourceAddress = 0;
  uint16_t FPort = 443;
  int32_t FHandshakeValue = 0;
  bool FSessionResumed = false;
  bool FSucceeded = false;
};

} // namespace corvalin
