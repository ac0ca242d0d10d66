// One web connection, from the listener's admission to its close.
//
//   admitted (web slot and thread place taken by the listener)
//     -> host chosen: HTTPS by the TLS server name, then the host bound to
//        the local address, then the default host; none: closed, no reply
//     -> TLS started (HTTPS ports)
//     -> request loop: head, body prefix, dispatch, reply; again while the
//        client keeps the connection alive (pipelined bytes first)
//     -> closed: slot and place given back, the socket closed unless a
//        handler took it over (the channel hand-over)
//
// Timers, from the start of each request (THTTPServerTimeouts): idle
// (no byte), head, body; each ends in 408 and a close. Every wait is short
// (100 ms), so a terminating listener stops its threads at once.
#pragma once

#include "foundation/connectionlimiter.h"
#include "foundation/ipaddress.h"
#include "foundation/vthread.h"
#include "httpserver/httpserverlistener.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

class THTTPConnection;
class THTTPVirtualHost;
class TTCPSocket;

// The module a connection whose first line begins with "VERSION" (a VPN
// channel arriving on a web port) is handed to.
constexpr const char* ChannelHandOverModule = "vpntunnelconnect";

class THTTPServerThread : public TVThread
{
public:
  // LocalAddress: IPv4 in network order, 0 for an IPv6 connection.
  THTTPServerThread(THTTPServerListenerThread& Listener, TConnectionSlot Slot, const TIPv4orV6Address& Peer,
                    std::string PeerName, uint32_t LocalAddress, uint16_t LocalPort, THTTPPortKind PortKind);
  ~THTTPServerThread() override;

  // Before the thread starts; the thread owns it from then on.
  void SetSocket(std::unique_ptr<TTCPSocket> Socket);

protected:
  void Execute() override;

private:
  // False: no host serves the connection.
  bool ChooseHost();
  bool StartTLS();
  // One exchange; true when the connection serves another request.
  bool ServeRequest();
  // The answer of an accepted head; true when the connection may go on.
  bool Answer(THTTPConnection& Connection, int64_t RequestStart);
  void HandOverChannel(THTTPConnection& Connection);
  // Plain HTTP: the Host field chooses the host again; false when none does.
  bool ChooseHostByField(THTTPConnection& Connection);
  // The module the foreign-host route gives this request; empty for none.
  std::string ForeignHostModule() const;

  THTTPServerListenerThread& FListener;
  TConnectionSlot FSlot;
  std::unique_ptr<TTCPSocket> FSocket;
  const TIPv4orV6Address FPeer;
  const std::string FPeerName;
  const uint32_t FLocalAddress;
  const uint16_t FLocalPort;
  const THTTPPortKind FPortKind;
  THTTPVirtualHost* FHost = nullptr;
  std::string FHostName;
  // Plain HTTP: the Host field's name, which no virtual host has (empty
  // when one has it or the field named nothing).
  std::string FForeignHost;
  std::string FPending;
  std::vector<char> FBuffer;
};

} // namespace corvalin
