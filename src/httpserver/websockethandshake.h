// The answer to a websocket upgrade request, decided from its head alone:
// the Sec-WebSocket-Accept value and the host's handler of the subprotocol
// the client asks for. The connection thread calls the handler, which
// answers with THTTPConnection::AcceptWebSocket and takes the socket over.
#pragma once

#include "httpserver/websocketsubprotocols.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace corvalin
{

class TGeneralHeader;

// Whether Key is the Base64 form of 16 bytes, as a client must send it.
bool IsValidWebSocketKey(std::string_view Key);
// Base64(SHA-1(Key + the RFC 6455 GUID)); empty when Key is not valid or
// the digest failed (logged).
std::string WebSocketAcceptValue(std::string_view Key);

struct TWebSocketHandshake
{
  // 101: Handler answers; otherwise the status of the error reply (400 for
  // a key or version that is not RFC 6455, 404 for no registered
  // subprotocol, 500 when the digest failed) with Error as its text (the
  // error page escapes it).
  int32_t Status = 0;
  std::string Accept;
  // The subprotocol chosen: the first name of the client's
  // Sec-WebSocket-Protocol list the host has, compared exactly.
  std::string Protocol;
  const TWebsocketAcceptHandler* Handler = nullptr;
  std::string Error;
};

// Request is the request's general header set (Sec-WebSocket-Key, -Version
// and -Protocol); Subprotocols the table of the request's virtual host.
TWebSocketHandshake DecideWebSocketHandshake(const TGeneralHeader& Request,
                                             const THTTPServerWebsocketSubprotocols& Subprotocols);

} // namespace corvalin
