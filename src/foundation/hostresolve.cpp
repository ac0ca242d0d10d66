/*
 * Turns a host into an address from an address text, the caller's resolver or getaddrinfo, and
 * counts a zero address from any of them as a failure.
 */
#include "foundation/hostresolve.h"

#include "foundation/inputvalidation.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace corvalin
{

namespace
{

bool SystemLookupIPv4(const std::string& Host, TIPv4orV6Address& Address)
{
  addrinfo Hints{};
  // With AF_INET the results hold a sockaddr_in, which the cast below relies on.
  Hints.ai_family = AF_INET;
  Hints.ai_socktype = SOCK_STREAM;
  addrinfo* Results = nullptr;
  if (getaddrinfo(Host.c_str(), nullptr, &Hints, &Results) != 0 || !Results)
    return false;
  const auto* First = reinterpret_cast<const sockaddr_in*>(Results->ai_addr);
  Address = IPv4ToAddress(First->sin_addr.s_addr);
  freeaddrinfo(Results);
  return true;
}

} // namespace

bool ResolveHostAddress(const std::string& Host, const THostResolveCallback& Callback,
                        TIPv4orV6Address& Address)
{
  ClearAddress(Address);
  if (Host.empty())
    return false;
  bool Found = false;
  // An address text never reaches Callback, and a name that Callback cannot map is not tried again
  // with the system.
  if (IsValidIPAddress(Host))
    Found = StrToAddress(Host, Address);
  else if (Callback)
  {
    Address = Callback(Host);
    Found = true;
  }
  else
    Found = SystemLookupIPv4(Host, Address);
  if (!Found || IsZeroAddress(Address))
  {
    ClearAddress(Address);
    return false;
  }
  return true;
}

} // namespace corvalin
