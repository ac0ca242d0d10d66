/*
 * Sets socket options through setsockopt and returns false when that fails.
 */
#include "foundation/socketoptions.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cstring>

namespace corvalin
{

bool SetSocketLingerZero(int Descriptor)
{
  linger Linger{};
  // On TCP, lingering for zero seconds makes close discard unsent data and reset the connection.
  Linger.l_onoff = 1;
  Linger.l_linger = 0;
  return ::setsockopt(Descriptor, SOL_SOCKET, SO_LINGER, &Linger, sizeof Linger) == 0;
}

bool BindSocketToDevice(int Descriptor, std::string_view Name)
{
  // IFNAMSIZ includes the terminating NUL, which the zeroed request supplies.
  if (Name.size() >= IFNAMSIZ)
    return false;
  ifreq Request;
  std::memset(&Request, 0, sizeof Request);
  std::memcpy(Request.ifr_name, Name.data(), Name.size());
  return ::setsockopt(Descriptor, SOL_SOCKET, SO_BINDTODEVICE, &Request, sizeof Request) == 0;
}

} // namespace corvalin
