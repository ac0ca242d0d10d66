/*
 * Runs the hub's side of one channel handshake on its own thread. Execute opens TLS, or goes on
 * with a socket given by TakeOverSocket; RunCommandLoop then reads one command at a time and
 * Dispatch answers it. The commands build on each other: SERIAL and TUNNEL come before CHALLENGE
 * and AUTHENTICATE, then CHANNEL and DATA, with FTunnel, FAuthenticated and FChannel recording how
 * far the peer got. Success leads to CompleteHandshake, while failure leads to Fail, which gives
 * back what the handshake had taken.
 */
#include "tunnels/masterchannelauththread.h"

#include "config/configurator.h"
#include "foundation/easypolls.h"
#include "foundation/hmacsha1.h"
#include "foundation/ipaddress.h"
#include "foundation/log.h"
#include "foundation/monotonicclock.h"
#include "tunnels/authfailures.h"
#include "tunnels/clienttunnel.h"
#include "tunnels/customtunnel.h"
#include "tunnels/handshakeadmission.h"
#include "tunnels/handshaketext.h"
#include "tunnels/remoteserialclaims.h"
#include "tunnels/tunnel.h"
#include "tunnels/tunnelchannel.h"

#include <poll.h>

#include <algorithm>
#include <exception>

namespace corvalin
{

namespace
{

// Used for the two lines that answer an HTTP request; commands are read with ReadTimeout()
// instead.
constexpr int32_t LineTimeoutMs = 10000;
// RunCommandLoop tests for more than this, so a count of 9 goes on and a count of 10 ends the
// connection.
constexpr int32_t MaxErrorReplies = 9;
// A connection that sends nothing at all gets no TLS work and no longer wait.
constexpr int32_t ClientHelloWaitMs = 10000;
// Compared with the count before a channel is added: with 15 present a 16th is created, with 16
// none.
constexpr int32_t MaxClientChannels = 16;

} // namespace

// The deadline runs from construction, so the TLS handshake and the delays inside the thread count
// against it. A HandshakeDeadlineMs of 0 or less sets no deadline, and a negative Place means that
// there is no admission place to attach to.
TMasterChannelAuthThread::TMasterChannelAuthThread(const THandshakeEnvironment& Environment,
                                                   std::string PeerName, std::string PeerAddress,
                                                   int32_t PeerPort, uint32_t PeerIPv4, int Descriptor,
                                                   int32_t Place)
    : TChannelAuthThread("TMasterChannelAuthThread", Environment, std::move(PeerName), std::move(PeerAddress),
                         PeerPort, static_cast<int32_t>(PeerIPv4)),
      FPeerIPv4(PeerIPv4), FDescriptor(Descriptor), FPlace(Place)
{
  if (Environment.HandshakeDeadlineMs > 0)
    SetDeadline(GetMonotonicMilliseconds() + Environment.HandshakeDeadlineMs);
  if (FPlace >= 0 && FEnvironment.Admission)
    FEnvironment.Admission->Attach(FPlace, this);
}

// The running thread uses this object's members, so it has to end before they are destroyed. The
// place is left last but still before the memory goes, because the admission keeps a plain pointer
// to this thread and may call Terminate through it until Leave clears the entry.
TMasterChannelAuthThread::~TMasterChannelAuthThread()
{
  Terminate();
  WaitFor();
  LeavePlace();
}

// Runs at the end of Execute and again in the destructor. The index is forgotten after the first
// call, because another connection may hold the same place by then and a second Leave would free
// it.
void TMasterChannelAuthThread::LeavePlace()
{
  if (FPlace >= 0 && FEnvironment.Admission)
    FEnvironment.Admission->Leave(FPlace);
  FPlace = -1;
}

// Passes the limiter's slot on to the returned object. FSlotHandedOver then keeps Fail from
// releasing the same slot again and makes a second call return an empty one.
TConnectionSlot TMasterChannelAuthThread::HandOverSlot()
{
  // A connection handed over by the web server holds the web server's slot.
  if (FEnvironment.Limiter == nullptr || FTakenOver || FSlotHandedOver)
    return {};
  FSlotHandedOver = true;
  return TConnectionSlot::Held(*FEnvironment.Limiter, IPv4ToAddress(FPeerIPv4), TunnelConnectionKind);
}

bool TMasterChannelAuthThread::AwaitClientHello()
{
  return WaitReadable(GetMonotonicMilliseconds() + ClientHelloWaitMs) == WaitReady;
}

// Has to run before Execute, which skips OpenTLS when FTakenOver is set. FirstLine was already
// read from the socket, so RunCommandLoop handles it as the first command before it reads more; an
// empty one makes it read at once.
void TMasterChannelAuthThread::TakeOverSocket(std::unique_ptr<TSBBSSLVPNSocket> Socket, std::string FirstLine)
{
  Log(lsInformational, "Taking over Tunnel TLS socket from HTTPS");
  Socket->SetNonBlocking();
  Socket->SetSendTimeout(5000);
  Socket->SetRecvTimeout(5000);
  SetSocket(std::move(Socket));
  FPendingLine = std::move(FirstLine);
  FTakenOver = true;
}

// A result of true does not mean that a session is open. A peer that stayed silent also yields
// true, and Execute then sees IsSessionOpen as false and ends the connection as an aborted
// handshake.
bool TMasterChannelAuthThread::OpenTLS()
{
  try
  {
    // A client certificate is asked for, never required: any is taken here,
    // and a VPN client account with a fingerprint compares it (DoClient).
    SetSocket(TSBBSSLVPNSocket::CreateServerSocket(
        FDescriptor, FEnvironment.CertStorage ? FEnvironment.CertStorage : &TunnelCertStorage(), nullptr,
        true));
    // The socket object works with the descriptor from here on; clearing it keeps Fail from
    // wrapping the same number in a second socket.
    FDescriptor = -1;
    if (!Socket())
      return false;
    Socket()->SetValidationCallback([](TElSSLEngine&, const TElX509Certificate&, bool& Validate)
                                    { Validate = true; });
    Socket()->SetNoDelay(true);
    Socket()->SetLogPrefix("[VPN-Init] [" + PeerAddress() + "] ");
    // A connection that only sits there costs no TLS work and must not keep
    // real peers out of the TLS admission: it is counted once it speaks.
    if (!AwaitClientHello())
      return true;
    // Needs its matching decrement both in the catch block and after success. A path that skipped
    // it would leave the count too high for the life of the process.
    ConcurrentTLSHandshakes().fetch_add(1);
    try
    {
      Socket()->OpenServerSession();
    }
    catch (const std::exception& E)
    {
      ConcurrentTLSHandshakes().fetch_sub(1);
      Log(lsError, "[VPN-Init] An Error occured while trying to establish the tunnel TLS session " +
                       std::string(E.what()));
      return false;
    }
    ConcurrentTLSHandshakes().fetch_sub(1);
    if (Socket()->IsSessionOpen())
      Log(lsInformational, "[VPN-Init] " + PeerAddress() + ": TLS Session created");
    // The same mode and time-outs as in TakeOverSocket, so the command loop meets both kinds of
    // connection in the same state.
    Socket()->SetNonBlocking();
    Socket()->SetSendTimeout(5000);
    Socket()->SetRecvTimeout(5000);
    return true;
  }
  catch (const std::exception& E)
  {
    Log(lsCritical, "[VPN-Init] Internal error accepting a tunnel connection 2: " + std::string(E.what()));
    return false;
  }
}

void TMasterChannelAuthThread::Execute()
{
  SetStarted();
  try
  {
    bool Ok = FTakenOver || OpenTLS();
    // Stands until the peer sends VERSION, so a peer that leaves it out is served as version 5.
    FProtocolVersion = 5;
    if (Ok && (!Socket() || Socket()->HasError() || !Socket()->IsSessionOpen()))
    {
      Log(lsInformational, "[VPN-Init] Connection from " + PeerAddress() + " (" + PeerName() +
                               ") aborted during TLS handshake");
      // Waits 1000 to 1199 ms. The random part keeps peers that failed at the same moment from
      // being released at the same moment.
      FEnvironment.Sleep(1000 + FEnvironment.RandomBelow(200));
      Ok = false;
    }
    if (Ok)
    {
      Log(lsInformational, "[VPN-Init] Connection from " + PeerAddress() + " (" + PeerName() +
                               ") is encrypted: " + Socket()->GetSSLConnectionInfoText());
      Ok = RunCommandLoop();
    }
    if (Ok && !Terminated())
    {
      FSucceeded = true;
      if (FSerialClaim != 0)
        TRemoteSerialClaimRegistry::Shared().Keep(*FTunnel, FSerialClaim);
      // The claim was kept for the connected tunnel. With the number at 0, a later
      // WithdrawSerialClaim finds nothing to take back.
      FSerialClaim = 0;
      CompleteHandshake(LocalIPv4Of(Socket()->Handle()), FPeerIPv4, 0);
    }
    else
      Fail();
  }
  catch (const std::exception& E)
  {
    Log(lsCritical, "Internal error in MasterChannelAuthThread: " + std::string(E.what()));
    Fail();
  }
  // Reached after success and failure alike, so a new connection can have the place without
  // waiting for this object to be destroyed.
  LeavePlace();
}

// Undoes what the handshake took: the limiter slot, the socket or bare descriptor, the channel,
// the client address and the serial claim. The steps that find nothing to undo are skipped, so it
// fits a failure at an early or a late stage.
void TMasterChannelAuthThread::Fail()
{
  FSucceeded = false;
  // Only the listener took a slot; a connection handed over by the web
  // server holds one of the web server's kind.
  if (FEnvironment.Limiter && !FTakenOver && !FSlotHandedOver)
    FEnvironment.Limiter->ReleaseConnection(FPeerIPv4, TunnelConnectionKind);
  if (auto Socket = ReleaseSocket())
  {
    // The last reply says why the connection ends; a reset right behind it
    // can make the peer's kernel throw it away unread. The peer gets a
    // moment to read it and close first.
    if (Socket->IsSessionOpen() && !Socket->HasError())
    {
      Socket->Shutdown(2);
      pollfd Wait{Socket->Handle(), POLLIN, 0};
      ::poll(&Wait, 1, 1000);
    }
    // With a linger time of zero the close resets the connection and drops unsent data, so the
    // wait for the peer has to come before it.
    Socket->SetLingerZero();
    Socket->Close();
  }
  else if (FDescriptor > 0)
  {
    TBasicTCPSocket Plain(FDescriptor);
    Plain.SetLingerZero();
  }
  FDescriptor = -1;
  // DoChannel refuses a channel whose status is above csConnecting, so the status has to go back
  // for the peer's next attempt to succeed.
  if (FChannel)
    FChannel->SetStatus(csDisconnected);
  ReturnUnusedClientAddress();
  WithdrawSerialClaim();
}

// Returns true only after Dispatch reported hoData. A stop request, a refusal, a broken
// connection, too many errors or an exception gives false, which sends Execute to Fail.
bool TMasterChannelAuthThread::RunCommandLoop()
{
  try
  {
    while (!Terminated())
    {
      std::string Line;
      // The explicit clear matters: a moved-from string may still hold text, and the same command
      // would then run again on the next pass.
      if (!FPendingLine.empty())
        Line = std::move(FPendingLine), FPendingLine.clear();
      else
        Line = ReadLine(ReadTimeout());
      const std::string Command = GetChatCommand(Line);
      const std::string Arguments = GetChatArguments(Line);
      // Checked before Dispatch, because a broken connection can leave the line empty and would
      // otherwise be logged and answered as a time-out.
      if (Socket()->HasError())
      {
        Log(lsInformational, "[VPN-Init] Connection from " + PeerAddress() + " (" + PeerName() +
                                 ") aborted after TLS handshake");
        return false;
      }
      const TOutcome Outcome = Dispatch(Command, Arguments);
      if (Outcome == hoRefused)
        return false;
      if (ErrorCount() > MaxErrorReplies)
      {
        Log(lsError, Prefix() + ": Connection dropped due to too many errors");
        SendError("TooManyErrors");
        return false;
      }
      if (Outcome == hoData)
        return true;
    }
  }
  catch (const std::exception& E)
  {
    Log(lsCritical, "Internal error in MasterChannelAuthThread handshake: " + std::string(E.what()));
  }
  return false;
}

// Sends the refusal itself, as RequireTunnel and RequireChannel do. Callers then only return
// hoContinue, so a peer that sent its commands in the wrong order can make up the missing step on
// the same connection.
bool TMasterChannelAuthThread::RequireAuthentication(const std::string& Command)
{
  if (FAuthenticated)
    return true;
  if (Command == "CHANNEL")
    Log(lsInformational, Prefix() + ": Command refused as authentication hasn't been passed: " + Command);
  SendError("You are not authenticated");
  return false;
}

bool TMasterChannelAuthThread::RequireTunnel()
{
  if (FTunnel)
    return true;
  Log(lsInformational, Prefix() + ": No Tunnel selected");
  SendError("Tunnel name must be set first");
  return false;
}

// A selected channel implies a selected tunnel: DoChannel takes one only after RequireTunnel, and
// LeaveChosenTunnel drops it before DoTunnel changes the tunnel. Code behind this check may
// therefore use FTunnel.
bool TMasterChannelAuthThread::RequireChannel()
{
  if (FChannel)
    return true;
  SendError("No Channel selected");
  return false;
}

// Needs a selected tunnel. The tunnel counts as held only if it knows a serial, that serial
// differs from this peer's and at least one channel is connected. Before SERIAL arrives
// FRemoteSerial is empty, so a known serial on a connected tunnel counts as another node's; a node
// adding a further channel must send SERIAL before TUNNEL.
bool TMasterChannelAuthThread::OtherNodeHoldsTunnel() const
{
  const std::string Known = FTunnel->GetRemoteSerial();
  return !Known.empty() && Known != FRemoteSerial && FTunnel->GetConnectedChannels() > 0;
}

// Answers one command and tells the loop how to go on: hoContinue reads the next line, hoRefused
// ends the connection and hoData ends the dialogue with success. Most mistakes by the peer are
// answered with an error and hoContinue, so the limit on errors is what stops a peer that keeps
// making them.
TMasterChannelAuthThread::TOutcome TMasterChannelAuthThread::Dispatch(const std::string& Command,
                                                                      const std::string& Arguments)
{
  if (Command.empty())
  {
    // An empty command ends the connection whatever the cause. The particular causes are tested
    // before the plain time-out, so that the log and the reply name the right one.
    if (LineRefused())
    {
      Log(lsError, Prefix() + ": Connection dropped due to an over-long command line");
      SendError("Line too long");
    }
    else if (DeadlinePassed())
    {
      Log(lsError, Prefix() + ": Connection dropped as the handshake did not finish within " +
                       std::to_string(FEnvironment.HandshakeDeadlineMs / 1000) + " s");
      SendError("Timeout");
    }
    else if (Terminated())
      Log(lsInformational, Prefix() + ": Handshake stopped unfinished");
    else
    {
      Log(lsError, Prefix() + ": Connection dropped due to command timeout");
      SendError("Timeout");
    }
    return hoRefused;
  }
  if (Command == "ERROR")
  {
    Log(lsError, Prefix() + ": Remote router has reported an error: " + Arguments);
    // ERROR is a command and gets a reply. The -ERROR below is itself a reply, so it is only
    // logged and counted.
    SendValue("Noted error");
    return hoContinue;
  }
  if (Command == "-ERROR")
  {
    Log(lsError, Prefix() + ": Remote has reported an error: " + Arguments);
    // Refusals the peer reports count like our own: a peer cannot keep the
    // connection by talking in them.
    CountPeerError();
    return hoContinue;
  }
  if (Command == "SERIAL")
    return DoSerial(Arguments);
  if (Command == "BOOTID")
  {
    FRemoteBootID = Arguments;
    // Once a tunnel is selected its own boot ID is given; before that, the device's.
    SendValue(FTunnel ? FTunnel->GetBootID() : FEnvironment.OwnBootID);
    return hoContinue;
  }
  if (Command == "VERSION")
    return DoVersion(Arguments);
  if (Command == "TUNNEL")
    return DoTunnel(Arguments);
  if (Command == "CLIENT")
    return DoClient(Arguments);
  if (Command == "CLIENTASSIGNIP" || Command == "CLIENTGETROUTES" || Command == "CLIENTGETALLOWOVERRIDE" ||
      Command == "CLIENTGETDEFAULTGATEWAY" || Command == "CLIENTGETDNS" || Command == "CLIENTGETQOSCLASSES" ||
      Command == "CLIENTGETQOSRULES")
    return DoClientQuery(Command);
  if (Command == "CHALLENGE")
    return DoChallenge(Arguments);
  if (Command == "AUTHENTICATE")
    return DoAuthenticate(Arguments);
  if (Command == "RESUME")
  {
    // No session is ever resumed here. Both replies are errors that leave the connection open, so
    // the peer can go on with CHALLENGE.
    if (FProtocolVersion < 5)
      SendError("This authentication method is not supported by this protocol version");
    else
      SendError("No authenticated session available, please re-authenticate");
    return hoContinue;
  }
  if (Command == "GET" || Command == "HEAD" || Command == "POST")
  {
    Log(lsInformational, PeerAddress() + ": Refusing real HTTP connect from a non-Router");
    // The peer speaks HTTP, so it gets a status line and the blank line that ends the header
    // instead of a reply in the dialogue's form.
    SendLine("HTTP/1.0 403 Forbidden", LineTimeoutMs);
    SendLine("", LineTimeoutMs);
    return hoRefused;
  }
  if (Command == "CHANNEL")
    return DoChannel(Arguments);
  if (Command == "CHANNELPROPERTY")
  {
    if (RequireAuthentication(Command) && RequireChannel())
      SendOK("Setting option");
    return hoContinue;
  }
  if (Command == "MAXCRYPTOMODE")
    return DoMaxCryptoMode(Arguments);
  if (Command == "HUBIP")
  {
    if (RequireAuthentication(Command))
      SendValue(FEnvironment.LANAddress ? FEnvironment.LANAddress() : std::string());
    return hoContinue;
  }
  if (Command == "FIRMWARE")
    return DoFirmware(Arguments);
  if (Command == "MTU")
    return DoMTU(Arguments);
  if (Command == "DATA")
  {
    if (!RequireAuthentication(Command) || !RequireChannel())
      return hoContinue;
    Log(lsInformational, FChannel->LogPrefix() + "Handshake completed, switching to data mode");
    // The cast relies on IsVPNClient being true for TClientTunnel objects only.
    if (FTunnel->IsVPNClient())
      static_cast<TClientTunnel*>(FTunnel)->MarkHandedToDataMode();
    // The reply is the last line of the dialogue. It has to go out before hoData makes Execute
    // hand the connection over, because the stream carries tunnel data after that.
    SendOK("Switching to data mode");
    return hoData;
  }
  SendError("Unknown command");
  return hoContinue;
}

// The serial is stored even when no tunnel is selected yet, since CHALLENGE and AUTHENTICATE
// refuse to work without one. The two checks below need a tunnel; if TUNNEL comes later, DoTunnel
// makes the check for another node.
TMasterChannelAuthThread::TOutcome TMasterChannelAuthThread::DoSerial(const std::string& Serial)
{
  FRemoteSerial = Serial;
  Log(lsInformational, Prefix() + ": Remote router has reported serial " + Serial);
  if (FTunnel)
  {
    if (Serial == FEnvironment.OwnSerial)
    {
      Log(lsError, Prefix() + ": The remote serial " + FEnvironment.OwnSerial +
                       "is identical to ours! Are we connecting to ourselves?");
      PenaltyDelay();
      SendError("Your serial is identical to mine");
      return hoRefused;
    }
    if (OtherNodeHoldsTunnel())
    {
      PenaltyDelay();
      SendError("A channel of this tunnel is already connected to a different VPN Node");
      Log(lsError, Prefix() + ": A channel of this tunnel is already connected to a different VPN Node. This "
                              "could indicate a split-brain situation in stacking setups.");
      return hoRefused;
    }
  }
  SendValue(FEnvironment.OwnSerial);
  return hoContinue;
}

// Text that is not a number becomes 0 and is refused like any unsupported version. The connection
// goes on in each case: after a refusal with version 5, after a request for 4 with that version
// and an entry in the error log.
TMasterChannelAuthThread::TOutcome TMasterChannelAuthThread::DoVersion(const std::string& Argument)
{
  const int32_t Version = ChatDecimal(Argument, 0);
  if (Version == 4)
  {
    Log(lsError, Prefix() + ": Remote has requested an outdated tunnel protocol version (classic firmware), "
                            "which no longer is supported. Please update the remote router's firmware.");
    FProtocolVersion = 4;
    SendOK("Protocol version 4 chosen");
  }
  else if (Version == 5 || Version == 6)
  {
    Log(lsInformational, Prefix() + ": Remote has requested protocol version " + std::to_string(Version));
    FProtocolVersion = Version;
    SendOK("Protocol version " + std::to_string(Version) + " chosen");
  }
  else
  {
    Log(lsError, Prefix() + ": Remote has requested an unsupported protocol version.");
    FProtocolVersion = 5;
    SendError("Unsupported protocol version requested");
  }
  return hoContinue;
}

TMasterChannelAuthThread::TOutcome TMasterChannelAuthThread::DoTunnel(const std::string& Name)
{
  Log(lsInformational, Prefix() + ": Requested Tunnel " + Name);
  // Has to come before FTunnel is overwritten, because the serial claim is withdrawn from the
  // tunnel it was made on. It runs even when the same name is requested again, so the peer must
  // then authenticate anew.
  LeaveChosenTunnel();
  FTunnel = FEnvironment.Tunnels ? FEnvironment.Tunnels->FindTunnel(Name) : nullptr;
  if (!FTunnel)
  {
    Log(lsError, Prefix() + ": Requested Tunnel does not exist");
    PenaltyDelay();
    SendError("Tunnel does not exist");
    // An unknown name leaves the connection open for another try, while a tunnel that is held by
    // another node or disabled ends it.
    return hoContinue;
  }
  if (OtherNodeHoldsTunnel())
  {
    Log(lsError, Prefix() + ": A channel of this tunnel is already connected to a different VPN Node. This "
                            "could indicate a split-brain situation in stacking setups.");
    PenaltyDelay();
    SendError("A channel of this tunnel is already connected to a different VPN Node");
    FTunnel = nullptr;
    return hoRefused;
  }
  if (!FTunnel->Getenabled())
  {
    Log(lsError, Prefix() + ": The VPN Tunnel " + Name + " is disabled in our configuration.");
    PenaltyDelay();
    SendError("This VPN Tunnel is not enabled");
    FTunnel = nullptr;
    return hoRefused;
  }
  Log(lsInformational, Prefix() + ": Selected Tunnel " + Name);
  SendOK("Tunnel chosen");
  return hoContinue;
}

TMasterChannelAuthThread::TOutcome TMasterChannelAuthThread::DoChallenge(const std::string& Method)
{
  if (!RequireTunnel())
    return hoContinue;
  if (FRemoteSerial.empty())
  {
    SendError("A remote serial must be given before starting authentication");
    return hoContinue;
  }
  // Stored before it is checked, so that after an unsupported method DoAuthenticate refuses as
  // well, even if an earlier challenge is still there.
  FMethod = Method;
  if (Method != "HMAC-SHA1")
  {
    SendError("This authentication method is not supported");
    return hoContinue;
  }
  // Built as token.yyyymmddhhnnss@serial. The new token makes each challenge different, and a
  // further CHALLENGE replaces the previous one, so only an answer to the latest counts.
  FChallenge = FEnvironment.NewToken() + "." + FEnvironment.NowText() + "@" + FEnvironment.OwnSerial;
  SendValue(FChallenge);
  return hoContinue;
}

// Compares the peer's answer with the HMAC computed here from the challenge and the tunnel's
// password; the password itself is not sent. The checks before that make sure that a tunnel, a
// serial, a supported method and a challenge are present.
TMasterChannelAuthThread::TOutcome TMasterChannelAuthThread::DoAuthenticate(const std::string& Response)
{
  if (!RequireTunnel())
    return hoContinue;
  if (FRemoteSerial.empty())
  {
    SendError("A remote serial must be given before starting authentication");
    return hoContinue;
  }
  if (FMethod != "HMAC-SHA1")
  {
    SendError("Unsupported authentication type");
    return hoContinue;
  }
  if (FChallenge.empty())
  {
    SendError("You first need to request a CHALLENGE");
    return hoContinue;
  }
  const std::string Password = FTunnel->Getpassword();
  // Without a password anybody could compute the answer.
  const bool Passed = !Password.empty() && ConstantTimeEquals(HMACSHA1Hex(FChallenge, Password), Response);
  if (!Passed)
  {
    Log(lsNotice, Prefix() + ": Wrong password; Authentication not passed");
    // The delay comes before the reply, so a peer that waits for its answer cannot try the next
    // password sooner.
    FailedAuthenticationDelay();
    SendError("Wrong password");
    return hoContinue;
  }
  Log(lsInformational, Prefix() + ": Authentication passed successfully");
  if (FEnvironment.AuthFailures)
    FEnvironment.AuthFailures->Passed(FPeerIPv4);
  // From here on EvictFor passes this handshake over when it looks for one to push out.
  if (FPlace >= 0 && FEnvironment.Admission)
    FEnvironment.Admission->MarkAuthenticated(FPlace);
  FAuthenticated = true;
  // A second proof on the same connection replaces the first one's record.
  WithdrawSerialClaim();
  // Records this peer's serial on the tunnel. DoChannel later compares the tunnel's serial with
  // FRemoteSerial, so the claim has to be in place before a channel can be selected.
  FSerialClaim = TRemoteSerialClaimRegistry::Shared().Claim(*FTunnel, FRemoteSerial);
  SendOK("You are now authenticated");
  return hoContinue;
}

void TMasterChannelAuthThread::LeaveChosenTunnel()
{
  // A proof of the password holds for the tunnel it was given for only, and
  // so do the channel and the address taken with it.
  ReturnUnusedClientAddress();
  FAuthenticated = false;
  FChallenge.clear();
  if (FChannel)
  {
    FChannel->SetStatus(csDisconnected);
    FChannel = nullptr;
  }
  WithdrawSerialClaim();
}

// Works on the current FTunnel, so it must run before another tunnel is chosen. Zeroing the number
// makes repeated calls harmless.
void TMasterChannelAuthThread::WithdrawSerialClaim()
{
  // The serial the proof recorded says which node holds the tunnel; left
  // behind, it would refuse the tunnel's own node as another one.
  if (FSerialClaim != 0 && FTunnel)
    TRemoteSerialClaimRegistry::Shared().Withdraw(*FTunnel, FSerialClaim);
  FSerialClaim = 0;
}

// Without a failure tracker the delay is 1000 ms. If the deadline is only 300 ms away, the sleep
// is cut to 300 ms, and once it has passed, to 0. A Deadline() of 0 means that none was set and
// the full delay applies.
void TMasterChannelAuthThread::FailedAuthenticationDelay()
{
  uint32_t Delay = FEnvironment.AuthFailures ? FEnvironment.AuthFailures->Failed(FPeerIPv4) : 1000;
  // The wait ends with the handshake's time: the reply then says so.
  if (Deadline() > 0)
    Delay = static_cast<uint32_t>(
        std::clamp<int64_t>(Deadline() - GetMonotonicMilliseconds(), 0, int64_t{Delay}));
  FEnvironment.Sleep(Delay);
}

TMasterChannelAuthThread::TOutcome TMasterChannelAuthThread::DoChannel(const std::string& Name)
{
  if (!RequireAuthentication("CHANNEL") || !RequireTunnel())
    return hoContinue;
  // A channel selected before goes back: only one is ever taken.
  if (FChannel)
  {
    FChannel->SetStatus(csDisconnected);
    FChannel = nullptr;
  }
  TTunnelChannelList& Channels = *FTunnel->GetTunnelChannelList();
  TTunnelChannel* Channel = Channels.FindChannel(Name);
  // The serial on the tunnel is the one recorded by the latest claim. It differs when another node
  // has authenticated since, or when this peer has sent a different SERIAL after its proof.
  if (FTunnel->GetRemoteSerial() != FRemoteSerial)
  {
    const std::string Text =
        "A channel of this tunnel is already connected to a different VPN Node - multiple "
        "nodes are connecting for this tunnel at the same time!";
    Log(lsError, "[VPN-Init] " + Text);
    PenaltyDelay();
    SendError(Text);
    return hoContinue;
  }
  if (Channel && Channel->Getenabled())
  {
    if (Channel->GetStatus() > csConnecting)
    {
      Log(lsInformational,
          Prefix() +
              ": Waiting a moment as channel is not yet disconnected and therefore not available: " + Name);
      // Waits at most ten steps, which is 2 s with the default of 200 ms, and stops early once the
      // channel is disconnected. The status is then tested again, because the loop may also have
      // run out.
      for (int32_t I = 0; I < 10 && Channel->GetStatus() != csDisconnected; ++I)
        FEnvironment.Sleep(static_cast<uint32_t>(FEnvironment.ChannelWaitStepMs));
    }
    if (Channel->GetStatus() > csConnecting)
    {
      Log(lsInformational, Prefix() + ": Refused attempt to connect to a channel already connected: " + Name);
      PenaltyDelay();
      SendError("Channel already is connected");
      return hoContinue;
    }
    Log(lsInformational, Prefix() + ": Selected Channel " + Name);
    FChannel = Channel;
    // Marks the channel as taken by this handshake; Fail or LeaveChosenTunnel sets it back if data
    // mode is not reached.
    FChannel->SetStatus(csConnecting);
    SendOK("Channel selected");
    return hoContinue;
  }
  if (Channel)
  {
    Log(lsError, Prefix() + ": The channel " + Name + " is disabled in our configuration.");
    PenaltyDelay();
    SendError("This channel is not enabled");
    return hoContinue;
  }
  auto* Tunnel = dynamic_cast<TTunnel*>(FTunnel);
  // VPN client software names its own channels: an account creates them as
  // they come, up to a bound, since every name is kept in the configuration.
  const bool Autocreate = Tunnel ? Tunnel->GetAutocreateChannels()
                                 : FTunnel->IsVPNClient() && Channels.Count() < MaxClientChannels;
  if (Autocreate && IsAcceptableChannelName(Name))
  {
    Log(lsInformational, Prefix() + ": Autocreating channel " + Name);
    // If no usable channel object comes back, control falls through to the reply that the channel
    // does not exist.
    Channel = dynamic_cast<TTunnelChannel*>(Channels.AddNewItem(Name, true));
    if (Channel)
    {
      if (FTunnel->IsVPNClient())
        SetUpClientChannel(*Channel);
      Channel->Setenabled(true);
      // Saved after the channel is set up and enabled, so that the stored configuration holds the
      // finished channel.
      if (FEnvironment.SaveConfiguration)
        FEnvironment.SaveConfiguration();
      Log(lsInformational, Prefix() + ": New Channel created and selected: " + Name);
      FChannel = Channel;
      FChannel->SetStatus(csConnecting);
      SendOK("New Channel created and selected");
      return hoContinue;
    }
  }
  Log(lsNotice, Prefix() + ": Channel does not exist: " + Name);
  SendError("Channel does not exist");
  return hoContinue;
}

// DoChannel calls this once, when it creates the channel, so settings changed later are not reset
// when the client connects again.
void TMasterChannelAuthThread::SetUpClientChannel(TTunnelChannel& Channel)
{
  // The hybrid speed test, should an administrator switch autotuning on.
  if (TChannelFineTuning* Finetuning = Channel.GetFinetuning())
    Finetuning->SetAutotuningAlgorithm(atHybrid);
  // A laptop's link is unknown and changes as it moves, and its one channel
  // has no other to share the traffic with: it is credited as a channel
  // without a configured bandwidth, and the connection's own congestion
  // control paces it. Autotuning from its start value held downloads to a
  // small part of the link for the first seconds of every connection.
  Channel.SetBandwidthAutotuning(false);
  Channel.SetMaxBandwidthToWAN(0);
}

// Settles the record mode in steps the hub supports: 0 turns encryption of the records off, and
// both 64 and 1024 give 64 KB records with "64" as the reply. Other sizes, such as 16, leave the
// mode as it was and are answered with "Unsupported" as a value, not as an error.
TMasterChannelAuthThread::TOutcome TMasterChannelAuthThread::DoMaxCryptoMode(const std::string& Argument)
{
  if (!RequireAuthentication("MAXCRYPTOMODE") || !RequireChannel())
    return hoContinue;
  const int32_t Size = ChatDecimal(Argument, -1);
  if (Size < 1)
    Log(lsInformational, Prefix() + ": Remote has requested an unencrypted connection");
  else
    Log(lsInformational,
        Prefix() + ": Remote has requested a TLS record size of " + std::to_string(Size) + "KB");
  if (Size == 0)
  {
    FChannel->SetRecordMode(rmUnencrypted);
    SendValue("0");
  }
  else if (Size == 64 || Size == 1024)
  {
    FChannel->SetRecordMode(rm64KB);
    SendValue("64");
  }
  else
    SendValue("Unsupported");
  Log(lsInformational, Prefix() + ": Negotiated as TLS encryption mode/size: " +
                           std::string(TunnelRecordModeName(FChannel->GetRecordMode())));
  return hoContinue;
}

TMasterChannelAuthThread::TOutcome TMasterChannelAuthThread::DoFirmware(const std::string& Version)
{
  // The peer's firmware is stored on the tunnel: only a peer that proved the
  // password may write it.
  if (!RequireAuthentication("FIRMWARE"))
    return hoContinue;
  FRemoteFirmware = Version;
  if (!RequireTunnel())
    return hoContinue;
  if (Version.empty())
  {
    SendError("No Firmwareversion transfered");
    return hoContinue;
  }
  // Sent to the peer in the form version/build date.
  const std::string Own = FEnvironment.FirmwareVersion + "/" + FEnvironment.BuildDate;
  Log(lsInformational, VPNPrefix() + " We have reported our firmware version " + Own +
                           ", remote has reported its firmware version " + Version);
  FTunnel->SetRemoteFirmware(Version);
  SendValue(Own);
  return hoContinue;
}

TMasterChannelAuthThread::TOutcome TMasterChannelAuthThread::DoMTU(const std::string& Argument)
{
  // The MTU changes the tunnel: only after the password was proved.
  if (!RequireAuthentication("MTU"))
    return hoContinue;
  // Text that is not a number becomes -1 and falls to the range check with the values below 512.
  const int32_t MTU = ChatDecimal(Argument, -1);
  if (MTU < 512 || MTU > 65535)
  {
    Log(lsError, Prefix() + ": Invalid MTU requested");
    SendError("Invalid MTU requested");
    return hoContinue;
  }
  if (!RequireTunnel())
    return hoContinue;
  SendValue("1500");
  Log(lsInformational, VPNPrefix() + " Our MTU is 1500, remote MTU is " + std::to_string(MTU));
  // The smaller of both sides is stored: a remote MTU of 1400 gives 1400, one of 9000 gives 1500.
  // The reply states 1500 in either case, so the peer can work out the same minimum.
  FTunnel->SetMTU(MTU < 1500 ? MTU : 1500);
  return hoContinue;
}

} // namespace corvalin
