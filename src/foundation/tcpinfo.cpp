#include "foundation/tcpinfo.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace corvalin
{

bool GetTCPInfo(int Descriptor, TTCPInfo& Info)
{
  std::memset(&Info, 0, sizeof Info);
  socklen_t Length = offsetof(TTCPInfo, Length);
  if (getsockopt(Descriptor, IPPROTO_TCP, TCP_INFO, &Info, &Length) != 0)
    return false;
  Info.Length = Length;
  return true;
}

namespace
{

// A field the kernel appends behind the C library's tcp_info.
template <typename T, size_t Offset>
T Appended(const TTCPInfo& Info)
{
  static_assert(sizeof(tcp_info) <= Offset && Offset + sizeof(T) <= offsetof(TTCPInfo, Length));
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

bool TCPBytesOutstanding(const TTCPInfo& Info, uint64_t& Bytes, uint64_t& Unsent)
{
  if (Info.Length < offsetof(TTCPInfo, Length))
    return false;
  const uint64_t Sent = Appended<uint64_t, 200>(Info);
  const uint64_t Resent = Appended<uint64_t, 208>(Info);
  const uint64_t Delivered = TCPBytesAcked(Info) + Resent;
  Bytes = Sent > Delivered ? Sent - Delivered : 0;
  Unsent = Appended<uint32_t, 144>(Info);
  return true;
}

uint64_t TCPBytesInFlight(const TTCPInfo& Info)
{
  const tcp_info& T = Info.Standard;
  const uint64_t Out = uint64_t(T.tcpi_unacked) + T.tcpi_retrans;
  const uint64_t Gone = uint64_t(T.tcpi_sacked) + T.tcpi_lost;
  const uint64_t Segments = Out > Gone ? (Out - Gone) * T.tcpi_snd_mss : 0;
  uint64_t Bytes = 0, Unsent = 0;
  return TCPBytesOutstanding(Info, Bytes, Unsent) ? std::min(Segments, Bytes) : Segments;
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
