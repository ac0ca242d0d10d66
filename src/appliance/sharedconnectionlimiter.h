// The process's connection limiter as the services share it: the one
// published already, or one made here for the daemon's life and published.
// The tunnels' listener, the web server and the SSH server count their
// peers in the same object.
#pragma once

namespace corvalin
{

class TConnectionLimiter;
struct TServiceContext;

TConnectionLimiter& SharedConnectionLimiter(TServiceContext& Context);

} // namespace corvalin
