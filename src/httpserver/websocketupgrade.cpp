#include "httpserver/websocketupgrade.h"

#include "httpserver/httpconnection.h"
#include "httpserver/virtualhosts.h"

#include <string>

namespace corvalin
{

void ServeWebSocketUpgrade(THTTPConnection& Connection, const THTTPVirtualHost& Host)
{
  const std::string Protocol = Connection.RequestGeneral().Get(gfSecWebSocketProtocol);
  const TWebsocketAcceptHandler* Handler = Host.WebsocketSubprotocols().Find(Protocol);
  if (!Handler)
  {
    // The error page escapes the name.
    Connection.SendError("Websocket protocol " + Protocol + " not found", 404);
    return;
  }
  (*Handler)(Connection);
  // A handler that kept the socket has it; one that refused the upgrade
  // answered, and the connection closes.
  Connection.SetConnectionMode(Connection.OwnsSocket() ? cmClose : cmUpgrade);
}

} // namespace corvalin
