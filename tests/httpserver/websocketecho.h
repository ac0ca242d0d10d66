// A websocket subprotocol "echo" for the tests and the webserve tool: the
// accept handler answers the upgrade and serves the endpoint on the
// connection's own thread until it closes, sending every text and binary
// message back. Never part of the daemon (its websocket thread serves the
// endpoints of every connection from one epoll set).
#pragma once

#include "foundation/tcpsocket.h"
#include "httpserver/bytestream.h"
#include "httpserver/httpconnection.h"
#include "httpserver/linecollector.h"
#include "httpserver/sessionwebsocketserver.h"
#include "httpserver/websockettransport.h"

#include <poll.h>

#include <string>

namespace corvalin::test
{

class TEchoWebSocketHandler : public TWebSocketMessageHandler
{
public:
  void OnWebSocketText(TSessionWebSocketServer& Endpoint, std::string_view Text) override
  {
    Endpoint.SendText(Text);
  }
  void OnWebSocketBinary(TSessionWebSocketServer& Endpoint, std::string_view Data) override
  {
    Endpoint.SendBinary(Data);
  }
};

// Serves the endpoint until it closes or IdleMs pass without any event.
inline void RunWebSocketEndpoint(TSessionWebSocketServer& Endpoint, TTCPSocket& Socket, int IdleMs = 10000)
{
  while (Endpoint.IsActive())
  {
    if (Socket.PushBackCount() == 0)
    {
      pollfd Poll{Socket.Handle(), static_cast<short>(POLLIN | (Endpoint.PendingCount() > 0 ? POLLOUT : 0)),
                  0};
      if (::poll(&Poll, 1, IdleMs) <= 0)
        return;
      if ((Poll.revents & POLLOUT) != 0 && !Endpoint.FlushPending())
        return;
      if ((Poll.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
        continue;
    }
    if (!Endpoint.ReadAvailable())
      return;
  }
}

inline void AcceptEchoWebSocket(THTTPConnection& Connection)
{
  auto* Stream = dynamic_cast<TSocketByteStream*>(&Connection.Stream());
  if (Stream == nullptr)
  {
    Connection.SendError("This connection cannot carry a websocket.", 500);
    return;
  }
  if (!Connection.AcceptWebSocket("echo", ""))
    return;
  Connection.SetOwnsSocket(false);
  TTCPSocket& Socket = Stream->Socket();
  // Frames the client sent right behind its upgrade request.
  const std::string Early = Connection.LineCollector().TakeExcess();
  Socket.Unread(Early.data(), static_cast<int32_t>(Early.size()));
  Socket.SetNonBlocking();
  TSocketWebSocketTransport Transport(Socket);
  TEchoWebSocketHandler Handler;
  TSessionWebSocketServer Endpoint(Transport, &Handler, "[WebSocket] [echo] ");
  RunWebSocketEndpoint(Endpoint, Socket);
}

} // namespace corvalin::test
