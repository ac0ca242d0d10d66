// Remote TCP forwarding of an SSH connection ("ssh -R"): on a "tcpip-forward"
// request the appliance listens on the asked address and port, and carries
// every connection accepted there back to the client in a "forwarded-tcpip"
// channel, which the client connects onward.
//
// What may be asked: an empty address or "localhost" binds loopback
// (127.0.0.1) only; any other address must be an IPv4 address of the
// appliance's own (never the wildcard); ports from 1024 up, or 0 for one the
// system picks (the reply names it). The request fails when the bind fails,
// also for a port that is in use. "cancel-tcpip-forward" closes the listening
// socket (forwarded connections in progress go on); the end of the SSH
// connection ends everything. A connection holds at most MaxForwardings
// listeners and each listener MaxForwardedConnections connections.
//
// Threads: one TSSHForwardingListenerThread ("SSH Forward") per request, one
// TSSHServerForwardingThread per accepted connection. The forwarding thread
// asks the SSH connection's thread for the channel (the only thread that
// calls the SSH library), then moves bytes both ways without blocking on
// either side: what the channel's peer sends waits in a bounded queue, what
// the socket sends waits until the channel's output has room.
#pragma once

#include "cli/sshchannel.h"
#include "foundation/listenerthread.h"
#include "foundation/uniquedescriptor.h"
#include "foundation/vthread.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

class TSSHServerThread;

// Checks a forwarding request: the address to bind, or false (with Reason)
// for an address or port that may not be asked.
bool ResolveForwardingBind(const std::string& Requested, int32_t Port, std::string& BindAddress,
                           std::string& Reason);
// Whether Address (network order) is one of the addresses of the host's
// interfaces.
bool IsOwnIPv4Address(uint32_t Address);

class TSSHForwardingListenerThread : public TListenerThread
{
public:
  static constexpr int32_t MaxForwardedConnections = 64;

  // RequestedAddress and Port name the forwarding as the client asked for
  // it (the port the bound one once known).
  TSSHForwardingListenerThread(TSSHServerThread& Server, std::string RequestedAddress);
  ~TSSHForwardingListenerThread() override;

  // Binds before the thread starts; the bound port, or 0 when the bind failed.
  int32_t Bind(const std::string& Address, int32_t Port);
  const std::string& RequestedAddress() const { return FRequestedAddress; }
  int32_t Port() const { return FPort; }

protected:
  std::unique_ptr<TVThread> SpawnClientThread(int Descriptor, uint32_t PeerAddress,
                                              const std::string& PeerName, uint32_t LocalAddress,
                                              uint16_t LocalPort) override;

private:
  TSSHServerThread& FServer;
  const std::string FRequestedAddress;
  int32_t FPort = 0;
};

class TSSHServerForwardingThread : public TVThread
{
public:
  static constexpr size_t MaxPendingInput = 262144;
  static constexpr size_t SocketPiece = 32768;
  static constexpr uint32_t WaitSliceMs = 200;

  // Owns Socket from here on. Connected names the forwarding as the client
  // asked for it; the peer is the connecting side.
  TSSHServerForwardingThread(TSSHServerThread& Server, int Socket, std::string ConnectedAddress,
                             int32_t ConnectedPort, uint32_t PeerAddress, uint16_t PeerPort);
  ~TSSHServerForwardingThread() override;

  struct TShared;

protected:
  void Execute() override;

private:
  // Waits until the channel opened (true) or was refused.
  bool WaitForChannel();
  void Pump();

  TSSHServerThread& FServer;
  TUniqueDescriptor FSocket;
  const std::string FConnectedAddress;
  const int32_t FConnectedPort;
  const uint32_t FPeerAddress;
  const uint16_t FPeerPort;
  std::shared_ptr<TShared> FShared;
  std::shared_ptr<TSSHChannelInbox> FInbox;
};

// The forwardings of one connection; owned by its TSSHServerThread and used
// on its thread only.
class TSSHForwardings
{
public:
  static constexpr size_t MaxForwardings = 16;

  explicit TSSHForwardings(TSSHServerThread& Server) : FServer(Server) {}
  ~TSSHForwardings() { StopAll(); }

  // "tcpip-forward": true with the bound port in BoundPort.
  bool Request(const std::string& Address, int32_t Port, int32_t& BoundPort);
  // "cancel-tcpip-forward": true when such a forwarding was listening.
  bool Cancel(const std::string& Address, int32_t Port);
  // Ends every listener and its connections.
  void StopAll();
  size_t Count() const { return FListeners.size(); }

private:
  struct TEntry
  {
    std::unique_ptr<TSSHForwardingListenerThread> Listener;
    bool Cancelled = false;
  };
  // Frees cancelled listeners whose connections have ended.
  void Reap();

  TSSHServerThread& FServer;
  std::vector<TEntry> FListeners;
};

} // namespace corvalin
