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
// channel's commands, CHANNEL before MAXCRYPTOMODE and DATA; choosing a
// tunnel again drops the proof and the channel chosen with it. Refusals that
// could tell a prober what exists wait 3..4 s, a wrong password 1 s and more
// for an address that failed before (TAuthFailureTracker); more than nine
// "-ERROR" lines, sent or received, end the connection.
//
// Bounds against a peer that only holds the connection: the whole handshake,
// from accept to DATA, ends after the environment's HandshakeDeadlineMs
// (30 s); the TLS handshake is counted as running (ConcurrentTLSHandshakes)
// only once the peer has sent something; the listener's place
// (THandshakeAdmission) and the peer's connection slot are given back at the
// end.
#pragma once

#include "tunnels/channelauththread.h"

#include <cstdint>
#include <memory>
#include <string>

namespace corvalin
{

class TClientTunnel;
class TTunnelChannel;

class TMasterChannelAuthThread : public TChannelAuthThread
{
public:
  // PeerAddress is the dotted form of PeerIPv4 (network order). Place: the
  // admission's place this handshake holds (-1: none); it is attached to
  // this thread here and left when the handshake ends.
  TMasterChannelAuthThread(const THandshakeEnvironment& Environment, std::string PeerName,
                           std::string PeerAddress, int32_t PeerPort, uint32_t PeerIPv4, int Descriptor,
                           int32_t Place = -1);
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
  // Waits for the peer's first bytes; false when none came in time.
  bool AwaitClientHello();
  // Gives the admission's place back (once).
  void LeavePlace();
  // False when the handshake failed.
  bool RunCommandLoop();
  TOutcome Dispatch(const std::string& Command, const std::string& Arguments);
  void Fail();
  std::string Prefix() const { return "[VPN-Init] " + PeerAddress(); }
  // The command needs the passed authentication; false after the refusal.
  bool RequireAuthentication(const std::string& Command);
  bool RequireTunnel();
  bool RequireChannel();
  // The wait of a failed proof: counted for the peer's address, growing
  // with its failures, never past the handshake's deadline.
  void FailedAuthenticationDelay();

  TOutcome DoSerial(const std::string& Serial);
  TOutcome DoVersion(const std::string& Argument);
  TOutcome DoTunnel(const std::string& Name);
  // VPN client accounts (masterclientcommands.cpp).
  TOutcome DoClient(const std::string& Name);
  TOutcome DoClientQuery(const std::string& Command);
  // An account with a RemoteFingerprint takes only the client that
  // presented that certificate in this session; the refusal is logged.
  bool ClientCertificateAccepted(const TClientTunnel& Client);
  // A handshake that took a client's address and failed before data mode
  // gives it back unless another channel of the client holds it.
  void ReturnUnusedClientAddress();
  // Before another tunnel or account is chosen: drops the proof, channel and
  // address of the one chosen so far and takes back the serial the proof
  // recorded on it.
  void LeaveChosenTunnel();
  // The serial this connection's proof recorded on its tunnel goes, unless
  // a later proof or a connected peer owns the tunnel by now.
  void WithdrawSerialClaim();
  // The settings a VPN client's channel is created with.
  static void SetUpClientChannel(TTunnelChannel& Channel);
  TOutcome DoChallenge(const std::string& Method);
  TOutcome DoAuthenticate(const std::string& Response);
  TOutcome DoChannel(const std::string& Name);
  TOutcome DoMaxCryptoMode(const std::string& Argument);
  TOutcome DoFirmware(const std::string& Version);
  TOutcome DoMTU(const std::string& Argument);
  // True when another node holds the tunnel.
  bool OtherNodeHoldsTunnel() const;
  TConnectionSlot HandOverSlot() override;

  std::string FPendingLine;
  std::string FMethod;
  std::string FChallenge;
  // The chosen tunnel's record of this connection's proof (0: none).
  uint64_t FSerialClaim = 0;
  uint32_t FPeerIPv4;
  int FDescriptor;
  int32_t FPlace;
  bool FTakenOver = false;
  // The listener's slot is this thread's to give back until data mode takes
  // it.
  bool FSlotHandedOver = false;
  bool FClientAddressTaken = false;
  bool FAuthenticated = false;
  bool FSucceeded = false;
};

} // namespace corvalin
