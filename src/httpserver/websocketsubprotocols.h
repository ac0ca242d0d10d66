// A virtual host's websocket subprotocols: the name an upgrade request gives
// in its Sec-WebSocket-Protocol field, and the handler that answers the
// upgrade and takes the connection's socket over. Filled before the server
// starts, read without a lock afterwards; the first handler registered under
// a name keeps it. Names are tokens of 1 to MaxNameLength characters; a
// longer name a client asks for is no lookup at all.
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
  static constexpr size_t MaxNameLength = 64;

  // False for a name taken already or that is no token of the bounded length.
  bool Register(const std::string& Name, TWebsocketAcceptHandler Handler)
  {
    return ValidName(Name) && Handler && FHandlers.emplace(Name, std::move(Handler)).second;
  }
  // nullptr when no handler has the name.
  const TWebsocketAcceptHandler* Find(std::string_view Name) const
  {
    if (Name.size() > MaxNameLength)
      return nullptr;
    const auto Found = FHandlers.find(Name);
    return Found == FHandlers.end() ? nullptr : &Found->second;
  }
  size_t Count() const { return FHandlers.size(); }

private:
  static bool ValidName(std::string_view Name)
  {
    if (Name.empty() || Name.size() > MaxNameLength)
      return false;
    for (const char C : Name)
      if (C <= ' ' || C >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(C) != std::string_view::npos)
        return false;
    return true;
  }

  std::map<std::string, TWebsocketAcceptHandler, std::less<>> FHandlers;
};

} // namespace corvalin
