// How the HTTP clients turn the host of a URL into an address: an address
// text is taken as it is, a name goes to the caller's resolver when there is
// one, else to the system's host lookup.
#pragma once

#include "foundation/ipaddress.h"

#include <functional>
#include <string>

namespace corvalin
{

// Maps a host name to an address; the zero address when it has none.
using THostResolveCallback = std::function<TIPv4orV6Address(const std::string& HostName)>;

// False (and the zero address) when the host cannot be resolved. The system's
// lookup asks for IPv4 addresses only.
bool ResolveHostAddress(const std::string& Host, const THostResolveCallback& Callback,
                        TIPv4orV6Address& Address);

} // namespace corvalin
