// "vpntunnelconnect": takes over a connection of the web server whose first
// line was a VPN channel's "VERSION" greeting and hands it, with its open
// TLS session and that line, to a hub handshake thread of the tunnels, so a
// channel that reaches the appliance on its HTTPS port still finds its
// tunnel. A channel on a plain HTTP port has no TLS session to carry on and
// is closed.
//
// The peer's web slot stays with the web connection thread, which gives it
// back when it ends; the handshake thread takes no slot of its own.
#pragma once

#include "httpserver/httpservermodule.h"

namespace corvalin
{

struct THandshakeEnvironment;

class TChannelHandOverModule : public THTTPServerModule
{
public:
  explicit TChannelHandOverModule(const THandshakeEnvironment& Environment);

  void HandleRequest(THTTPConnection& Request) override;

private:
  const THandshakeEnvironment& FEnvironment;
};

} // namespace corvalin
