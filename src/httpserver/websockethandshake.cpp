/*
 * Checks a websocket upgrade request in a fixed order: version, key, accept value, then
 * subprotocol. The first check that fails fills in the error status and returns, so a handler is
 * set only together with status 101.
 */
#include "httpserver/websockethandshake.h"

#include "foundation/base64.h"
#include "foundation/log.h"
#include "foundation/sha1.h"
#include "httpserver/httpheaders.h"
#include "httpserver/requesthead.h"

#include <exception>

namespace corvalin
{

namespace
{

constexpr std::string_view WebSocketGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

} // namespace

bool IsValidWebSocketKey(std::string_view Key)
{
  // Only the decoded size is checked: 16 bytes take 24 Base64 characters, the last two being
  // padding.
  return Base64DecodeStr(std::string(Key)).size() == 16;
}

std::string WebSocketAcceptValue(std::string_view Key)
{
  if (!IsValidWebSocketKey(Key))
    return {};
  try
  {
    return Base64EncodeStr(SHA1OfString(std::string(Key) + std::string(WebSocketGUID)));
  }
  catch (const std::exception& Error)
  {
    LogFmt(lsError, "[HTTP] Websocket handshake failed: ", Error.what());
    return {};
  }
}

TWebSocketHandshake DecideWebSocketHandshake(const TGeneralHeader& Request,
                                             const THTTPServerWebsocketSubprotocols& Subprotocols)
{
  TWebSocketHandshake Answer;
  if (Request.Get(gfSecWebSocketVersion) != "13")
  {
    Answer.Status = 400;
    Answer.Error = "Only websocket version 13 is spoken.";
    return Answer;
  }
  if (!IsValidWebSocketKey(Request.Get(gfSecWebSocketKey)))
  {
    Answer.Status = 400;
    Answer.Error = "The websocket handshake has no valid Sec-WebSocket-Key.";
    return Answer;
  }
  // The key passed the check above, so an empty value here means the digest failed and gives 500,
  // not 400.
  Answer.Accept = WebSocketAcceptValue(Request.Get(gfSecWebSocketKey));
  if (Answer.Accept.empty())
  {
    Answer.Status = 500;
    Answer.Error = "The websocket handshake failed.";
    return Answer;
  }
  // The client's order decides, not the table's. No empty name can be registered, so an empty list
  // ends in the 404 below.
  const std::string& Requested = Request.Get(gfSecWebSocketProtocol);
  for (const std::string_view Name : HeaderListItems(Requested))
    if (const TWebsocketAcceptHandler* Handler = Subprotocols.Find(Name))
    {
      Answer.Status = 101;
      Answer.Protocol = std::string(Name);
      // Points into the subprotocol table, which must outlive the answer.
      Answer.Handler = Handler;
      return Answer;
    }
  Answer.Status = 404;
  Answer.Error = "Websocket protocol " + Requested + " not found";
  return Answer;
}

} // namespace corvalin
