/*
 * Listens on ports that an SSH client asked to have forwarded and relays the connections made to
 * them back through channels of that client. A request is checked, bound and started as a
 * listener; an accepted socket gets its own thread, which asks the SSH connection for a channel,
 * waits for the answer and then copies bytes both ways until one side is done. The SSH
 * connection's thread and the relaying thread share a locked state, an inbox and a wake
 * descriptor. Destroying a listener ends its connections too, so cancelling one only marks it and
 * leaves its removal to a later pass.
 */
#include "cli/sshforwarding.h"

#include "cli/sshserverthread.h"
#include "cli/wakedescriptor.h"
#include "foundation/fixedcriticalsection.h"
#include "foundation/ipaddress.h"
#include "foundation/log.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace corvalin
{

namespace
{

constexpr int32_t ForwardListenBacklog = 64;
constexpr int32_t LowestForwardedPort = 1024;

} // namespace

// Address is in network byte order, since it is compared with s_addr unconverted. If the interface
// list cannot be read the answer is false, which makes the caller refuse the bind.
bool IsOwnIPv4Address(uint32_t Address)
{
  ifaddrs* List = nullptr;
  if (::getifaddrs(&List) != 0)
    return false;
  bool Found = false;
  // An interface can be listed without an address, so ifa_addr is tested before its family is
  // read.
  for (ifaddrs* Each = List; Each && !Found; Each = Each->ifa_next)
    if (Each->ifa_addr && Each->ifa_addr->sa_family == AF_INET)
      Found = reinterpret_cast<const sockaddr_in*>(Each->ifa_addr)->sin_addr.s_addr == Address;
  ::freeifaddrs(List);
  return Found;
}

// Sets BindAddress only when it returns true and Reason only when it returns false.
bool ResolveForwardingBind(const std::string& Requested, int32_t Port, std::string& BindAddress,
                           std::string& Reason)
{
  // Port 0 passes because the system then picks a free port at the bind. Otherwise 1024 to 65535
  // is allowed: 1023, 65536 and negative numbers are refused.
  if (Port != 0 && (Port < LowestForwardedPort || Port > 65535))
  {
    Reason = "port " + std::to_string(Port) + " may not be forwarded";
    return false;
  }
  // An empty address does not mean all interfaces here; it gets the loopback address, just as
  // "localhost" does.
  if (Requested.empty() || Requested == "localhost")
  {
    BindAddress = "127.0.0.1";
    return true;
  }
  uint32_t Address = 0;
  if (!StrToIPv4(Requested, Address) || Address == 0 || !IsOwnIPv4Address(Address))
  {
    Reason = "the address is none of the appliance's own";
    return false;
  }
  BindAddress = IPv4ToStr(Address);
  return true;
}

TSSHForwardingListenerThread::TSSHForwardingListenerThread(TSSHServerThread& Server,
                                                           std::string RequestedAddress)
    : TListenerThread("TSSHForwardingListenerThread", "SSH Forward", true, nullptr, false, true,
                      ForwardListenBacklog),
      FServer(Server), FRequestedAddress(std::move(RequestedAddress))
{
  SetSharePort(false);
}

TSSHForwardingListenerThread::~TSSHForwardingListenerThread()
{
  // The connections use FServer: they end before this object does.
  Terminate();
  // This thread has to be finished before the tracked clients are ended, or it could still add a
  // connection after them.
  WaitFor();
  if (ClientTracker())
    ClientTracker()->TerminateAndWaitAll();
}

// Returns the port really bound, or 0 on failure. It must succeed before the listener starts,
// because FPort is handed to the connections.
int32_t TSSHForwardingListenerThread::Bind(const std::string& Address, int32_t Port)
{
  int32_t Descriptor = -1;
  if (!RequestBind(Address, Port, "", Descriptor, true))
    return 0;
  sockaddr_in Local{};
  // The port is read back from the socket: for a request of port 0 only the system knows which one
  // it chose.
  socklen_t Length = sizeof Local;
  if (::getsockname(Descriptor, reinterpret_cast<sockaddr*>(&Local), &Length) != 0)
    return 0;
  FPort = ntohs(Local.sin_port);
  return FPort;
}

std::unique_ptr<TVThread> TSSHForwardingListenerThread::SpawnClientThread(int Descriptor,
                                                                          uint32_t PeerAddress,
                                                                          const std::string&, uint32_t,
                                                                          uint16_t)
{
  if (GetClientThreadCount() >= MaxForwardedConnections)
    return nullptr;
  // The peer's port is only passed on as the origin in the channel request; if it cannot be read
  // it stays 0 and the connection goes on.
  sockaddr_in Peer{};
  socklen_t Length = sizeof Peer;
  uint16_t PeerPort = 0;
  if (::getpeername(Descriptor, reinterpret_cast<sockaddr*>(&Peer), &Length) == 0 &&
      Peer.sin_family == AF_INET)
    PeerPort = ntohs(Peer.sin_port);
  // The channel request names the address as the client wrote it but the port as bound, the same
  // pair that Cancel compares.
  return std::make_unique<TSSHServerForwardingThread>(FServer, Descriptor, FRequestedAddress, FPort,
                                                      PeerAddress, PeerPort);
}

// What the SSH connection's thread (the channel's opening) and the forwarding
// thread share; it outlives whichever of them ends first.
struct TSSHServerForwardingThread::TShared
{
  TWakeDescriptor Wake;
  TFixedCriticalSection Lock;
  // The channel once open; Decided once it opened or was refused.
  std::shared_ptr<TSSHChannel> Channel;
  bool Decided = false;
};

TSSHServerForwardingThread::TSSHServerForwardingThread(TSSHServerThread& Server, int Socket,
                                                       std::string ConnectedAddress, int32_t ConnectedPort,
                                                       uint32_t PeerAddress, uint16_t PeerPort)
    : TVThread("TSSHServerForwardingThread"), FServer(Server), FSocket(Socket),
      FConnectedAddress(std::move(ConnectedAddress)), FConnectedPort(ConnectedPort),
      FPeerAddress(PeerAddress), FPeerPort(PeerPort), FShared(std::make_shared<TShared>()),
      FInbox(
          std::make_shared<TSSHChannelInbox>(MaxPendingInput, [Shared = FShared] { Shared->Wake.Signal(); }))
{
}

TSSHServerForwardingThread::~TSSHServerForwardingThread()
{
  Terminate();
  // Interrupts a poll in WaitForChannel or Pump, so that WaitFor need not sit out the rest of a
  // wait slice.
  FShared->Wake.Signal();
  WaitFor();
  std::shared_ptr<TSSHChannel> Channel;
  {
    TLockGuard Guard(FShared->Lock);
    Channel = FShared->Channel;
  }
  // Pump closes the channel on its way out, but a channel that opened just as WaitForChannel gave
  // up never reached Pump and is closed here.
  if (Channel)
  {
    Channel->SetHandlers(TSSHChannelHandlers());
    Channel->Close(-1);
  }
}

bool TSSHServerForwardingThread::WaitForChannel()
{
  std::weak_ptr<TShared> Weak = FShared;
  TSSHForwardedChannelRequest Request;
  Request.ConnectedAddress = FConnectedAddress;
  Request.ConnectedPort = FConnectedPort;
  Request.OriginAddress = IPv4ToStr(FPeerAddress);
  Request.OriginPort = FPeerPort;
  // Runs on the connection's thread: the handlers are in place before the
  // channel's first byte is handled.
  Request.Done = [Weak, Inbox = FInbox](const std::shared_ptr<TSSHChannel>& Channel)
  {
    auto Shared = Weak.lock();
    if (!Shared)
    {
      if (Channel)
        Channel->Close(-1);
      return;
    }
    if (Channel)
      Channel->SetHandlers(TSSHChannelInbox::HandlersFor(Inbox));
    {
      // The result is stored before the signal, so the woken thread finds it. A refusal also sets
      // Decided, with no channel.
      TLockGuard Guard(Shared->Lock);
      Shared->Channel = Channel;
      Shared->Decided = true;
    }
    Shared->Wake.Signal();
  };
  // When the request is not accepted there is no answer to wait for, so the loop below is not
  // entered.
  if (!FServer.RequestForwardedChannel(std::move(Request)))
    return false;
  while (!Terminated())
  {
    {
      TLockGuard Guard(FShared->Lock);
      if (FShared->Decided)
        return FShared->Channel != nullptr;
    }
    // A signal that comes between the check above and this poll leaves the descriptor readable, so
    // the poll returns at once. Draining comes before the next check, so no answer is lost.
    pollfd Wait{FShared->Wake.Get(), POLLIN, 0};
    ::poll(&Wait, 1, static_cast<int>(WaitSliceMs));
    FShared->Wake.Drain();
  }
  return false;
}

void TSSHServerForwardingThread::Execute()
{
  SetStarted();
  if (WaitForChannel())
    Pump();
  // The socket is released as soon as relaying ends or the channel was refused, not when the
  // object is destroyed.
  FSocket.Reset();
}

// One thread serves both directions, so neither socket call may block. Each direction holds one
// pending piece and fetches no more until that is gone, which slows a fast sender instead of using
// up memory.
void TSSHServerForwardingThread::Pump()
{
  std::shared_ptr<TSSHChannel> Channel;
  {
    TLockGuard Guard(FShared->Lock);
    Channel = FShared->Channel;
  }
  std::string Outgoing; // read from the socket, not yet taken by the channel
  std::string Incoming; // from the channel, not yet sent on the socket
  bool SocketEnded = false;
  bool OutputEnded = false;
  bool SocketShut = false;
  Outgoing.reserve(SocketPiece);
  while (!Terminated())
  {
    // Socket to channel.
    if (Outgoing.empty() && !SocketEnded)
    {
      char Buffer[SocketPiece];
      const ssize_t Count = ::recv(FSocket.Get(), Buffer, sizeof Buffer, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (Count > 0)
        Outgoing.assign(Buffer, static_cast<size_t>(Count));
      else if (Count == 0)
        SocketEnded = true;
      // A reset socket takes nothing more and polls as hung up for ever:
      // waiting on for the peer's end would spin.
      else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        break;
    }
    // TryWrite may take only part: if it takes 4 of 10 bytes, the other 6 stay and the socket is
    // not read again until they are gone.
    if (!Outgoing.empty())
      Outgoing.erase(0, Channel->TryWrite(Outgoing));
    // The connecting side sends no more: so does the channel, once its
    // output is out; what comes back still goes to the socket.
    if (SocketEnded && Outgoing.empty() && !OutputEnded)
    {
      Channel->EndOutput();
      OutputEnded = true;
    }

    // Channel to socket.
    TSSHChannelInbox::TTaken Taken;
    if (Incoming.empty())
    {
      Taken = FInbox->Take(Incoming);
      if (Taken.Refused)
        Channel->InputTaken();
    }
    const bool End = Taken.End;
    const bool Closed = Taken.Closed;
    if (!Incoming.empty())
    {
      // Without MSG_NOSIGNAL, writing to a socket whose peer has gone would raise SIGPIPE, which
      // by default ends the process; here it is an error that leaves the loop.
      const ssize_t Sent =
          ::send(FSocket.Get(), Incoming.data(), Incoming.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (Sent > 0)
        Incoming.erase(0, static_cast<size_t>(Sent));
      else if (Sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        break;
    }
    if (Incoming.empty() && (End || Closed))
    {
      // Everything the peer sent is out: its end is the socket's end.
      if (Closed || (SocketEnded && OutputEnded))
        break;
      // Only the sending half is shut, so the connecting side sees the end yet can still send its
      // remaining data.
      if (!SocketShut)
        ::shutdown(FSocket.Get(), SHUT_WR);
      SocketShut = true;
    }
    // Input from the channel is delivered before leaving, while bytes still in Outgoing are given
    // up.
    if (Channel->Closed() && Incoming.empty() && FInbox->Empty())
      break;

    // The socket starts with no events: asking for POLLIN while Outgoing is still full would
    // return at once and spin.
    pollfd Waits[2] = {{FShared->Wake.Get(), POLLIN, 0}, {FSocket.Get(), 0, 0}};
    if (Outgoing.empty() && !SocketEnded)
      Waits[1].events |= POLLIN;
    if (!Incoming.empty())
      Waits[1].events |= POLLOUT;
    // Output the channel could not take waits for its room (the wake).
    ::poll(Waits, 2, static_cast<int>(WaitSliceMs));
    FShared->Wake.Drain();
  }
  Channel->SetHandlers(TSSHChannelHandlers());
  Channel->Close(-1);
}

// BoundPort is meaningful only when this returns true. On failure the local listener is destroyed,
// which undoes the bind.
bool TSSHForwardings::Request(const std::string& Address, int32_t Port, int32_t& BoundPort)
{
  Reap();
  const std::string Shown = SSHPrintableText(Address, 64) + ":" + std::to_string(Port);
  std::string BindAddress;
  std::string Reason;
  // Cancelled entries do not count, so a client can replace a forwarding whose old connections are
  // still running.
  const size_t Active = static_cast<size_t>(std::count_if(
      FListeners.begin(), FListeners.end(), [](const TEntry& Entry) { return !Entry.Cancelled; }));
  if (Active >= MaxForwardings)
    Reason = "too many forwardings";
  else if (ResolveForwardingBind(Address, Port, BindAddress, Reason))
  {
    auto Listener = std::make_unique<TSSHForwardingListenerThread>(FServer, Address);
    BoundPort = Listener->Bind(BindAddress, Port);
    if (BoundPort > 0 && Listener->Start())
    {
      Log(lsInformational, FServer.GetLogPrefix() + " Remote forwarding of " + Shown + " listens on " +
                               BindAddress + ":" + std::to_string(BoundPort));
      FListeners.push_back({std::move(Listener), false});
      return true;
    }
    Reason = "the address or port cannot be bound";
  }
  Log(lsNotice, FServer.GetLogPrefix() + " Remote forwarding of " + Shown + " refused: " + Reason);
  return false;
}

// Matches the requested text exactly and the bound port: a forwarding asked for with port 0 and
// bound to 40001 is cancelled with 40001, and "localhost" does not match an empty address.
bool TSSHForwardings::Cancel(const std::string& Address, int32_t Port)
{
  Reap();
  for (TEntry& Entry : FListeners)
    if (!Entry.Cancelled && Entry.Listener->RequestedAddress() == Address && Entry.Listener->Port() == Port)
    {
      // The entry stays in the list because destroying the listener would cut its running
      // connections; Reap removes it once they are gone.
      Entry.Cancelled = true;
      Entry.Listener->FlushBindings();
      Log(lsInformational, FServer.GetLogPrefix() + " Remote forwarding of " + SSHPrintableText(Address, 64) +
                               ":" + std::to_string(Port) + " cancelled");
      return true;
    }
  return false;
}

void TSSHForwardings::Reap()
{
  std::erase_if(FListeners, [](const TEntry& Entry)
                { return Entry.Cancelled && Entry.Listener->GetClientThreadCount() == 0; });
  // Cancelled listeners whose connections go on are kept within the same
  // bound: beyond it the oldest goes, with its connections.
  size_t Cancelled = 0;
  // Walks from the newest entry to the oldest. With a bound of 2 and cancelled A, B, C in order of
  // age, C and B are counted and kept, and A is the third and goes.
  for (auto It = FListeners.rbegin(); It != FListeners.rend();)
  {
    if (It->Cancelled && ++Cancelled > MaxForwardings)
    {
      // The element behind a reverse iterator is the one before its base, hence std::next. The
      // iterator rebuilt from erase's result points to the next older entry, so it is not advanced
      // again.
      It = decltype(It)(FListeners.erase(std::next(It).base()));
      continue;
    }
    ++It;
  }
}

// Blocks until the listeners and their connections have ended, since the listener's destructor
// waits for both.
void TSSHForwardings::StopAll()
{
  FListeners.clear();
}

} // namespace corvalin
