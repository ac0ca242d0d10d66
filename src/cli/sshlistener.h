// The SSH services' listeners. TSSHListenerThread accepts connections and
// keeps the host key that every later connection copies; the key is replaced
// only through a request (UpdateHostKey), so running connections keep the key
// they started with. TSSHCLIListenerThread ("SSHCLI") is the command line's
// listener: it checks users, passwords and public keys against the
// administrator accounts, counts refused logins and delays the answers to
// them (failedlogins.h), admits connections through the process's connection
// limiter and creates the command line sessions with its colour scheme.
#pragma once

#include "cli/failedlogins.h"
#include "cli/sftpserverhandler.h"
#include "cli/sshcolorschemes.h"
#include "cli/sshserverthread.h"
#include "foundation/fixedcriticalsection.h"
#include "foundation/listenerthread.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace corvalin
{

inline constexpr int32_t SSHCLIPort = 22;

class TAdminSettings;
class TConfigurator;
class TDNSResolverThread;

// Replaces the listener's host key; posted asynchronously.
class TUpdateHostKeyListenerRequest : public TListenerThreadRequest
{
public:
  explicit TUpdateHostKeyListenerRequest(std::string Text)
      : TListenerThreadRequest(false), Text(std::move(Text))
  {
  }
  ~TUpdateHostKeyListenerRequest() override { std::fill(Text.begin(), Text.end(), '\0'); }

  std::string Text;
};

class TSSHListenerThread : public TListenerThread
{
public:
  // Applies to connections accepted afterwards.
  void UpdateHostKey(const std::string& Text);
  std::string HostKeyText() const;

protected:
  TSSHListenerThread(std::string ClassName, std::string Name, TDNSResolverThread* Resolver);
  bool ProcessRequest(TListenerThreadRequest* Request) override;

private:
  mutable TFixedCriticalSection FHostKeyLock;
  std::string FHostKeyText;
};

// Creates what serves an "sftp" subsystem channel of a connection for its
// user (the account's own name).
using TSFTPHandlerFactory = std::function<std::unique_ptr<TSSHSFTPServerHandler>(
    TSSHServerThread& Connection, TConfigurator& Configurator, const std::string& User)>;

class TSSHCLIListenerThread : public TSSHListenerThread, private ISSHServerHandlers
{
public:
  // Waits Ms before a refusal is answered; the default sleeps on the
  // connection's thread, in slices so that a stop is not held up.
  using TRejectionDelay = std::function<void(TSSHServerThread& Thread, uint32_t Ms)>;

  // Without an SFTP handler factory "sftp" subsystems are refused.
  TSSHCLIListenerThread(std::string HostName, TConfigurator& Configurator, TAdminSettings& AdminSettings,
                        TDNSResolverThread* Resolver, TSFTPHandlerFactory SFTPHandlerFactory = {});
  ~TSSHCLIListenerThread() override;

  // Sessions created afterwards use it; running sessions keep theirs.
  void SetColorScheme(TSSHCLIColorSchemes Scheme) { FColorScheme.store(Scheme, std::memory_order_relaxed); }
  TSSHCLIColorSchemes ColorScheme() const { return FColorScheme.load(std::memory_order_relaxed); }
  const std::string& HostName() const { return FHostName; }
  TFailedLoginTable& FailedLogins() { return FFailedLogins; }

  // For later connections and sessions (tests shorten them).
  void SetHandshakeTimeout(int32_t Ms) { FHandshakeTimeoutMs.store(Ms, std::memory_order_relaxed); }
  void SetRejectionDelay(TRejectionDelay Delay) { FRejectionDelay = std::move(Delay); }
  void SetSessionPollMs(uint32_t Ms) { FSessionPollMs.store(Ms, std::memory_order_relaxed); }

protected:
  std::unique_ptr<TVThread> SpawnClientThread(int Descriptor, uint32_t PeerAddress,
                                              const std::string& PeerName, uint32_t LocalAddress,
                                              uint16_t LocalPort) override;

private:
  bool CheckUser(TSSHServerThread& Thread, const std::string& User, int32_t Type) override;
  bool CheckPassword(TSSHServerThread& Thread, const std::string& User, const std::string& Password) override;
  bool CheckPublicKey(TSSHServerThread& Thread, const std::string& User, const TSSHPublicKey& Key,
                      bool Signed) override;
  bool CheckKeyboardPassword(TSSHServerThread& Thread, const std::string& User,
                             const std::string& Password) override;
  std::unique_ptr<TVThread> CreateShellSession(TSSHServerThread& Thread,
                                               const std::shared_ptr<TSSHChannel>& Channel,
                                               const std::string& Command) override;
  std::string LoggableCommand(TVThread& Session, const std::string& Command) override;
  std::unique_ptr<TVThread> CreateSubsystemSession(TSSHServerThread& Thread,
                                                   const std::shared_ptr<TSSHChannel>& Channel,
                                                   const std::string& Name) override;
  bool AllowsForwarding(TSSHServerThread&) override { return true; }

  bool UserExists(const std::string& User) const;
  // The account's own name for what was typed at the login.
  std::string AccountName(const std::string& User) const;
  // A successful login: the account's last login, and its count forgotten.
  void Accepted(TSSHServerThread& Thread, const std::string& User);
  // Counts, logs and delays a refusal; Text starts with a blank.
  void Reject(TSSHServerThread& Thread, const char* Text);

  const std::string FHostName;
  TConfigurator& FConfigurator;
  TAdminSettings& FAdminSettings;
  TSFTPHandlerFactory FSFTPHandlerFactory;
  TFailedLoginTable FFailedLogins;
  TRejectionDelay FRejectionDelay;
  std::atomic<TSSHCLIColorSchemes> FColorScheme{csDefault};
  std::atomic<int32_t> FHandshakeTimeoutMs{120000};
  std::atomic<uint32_t> FSessionPollMs{1000};
};

} // namespace corvalin
