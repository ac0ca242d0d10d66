// The identity of a flow: both addresses, protocol, ports (or ICMP type, code
// and identifier) and the segment the packet travels in. The first 40 bytes
// are hashed and compared byte for byte by the flow tables, so every builder
// writes each of them, padding included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvalin
{

struct TFlowKey
{
  uint8_t SourceAddress[16];      // IPv4 as ::a.b.c.d
  uint8_t DestinationAddress[16]; // IPv4 as ::a.b.c.d
  uint16_t Segment;               // VLAN segmentation id, 0 for none
  uint8_t Family;                 // 4 or 6; a tunnel message's protocol id instead
  uint8_t Protocol;
  uint16_t SourcePort;      // network order; ICMP: type, code
  uint16_t DestinationPort; // network order; ICMP: identifier
  // Not part of the key: the recent-flow cache's lookup hint and one spare
  // word; both builders clear them. A received tunnel message carries the
  // flow id it came in as its spare word.
  uint32_t FlowHintBucket;
  uint32_t FlowHintSize;
  uint32_t Spare;
};

inline constexpr size_t FlowKeyBytes = 40;
static_assert(offsetof(TFlowKey, FlowHintBucket) == FlowKeyBytes);
static_assert(sizeof(TFlowKey) == 52);

// A tunnel message's key carries a routing target id where the ports are.
inline int32_t FlowKeyTargetID(const TFlowKey& Key)
{
  return int32_t(uint32_t(Key.SourcePort) | (uint32_t(Key.DestinationPort) << 16));
}
inline void SetFlowKeyTargetID(TFlowKey& Key, int32_t TargetID)
{
  Key.SourcePort = uint16_t(uint32_t(TargetID) & 0xFFFF);
  Key.DestinationPort = uint16_t(uint32_t(TargetID) >> 16);
}

// Fills Key from the IP header at L3 and the L4 header at L4 (null when the
// packet has none, as a later fragment). Size bytes from L3 are readable; a
// field that would lie beyond them counts as absent (zero), so a lying length
// field never makes the builder read past the packet.
void BuildFlowKey(const uint8_t* L3, const uint8_t* L4, TFlowKey& Key, uint16_t Segment, uint32_t Size);
// The key of the opposite direction.
void ReverseFlowKey(TFlowKey& Destination, const TFlowKey& Source);
// One line of at most 192 characters.
std::string FormatFlowKey(const TFlowKey& Key);
// An internal error whose code is Code, a blank and the key's text.
void LogFlowInternalError(const char* Code, const TFlowKey& Key, const std::string& Text);

// "TunnelMessage/Test", "IPv4", ... for a tunnel message type id.
const char* GetTunnelMessageTypeName(uint32_t ID);

bool FlowKeysEqual(const TFlowKey& A, const TFlowKey& B);
// An address of the key as log lines write it: a dotted quad (IPv4 from the
// ::a.b.c.d form) or the short upper-case IPv6 form.
std::string FlowKeyAddressText(const uint8_t* Bytes, bool IPv4);
// A port or identifier word of the key in host order.
uint16_t FlowKeyWord(uint16_t InMemory);

} // namespace corvalin
