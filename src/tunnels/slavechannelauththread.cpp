/*
 * Carries one connection attempt from the node to its hub on a separate thread. Execute leaves the
 * work to Attempt, which opens the TLS session and then asks CheckFingerprint and Negotiate in
 * turn; a false from either ends the attempt in AbortConnect. The certificate callback runs while
 * the session is being opened and leaves the fingerprint in FReceivedFingerprint for the later
 * check. FHubAddress and FSourceAddress, both in network byte order, are filled on the way and
 * handed to CompleteHandshake. Setup and the socket have to be in place before the thread starts.
 */
#include "tunnels/slavechannelauththread.h"

#include "foundation/hmacsha1.h"
#include "foundation/log.h"
#include "foundation/x509certificate.h"
#include "tunnels/customtunnel.h"
#include "tunnels/handshaketext.h"
#include "tunnels/peercertificatecheck.h"
#include "tunnels/tunnel.h"
#include "tunnels/tunnelchannel.h"

#include <arpa/inet.h>

#include <exception>
#include <utility>

namespace corvalin
{

namespace
{

// Handed to the SendLine calls of the chat, so a hub that stops reading can hold up a line for 10
// s.
constexpr int32_t SendTimeoutMs = 10000;
// Reported to the hub in the MTU line and also given to ChatDecimal when the hub's answer is read.
constexpr int32_t LocalMTU = 1500;

// Expects network byte order, the form inet_pton leaves in s_addr, so no byte swap is needed here.
std::string DottedIPv4(uint32_t Address)
{
  // INET_ADDRSTRLEN is 16: fifteen characters for the longest dotted address and the terminator.
  // The zero fill makes the result an empty string should inet_ntop fail.
  char Text[INET_ADDRSTRLEN] = {};
  in_addr In{};
  In.s_addr = Address;
  inet_ntop(AF_INET, &In, Text, sizeof Text);
  return Text;
}

} // namespace

TSlaveChannelAuthThread::TSlaveChannelAuthThread(const THandshakeEnvironment& Environment,
                                                 std::string HostName)
    : TChannelAuthThread("TSlaveChannelAuthThread", Environment, HostName, HostName, 0, 0)
{
}

// The thread has to be over before the members go, because Execute works on them. Waiting in the
// base destructor would be too late, as this class's part of the object is gone by then.
TSlaveChannelAuthThread::~TSlaveChannelAuthThread()
{
  // Terminate comes first: the interface wait in BindSource and the pause in AbortConnect look at
  // Terminated(), so WaitFor need not sit through them in full.
  Terminate();
  WaitFor();
}

// Must be called before the thread starts and before Chat. Tunnel and Channel are kept as plain
// pointers and not owned, so both have to outlive the thread. Port is in host byte order; Attempt
// converts it when connecting.
void TSlaveChannelAuthThread::Setup(TCustomTunnel& Tunnel, TTunnelChannel& Channel, uint16_t Port,
                                    int32_t HandshakeValue)
{
  FTunnel = &Tunnel;
  FChannel = &Channel;
  FPort = Port;
  FHandshakeValue = HandshakeValue;
}

// The callback holds Thread by reference, so the thread object must still exist whenever the
// socket's TLS engine asks about a certificate.
std::unique_ptr<TSBBSSLVPNSocket> TSlaveChannelAuthThread::CreateSocket(TSlaveChannelAuthThread& Thread)
{
  return TSBBSSLVPNSocket::CreateClientSocket(
      0, nullptr,
      [&Thread](TElSSLEngine&, const TElX509Certificate& Certificate, bool& Validate)
      { Thread.CheckPeerCertificate(Certificate, Validate); },
      {}, nullptr);
}

// Falls back to the general VPN prefix as long as Setup has not set a channel. The fallback adds a
// space, so that a message can be appended directly.
std::string TSlaveChannelAuthThread::ChannelPrefix() const
{
  return FChannel ? FChannel->LogPrefix() : VPNPrefix() + " ";
}

void TSlaveChannelAuthThread::CheckPeerCertificate(const TElX509Certificate& Certificate, bool& Validate)
{
  // Whether the hub is who the tunnel expects is decided after the
  // handshake, from the fingerprint recorded here.
  Validate = true;
  FSessionResumed = false;
  const TPeerCertificateSubject Subject = ReadPeerCertificateSubject(Certificate);
  const std::string Prefix = ChannelPrefix() + PeerName();
  Log(lsInformational, Prefix + ": Host TLS Certificate fingerprint is " + Subject.Fingerprint);
  FReceivedFingerprint.clear();
  // The classes differ only in what is logged. None of them refuses the certificate, and the
  // fingerprint is recorded below in each case, pkForeign included.
  switch (ClassifyPeerCertificate(Subject))
  {
  case pkForeign:
    break;
  case pkOutdatedMaker:
    Log(lsInformational, Prefix + ": Host TLS Certificate appears to be coming from a Corvalin product");
    Log(lsWarning, Prefix +
                       ": The remote Corvalin device is outdated, we can not verify its identity. Please "
                       "update the remote devices firmware!");
    break;
  case pkGenerated:
    Log(lsInformational, Prefix + ": Host TLS Certificate appears to be coming from a Corvalin product");
    Log(lsInformational, Prefix + ": We will be able to validate the remote TLS certificates fingerprint");
    break;
  case pkMakerDevice:
    Log(lsInformational, Prefix + ": Host TLS Certificate appears to be coming from a Corvalin product");
    break;
  case pkLANInterface:
    Log(lsInformational, Prefix + ": Host TLS Certificate appears to be coming from a Corvalin product");
    Log(lsWarning, Prefix +
                       ": We are not connected to a Corvalin device's WAN interface, but most likely to its "
                       "LAN web interface. Did you maybe use the wrong IP (the one of the VPN Hub's LAN "
                       "interface instead of the WAN one) when configuring the tunnel?");
    break;
  }
  // The namespace has to be spelled out: inside the class the plain name finds the member
  // ReceivedFingerprint(), which takes no argument.
  FReceivedFingerprint = corvalin::ReceivedFingerprint(Subject);
}

// Marks the channel as disconnected only after the pause, so that supervision reacting to
// csDisconnected does not start the next attempt earlier. The random part keeps channels that
// failed together from retrying in step: a draw of 250 makes the pause 1250 ms.
void TSlaveChannelAuthThread::AbortConnect(bool Wait)
{
  // The pause spaces out the retries; a thread told to end retries nothing.
  if (Wait && !Terminated())
    FEnvironment.Sleep(1000 + FEnvironment.RandomBelow(1000));
  if (FChannel)
    FChannel->SetStatus(csDisconnected);
}

// Returns false in every case, so a step can log and give up in one statement. It leaves the
// channel's status alone; that is done once, by AbortConnect at the end of Attempt.
bool TSlaveChannelAuthThread::FailWith(TLogSeverity Severity, const std::string& Text)
{
  Log(Severity, ChannelPrefix() + Text);
  return false;
}

void TSlaveChannelAuthThread::Execute()
{
  SetStarted();
  // An exception from any step of the attempt ends in the handler below, so the channel is still
  // set to csDisconnected and its supervision can try again.
  try
  {
    // Without a channel, a tunnel or a socket nothing has been tried yet, so there is no retry to
    // space out and the pause is left out.
    if (!FChannel || !FTunnel || !Socket())
      return AbortConnect(false);
    // The chat consists of short lines that wait for an answer, which Nagle's algorithm could hold
    // back.
    Socket()->SetNoDelay(true);
    // Attempt has called AbortConnect itself on each path that returns false. Calling it here
    // again would double the pause.
    if (!Attempt())
      return;
    // Set before CompleteHandshake runs, so Succeeded() tells that the chat reached data mode, not
    // that the hand-over has finished.
    FSucceeded = true;
    FChannel->SetLastConnectionError("");
    FChannel->SetResumeCount(0);
    // Only a bound source interface gets this far: the channel runs over
    // the WAN port.
    CompleteHandshake(FSourceAddress, FHubAddress, FHandshakeValue, true);
  }
  catch (const std::exception& E)
  {
    Log(lsError, (FChannel ? FChannel->GetChannelName() : std::string()) +
                     " aborting connection after exception " + E.what());
    // The pause applies here as well, so an exception that comes back with each attempt does not
    // turn the retries into a busy loop.
    AbortConnect(true);
  }
}

// Asks the environment for the source interface, waits for it if need be, then ties the socket to
// its device and address. SourceAddress is written as soon as the address has been parsed, so it
// may be set although the function returns false. Each failure is logged here, and the caller does
// the AbortConnect.
bool TSlaveChannelAuthThread::BindSource(uint32_t& SourceAddress)
{
  TSourceInterface Interface;
  if (!FEnvironment.SourceInterface || !FEnvironment.SourceInterface(Interface))
  {
    Log(lsError, ChannelPrefix() + "Source interface unavailable.");
    return false;
  }
  // State 0 gets a single second look after 500 ms. The waiting loop belongs to the other branch,
  // so unless the second look finds state 2 the attempt ends.
  if (Interface.State == 0)
  {
    FEnvironment.Sleep(500);
    FEnvironment.SourceInterface(Interface);
  }
  else if (Interface.State == 1)
  {
    Log(lsInformational,
        ChannelPrefix() + "Waiting up to 10 seconds for WAN interface " + Interface.Name + " to come up");
    // 100 rounds of 100 ms make up the 10 seconds announced in the log. A change of state or a
    // Terminate ends the wait earlier; an interface that comes up after 3 s costs about 30 rounds.
    for (int32_t I = 0; I < 100 && Interface.State == 1 && !Terminated(); ++I)
    {
      FEnvironment.Sleep(100);
      FEnvironment.SourceInterface(Interface);
    }
  }
  std::string Address;
  // Only state 2 can fill Address. The other states, and an interface without a usable address,
  // leave it empty and are turned away by the common test below.
  if (Interface.State == 2)
  {
    if (Interface.Address.empty() || Interface.Address == "0.0.0.0")
      Log(lsInformational, ChannelPrefix() + "Interface does not have an IP address assigned or is not up");
    else
    {
      Address = Interface.Address;
      Log(lsInformational,
          ChannelPrefix() + "Connecting using interface " + Interface.Name + " IP address " + Address);
    }
  }
  else
    Log(lsNotice, ChannelPrefix() + "Used interface " + Interface.Name + " is not connected, aborting");
  in_addr Parsed{};
  // inet_pton answers 1 only for a complete dotted IPv4 address, so an IPv6 address or a name ends
  // here too.
  if (Address.empty() || inet_pton(AF_INET, Address.c_str(), &Parsed) != 1)
  {
    Log(lsError, ChannelPrefix() + "Unable to get IP address for interface " + Interface.Name);
    return false;
  }
  SourceAddress = Parsed.s_addr;
  // On Linux a source address alone does not decide which interface packets leave by, hence the
  // bind to the device as well. It is skipped for an interface that reports no device name.
  if (!Interface.Device.empty() && !Socket()->BindToDevice(Interface.Device))
  {
    Log(lsError, ChannelPrefix() + "Unable to bind to interface " + Interface.Name);
    return false;
  }
  // Port 0 lets the kernel pick a free local port, so several channels can use the same interface
  // address.
  if (!Socket()->BindIPv4(SourceAddress, 0))
  {
    Log(lsError, ChannelPrefix() + "Unable to bind to interface IP " + Address);
    return false;
  }
  return true;
}

// Goes from the host name to a finished chat. Each path that returns false has already called
// AbortConnect, so the caller must not do it again. On true the socket is in data mode and both
// addresses are set for CompleteHandshake.
bool TSlaveChannelAuthThread::Attempt()
{
  const std::string& Host = PeerName();
  in_addr Parsed{};
  // A host given as a dotted address does not need the resolver. A name does, and counts as
  // unresolvable when the environment has no Resolve function.
  bool Resolved = inet_pton(AF_INET, Host.c_str(), &Parsed) == 1;
  if (Resolved)
    FHubAddress = Parsed.s_addr;
  else if (FEnvironment.Resolve)
    Resolved = FEnvironment.Resolve(Host, FHubAddress);
  if (!Resolved)
  {
    Log(lsError, ChannelPrefix() + "Unable to DNS resolve " + Host);
    AbortConnect(true);
    return false;
  }
  const std::string HubText = DottedIPv4(FHubAddress);
  if (!BindSource(FSourceAddress))
  {
    AbortConnect(true);
    return false;
  }

  Log(lsInformational, ChannelPrefix() + "Connecting to " + Host + " (" + HubText + ") ...");
  // Two repeats of the SYN, fewer than Linux's usual six, so that a hub that does not answer is
  // given up sooner and the channel can start over.
  Socket()->SetSynCount(2);
  const uint32_t Started = FEnvironment.Tick();
  // The port needs htons while FHubAddress goes in as it is: inet_pton has already left it in
  // network byte order.
  if (!Socket()->ConnectIPv4(FHubAddress, htons(FPort)))
  {
    Log(lsError, ChannelPrefix() + "Failed to connect to " + Host);
    // Pauses only after a quick failure. A connection refused after 3 ticks would otherwise be
    // retried at once and again, whereas one that ran into a timeout has already spent its waiting
    // time.
    AbortConnect(FEnvironment.Tick() - Started < 50);
    return false;
  }

  // The count covers OpenClientSession alone. It has to go down on both ways out, which is why the
  // handler below lowers it before passing the exception on to Execute; a missed decrement would
  // leave the count too high for good.
  ConcurrentTLSHandshakes().fetch_add(1);
  bool Open = false;
  try
  {
    Open = Socket()->OpenClientSession(false);
  }
  catch (...)
  {
    ConcurrentTLSHandshakes().fetch_sub(1);
    throw;
  }
  ConcurrentTLSHandshakes().fetch_sub(1);
  Socket()->SetNonBlocking();
  Socket()->SetSendTimeout(5000);
  Socket()->SetRecvTimeout(5000);

  // From here on failures are gathered in Ok instead of returning, so that one block at the end
  // logs the abort and sets the channel's status.
  bool Ok = true;
  if (!Open || Socket()->HasError() || !Socket()->IsSessionOpen())
    Ok = FailWith(lsError, "Failed to establish TLS Session");
  else
    Log(lsInformational,
        ChannelPrefix() + "Established connection is encrypted: " + Socket()->GetSSLConnectionInfoText());
  if (Ok && FSessionResumed)
    Log(lsInformational, ChannelPrefix() + "TLS Session has been resumed");
  else if (Ok)
    Ok = CheckFingerprint();
  // The short circuit matters: Negotiate sends the proof of the tunnel password and must not run
  // once the session or the fingerprint check has failed.
  Ok = Ok && Negotiate();
  if (!Ok)
  {
    Log(lsError, ChannelPrefix() + "Aborting connection setup");
    AbortConnect(true);
  }
  return Ok;
}

// Works in two parts: the switch logs the outcome and may store a fingerprint, and the test after
// it decides whether the chat may begin. The callback must have filled FReceivedFingerprint
// before, which is why this runs after OpenClientSession.
bool TSlaveChannelAuthThread::CheckFingerprint()
{
  const std::string Expected = FTunnel->GetRemoteFingerprint();
  const std::string& Received = FReceivedFingerprint;
  const TFingerprintDecision Decision = DecideFingerprint(Expected, Received);
  switch (Decision)
  {
  case fdNoFingerprints:
    Log(lsWarning, ChannelPrefix() +
                       "We do not have a TLS certificate fingerprint from the other side, and in "
                       "our Tunnel object no expected remote fingerprint is configured. "
                       "Man-in-the-middle attacks are possible.");
    Log(lsWarning, ChannelPrefix() + "Please update the remote device's firmware!");
    break;
  case fdLearn:
    Log(lsNotice, ChannelPrefix() +
                      "In our Tunnel object no expected remote fingerprint is configured. We are "
                      "storing the current remote fingerprint " +
                      Received + " and expect this to stay the same in future.");
    // Trust on first use: the fingerprint stored now is the expected one that later attempts
    // compare with.
    FTunnel->SetRemoteFingerprint(Received);
    break;
  case fdMissing:
    Log(lsError, ChannelPrefix() + "We are expecting the remote fingerprint to be " + Expected +
                     " but were not able to get a fingerprint from the remote router.");
    Log(lsError, ChannelPrefix() +
                     "Either the remote device's firmware got downgraded, or someone is trying to do a "
                     "downgrade attack on us!");
    break;
  case fdMismatch:
    Log(lsError, ChannelPrefix() + "We are expecting the remote fingerprint to be " + Expected +
                     " but it actually is " + Received);
    Log(lsError, ChannelPrefix() + "Either the remote Fingerprint in this Tunnel object is misconfigured, or "
                                   "someone is trying to do a man-in-the-middle attack on us!");
    break;
  case fdMatch:
    Log(lsInformational, ChannelPrefix() + "Remote fingerprint " + Received +
                             " is matching our stored fingerprint. Everything is fine.");
    break;
  }
  // No case above returns, so the verdict is made here alone, from the decision together with the
  // tunnel's own setting. A mismatch that has been logged as an error need not end the attempt by
  // itself.
  if (!FingerprintAllowsDialogue(Decision, FTunnel->GetRequireValidFingerprint()))
    return FailWith(lsAlert, "Aborting connection due to potential security breach!");
  return true;
}

// A strict dialogue: a command is sent and its answer read before the next one goes out, so the
// order of the blocks is part of the protocol. Tunnel, channel and socket are used without a
// check, which makes Setup a precondition for Chat too. True is returned only after the hub has
// accepted DATA.
bool TSlaveChannelAuthThread::Negotiate()
{
  const int32_t Timeout = ReadTimeout();
  const std::string& OwnSerial = FEnvironment.OwnSerial;
  // The higher version is offered first and a refusal is no failure yet. A hub that knows only
  // version 5 refuses this line and accepts the next, and FProtocolVersion becomes 5, which later
  // leaves out FIRMWARE and MTU.
  SendLine("VERSION 6", SendTimeoutMs);
  if (ReadReplyOK(Timeout, true))
    FProtocolVersion = 6;
  else
  {
    SendLine("VERSION 5", SendTimeoutMs);
    if (!ReadReplyOK(Timeout, true))
      return FailWith(lsError, "VPN Hub doesn't support protocol versions 5 or 6, probably running classic "
                               "firmware, you need to upgrade it!");
    FProtocolVersion = 5;
    Log(lsWarning,
        ChannelPrefix() +
            "VPN Hub doesn't support current protocol version 6, consider upgrading its firmware.");
  }

  SendLine("SERIAL " + OwnSerial, SendTimeoutMs);
  bool ResumeWanted = false;
  // The serial is optional: without a value in the answer the chat goes on and the tunnel's stored
  // serial stays as it was.
  if (std::string Serial; ReadValueReply(Timeout, Serial))
  {
    FRemoteSerial = std::move(Serial);
    Log(lsInformational, ChannelPrefix() + "We have reported our serial " + OwnSerial +
                             ", remote has reported its serial " + FRemoteSerial);
    // Equal serials mean that the host name leads back to this device. The other end is told the
    // reason before the chat is given up.
    if (FRemoteSerial == OwnSerial)
    {
      Log(lsAlert, ChannelPrefix() + "The remote serial " + OwnSerial +
                       "is identical to ours! Are we connecting to ourselves?");
      SendLine("ERROR Your serial is identical to mine", SendTimeoutMs);
      return false;
    }
    // The comparison has to come before the new serial is stored below; afterwards the two would
    // match whatever the hub had answered.
    ResumeWanted =
        FTunnel->GetRemoteSerial() == FRemoteSerial && FSessionResumed && FChannel->GetAllowSessionResume();
    FTunnel->SetRemoteSerial(FRemoteSerial);
  }

  bool Resumed = false;
  if (ResumeWanted && FProtocolVersion >= 5)
  {
    SendLine("RESUME", SendTimeoutMs);
    Resumed = ReadReplyOK(Timeout, true);
    Log(lsInformational, ChannelPrefix() + (Resumed ? "Remote has agreed to resume our channel session"
                                                    : "Remote has refused to resume our channel session"));
  }

  if (!Resumed)
  {
    // A channel session that starts from scratch must not carry on with the latency and loss
    // figures of the one before.
    FChannel->SetLatency(0);
    FChannel->ResetLatencyAverage(0);
    FChannel->SetPacketLossAndLinkStability(0, 0);
    // Only an autotuned channel goes back to the start value; with autotuning off the configured
    // bandwidth stays untouched.
    if (FChannel->GetBandwidthAutotuning())
      FChannel->SetMaxBandwidthToWAN(FChannel->GetFinetuning()->GetSpeedtestStartValue());

    const std::string Name = FTunnel->GetTunnelName();
    // The tunnel has to be named before the challenge, because the proof that follows is made with
    // this tunnel's password.
    SendLine("TUNNEL " + Name, SendTimeoutMs);
    if (!ReadReplyOK(Timeout))
      return FailWith(lsError, "Remote side has rejected tunnel " + Name);

    SendLine("CHALLENGE HMAC-SHA1", SendTimeoutMs);
    std::string Challenge;
    if (!ReadValueReply(Timeout, Challenge))
      return FailWith(lsNotice,
                      "Remote router does not understand CHALLENGE command. Please report to Corvalin.");
    // The password itself is not sent, only an HMAC-SHA1 made from it and the hub's challenge.
    // Another challenge gives another proof for the same password.
    SendLine("AUTHENTICATE " + HMACSHA1Hex(Challenge, FTunnel->Getpassword()), SendTimeoutMs);
    if (!ReadReplyOK(Timeout))
      return FailWith(lsError, "Authentication failed, wrong Tunnel password");
    Log(lsInformational, ChannelPrefix() + "Authentication succeeded");

    SendLine("CHANNEL " + FChannel->GetChannelName(), SendTimeoutMs);
    if (!ReadReplyOK(Timeout))
      return FailWith(lsError,
                      "Remote side has rejected the non-existing Channel " + FChannel->GetChannelName());

    SendLine("BOOTID " + FTunnel->GetBootID(), SendTimeoutMs);
    // Not having a boot ID is no failure; FRemoteBootID then keeps the value it had.
    if (std::string BootID; ReadValueReply(Timeout, BootID, true))
      FRemoteBootID = std::move(BootID);

    // A hub without a LAN address answers with no value line.
    SendLine("HUBIP", SendTimeoutMs);
    if (std::string HubIP; ReadValueReply(Timeout, HubIP, true) && !HubIP.empty())
      Log(lsInformational, ChannelPrefix() + "Hub has reported its LAN IP to be " + HubIP);

    // The reason has been logged inside, so the false is only passed on.
    if (!NegotiateCryptoMode())
      return false;
  }

  // Both questions are optional even in version 6: a missing answer is logged as an error and the
  // chat carries on to DATA.
  if (FProtocolVersion == 6)
  {
    // Version and build date are compared as one text, so two builds of the same version with
    // different dates count as different firmware.
    const std::string Own = FEnvironment.FirmwareVersion + "/" + FEnvironment.BuildDate;
    SendLine("FIRMWARE " + Own, SendTimeoutMs);
    if (std::string Firmware; ReadValueReply(Timeout, Firmware))
    {
      FRemoteFirmware = std::move(Firmware);
      Log(lsInformational, ChannelPrefix() + "We have reported our firmware version " + Own +
                               ", remote has reported its firmware version " + FRemoteFirmware);
      if (FRemoteFirmware != Own)
        Log(lsInformational,
            ChannelPrefix() + "The remote firmware differs from ours, consider upgrading its firmware!");
      FTunnel->SetRemoteFirmware(FRemoteFirmware);
    }
    else
      Log(lsError,
          ChannelPrefix() +
              "Remote side reported tunnel protocol version 6 but doesn't unterstand the FIRMWARE command");

    SendLine("MTU " + std::to_string(LocalMTU), SendTimeoutMs);
    if (std::string MTU; ReadValueReply(Timeout, MTU))
    {
      // The number is logged before it is judged. An answer of 1400 becomes the tunnel's MTU,
      // while 400 shows up in the log and leaves the MTU as it was.
      const int32_t RemoteMTU = ChatDecimal(MTU, LocalMTU);
      Log(lsInformational, ChannelPrefix() + "Our system MTU is " + std::to_string(LocalMTU) +
                               ", remote system MTU is " + std::to_string(RemoteMTU));
      // The hub answers its own MTU; anything outside the sizes a packet
      // may have would break the tunnel.
      if (RemoteMTU >= 512 && RemoteMTU <= 65535)
        FTunnel->SetMTU(RemoteMTU);
    }
    else
      Log(lsError,
          ChannelPrefix() +
              "Remote side reported tunnel protocol version 6 but doesn't unterstand the MTU command");
  }

  // Has to be the last command: once the hub agrees, the connection carries data and no more
  // lines.
  SendLine("DATA", SendTimeoutMs);
  if (!ReadReplyOK(Timeout))
    return FailWith(lsError, "Failed switching to data mode");
  Log(lsInformational, ChannelPrefix() + "Handshake completed, switching to data mode");
  return true;
}

// Settles how the channel's data travels. The node names the largest TLS record size it wants in
// KB, the hub answers with its choice, and the result is stored as the channel's record mode.
// After a true the mode has been set; a false means that the answer was refused and the reason
// logged.
bool TSlaveChannelAuthThread::NegotiateCryptoMode()
{
  const int32_t Timeout = ReadTimeout();
  const bool Encrypt = FChannel->GetDataEncryption();
  const int32_t Wanted = Encrypt ? 64 : 0;
  SendLine("MAXCRYPTOMODE " + std::to_string(Wanted), SendTimeoutMs);
  Log(lsInformational, ChannelPrefix() + (Wanted > 0 ? "Requesting a TLS record size of 64KB"
                                                     : "Requesting an unencrypted connection"));
  // Used for the log line only. The start value fits a hub that sends no answer, since an
  // encrypted channel then gets rm64KB.
  int32_t Size = 64;
  if (std::string Mode; ReadValueReply(Timeout, Mode))
  {
    const int32_t Offered = ChatDecimal(Mode, -1);
    // A negative number stands for a refusal, which is why -1 is handed to ChatDecimal above.
    if (Offered < 0)
      return FailWith(lsError, "Remote side has rejected our requested encryption mode");
    // The request is an upper limit. Asked for 64, an answer of 16 is taken and 128 is refused
    // here; 32 passes this test but matches no record mode below and is refused there.
    if (Offered > Wanted)
      return FailWith(lsError, "Remote side has offered an encryption mode we do not support");
    if (Offered == 0)
      FChannel->SetRecordMode(rmUnencrypted);
    else if (Offered == 16)
      FChannel->SetRecordMode(rm16KB);
    else if (Offered == 64)
      FChannel->SetRecordMode(rm64KB);
    else
      return FailWith(lsError, "Remote side has offered an illegal encryption mode");
    Size = Offered;
  }
  else
  {
    Log(lsNotice, ChannelPrefix() + "Remote side does not allow configuration of the encryption mode used. "
                                    "Please update the firmware of the remote device!");
    // A hub that does not know the command gets no say: the channel's own encryption setting
    // decides.
    FChannel->SetRecordMode(Encrypt ? rm64KB : rmUnencrypted);
  }
  // Relies on the order of the enumeration: rmUnencrypted has to stay below the modes that use TLS
  // records.
  if (FChannel->GetRecordMode() > rmUnencrypted)
    Log(lsInformational, ChannelPrefix() + "Negotiated a TLS record size of " + std::to_string(Size) + "KB");
  else
    Log(lsInformational, ChannelPrefix() + "Negotiated an unencrypted connection");
  return true;
}

} // namespace corvalin
