// One accepted SSH connection on a thread of its own: it drives the
// connection's protocol (sshconnection.h), turns what happens into log
// lines and state changes, asks its listener (ISSHServerHandlers) to check
// users, passwords and keys and to create the threads that serve shell, exec
// and subsystem channels, and owns those threads.
//
// States: Connecting -> Securing when the protocol starts -> Authenticating at
// every authentication request -> Active once a user is authenticated and
// again at every channel opened -> Disconnected when the connection closes
// (and once more at the end of the loop). Every change is logged.
//
// A connection that has not authenticated a user within the handshake time
// limit is dropped, so a client that stalls mid-handshake holds its thread and
// its limiter slot only that long. The slot is released exactly once, when
// the connection ends.
#pragma once

#include "cli/sshconnection.h"
#include "foundation/connectionlimiter.h"
#include "foundation/fixedcriticalsection.h"
#include "foundation/vthread.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

class TSSHServerThread;
class TSSHForwardings;

enum TSSHConnectionState : int32_t
{
  scConnecting = 0,
  scSecuring = 1,
  scAuthenticating = 2,
  scActive = 3,
  scDisconnected = 4,
};

const char* SSHConnectionStateName(TSSHConnectionState State);

// What the listener decides for the connections it accepted. Called on the
// connection's thread.
class ISSHServerHandlers
{
public:
  virtual ~ISSHServerHandlers() = default;

  // Whether User may try to log in by Type (a TSSHAuthType).
  virtual bool CheckUser(TSSHServerThread& Thread, const std::string& User, int32_t Type) = 0;
  virtual bool CheckPassword(TSSHServerThread& Thread, const std::string& User,
                             const std::string& Password) = 0;
  virtual bool CheckPublicKey(TSSHServerThread& Thread, const std::string& User, const TSSHPublicKey& Key,
                              bool Signed) = 0;
  virtual bool CheckKeyboardPassword(TSSHServerThread& Thread, const std::string& User,
                                     const std::string& Password) = 0;
  // A thread (not started) serving a shell (Command empty) or exec channel;
  // it installs the channel's handlers. None refuses the channel.
  virtual std::unique_ptr<TVThread> CreateShellSession(TSSHServerThread& Thread,
                                                       const std::shared_ptr<TSSHChannel>& Channel,
                                                       const std::string& Command) = 0;
  // The command text of an exec channel as the log may show it.
  virtual std::string LoggableCommand(TVThread& Session, const std::string& Command) = 0;
  // The thread serving a subsystem channel ("sftp"); none refuses it.
  virtual std::unique_ptr<TVThread>
  CreateSubsystemSession(TSSHServerThread&, const std::shared_ptr<TSSHChannel>&, const std::string& /*Name*/)
  {
    return nullptr;
  }
  // Whether this listener's users may ask for remote forwarding
  // ("tcpip-forward"); refused unless the listener allows it.
  virtual bool AllowsForwarding(TSSHServerThread&) { return false; }
  virtual void Finished(TSSHServerThread&) {}
};

struct TSSHServerSettings
{
  std::string SoftwareName;
  std::string HostKeyText;
  int32_t HandshakeTimeoutMs = 120000;
};

class TSSHServerThread : public TVThread, private ISSHConnectionEvents
{
public:
  static constexpr int32_t PollMs = 500;
  static constexpr size_t MaxSessions = TSSHServerConnection::MaxChannels;

  // Owns Socket and Slot from here on. PeerAddress and LocalAddress are IPv4
  // in network order.
  TSSHServerThread(ISSHServerHandlers& Handlers, TSSHServerSettings Settings, int Socket,
                   uint32_t PeerAddress, std::string PeerName, uint32_t LocalAddress, TConnectionSlot Slot);
  ~TSSHServerThread() override;

  // "[SSHCLI] [user@address]", or with a tag "[tag] [user@address]";
  // "<Unknown>" stands for the user until one asked to log in.
  std::string GetLogPrefix(const std::string& Tag = "") const;
  TSSHConnectionState State() const { return FState.load(std::memory_order_relaxed); }
  // The user of the authentication in progress or done.
  const std::string& UserName() const { return FUserName; }
  const std::string& PeerName() const { return FPeerName; }
  const std::string& PeerAddressText() const { return FPeerAddressText; }
  uint32_t PeerAddress() const { return FPeerAddress; }
  uint32_t LocalAddress() const { return FLocalAddress; }
  const std::string& SoftwareName() const { return FSettings.SoftwareName; }

  // Any thread (the forwarding threads): asks the connection for a
  // "forwarded-tcpip" channel; false once the connection is ending (Done is
  // then not called).
  bool RequestForwardedChannel(TSSHForwardedChannelRequest Request);

protected:
  void Execute() override;

private:
  void SetState(TSSHConnectionState State);
  void ReapSessions();
  bool StartSession(std::unique_ptr<TVThread> Session);
  void StopSessions();

  bool OnAuthAttempt(const std::string& User, int32_t Type) override;
  bool OnAuthPassword(const std::string& User, const std::string& Password) override;
  bool OnAuthPublicKey(const std::string& User, const TSSHPublicKey& Key, bool Signed) override;
  void OnAuthKeyboard(const std::string& User, TSSHKeyboardRequest& Request) override;
  bool OnAuthKeyboardResponse(const std::string& User, const std::vector<std::string>& Answers) override;
  void OnAuthFailed(const std::string& User, int32_t Type) override;
  void OnAuthenticated(const std::string& User) override;
  void OnTerminalRequest(TSSHChannel& Channel, const TSSHTerminalInfo& Info) override;
  bool OnOpenShell(const std::shared_ptr<TSSHChannel>& Channel) override;
  bool OnOpenCommand(const std::shared_ptr<TSSHChannel>& Channel, const std::string& Command) override;
  bool OnOpenSubsystem(const std::shared_ptr<TSSHChannel>& Channel, const std::string& Name) override;
  bool OnGlobalRequest(const std::string& Name, const std::string& Address, int32_t Port,
                       int32_t& BoundPort) override;
  // Ends the forwardings and stops new channel requests.
  void StopForwarding();
  void OnError(int32_t Code, const std::string& Text) override;

  ISSHServerHandlers& FHandlers;
  const TSSHServerSettings FSettings;
  int FSocket;
  const uint32_t FPeerAddress;
  const std::string FPeerName;
  const std::string FPeerAddressText;
  const uint32_t FLocalAddress;
  TConnectionSlot FSlot;
  std::unique_ptr<TSSHServerConnection> FConnection;
  std::vector<std::unique_ptr<TVThread>> FSessions;
  std::string FUserName;
  std::string FLastUserName;
  int32_t FAuthType = 0;
  std::atomic<TSSHConnectionState> FState{scConnecting};
  bool FErrorOccurred = false;
  std::unique_ptr<TSSHForwardings> FForwardings;
  // Guards FConnection for the forwarding threads' requests.
  TFixedCriticalSection FForwardLock;
  bool FForwardingOpen = false;
};

} // namespace corvalin
