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

uint64_t TCPBytesAcked(const TTCPInfo& Info)
{
  constexpr size_t Offset = 120;
  static_assert(sizeof(tcp_info) <= Offset && Offset + sizeof(uint64_t) <= sizeof(TTCPInfo));
  uint64_t value = 0;
  std::memcpy(&value, reinterpret_cast<const uint8_t*>(&Info) + Offset, sizeof value);
  return value;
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
