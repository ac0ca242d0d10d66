#include "httpserver/httpserverlistener.h"

#include "foundation/connectionlimiter.h"
#include "foundation/ipaddress.h"
#include "foundation/log.h"
#include "foundation/sbbsslsocket.h"
#include "foundation/tcpsocket.h"
#include "httpserver/httpserverthread.h"
#include "httpserver/mimetypes.h"
#include "tunnels/sbbsslvpnsocket.h"

namespace corvalin
{

namespace
{
constexpr uint16_t StandardHTTPSPort = 443;
} // namespace

THTTPServerListenerThread::THTTPServerListenerThread(TDNSResolverThread* Resolver,
                                                     TConnectionLimiter* Limiter, const TClockSource& Clock)
    : TListenerThread("THTTPServerListenerThread", "HTTP", true, Resolver, Resolver != nullptr, true, 128),
      FClock(Clock), FLimiter(Limiter)
{
  GetMimeTypes();
  FPortKinds[StandardHTTPSPort].store(pkHTTPS, std::memory_order_relaxed);
}

THTTPServerListenerThread::~THTTPServerListenerThread()
{
  // The connection threads use the hosts and the counters of this object.
  Terminate();
  WaitFor();
  if (ClientTracker())
    ClientTracker()->TerminateAndWaitAll();
}

void THTTPServerListenerThread::SetPortKind(uint16_t Port, THTTPPortKind Kind)
{
  // 443 speaks TLS whatever else is configured.
  if (Port != 0 && Port != StandardHTTPSPort)
    FPortKinds[Port].store(Kind, std::memory_order_relaxed);
}

THTTPPortKind THTTPServerListenerThread::PortKind(uint16_t Port) const
{
  return static_cast<THTTPPortKind>(FPortKinds[Port].load(std::memory_order_relaxed));
}

void THTTPServerListenerThread::Restart()
{
  Log(lsDebug, "HTTP server is stopped, starting it up again");
  Resume();
  Log(lsDebug, "HTTP server is running again");
}

void THTTPServerListenerThread::Execute()
{
  FHosts.Freeze();
  TListenerThread::Execute();
}

TConnectionLimiter* THTTPServerListenerThread::Limiter() const
{
  return FLimiter ? FLimiter : ProcessConnectionLimiter().Get();
}

std::unique_ptr<TVThread> THTTPServerListenerThread::SpawnClientThread(int Descriptor, uint32_t PeerAddress,
                                                                       const std::string& PeerName,
                                                                       uint32_t LocalAddress,
                                                                       uint16_t LocalPort)
{
  if (FThreads.load(std::memory_order_relaxed) >= FMaxThreads.load(std::memory_order_relaxed))
  {
    FRefusedOverCap.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  // An IPv6 peer is counted and its sessions are bound by its own address.
  const TIPv4orV6Address Peer = PeerAddressOf(Descriptor, PeerAddress);
  if (std::shared_ptr<TWebAccessGate> Gate = FAccessGate.load();
      Gate && !Gate->AdmitWebConnection(Peer, PortKind(LocalPort) == pkHTTPS))
  {
    FRefusedByAccessGate.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  TConnectionSlot Slot;
  if (TConnectionLimiter* Shared = Limiter())
  {
    Slot = TConnectionSlot(*Shared, Peer, ckWeb);
    if (!Slot.Admitted())
    {
      FRefusedByLimiter.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
  }
  try
  {
    const THTTPPortKind Kind = PortKind(LocalPort);
    auto Thread = std::make_unique<THTTPServerThread>(*this, std::move(Slot), Peer, PeerName, LocalAddress,
                                                      LocalPort, Kind);
    // The socket last: once it exists it owns the descriptor, and nothing
    // after it can fail.
    std::unique_ptr<TTCPSocket> Socket;
    if (Kind == pkHTTPS)
    {
      std::unique_ptr<TSBBSSLVPNSocket> TLS =
          TSBBSSLVPNSocket::CreateServerSocket(Descriptor, nullptr, nullptr, false);
      if (!TLS)
        return nullptr;
      TLS->SetLogPrefix("[HTTPS] [" + AddressToStr(Peer) + "] ");
      Socket = std::move(TLS);
    }
    else
      Socket = std::make_unique<TTCPSocket>(Descriptor, 65536);
    // Sends block: a client that takes nothing of a reply would hold its
    // thread in send() for good, also through the server's stop. With the
    // send bound as SO_SNDTIMEO such a send gives up, and the byte stream's
    // wait for room (once more the send bound) ends the connection.
    Socket->SetSendTimeout(FTimeouts.SendMs);
    Thread->SetSocket(std::move(Socket));
    return Thread;
  }
  catch (const std::exception& E)
  {
    // The slot goes back with Slot or the thread.
    Log(lsError, "Failed starting up HTTPS connection - " + std::string(E.what()));
    return nullptr;
  }
}

} // namespace corvalin
