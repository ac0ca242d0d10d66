/*
 * Moves the TLS socket of a web connection, together with the greeting line already read from it,
 * into a handshake thread that frees itself, and keeps those threads in a tracker. HandleRequest
 * makes the transfer; the destructor stops and awaits the threads still running, because they work
 * with an environment the module only refers to.
 */
#include "httpserver/channelhandovermodule.h"

#include "foundation/ipaddress.h"
#include "foundation/log.h"
#include "httpserver/httpconnection.h"
#include "httpserver/httpserverthread.h"
#include "tunnels/masterchannelauththread.h"
#include "tunnels/sbbsslvpnsocket.h"

#include <cstring>
#include <memory>
#include <string>

namespace corvalin
{

TChannelHandOverModule::TChannelHandOverModule(const THandshakeEnvironment& Environment)
    : THTTPServerModule(ChannelHandOverModule), FEnvironment(Environment)
{
  SetThrottleFactor(0);
}

TChannelHandOverModule::~TChannelHandOverModule()
{
  StopHandshakes();
}

int32_t TChannelHandOverModule::RunningHandshakes()
{
  FHandshakes.Update();
  return FHandshakes.GetCount();
}

void TChannelHandOverModule::StopHandshakes()
{
  FHandshakes.TerminateAndWaitAll();
}

void TChannelHandOverModule::HandleRequest(THTTPConnection& Request)
{
  std::string FirstLine;
  if (!Request.LineCollector().PopLine(FirstLine))
    return;
  std::unique_ptr<TTCPSocket> Socket = Request.TakeSocket();
  auto* Channel = dynamic_cast<TSBBSSLVPNSocket*>(Socket.get());
  // The checks use a raw pointer while Socket still owns the connection, so this return also
  // destroys the socket.
  if (!Channel || !Channel->IsSessionOpen())
  {
    Log(lsWarning, "[HTTP] A VPN channel from " + Request.PeerName() +
                       " arrived without TLS on a plain HTTP port; closed.");
    return;
  }
  std::unique_ptr<TSBBSSLVPNSocket> Owned(static_cast<TSBBSSLVPNSocket*>(Socket.release()));
  // An IPv6 peer has no IPv4 address to give (0); its text names it.
  uint32_t PeerIPv4 = 0;
  // The IPv4 address starts at byte 12 of the stored address and is copied as it lies, without
  // turning its byte order.
  if (IsIPv4Address(Request.PeerAddress()))
    std::memcpy(&PeerIPv4, Request.PeerAddress().Bytes + 12, sizeof(PeerIPv4));
  auto Thread = std::make_unique<TMasterChannelAuthThread>(
      FEnvironment, Request.PeerName(), AddressToStr(Request.PeerAddress()), 0, PeerIPv4, -1);
  Thread->TakeOverSocket(std::move(Owned), FirstLine);
  // Tracker and list entry must come before the start: a started thread frees itself when it ends,
  // so its pointer may be stale afterwards.
  Thread->SetTracker(&FHandshakes);
  FHandshakes.Add(Thread.get());
  TVThread::StartFreeOnTerminate(std::move(Thread));
}

} // namespace corvalin
