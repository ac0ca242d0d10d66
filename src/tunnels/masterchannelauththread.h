// The hub's side of a channel handshake: one thread per accepted channel
// connection (from the tunnel listener, or handed over by the HTTPS server
// with the first line it already read).
//
//   TLS handshake -> command loop -> DATA accepted: data mode, the channel
//                                    goes to the data plane
//                                 -> refused / time-out / too many errors /
//                                    socket error: connection reset, slot
//                                    released, channel csDisconnected
//
// Order the loop enforces: TUNNEL or CLIENT and SERIAL before CHALLENGE,
// CHALLENGE before AUTHENTICATE, authentication before CHANNEL and the
// channel's commands, CHANNEL before MAXCRYPTOMODE and DATA. Refusals that
// could tell a prober what exists wait 3..4 s, a wrong password 1 s; more
// than nine "-ERROR" replies end the connection.
#pragma once

#include "tunnels/channelauththread.h"

#include <cstdint>
#include <memory>
#include <string>

namespace corvalin
{

class TMasterChannelAuthThread : public TChannelAuthThread
{
public:
  // PeerAddress is the dotted form of PeerIPv4 (network order).
  TMasterChannelAuthThread(const THandshakeEnvironment& Environment, std::string PeerName,
                           std::string PeerAddress, int32_t PeerPort, uint32_t PeerIPv4, int Descriptor);
  ~TMasterChannelAuthThread() override;

  // A connection whose TLS session is already open (the HTTPS server's),
  // with the first line it read.
  void TakeOverSocket(std::unique_ptr<TSBBSSLVPNSocket> Socket, std::string FirstLine);

  bool Authenticated() const { return FAuthenticated; }
  bool Succeeded() const { return FSucceeded; }

protected:
  void Execute() override;

private:
  enum TOutcome
  {
    hoContinue,
    hoRefused,
    hoData,
  };

  bool OpenTLS();
  // False when the handshake failed.
  bool RunCommandLoop();
  TOutcome Dispatch(const std::string& Command, const std::string& Arguments);
  void Fail();
  std::string Prefix() const { return "[VPN-Init] " + PeerAddress(); }
  // The command needs the passed authentication; false after the refusal.
  bool RequireAuthentication(const std::string& Command);
  bool RequireTunnel();
  bool RequireChannel();

  TOutcome DoSerial(const std::string& Serial);
  TOutcome DoVersion(const std::string& Argument);
  TOutcome DoTunnel(const std::string& Name);
  TOutcome DoChallenge(const std::string& Method);
  TOutcome DoAuthenticate(const std::string& Response);
  TOutcome DoChannel(const std::string& Name);
  TOutcome DoMaxCryptoMode(const std::string& Argument);
  TOutcome DoFirmware(const std::string& Version);
  TOutcome DoMTU(const std::string& Argument);
  // True when another node holds the tunnel.
  bool OtherNodeHoldsTunnel() const;

  std::string FPendingLine;
  std::string FMethod;
  std::string FChallenge;
  uint32_t FPeerIPv4;
  int FDescriptor;
  bool FTakenOver = false;
  bool FAuthenticated = false;
  bool FSucceeded = false;
};

} // namespace corvalin
