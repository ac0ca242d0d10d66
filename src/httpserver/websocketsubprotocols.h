// A virtual host's websocket subprotocols: the name an upgrade request gives
// in its Sec-WebSocket-Protocol field, and the handler that answers the
// upgrade and takes the connection's socket over. Filled before the server
// starts, read without a lock afterwards; the first handler registered under
// a name keeps it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace corvalin
{

class THTTPConnection;

using TWebsocketAcceptHandler = std::function<void(THTTPConnection&)>;

class THTTPServerWebsocketSubprotocols
{
public:
  bool Register(const std::string& Name, TWebsocketAcceptHandler Handler)
  {
    return FHandlers.emplace(Name, std::move(Handler)).second;
  }
  // nullptr when no handler has the name.
  const TWebsocketAcceptHandler* Find(std::string_view Name) const
  {
    const auto Found = FHandlers.find(Name);
    return Found == FHandlers.end() ? nullptr : &Found->second;
  }
  size_t Count() const { return FHandlers.size(); }

private:
  std::map<std::string, TWebsocketAcceptHandler, std::less<>> FHandlers;
};

} // namespace corvalin
