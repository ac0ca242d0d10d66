// "vpntunnelconnect": takes over a connection of the web server whose first
// line was a VPN channel's "VERSION" greeting and hands it, with its open
// TLS session and that line, to a hub handshake thread of the tunnels, so a
// channel that reaches the appliance on its HTTPS port still finds its
// tunnel. A channel on a plain HTTP port has no TLS session to carry on and
// is closed.
//
// The peer's web slot stays with the web connection thread, which gives it
// back when it ends; the handshake thread takes no slot of its own.
//
// The handshake threads run on the environment's tunnel list and data
// plane, which go after this module: its end stops them and waits until
// every one has gone (each notices within about 100 ms).
#pragma once

#include "foundation/vthreadtracker.h"
#include "httpserver/httpservermodule.h"

namespace corvalin
{

struct THandshakeEnvironment;

class TChannelHandOverModule : public THTTPServerModule
{
public:
  explicit TChannelHandOverModule(const THandshakeEnvironment& Environment);
  ~TChannelHandOverModule() override;

  void HandleRequest(THTTPConnection& Request) override;

  // Handshake threads started here that have not ended yet. Only from the
  // thread that frees the module.
  int32_t RunningHandshakes();
  // Stops every running handshake and waits for it; new ones are still taken.
  void StopHandshakes();

private:
  const THandshakeEnvironment& FEnvironment;
  TVThreadTracker FHandshakes;
};

} // namespace corvalin
