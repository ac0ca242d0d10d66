// Plain-HTTP requests that name a host this server has no virtual host for
// (a browser of the LAN whose page request was steered to the appliance).
// The route decides, per request, whether one module answers such a request
// whatever its path; the captive portal uses it to send every page of a
// guest that has not logged in to its "redirect" module.
#pragma once

#include "foundation/ipaddress.h"

#include <string>
#include <string_view>

namespace corvalin
{

class TForeignHostRoute
{
public:
  virtual ~TForeignHostRoute() = default;
  // HostName: the Host field's name without its port, lower-cased and
  // never empty; Peer and Local: the connection's two ends. The module's
  // name, or empty text when the request is served as any other. Asked on
  // the connection threads at once.
  virtual std::string ModuleForForeignHost(std::string_view HostName, const TIPv4orV6Address& Peer,
                                           const TIPv4orV6Address& Local) = 0;
};

} // namespace corvalin
