/*
 * Takes one snapshot of a connection's TCP_INFO with getsockopt and reads values out of it, so the
 * other readers need a buffer that GetTCPInfo has filled.
 */
#include "foundation/tcpinfo.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace corvalin
{

bool GetTCPInfo(int Descriptor, TTCPInfo& Info)
{
  // A kernel with a shorter structure fills only the front; the zeros left behind it are what the
  // readers of appended fields then return.
  std::memset(&Info, 0, sizeof Info);
  socklen_t Length = sizeof Info;
  return getsockopt(Descriptor, IPPROTO_TCP, TCP_INFO, &Info, &Length) == 0;
}

namespace
{

// A field the kernel appends behind the C library's tcp_info.
template <typename T, size_t Offset>
T Appended(const TTCPInfo& Info)
{
  static_assert(sizeof(tcp_info) <= Offset && Offset + sizeof(T) <= sizeof(TTCPInfo));
  T value = 0;
  std::memcpy(&value, reinterpret_cast<const uint8_t*>(&Info) + Offset, sizeof value);
  return value;
}

} // namespace

uint64_t TCPBytesAcked(const TTCPInfo& Info)
{
  return Appended<uint64_t, 120>(Info);
}

uint32_t TCPMinimumRoundTrip(const TTCPInfo& Info)
{
  return Appended<uint32_t, 148>(Info);
}

uint64_t TCPDeliveryRate(const TTCPInfo& Info)
{
  return Appended<uint64_t, 160>(Info);
}

uint64_t TCPBytesInFlight(const TTCPInfo& Info)
{
  const tcp_info& T = Info.Standard;
  // With 10 unacknowledged, 1 resent, 3 selectively acknowledged and 2 lost, 11 - 5 = 6 segments
  // count; the comparison below keeps the unsigned difference from wrapping.
  const uint64_t Out = uint64_t(T.tcpi_unacked) + T.tcpi_retrans;
  const uint64_t Gone = uint64_t(T.tcpi_sacked) + T.tcpi_lost;
  return Out > Gone ? (Out - Gone) * T.tcpi_snd_mss : 0;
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
