// Readers of the kernel's state of one TCP connection.
#pragma once

#include <netinet/tcp.h>

#include <cstdint>

namespace corvalin
{

// The 192-byte TCP_INFO buffer: the fields the C library names, then the
// ones newer kernels append.
struct TTCPInfo
{
  tcp_info Standard;
  uint8_t Extension[192 - sizeof(tcp_info)];
};
static_assert(sizeof(TTCPInfo) == 192);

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
// included.
uint64_t TCPBytesInFlight(const TTCPInfo& Info);

bool GetTCPInfo(int Descriptor, TTCPInfo& Info);
// Option 1000 at level IPPROTO_TCP, an 8-byte value offered by some kernels
// only; false where it is missing.
bool GetTCPOption1000(int Descriptor, uint64_t& Value);

} // namespace corvalin
