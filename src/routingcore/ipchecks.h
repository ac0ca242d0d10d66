// Stateless checks over raw IPv4 and IPv6 headers: the walk over IPv6
// extension headers, the sanity check that decides whether a packet from a
// port may enter the routing core, the TCP option check it calls, and the
// text of a refused packet for the log. Every routine reads only inside the
// length it is given.
#pragma once

#include <cstdint>
#include <string>

namespace corvalin
{

// CheckIPPacket's refusal codes; 0 accepts.
enum TIPRefusal : int32_t
{
  irAccepted = 0,
  irTooShort = 1,
  irV6HeadersFillPacket = 2,
  irV6ExtensionWalkFailed = 3,
  irV6HeaderLength = 4,
  irV6UnknownProtocol = 5,
  irV6TCPOptions = 6, // 6..11 by CheckTCPOptions result 1..6
  irV6NoTCPHeader = 12,
  irV6NoUDPHeader = 14,
  irV6NoICMPHeader = 16,
  irV4TruncatedTotal = 18,
  irV4TotalBelowHeader = 19, // total length below the header length, or IHL below 5
  irV4UnknownProtocol = 20,
  irV4TCPOptions = 21, // 21..26 by CheckTCPOptions result 1..6
  irV4NoTCPHeader = 27,
  irV4NoUDPHeader = 29,
  irV4NoICMPHeader = 31,
  irNotIP = 33,
};

inline constexpr int32_t IPv6WalkFailed = -77;
inline constexpr int32_t IPv6LaterFragmentBehindExtension = -2;

bool IsIPv6ExtensionHeader(uint8_t Value);
int32_t IPv6ExtensionHeaderLength(const uint8_t* Header);
// The upper-layer protocol (or 59) behind the IPv6 header at Header of Length
// bytes, with the fixed plus extension header length in HeaderLength; -2 or
// -77 when the walk fails. A later fragment reports no header length.
int32_t GetIPv6UpperLayer(const uint8_t* Header, uint32_t Length, int32_t& HeaderLength);
int32_t FindIPv6Header(const uint8_t* Header, uint32_t Length, int32_t& HeaderLength);
bool HasZeroFragmentOffset(const uint8_t* IPv4Header);
// 0 for a sound option list, 1..6 for the fault. The whole TCP header
// (data offset x 4 bytes) must be readable.
int32_t CheckTCPOptions(const uint8_t* TCPHeader);
// 0 accepts the packet of Size bytes at L3; Size may be cut to the length the
// IP header states. Other codes are TIPRefusal values.
int32_t CheckIPPacket(const uint8_t* L3, uint32_t& Size);
// The drop message's detail for a refusal code; reads only Size bytes.
void DescribeDroppedPacket(std::string& Text, const uint8_t* L3, uint32_t Size, int32_t Code);

// Network-order 16-bit value at P.
inline uint16_t ReadBE16(const uint8_t* P)
{
  return uint16_t((P[0] << 8) | P[1]);
}

// Network-order 32-bit value at P.
inline uint32_t ReadBE32(const uint8_t* P)
{
  return uint32_t(P[0]) << 24 | uint32_t(P[1]) << 16 | uint32_t(P[2]) << 8 | P[3];
}

inline void WriteBE16(uint8_t* P, uint32_t Value)
{
  P[0] = uint8_t(Value >> 8);
  P[1] = uint8_t(Value);
}

} // namespace corvalin
