// Readers of the kernel's state of one TCP connection.
#pragma once

#include <netinet/tcp.h>

#include <cstddef>
#include <cstdint>

namespace corvalin
{

// The 216-byte TCP_INFO buffer: the fields the C library names, then the
// ones newer kernels append, up to the bytes sent and resent; and how much
// of it the kernel filled (an older kernel fills less and leaves the rest 0).
struct TTCPInfo
{
  tcp_info Standard;
  uint8_t Extension[216 - sizeof(tcp_info)];
  uint32_t Length = 0;
};
static_assert(offsetof(TTCPInfo, Length) == 216);

// The bytes the peer has acknowledged over the connection's life (0 where
// the kernel does not append the field). The C library's tcp_info ends
// before it; the kernel's places it 120 bytes into the buffer.
uint64_t TCPBytesAcked(const TTCPInfo& Info);
// The lowest round trip the connection has seen (microseconds) and the rate
// its latest acknowledgements delivered at (bytes a second); 0 where the
// kernel does not append them.
uint32_t TCPMinimumRoundTrip(const TTCPInfo& Info);
uint64_t TCPDeliveryRate(const TTCPInfo& Info);
// The bytes on their way to the peer: segments sent and neither
// acknowledged, selectively acknowledged nor taken as lost, resends
// included, each counted as a full segment; no more than the bytes sent and
// not yet acknowledged where the kernel counts those (a probe of a few bytes
// is not a segment's worth of queue, and on loopback a segment is 64 KB).
uint64_t TCPBytesInFlight(const TTCPInfo& Info);
// True where the kernel counts the bytes it sent and resent: then Bytes is
// what it sent and the peer has not acknowledged yet, and Unsent what it
// holds but has not sent. Their sum grows only by what is written after
// the reading.
bool TCPBytesOutstanding(const TTCPInfo& Info, uint64_t& Bytes, uint64_t& Unsent);

bool GetTCPInfo(int Descriptor, TTCPInfo& Info);
// Option 1000 at level IPPROTO_TCP, an 8-byte value offered by some kernels
// only; false where it is missing.
bool GetTCPOption1000(int Descriptor, uint64_t& Value);

} // namespace corvalin
