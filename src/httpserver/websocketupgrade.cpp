#include "httpserver/websocketupgrade.h"

#include "httpserver/httpconnection.h"
#include "httpserver/virtualhosts.h"
#include "httpserver/websockethandshake.h"

#include <string>

namespace corvalin
{

void ServeWebSocketUpgrade(THTTPConnection& Connection, const THTTPVirtualHost& Host)
{
  // Key, version and the client's subprotocol list are checked before any
  // handler sees the request.
  const TWebSocketHandshake Answer =
      DecideWebSocketHandshake(Connection.RequestGeneral(), Host.WebsocketSubprotocols());
  if (Answer.Handler == nullptr)
  {
    // The error page escapes the name.
    Connection.SendError(Answer.Error, Answer.Status);
    return;
  }
  (*Answer.Handler)(Connection);
  // A handler that kept the socket has it; one that refused the upgrade
  // answered, and the connection closes.
  Connection.SetConnectionMode(Connection.OwnsSocket() ? cmClose : cmUpgrade);
}

} // namespace corvalin
