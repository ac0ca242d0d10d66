// The answer to a websocket upgrade request: the handler the host registered
// for the subprotocol the request names answers the upgrade and takes the
// socket over (THTTPConnection::TakeSocket); a bad key or version gets 400,
// a name without a handler 404. This is the one place where the connection threads meet the
// websocket endpoints: their framing lives with the handlers.
#pragma once

namespace corvalin
{

class THTTPConnection;
class THTTPVirtualHost;

void ServeWebSocketUpgrade(THTTPConnection& Connection, const THTTPVirtualHost& Host);

} // namespace corvalin
