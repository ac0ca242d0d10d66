#include "foundation/tcpinfo.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace corvalin
{

bool GetTCPInfo(int Descriptor, TTCPInfo& Info)
{
  std::memset(&Info, 0, sizeof Info);
  socklen_t Length = sizeof Info;
  return getsockopt(Descriptor, IPPROTO_TCP, TCP_INFO, &Info, &Length) == 0;
}

bool GetTCPOption1000(int Descriptor, uint64_t& Value)
{
  uint64_t V = 0;
  socklen_t Length = sizeof V;
  if (getsockopt(Descriptor, IPPROTO_TCP, 1000, &V, &Length) != 0)
    return false;
  Value = V;
  return true;
}

} // namespace corvalin
