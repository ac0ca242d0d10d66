// The rewrites NAT makes in an IPv4 packet: one endpoint's address and port
// (or ICMP query identifier), and the same inside the packet an ICMP error
// carries. Checksums follow incrementally (RFC 1624): a packet whose
// checksum was right stays right, and a corrupted one stays detectably
// corrupted instead of being given a fresh valid checksum. Every read and
// write stays inside the bytes the caller holds.
#pragma once

#include "routingcore/flowkey.h"

#include <cstdint>

namespace corvalin
{

// An IPv4 packet as NAT sees it. Available is the smaller of the stated total
// length and the bytes held; the transport fields are used only in a packet
// that starts its datagram (fragment offset 0).
struct TNATPacket
{
  uint8_t* IP = nullptr;
  uint32_t HeaderLength = 0;
  uint32_t TotalLength = 0;
  uint32_t Available = 0;
  uint8_t Protocol = 0;
  bool FirstFragment = false;
  uint8_t* L4 = nullptr;    // null when no transport byte is held
  uint32_t L4Available = 0; // transport bytes held
  bool Whole() const { return Available == TotalLength; }
};

// The packet inside an ICMP error: its IPv4 header is whole in the buffer,
// its transport part may be cut short.
struct TEmbeddedPacket
{
  uint8_t* IP = nullptr;
  uint32_t HeaderLength = 0;
  uint8_t Protocol = 0;
  uint8_t* L4 = nullptr;
  uint32_t L4Available = 0;
};

// False for anything but an IPv4 header that fits into Length bytes.
bool ParseNATPacket(uint8_t* IP, uint32_t Length, TNATPacket& Packet);

bool IsICMPErrorType(uint8_t Type);
bool IsICMPQueryType(uint8_t Type);
// 0<->8, 13<->14, 15<->16, 17<->18; other types unchanged.
uint8_t SwapICMPQueryType(uint8_t Type);

// Protocol 1 with an error type.
bool IsICMPError(const TNATPacket& Packet);
// Protocol 1 with a query type whose identifier is held.
bool IsICMPQuery(const TNATPacket& Packet);

// An ICMP error with room for its header and a 20-byte embedded IPv4 header,
// whose embedded header is whole in the buffer.
bool ParseICMPError(const TNATPacket& Packet, TEmbeddedPacket& Embedded);
// The flow key of the embedded packet, in Segment.
void BuildEmbeddedFlowKey(const TEmbeddedPacket& Embedded, uint32_t BytesHeld, uint16_t Segment,
                          TFlowKey& Key);
// Bytes of the ICMP error held from the embedded header on.
inline uint32_t EmbeddedBytesHeld(const TNATPacket& Packet)
{
  return Packet.Available - Packet.HeaderLength - 8;
}

// TCP and UDP keys carry ports, ICMP query keys their identifier.
bool KeyHasPort(const TFlowKey& Key);
// The ICMP query type of a key changed to its answer's (or back).
void SwapKeyQueryType(TFlowKey& Key);

// The port word a flow key keeps for either end: TCP and UDP their port,
// ICMP the identifier (the same for both ends).
uint16_t KeyPort(const TFlowKey& Key, bool Source);
void SetKeyPort(TFlowKey& Key, bool Source, uint16_t Port);
// The IPv4 address of either end of a key, network order.
uint32_t KeyAddress(const TFlowKey& Key, bool Source);
void SetKeyAddress(TFlowKey& Key, bool Source, uint32_t Address);

// Sets the source (Source true) or destination address and, with WithPort,
// the TCP/UDP port of that end or the ICMP query identifier. The checksums
// follow only when the whole datagram is held; otherwise the rewritten
// fields keep their old checksums.
void RewriteEndpoint(TNATPacket& Packet, bool Source, uint32_t Address, uint16_t Port, bool WithPort);

// An ICMP error about a translated packet: the outer address on the side
// OuterSource names, the embedded packet's address on the side
// EmbeddedSource names and that end's TCP/UDP port or ICMP query identifier
// (when its first 8 transport bytes are held) become Address and Port. The
// embedded checksums follow where their fields are held, the outer ICMP
// checksum when the whole error is held, the outer IPv4 header checksum always.
void RewriteICMPError(TNATPacket& Packet, TEmbeddedPacket& Embedded, bool OuterSource, bool EmbeddedSource,
                      uint32_t Address, uint16_t Port);

} // namespace corvalin
