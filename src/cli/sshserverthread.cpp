/*
 * Runs one SSH connection on its own thread: Execute creates the connection object, starts it and
 * polls it until it ends, is terminated or gets no login in time. The On... methods are the events
 * of that connection; they log, keep the current user name and leave the decisions to
 * ISSHServerHandlers. Sessions created there run as threads of their own, held in FSessions.
 * Forwarding threads come in through RequestForwardedChannel, which FForwardLock guards against
 * the shutdown. Shutdown keeps a fixed order: forwardings, connection, sessions, then the slot.
 */
#include "cli/sshserverthread.h"

#include "cli/sshforwarding.h"
#include "foundation/ipaddress.h"
#include "foundation/log.h"
#include "foundation/monotonicclock.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <exception>

namespace corvalin
{

namespace
{

// These lengths limit what the log shows of text sent by the client; the handlers still get the
// whole text.
constexpr size_t MaxShownUser = 64;
constexpr size_t MaxShownCommand = 256;
constexpr int32_t AllAuthTypes = atPublicKey | atPassword | atKeyboardInteractive;

} // namespace

const char* SSHConnectionStateName(TSSHConnectionState State)
{
  switch (State)
  {
  case scConnecting:
    return "Connecting";
  case scSecuring:
    return "Securing";
  case scAuthenticating:
    return "Authenticating";
  case scActive:
    return "Active";
  case scDisconnected:
    return "Disconnected";
  }
  return "Unknown";
}

TSSHServerThread::TSSHServerThread(ISSHServerHandlers& Handlers, TSSHServerSettings Settings, int Socket,
                                   uint32_t PeerAddress, std::string PeerName, uint32_t LocalAddress,
                                   TConnectionSlot Slot)
    : TVThread("TSSHServerThread"), FHandlers(Handlers), FSettings(std::move(Settings)), FSocket(Socket),
      FPeerAddress(PeerAddress), FPeerName(std::move(PeerName)), FPeerAddressText(IPv4ToStr(PeerAddress)),
      FLocalAddress(LocalAddress), FSlot(std::move(Slot))
{
}

TSSHServerThread::~TSSHServerThread()
{
  // The thread uses the members released below, so it has to end first. The steps that follow find
  // work left when Execute never ran or an exception cut it short; after a normal end they find
  // nothing to do.
  Terminate();
  WaitFor();
  StopForwarding();
  // A thread that never ran still owns its socket.
  FConnection.reset();
  if (FSocket >= 0)
    ::close(FSocket);
  FSocket = -1;
  StopSessions();
}

std::string TSSHServerThread::GetLogPrefix(const std::string& Tag) const
{
  // The listener also uses this prefix as the key for counting failed logins, so a change to its
  // form changes which attempts are counted together.
  const std::string User = FUserName.empty() ? "<Unknown>" : SSHPrintableText(FUserName, MaxShownUser);
  return "[" + (Tag.empty() ? std::string("SSHCLI") : Tag) + "] [" + User + "@" + FPeerAddressText + "]";
}

void TSSHServerThread::SetState(TSSHConnectionState State)
{
  FState.store(State, std::memory_order_relaxed);
  Log(lsInformational, GetLogPrefix() + " " + SSHConnectionStateName(State));
}

void TSSHServerThread::Execute()
{
  SetStarted();
  try
  {
    SetState(scConnecting);
    FConnection = std::make_unique<TSSHServerConnection>(
        FSocket, FSettings.HostKeyText, FSettings.SoftwareName, static_cast<ISSHConnectionEvents&>(*this));
    // The connection owns the descriptor from here on. If the number stayed, the destructor would
    // close it again, possibly after the system had reused it for something else.
    FSocket = -1;
    Log(lsInformational, "[SSHCLI] Server instance is ready");
    bool Running = FConnection->Start();
    {
      // Until Start has succeeded, RequestForwardedChannel returns false. The lock is needed
      // because forwarding threads read the flag.
      TLockGuard Guard(FForwardLock);
      FForwardingOpen = Running;
    }
    SetState(scSecuring);
    FErrorOccurred = !Running;
    bool TimedOut = false;
    const int64_t Started = GetMonotonicMilliseconds();
    while (Running && !Terminated())
    {
      Running = FConnection->Poll(PollMs);
      ReapSessions();
      // The limit runs from the end of Start and no longer applies after the login. With 120000
      // ms, a connection without a login is dropped at the first check past 120 seconds, which
      // comes after a Poll has returned. The monotonic clock keeps changes of the system time out
      // of it.
      if (Running && !FConnection->Authenticated() &&
          GetMonotonicMilliseconds() - Started > FSettings.HandshakeTimeoutMs)
      {
        Log(lsNotice, GetLogPrefix() + " No login within " +
                          std::to_string(FSettings.HandshakeTimeoutMs / 1000) +
                          " seconds, connection dropped");
        TimedOut = true;
        break;
      }
    }
    if (FConnection->PeerClosed())
    {
      Log(lsInformational, GetLogPrefix() + " SSH connection closed");
      SetState(scDisconnected);
    }
    // Forwarded connections end first: they ask the connection for channels.
    StopForwarding();
    // Closing the connection closes its channels, which ends their sessions.
    FConnection->Close(FErrorOccurred || TimedOut);
    StopSessions();
    // The connection object goes only after StopSessions has waited for the session threads, which
    // work on its channels.
    FConnection.reset();
    // Releasing the slot here rather than in the destructor frees the place even while the
    // finished thread object still waits to be removed.
    FSlot.Release();
    SetState(scDisconnected);
    FHandlers.Finished(*this);
  }
  catch (const std::exception& E)
  {
    Log(lsError, std::string("Exception inside SSH: ") + E.what());
  }
}

void TSSHServerThread::ReapSessions()
{
  // Erasing a session runs its destructor, which waits for the thread. Only finished ones are
  // picked, so the connection's polling is not held up.
  FSessions.erase(std::remove_if(FSessions.begin(), FSessions.end(),
                                 [](const std::unique_ptr<TVThread>& Session)
                                 { return Session->Finished(); }),
                  FSessions.end());
}

// Takes the session over in every case: a null one, or one that does not start, gives false and is
// destroyed here. Only started sessions enter FSessions, as ReapSessions relies on them finishing
// at some point.
bool TSSHServerThread::StartSession(std::unique_ptr<TVThread> Session)
{
  if (!Session)
    return false;
  if (!Session->Start())
    return false;
  FSessions.push_back(std::move(Session));
  SetState(scActive);
  return true;
}

void TSSHServerThread::StopSessions()
{
  // All sessions are told to stop before the first one is waited for, so they wind down side by
  // side instead of one after the other.
  for (auto& Session : FSessions)
    Session->Terminate();
  // Each session's destructor waits for its thread.
  FSessions.clear();
}

bool TSSHServerThread::OnAuthAttempt(const std::string& User, int32_t Type)
{
  Log(lsInformational, GetLogPrefix() + " User requests " + SSHAuthTypeName(Type) + " authentication");
  SetState(scAuthenticating);
  // A different name gets all three methods offered again; further attempts under the same name
  // leave the offer as it is.
  if (User != FLastUserName)
  {
    FConnection->SetAuthMethods(AllAuthTypes);
    FLastUserName = User;
  }
  // This has to come before CheckUser, because Reject counts the failure under the log prefix,
  // which is built from FUserName. The entry logged above still shows the previous name.
  FUserName = User;
  FAuthType = Type;
  // Keyboard-interactive without a name asks for it.
  if (Type == atKeyboardInteractive && User.empty())
    return true;
  return FHandlers.CheckUser(*this, User, Type);
}

bool TSSHServerThread::OnAuthPassword(const std::string& User, const std::string& Password)
{
  Log(lsInformational, GetLogPrefix() + " User tries Password authentication");
  FUserName = User;
  const bool Accepted = FHandlers.CheckPassword(*this, User, Password);
  if (Accepted)
    Log(lsInformational, GetLogPrefix() + " Password authentication succeeded for user");
  return Accepted;
}

bool TSSHServerThread::OnAuthPublicKey(const std::string& User, const TSSHPublicKey& Key, bool Signed)
{
  Log(lsInformational, GetLogPrefix() + " User tries PublicKey authentication");
  const bool Accepted = FHandlers.CheckPublicKey(*this, User, Key, Signed);
  if (Accepted)
    Log(lsInformational, GetLogPrefix() + (Signed ? " PublicKey authentication succeeded for user"
                                                  : " User is allowed to try PublicKey authentication"));
  return Accepted;
}

void TSSHServerThread::OnAuthKeyboard(const std::string& User, TSSHKeyboardRequest& Request)
{
  Log(lsInformational, GetLogPrefix() + " User tries Keyboard-interactive authentication");
  Request.Name.clear();
  Request.Prompts.clear();
  // One prompt is sent when the name is known, two when it is not. OnAuthKeyboardResponse tells
  // the cases apart by the number of answers alone, so both methods have to change together. The
  // flag in each prompt is its echo: on for the name, off for the password.
  if (!User.empty())
  {
    FUserName = User;
    Request.Instruction = "Please enter your password";
    Request.Prompts.push_back({"Password: ", false});
  }
  else
  {
    Request.Instruction = "Please enter your username and password";
    Request.Prompts.push_back({"Username: ", true});
    Request.Prompts.push_back({"Password: ", false});
  }
}

bool TSSHServerThread::OnAuthKeyboardResponse(const std::string&, const std::vector<std::string>& Answers)
{
  std::string Password;
  // Two answers are name and password, and the name takes effect before the check so that a
  // failure is counted under it. A single answer is the password for the name already held in
  // FUserName. Any other number is refused without asking the handler.
  if (Answers.size() == 2)
  {
    FUserName = Answers[0];
    Password = Answers[1];
  }
  else if (Answers.size() == 1)
    Password = Answers[0];
  else
    return false;
  const bool Accepted = FHandlers.CheckKeyboardPassword(*this, FUserName, Password);
  // Only this local copy is wiped; Answers belongs to the caller.
  std::fill(Password.begin(), Password.end(), '\0');
  if (Accepted)
    Log(lsInformational, GetLogPrefix() + " Keyboard-interactive authentication succeeded for user");
  return Accepted;
}

void TSSHServerThread::OnAuthFailed(const std::string&, int32_t Type)
{
  Log(lsNotice, GetLogPrefix() + " Authentication attempt (" + SSHAuthTypeName(Type) + ") failed");
}

void TSSHServerThread::OnAuthenticated(const std::string&)
{
  Log(lsInformational, GetLogPrefix() + " SSH connection established");
  SetState(scActive);
}

void TSSHServerThread::OnTerminalRequest(TSSHChannel&, const TSSHTerminalInfo&) {}

bool TSSHServerThread::OnOpenShell(const std::shared_ptr<TSSHChannel>& Channel)
{
  Log(lsInformational, GetLogPrefix() + " Shell opened");
  // Ended sessions are removed before counting, so they do not use up a place under MaxSessions.
  ReapSessions();
  if (FSessions.size() >= MaxSessions)
    return false;
  return StartSession(FHandlers.CreateShellSession(*this, Channel, ""));
}

bool TSSHServerThread::OnOpenCommand(const std::shared_ptr<TSSHChannel>& Channel, const std::string& Command)
{
  ReapSessions();
  std::unique_ptr<TVThread> Session;
  if (FSessions.size() < MaxSessions)
    Session = FHandlers.CreateShellSession(*this, Channel, Command);
  // The session is created before the log entry is written because it decides how the command may
  // be shown. If the limit or the handler left it null, StartSession refuses the channel below.
  const std::string Shown = Session ? FHandlers.LoggableCommand(*Session, Command) : Command;
  Log(lsInformational, GetLogPrefix() + " Command opened: " + SSHPrintableText(Shown, MaxShownCommand));
  return StartSession(std::move(Session));
}

bool TSSHServerThread::OnOpenSubsystem(const std::shared_ptr<TSSHChannel>& Channel, const std::string& Name)
{
  Log(lsInformational, GetLogPrefix() + " Subsystem opened: " + SSHPrintableText(Name, MaxShownUser));
  ReapSessions();
  std::string Lower = Name;
  // The name is compared without regard to case, so "SFTP" matches too. The lambda takes unsigned
  // char because tolower is undefined for negative values other than EOF, which a plain char can
  // hold.
  std::transform(Lower.begin(), Lower.end(), Lower.begin(),
                 [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
  if (Lower != "sftp" || FSessions.size() >= MaxSessions)
    return false;
  return StartSession(FHandlers.CreateSubsystemSession(*this, Channel, Lower));
}

bool TSSHServerThread::OnGlobalRequest(const std::string& Name, const std::string& Address, int32_t Port,
                                       int32_t& BoundPort)
{
  if (!FHandlers.AllowsForwarding(*this))
    return false;
  if (!FForwardings)
    FForwardings = std::make_unique<TSSHForwardings>(*this);
  // Every name other than this one is treated as a request to listen. BoundPort is passed on only
  // in that case.
  if (Name == "cancel-tcpip-forward")
    return FForwardings->Cancel(Address, Port);
  const bool Accepted = FForwardings->Request(Address, Port, BoundPort);
  if (Accepted)
    SetState(scActive);
  return Accepted;
}

bool TSSHServerThread::RequestForwardedChannel(TSSHForwardedChannelRequest Request)
{
  // Forwarding threads call this while the connection's thread may be shutting down. The lock
  // covers both the test and the use, so once StopForwarding has cleared the flag, no caller is
  // still inside FConnection and it can be destroyed.
  TLockGuard Guard(FForwardLock);
  if (!FForwardingOpen || !FConnection)
    return false;
  FConnection->OpenForwardedChannel(std::move(Request));
  return true;
}

void TSSHServerThread::StopForwarding()
{
  {
    TLockGuard Guard(FForwardLock);
    FForwardingOpen = false;
  }
  // The lock is already released here: destroying the forwardings ends their threads, and one of
  // them may be waiting for that lock in RequestForwardedChannel. Holding it would leave both
  // sides waiting for each other.
  FForwardings.reset();
}

void TSSHServerThread::OnError(int32_t Code, const std::string& Text)
{
  Log(lsInformational, GetLogPrefix() + " Error " + std::to_string(Code) + (Text.empty() ? "" : ": " + Text));
  // The flag does not end the loop in Execute, which runs until Poll returns false; it is passed
  // to Close afterwards.
  FErrorOccurred = true;
}

} // namespace corvalin
