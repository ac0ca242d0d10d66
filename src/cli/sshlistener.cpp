/*
 * Spawns a thread for each admitted SSH connection and answers what that thread asks: whether a
 * user, password or key is accepted, and which session serves a channel. Each connection gets its
 * own copy of the settings, host key included, and a reference to this listener as its handler.
 * The checks therefore run on the connections' threads and share the administrator accounts and
 * the failed login table. Accepted forgets a failure count, while Reject raises it and delays the
 * answer. All connection threads have to end before the listener's members are destroyed.
 */
#include "cli/sshlistener.h"

#include "cli/sftpsubsystem.h"
#include "cli/sshcliconfig.h"
#include "config/adminsettings.h"
#include "foundation/ipaddress.h"
#include "foundation/log.h"
#include "foundation/randomgenerator.h"

namespace corvalin
{

namespace
{

constexpr uint32_t DelaySliceMs = 100;
constexpr int32_t SSHListenBacklog = 64;

// Terminated is tested before each slice, so a stop waits for the current slice at most: 250 ms is
// slept as 100, 100 and 50.
void SleepUnlessTerminated(TSSHServerThread& Thread, uint32_t Ms)
{
  for (uint32_t Waited = 0; Waited < Ms && !Thread.Terminated(); Waited += DelaySliceMs)
    TVThread::Sleep(std::min(DelaySliceMs, Ms - Waited));
}

} // namespace

TSSHListenerThread::TSSHListenerThread(std::string ClassName, std::string Name, TDNSResolverThread* Resolver)
    : TListenerThread(std::move(ClassName), std::move(Name), true, Resolver, Resolver != nullptr, true,
                      SSHListenBacklog)
{
}

void TSSHListenerThread::UpdateHostKey(const std::string& Text)
{
  // The key changes when ProcessRequest handles the request, so HostKeyText may still return the
  // former key right after this call.
  PostRequest(new TUpdateHostKeyListenerRequest(Text));
}

std::string TSSHListenerThread::HostKeyText() const
{
  // The copy is made under the lock because connections are spawned while a request may swap the
  // text.
  TLockGuard Guard(FHostKeyLock);
  return FHostKeyText;
}

bool TSSHListenerThread::ProcessRequest(TListenerThreadRequest* Request)
{
  auto* Update = dynamic_cast<TUpdateHostKeyListenerRequest*>(Request);
  if (!Update)
    return TListenerThread::ProcessRequest(Request);
  // A text that does not load is reported but still installed; an empty one is installed without a
  // message.
  if (!Update->Text.empty() && !SSHHostKeyLoads(Update->Text))
    Log(lsError, "[" + ListenerName() + "] The new host key does not load; connections will fail");
  {
    TLockGuard Guard(FHostKeyLock);
    // The swap leaves the former key in the request, whose destructor overwrites it with zeros.
    FHostKeyText.swap(Update->Text);
  }
  CompleteRequest(Request);
  return true;
}

TSSHCLIListenerThread::TSSHCLIListenerThread(std::string HostName, TConfigurator& Configurator,
                                             TAdminSettings& AdminSettings, TDNSResolverThread* Resolver,
                                             TSFTPHandlerFactory SFTPHandlerFactory)
    : TSSHListenerThread("TSSHCLIListenerThread", "SSHCLI", Resolver), FHostName(std::move(HostName)),
      FConfigurator(Configurator), FAdminSettings(AdminSettings),
      FSFTPHandlerFactory(std::move(SFTPHandlerFactory))
{
}

TSSHCLIListenerThread::~TSSHCLIListenerThread()
{
  // The connections use this object's members: they end before it.
  Terminate();
  // Once the listener's thread has ended, no further connection can be spawned, so the tracker
  // then waits for a complete set. In the opposite order a connection accepted late could outlive
  // the members it refers to.
  WaitFor();
  if (ClientTracker())
    ClientTracker()->TerminateAndWaitAll();
}

std::unique_ptr<TVThread> TSSHCLIListenerThread::SpawnClientThread(int Descriptor, uint32_t PeerAddress,
                                                                   const std::string& PeerName,
                                                                   uint32_t LocalAddress, uint16_t)
{
  TConnectionSlot Slot;
  if (TConnectionLimiter* Limiter = ProcessConnectionLimiter().Get())
  {
    // The slot counts this connection in the process-wide limiter and moves on into its thread,
    // which releases it at the end. Without a limiter the default slot is passed on and nothing is
    // refused here.
    Slot = TConnectionSlot(*Limiter, IPv4ToAddress(PeerAddress), ckSSH);
    if (!Slot.Admitted())
      return nullptr;
  }
  TSSHServerSettings Settings;
  Settings.SoftwareName = ListenerName();
  Settings.HostKeyText = HostKeyText();
  Settings.HandshakeTimeoutMs = FHandshakeTimeoutMs.load(std::memory_order_relaxed);
  return std::make_unique<TSSHServerThread>(static_cast<ISSHServerHandlers&>(*this), std::move(Settings),
                                            Descriptor, PeerAddress, PeerName, LocalAddress, std::move(Slot));
}

bool TSSHCLIListenerThread::UserExists(const std::string& User) const
{
  TAdminUserList* Users = FAdminSettings.GetUsers();
  if (!Users || User.empty())
    return false;
  TLockGuard Guard(Users->GetLock());
  return Users->FindUser(User) != nullptr;
}

void TSSHCLIListenerThread::Accepted(TSSHServerThread& Thread, const std::string& User)
{
  if (TAdminUserList* Users = FAdminSettings.GetUsers())
    Users->UpdateLastLogin(User);
  // The log prefix contains user name and peer address, so failures are counted per pair of them.
  // Reject has to use the same key, or a successful login would leave the count standing.
  FFailedLogins.Forget(Thread.GetLogPrefix());
}

void TSSHCLIListenerThread::Reject(TSSHServerThread& Thread, const char* Text)
{
  const std::string Key = Thread.GetLogPrefix();
  const uint32_t Count = FFailedLogins.CountFailure(Key);
  // Text must end with an opened parenthesis and its label, since the number and the closing
  // parenthesis are added here: a third failure ends in "attempts: 3)".
  Log(lsNotice, Key + Text + std::to_string(Count) + ")");
  const uint32_t Ms = TFailedLoginTable::DelayMs(Count, NextRandomInRange(0, 1000));
  if (FRejectionDelay)
    FRejectionDelay(Thread, Ms);
  else
    SleepUnlessTerminated(Thread, Ms);
}

bool TSSHCLIListenerThread::CheckUser(TSSHServerThread& Thread, const std::string& User, int32_t Type)
{
  // Type must be exactly one of the three methods; a combination of their bits is refused just
  // like an unknown user.
  if (UserExists(User) && (Type == atPublicKey || Type == atPassword || Type == atKeyboardInteractive))
    return true;
  Reject(Thread, " Rejected non-existing user (Number of failed login attempts: ");
  return false;
}

bool TSSHCLIListenerThread::CheckPassword(TSSHServerThread& Thread, const std::string& User,
                                          const std::string& Password)
{
  TAdminUserList* Users = FAdminSettings.GetUsers();
  // An empty password is refused without asking the account list. Every failing condition leads to
  // the same Reject, with the same log text.
  if (UserExists(User) && Users && !Password.empty() && Users->CheckPassword(User, Password))
  {
    Accepted(Thread, User);
    return true;
  }
  Reject(Thread, " Rejected wrong password (Number of failed login attempts: ");
  return false;
}

bool TSSHCLIListenerThread::CheckKeyboardPassword(TSSHServerThread& Thread, const std::string& User,
                                                  const std::string& Password)
{
  // Both password methods feed one failure count, so changing the method does not start a new one.
  return CheckPassword(Thread, User, Password);
}

bool TSSHCLIListenerThread::CheckPublicKey(TSSHServerThread& Thread, const std::string& User,
                                           const TSSHPublicKey& Key, bool Signed)
{
  TAdminUserList* Users = FAdminSettings.GetUsers();
  const std::string Stored = Users ? Users->GetPublicKey(User) : std::string();
  // Without a stored key the offer is refused with neither count nor delay, so a client that tries
  // its keys before a password is not slowed down by them.
  if (Stored.empty())
    return false;
  for (const TSSHPublicKey& Known : TSSHPublicKey::AllFromText(Stored))
    if (Known == Key)
    {
      // An unsigned offer only asks whether the key would be acceptable and proves nothing. It
      // gets true, but the failure count and the last login stay untouched until the signed
      // attempt arrives.
      if (Signed)
        Accepted(Thread, User);
      return true;
    }
  Reject(Thread, " Rejected wrong public key (Number of failed login attempts: ");
  return false;
}

std::string TSSHCLIListenerThread::AccountName(const std::string& User) const
{
  // Sessions work as the account's own name, whatever case was typed.
  if (TAdminUserList* Users = FAdminSettings.GetUsers())
  {
    // The name is copied into the result while the lock is still held; the account found belongs
    // to the list and must not be used after the lock is released.
    TLockGuard Guard(Users->GetLock());
    if (TAdminUser* Found = Users->FindUser(User))
      return Found->GetUsername();
  }
  return User;
}

std::unique_ptr<TVThread> TSSHCLIListenerThread::CreateShellSession(
    TSSHServerThread& Thread, const std::shared_ptr<TSSHChannel>& Channel, const std::string& Command)
{
  auto Session =
      std::make_unique<TSSHCLIConfigThread>(FConfigurator, FAdminSettings, Channel, FHostName,
                                            Thread.PeerName(), AccountName(Thread.UserName()), Command);
  // The session has not been started yet, as StartSession does that later, so these values are in
  // place before its thread runs.
  Session->ApplyColorScheme(ColorScheme());
  Session->SetPollMs(FSessionPollMs.load(std::memory_order_relaxed));
  return Session;
}

// The session's own LoggableLine decides how each line appears in the log. The results are joined
// into one entry, so the lines A and B become "A | B". Sessions of another type have their command
// returned unchanged.
std::string TSSHCLIListenerThread::LoggableCommand(TVThread& Session, const std::string& Command)
{
  auto* CLI = dynamic_cast<TSSHCLIConfigThread*>(&Session);
  if (!CLI)
    return Command;
  std::string Shown;
  for (const std::string& Line : TCLIConfigThread::SplitValueLines(Command))
  {
    if (!Shown.empty())
      Shown += " | ";
    Shown += CLI->LoggableLine(Line);
  }
  return Shown;
}

std::unique_ptr<TVThread>
TSSHCLIListenerThread::CreateSubsystemSession(TSSHServerThread& Thread,
                                              const std::shared_ptr<TSSHChannel>& Channel, const std::string&)
{
  // A null session makes StartSession return false, which refuses the channel; the same happens
  // when the factory returns no handler.
  if (!FSFTPHandlerFactory)
    return nullptr;
  std::unique_ptr<TSSHSFTPServerHandler> Handler =
      FSFTPHandlerFactory(Thread, FConfigurator, AccountName(Thread.UserName()));
  if (!Handler)
    return nullptr;
  return std::make_unique<TSFTPSubsystemThread>(Channel, std::move(Handler));
}

} // namespace corvalin
