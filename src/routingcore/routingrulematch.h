// Picks the routing target of the most specific WAN/VPN routing rule that
// matches a packet. The rules reach the routing core as plain match records
// (the same kinds and fields as the compiled QoS rules); the longest mask
// among the matching rules wins, the earlier rule among equals, and a rule
// with a /0 mask can never win.
#pragma once

#include "foundation/ipaddress.h"
#include "routingcore/packetbuffer.h"
#include "tunnels/rulematchrecord.h"

#include <cstdint>

namespace corvalin
{

// Ordinals of the rule kinds (address, protocol, port, TOS) as the rule
// records carry them.
namespace rulekind
{
inline constexpr uint8_t AddressIgnore = 0, AddressSource = 1, AddressDestination = 2,
                         AddressSourceOrDestination = 3, AddressSourceAndDestination = 4;
inline constexpr uint8_t PortIgnore = 0, PortSource = 1, PortDestination = 2, PortSourceOrDestination = 3,
                         PortSourceAndDestination = 4;
inline constexpr uint8_t TOSIgnore = 0, TOSEqual = 1, TOSNotEqual = 2;
inline constexpr uint8_t ProtocolIgnore = 0;
inline constexpr uint8_t ProtocolKindCount = 19;
} // namespace rulekind

// The fields of one routing rule that the matcher reads.
struct TRoutingRuleMatch
{
  int32_t Target = -1;
  uint8_t AddressKind = rulekind::AddressIgnore;
  uint8_t AddressFamily = 0; // 4, 6, or 0 for both
  uint8_t ProtocolKind = rulekind::ProtocolIgnore;
  uint8_t PortKind = rulekind::PortIgnore;
  TIPv4orV6Address Network{};
  TIPv4orV6Address Mask{};
  uint16_t PortLow = 0; // host order
  uint16_t PortHigh = 0;
  uint8_t TOSKind = rulekind::TOSIgnore;
  uint8_t TOSValue = 0; // DSCP
  int32_t VLANID = 0;   // 0: any
};

// The matcher's form of a published rule record.
TRoutingRuleMatch RoutingRuleMatchOf(const TRuleMatchRecord& Record);

// IP protocol number of a protocol kind; -1 for "ignore" and unknown kinds.
int32_t IPProtocolKindToNumber(uint8_t Kind);

// The packet's L3 (and for TCP/UDP its L4) is parsed; Size bytes from L3 are
// readable. -1 when no rule matches; Length (when given) gets the winning
// rule's prefix length, 0 when none.
int32_t MatchRoutingRule(const TRoutingRuleMatch* Rules, int32_t Count, uint16_t VLAN,
                         const TPacketBuffer& Packet, int32_t* Length = nullptr);

} // namespace corvalin
