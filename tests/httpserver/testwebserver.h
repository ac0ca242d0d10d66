// A small plain-HTTP web server for the tests, the webserve tool and the
// benchmarks: it answers requests the way the daemon's connection threads
// do (host by name, then the default host; "/exec" modules by name, modules
// by path, then the file replies, websocket upgrades to the host's
// subprotocols), on 127.0.0.1 with a port the system
// picks, one thread per connection (at most MaxConnections at once; more
// are closed at once). Never part of the daemon.
#pragma once

#include "foundation/httpheaderlines.h"
#include "foundation/ipaddress.h"
#include "foundation/tcpsocket.h"
#include "httpserver/bytestream.h"
#include "httpserver/httpconnection.h"
#include "httpserver/httpservermodule.h"
#include "httpserver/staticfilereply.h"
#include "httpserver/virtualhosts.h"
#include "httpserver/websocketupgrade.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvalin::test
{

// Who answers one parsed request, and the answer. True when the connection
// may serve another request.
inline bool ServeWebRequest(THTTPConnection& C, const THTTPVirtualHosts& Hosts, std::vector<char>& Buffer)
{
  const std::string& HostField = C.Request().Get(rfHost);
  THTTPVirtualHost* Host = Hosts.ChooseHost(HostField, 0);
  if (Host == nullptr)
  {
    C.SendError("No host serves this name.", 404);
    return false;
  }
  C.SetVirtualHost(Host);
  C.SetSessionList(Host->Sessions());
  const std::string Name = Host->GetHostName().empty() ? HostField : Host->GetHostName();
  if (!C.ParseRequestURI(false, Name, C.Target(), Host->WebRoot()))
  {
    C.SendError("", 400);
    return false;
  }
  if (!C.ReceiveBodyPrefix(16384))
    return false;
  C.CheckAcceptGzip();
  std::string Module;
  if (LowerCaseASCII(C.Path()).starts_with("/exec"))
  {
    Module = C.GetCookies().Value("module");
    if (Module.empty())
      Module = C.GetParameters().Value("module");
    Module = LowerCaseASCII(Module);
    if (!Host->Modules().HasModule(Module))
    {
      C.SendError("Module " + Module + " not found", 404);
      return false;
    }
  }
  else if (!Host->Modules().FindModuleForPath(C.Path(), Module))
  {
    ServeStaticFile(C, *Host);
    if (C.ReplyKind() == rkWebsocket)
    {
      // The handler answers the upgrade and keeps the connection until the
      // websocket closes.
      ServeWebSocketUpgrade(C, *Host);
      return false;
    }
    SendStaticReply(C, Buffer);
    return C.ConnectionMode() == cmKeepAlive;
  }
  C.SetModuleName(Module);
  Host->Modules().FindModule(Module)->ServeRequest(C);
  return C.ConnectionMode() == cmKeepAlive && C.OwnsSocket();
}

// Requests one after the other on Stream (keep-alive and pipelining).
inline void ServeWebConnection(THTTPByteStream& Stream, const THTTPVirtualHosts& Hosts,
                               const TIPv4orV6Address& Peer = {})
{
  std::vector<char> Buffer(8192);
  std::string Pending;
  for (;;)
  {
    THTTPConnection C(Stream, nullptr);
    C.SetPeer(Peer, "test-client");
    if (!Pending.empty())
      C.Feed(Pending.data(), static_cast<int32_t>(Pending.size()));
    const THeadVerdict Verdict = C.ReceiveHead(10000);
    if (Verdict == hvReply)
      C.SendError("The request was refused.", C.Status());
    if (Verdict != hvAccepted || !ServeWebRequest(C, Hosts, Buffer))
      return;
    Pending = C.LineCollector().TakeExcess();
  }
}

class TTestWebListener
{
public:
  static constexpr int MaxConnections = 32;

  // Serves Hosts (frozen here) on 127.0.0.1:Port (0: the system picks).
  // A client that takes no data for SendTimeoutMs loses its connection.
  explicit TTestWebListener(THTTPVirtualHosts& Hosts, uint16_t Port = 0, int32_t SendTimeoutMs = 5000)
      : FHosts(Hosts), FSendTimeoutMs(SendTimeoutMs)
  {
    Hosts.Freeze();
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int On = 1;
    ::setsockopt(FListener, SOL_SOCKET, SO_REUSEADDR, &On, sizeof(On));
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(Port);
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof(Address);
    if (FListener < 0 || ::bind(FListener, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0 ||
        ::listen(FListener, 64) != 0 ||
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&Address), &Length) != 0)
    {
      if (FListener >= 0)
        ::close(FListener);
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    FPort = ntohs(Address.sin_port);
    FAcceptor = std::thread([this]() { Accept(); });
  }
  ~TTestWebListener()
  {
    FStop = true;
    FAcceptor.join();
    ::close(FListener);
    std::lock_guard<std::mutex> Guard(FLock);
    for (TClient& Client : FClients)
    {
      ::shutdown(Client.Descriptor, SHUT_RDWR);
      Client.Thread.join();
      ::close(Client.Descriptor);
    }
  }
  TTestWebListener(const TTestWebListener&) = delete;
  TTestWebListener& operator=(const TTestWebListener&) = delete;

  uint16_t Port() const { return FPort; }

private:
  struct TClient
  {
    int Descriptor = -1;
    std::atomic<bool> Done{false};
    std::thread Thread;
  };

  void Accept()
  {
    while (!FStop)
    {
      pollfd Poll{FListener, POLLIN, 0};
      if (::poll(&Poll, 1, 100) <= 0)
        continue;
      sockaddr_in From{};
      socklen_t Length = sizeof(From);
      const int Client = ::accept4(FListener, reinterpret_cast<sockaddr*>(&From), &Length, SOCK_CLOEXEC);
      if (Client < 0)
        continue;
      std::lock_guard<std::mutex> Guard(FLock);
      Reap();
      if (FClients.size() >= MaxConnections)
      {
        ::close(Client);
        continue;
      }
      TClient& Entry = FClients.emplace_back();
      Entry.Descriptor = Client;
      TIPv4orV6Address Peer{};
      StrToAddress(inet_ntoa(From.sin_addr), Peer);
      Entry.Thread = std::thread(
          [this, &Entry, Peer]()
          {
            {
              // A copy of the descriptor: the listener keeps the original
              // to cut the connection when it stops.
              TTCPSocket Socket(::fcntl(Entry.Descriptor, F_DUPFD_CLOEXEC, 0));
              TSocketByteStream Stream(Socket, FSendTimeoutMs);
              ServeWebConnection(Stream, FHosts, Peer);
            }
            Entry.Done = true;
          });
    }
  }
  // Joins the connections that ended; FLock held.
  void Reap()
  {
    for (auto Client = FClients.begin(); Client != FClients.end();)
      if (Client->Done)
      {
        Client->Thread.join();
        ::close(Client->Descriptor);
        Client = FClients.erase(Client);
      }
      else
        ++Client;
  }

  THTTPVirtualHosts& FHosts;
  int32_t FSendTimeoutMs;
  int FListener = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FAcceptor;
  std::mutex FLock;
  std::list<TClient> FClients;
};

} // namespace corvalin::test
