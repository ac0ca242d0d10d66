#include "httpserver/httpserverthread.h"

#include "foundation/httpheaderlines.h"
#include "foundation/ipaddress.h"
#include "foundation/log.h"
#include "foundation/sbbsslsocket.h"
#include "foundation/sslserver.h"
#include "foundation/tcpsocket.h"
#include "httpserver/bytestream.h"
#include "httpserver/httpconnection.h"
#include "httpserver/httpservermodule.h"
#include "httpserver/staticfilereply.h"
#include "httpserver/websocketupgrade.h"

#include <utility>

namespace corvalin
{

namespace
{

// The receive buffer at the start; file replies grow it (at most 512 KiB).
constexpr size_t InitialBufferSize = 8192;
// A body larger than this is dispatched once this much of it is there; the
// module reads the rest itself.
constexpr int64_t EarlyDispatchBody = 16384;
// What is left of a body the reply did not read (an upload refused before it
// was taken) is read and dropped up to this much and this long, so the
// client reads the refusal rather than a reset.
constexpr int64_t DiscardedBodyLimit = 8 * 1048576;
constexpr int64_t DiscardBodyMs = 5000;

// Reads of a terminating thread end at once.
class TThreadSocketByteStream : public TSocketByteStream
{
public:
  TThreadSocketByteStream(TTCPSocket& Socket, int32_t SendTimeoutMs, const TVThread& Thread)
      : TSocketByteStream(Socket, SendTimeoutMs), FThread(Thread)
  {
  }
  int32_t Receive(void* Buffer, int32_t Length, int32_t TimeoutMs) override
  {
    return FThread.Terminated() ? -1 : TSocketByteStream::Receive(Buffer, Length, TimeoutMs);
  }

private:
  const TVThread& FThread;
};

bool AllowedMethod(const std::string& Method)
{
  return Method == "GET" || Method == "POST" || Method == "OPTIONS" || Method == "HEAD";
}

// The host of a Host field or server name without its port; an IPv6
// literal keeps its brackets (and the colons inside them).
std::string BareHostName(std::string_view Name)
{
  if (Name.starts_with('['))
  {
    const size_t Close = Name.find(']');
    return Close == std::string_view::npos ? std::string() : LowerCaseASCII(Name.substr(0, Close + 1));
  }
  return LowerCaseASCII(Name.substr(0, Name.find(':')));
}

} // namespace

THTTPServerThread::THTTPServerThread(THTTPServerListenerThread& Listener, TConnectionSlot Slot,
                                     const TIPv4orV6Address& Peer, std::string PeerName,
                                     uint32_t LocalAddress, uint16_t LocalPort, THTTPPortKind PortKind)
    : TVThread("THTTPServerThread"), FListener(Listener), FSlot(std::move(Slot)), FPeer(Peer),
      FPeerName(PeerName.empty() ? AddressToStr(Peer) : std::move(PeerName)), FLocalAddress(LocalAddress),
      FLocalPort(LocalPort), FPortKind(PortKind), FBuffer(InitialBufferSize)
{
  FListener.FThreads.fetch_add(1, std::memory_order_relaxed);
}

THTTPServerThread::~THTTPServerThread()
{
  Terminate();
  WaitFor();
  FSocket.reset();
  FSlot.Release();
  FListener.FThreads.fetch_sub(1, std::memory_order_relaxed);
}

void THTTPServerThread::SetSocket(std::unique_ptr<TTCPSocket> Socket)
{
  FSocket = std::move(Socket);
}

void THTTPServerThread::Execute()
{
  SetStarted();
  try
  {
    if (FSocket && ChooseHost() && StartTLS())
      while (!Terminated() && FSocket && ServeRequest())
      {
      }
  }
  catch (const std::exception& E)
  {
    Log(lsError, "[HTTP] Connection of " + FPeerName + " (" + AddressToStr(FPeer) +
                     ") ended by an internal error: " + E.what());
  }
  // Closed here rather than with the thread object: the peer learns at once.
  FSocket.reset();
  FSlot.Release();
}

bool THTTPServerThread::ChooseHost()
{
  const THTTPVirtualHosts& Hosts = FListener.VirtualHosts();
  FHost = Hosts.FindHostByListener(FLocalAddress);
  if (!FHost)
    FHost = Hosts.FindHost(std::string_view());
  if (FHost)
    FHostName = FHost->GetHostName();
  return FHost != nullptr;
}

bool THTTPServerThread::StartTLS()
{
  if (FPortKind != pkHTTPS)
    return true;
  auto* Socket = dynamic_cast<TSBBSSLSocket*>(FSocket.get());
  auto* Server = Socket ? dynamic_cast<TElSSLServer*>(Socket->Engine()) : nullptr;
  if (!Server)
    return false;
  Server->SetCertStorage(FHost->PresentedCertStorage());
  Server->SetSessionPool(FHost->SessionPool());
  // The client's server name chooses the host (and with it certificate and
  // sessions) before the library uses either.
  Server->OnClientHello = [this](TElSSLServer& Engine, const std::string& ServerName)
  {
    const std::string Name = BareHostName(ServerName);
    if (Name.empty())
      return;
    THTTPVirtualHost* Named = FListener.VirtualHosts().FindHost(Name);
    TElMemoryCertStorage* Storage = Named ? Named->PresentedCertStorage() : nullptr;
    if (!Storage)
      return;
    FHost = Named;
    FHostName = Name;
    Engine.SetCertStorage(Storage);
    Engine.SetSessionPool(Named->SessionPool());
  };
  // A slow handshake goes on in the reads of the request loop, under its
  // idle bound.
  FSocket->SetRecvTimeout(1000);
  Socket->OpenServerSession();
  return !Socket->HasError();
}

bool THTTPServerThread::ChooseHostByField(THTTPConnection& Connection)
{
  if (FPortKind == pkHTTPS)
    return FHost != nullptr;
  const std::string& Field = Connection.Request().Get(rfHost);
  const THTTPVirtualHosts& Hosts = FListener.VirtualHosts();
  const std::string Name = BareHostName(Field);
  THTTPVirtualHost* Host = Name.empty() ? nullptr : Hosts.FindHost(Name);
  FForeignHost.clear();
  if (Host)
    FHostName = Name;
  else
  {
    FForeignHost = Name;
    Host = Hosts.ChooseHost(std::string_view(), FLocalAddress);
    if (Host && !Host->GetHostName().empty())
      FHostName = Host->GetHostName();
    else
      FHostName = Name;
  }
  FHost = Host;
  return Host != nullptr;
}

bool THTTPServerThread::ServeRequest()
{
  const THTTPServerTimeouts& Timeouts = FListener.Timeouts();
  const TClockSource& Clock = FListener.Clock();
  TThreadSocketByteStream Stream(*FSocket, Timeouts.SendMs, *this);
  THTTPConnection Connection(Stream, FHost ? FHost->Sessions() : nullptr);
  Connection.SetClock(Clock);
  const int64_t Start = Clock.Milliseconds();
  Connection.SetPeer(FPeer, FPeerName);
  Connection.SetLocal(IPv4ToAddress(FLocalAddress), FLocalPort);
  Connection.SetSocketTaker([this]() { return std::move(FSocket); });
  if (!FPending.empty())
  {
    std::string Pending = std::move(FPending);
    FPending.clear();
    Connection.Feed(Pending.data(), static_cast<int32_t>(Pending.size()));
  }
  switch (Connection.ReceiveHead(Timeouts.IdleMs, Timeouts.HeadMs))
  {
  case hvClose:
    return false;
  case hvReply:
    Connection.SendError("", Connection.Status());
    return false;
  case hvChannelGreeting:
    HandOverChannel(Connection);
    return false;
  case hvAccepted:
    break;
  }
  const bool GoOn = Answer(Connection, Start);
  if (!Connection.OwnsSocket() || !FSocket)
    return false;
  Connection.DiscardUnreadBody(DiscardedBodyLimit, Clock.Milliseconds() + DiscardBodyMs);
  FPending = Connection.LineCollector().TakeExcess();
  return GoOn && Connection.ConnectionMode() == cmKeepAlive && Connection.RequestBodyConsumed();
}

bool THTTPServerThread::Answer(THTTPConnection& Connection, int64_t RequestStart)
{
  if (!ChooseHostByField(Connection))
  {
    Connection.SendError("", 404);
    return false;
  }
  Connection.SetVirtualHost(FHost);
  Connection.SetSessionList(FHost->Sessions());
  if (!Connection.ReceiveBodyPrefix(EarlyDispatchBody, RequestStart + FListener.Timeouts().BodyMs))
    return false;
  if (!AllowedMethod(Connection.Method()))
  {
    Connection.SendError("", 501);
    return false;
  }
  if (Connection.Method() == "OPTIONS")
  {
    // Cross-origin preflights get the same answer on every path.
    TGeneralHeader& General = Connection.ResponseGeneral();
    General.Set(gfAccessControlAllowOrigin, "*");
    General.Set(gfAccessControlAllowMethods, "POST, GET, OPTIONS");
    General.Set(gfAccessControlAllowHeaders, "Content-Type, Content-Length");
    General.Set(gfAccessControlMaxAge, "86400");
    Connection.SendErrorPage("", 204, true, false);
    return true;
  }
  Connection.CheckAcceptGzip();
  if (!Connection.ParseRequestURI(FPortKind == pkHTTPS, FHostName, Connection.Target(), FHost->WebRoot()))
  {
    Connection.SendError("", 400);
    return false;
  }
  std::string Module = ForeignHostModule();
  if (!Module.empty())
  {
    // Whatever the path: a page of another host is never one of ours.
  }
  else if (LowerCaseASCII(Connection.Path()).starts_with("/exec"))
  {
    Module = Connection.GetCookies().Value("module");
    if (Module.empty())
      Module = Connection.GetParameters().Value("module");
    Module = LowerCaseASCII(Module);
  }
  // An upgrade names a subprotocol, never a module's page: a module that
  // owns a path (the start page's redirect) must not take it.
  else if (IsWebSocketUpgrade(Connection) || !FHost->Modules().FindModuleForPath(Connection.Path(), Module))
  {
    ServeStaticFile(Connection, *FHost);
    if (Connection.ReplyKind() == rkWebsocket)
    {
      ServeWebSocketUpgrade(Connection, *FHost);
      return false;
    }
    return SendStaticReply(Connection, FBuffer);
  }
  THTTPServerModule* Found = FHost->Modules().FindModule(Module);
  if (!Found)
  {
    Connection.SendError("Module " + Module + " not found", 404);
    return false;
  }
  Connection.SetModuleName(Module);
  Connection.SetReplyKind(rkModule);
  Connection.SetStatus(200);
  Found->ServeRequest(Connection);
  return true;
}

std::string THTTPServerThread::ForeignHostModule() const
{
  if (FPortKind == pkHTTPS || FForeignHost.empty())
    return {};
  const std::shared_ptr<TForeignHostRoute> Route = FListener.ForeignHostRoute();
  if (!Route)
    return {};
  return LowerCaseASCII(Route->ModuleForForeignHost(FForeignHost, FPeer, IPv4ToAddress(FLocalAddress)));
}

void THTTPServerThread::HandOverChannel(THTTPConnection& Connection)
{
  Log(lsInformational, "[HTTP] Got connection to HTTP Server which is an incoming VPN Tunnel from " +
                           FPeerName + " (" + AddressToStr(FPeer) + "), handing over to VPN Tunnel Handler.");
  THTTPServerModule* Module = FHost ? FHost->Modules().FindModule(ChannelHandOverModule) : nullptr;
  if (!Module)
    return;
  Connection.SetModuleName(ChannelHandOverModule);
  Connection.SetReplyKind(rkModule);
  Connection.SetStatus(200);
  Module->ServeRequest(Connection);
}

} // namespace corvalin
