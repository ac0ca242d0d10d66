/*
 * Decides for one packet which routing rule applies and returns that rule's target. The packet's
 * header fields are first read into a local struct, and each rule is then tested against that
 * struct on family, addresses, protocol, ports, TOS and VLAN, so the packet is parsed once however
 * many rules there are. A rule must pass every test to compete on prefix length. No state is kept
 * between calls, and the rules are only read.
 */
#include "routingcore/routingrulematch.h"

#include <array>
#include <cstring>

namespace corvalin
{

namespace
{

// Indexed by protocol kind, so the order of entries is fixed by the rule records: kind 1 gives 6
// and kind 2 gives 17. Slot 0 is the "ignore" kind.
constexpr std::array<int32_t, rulekind::ProtocolKindCount> ProtocolNumbers = {
    -1, 6, 17, 1, 2, 8, 9, 46, 47, 50, 51, 88, 89, 112, 115, 132, 133, 4, 41};

struct TPacketFields
{
  bool IPv6 = false;
  uint8_t Protocol = 0;
  uint8_t TOS = 0;
  TIPv4orV6Address Source{};
  TIPv4orV6Address Destination{};
  bool HasPorts = false;
  uint16_t SourcePort = 0;
  uint16_t DestinationPort = 0;
};

// False when the packet is too short to hold its IP header.
bool ReadPacketFields(const TPacketBuffer& Packet, TPacketFields& Fields)
{
  const uint8_t* l3 = Packet.L3;
  if (l3 == nullptr || Packet.Size < 1)
    return false;
  // The top four bits hold the IP version. Any value other than 6 is read with the IPv4 layout.
  Fields.IPv6 = (l3[0] >> 4) == 6;
  if (Fields.IPv6)
  {
    if (Packet.Size < 40)
      return false;
    Fields.Protocol = l3[6];
    std::memcpy(Fields.Source.Bytes, l3 + 8, 16);
    std::memcpy(Fields.Destination.Bytes, l3 + 24, 16);
  }
  else
  {
    if (Packet.Size < 20)
      return false;
    Fields.Protocol = l3[9];
    Fields.TOS = l3[1];
    // An IPv4 address fills the last four of the 16 bytes and the first twelve stay zero.
    std::memcpy(Fields.Source.Bytes + 12, l3 + 12, 4);
    std::memcpy(Fields.Destination.Bytes + 12, l3 + 16, 4);
  }
  // Both ports take four bytes, so with L4 20 bytes behind L3 the packet needs a Size of at least
  // 24. Failing this only leaves HasPorts false; the packet can still match rules without a port
  // condition.
  if ((Fields.Protocol == 6 || Fields.Protocol == 17) && Packet.L4 != nullptr && Packet.L4 >= l3 &&
      uint32_t(Packet.L4 - l3) + 4 <= Packet.Size)
  {
    Fields.HasPorts = true;
    // Ports arrive high byte first: 0x01 0xBB becomes 443, comparable with the rule's host-order
    // limits.
    Fields.SourcePort = uint16_t((Packet.L4[0] << 8) | Packet.L4[1]);
    Fields.DestinationPort = uint16_t((Packet.L4[2] << 8) | Packet.L4[3]);
  }
  return true;
}

bool AddressesPass(const TRoutingRuleMatch& Rule, const TPacketFields& Fields)
{
  auto in = [&](const TIPv4orV6Address& Address)
  { return AddressInNetwork(Address, Rule.Mask, Rule.Network); };
  switch (Rule.AddressKind)
  {
  case rulekind::AddressIgnore:
    return true;
  case rulekind::AddressSource:
    return in(Fields.Source);
  case rulekind::AddressDestination:
    return in(Fields.Destination);
  case rulekind::AddressSourceOrDestination:
    // Passes when exactly one end lies in the network; traffic with both ends inside does not
    // match this kind.
    return in(Fields.Source) != in(Fields.Destination);
  case rulekind::AddressSourceAndDestination:
    return in(Fields.Source) && in(Fields.Destination);
  default:
    return false;
  }
}

bool PortsPass(const TRoutingRuleMatch& Rule, const TPacketFields& Fields)
{
  if (Rule.PortKind < rulekind::PortSource || Rule.PortKind > rulekind::PortSourceAndDestination)
    return true;
  if (!Fields.HasPorts)
    return false;
  // Both limits are inclusive, so PortLow = PortHigh = 443 selects a single port.
  auto in = [&](uint16_t Port) { return Port >= Rule.PortLow && Port <= Rule.PortHigh; };
  switch (Rule.PortKind)
  {
  case rulekind::PortSource:
    return in(Fields.SourcePort);
  case rulekind::PortDestination:
    return in(Fields.DestinationPort);
  case rulekind::PortSourceOrDestination:
    return in(Fields.SourcePort) != in(Fields.DestinationPort);
  default:
    return in(Fields.SourcePort) && in(Fields.DestinationPort);
  }
}

bool TOSPasses(const TRoutingRuleMatch& Rule, const TPacketFields& Fields)
{
  if (Fields.IPv6)
    return true;
  // DSCP is the upper six bits: a TOS byte of 184 gives 46.
  const uint8_t dscp = Fields.TOS >> 2;
  if (Rule.TOSKind == rulekind::TOSEqual)
    return dscp == Rule.TOSValue;
  if (Rule.TOSKind == rulekind::TOSNotEqual)
    return dscp != Rule.TOSValue;
  return true;
}

} // namespace

TRoutingRuleMatch RoutingRuleMatchOf(const TRuleMatchRecord& Record)
{
  TRoutingRuleMatch Match;
  Match.Target = Record.ResultID;
  Match.AddressKind = Record.IPAddressKind;
  Match.AddressFamily = Record.AddressFamily;
  Match.ProtocolKind = Record.IPProtocolKind;
  Match.PortKind = Record.TCPUDPPortKind;
  Match.Network = Record.NetworkAddress;
  Match.Mask = Record.NetworkMask;
  Match.PortLow = Record.FirstPort;
  Match.PortHigh = Record.LastPort;
  Match.TOSKind = Record.TOSKind;
  Match.TOSValue = Record.TOS;
  Match.VLANID = int32_t(Record.VLANId);
  return Match;
}

int32_t IPProtocolKindToNumber(uint8_t Kind)
{
  return Kind < ProtocolNumbers.size() ? ProtocolNumbers[Kind] : -1;
}

int32_t MatchRoutingRule(const TRoutingRuleMatch* Rules, int32_t Count, uint16_t VLAN,
                         const TPacketBuffer& Packet, int32_t* Length)
{
  if (Length != nullptr)
    *Length = 0;
  TPacketFields fields;
  if (Count <= 0 || !ReadPacketFields(Packet, fields))
    return -1;
  int32_t best = -1;
  int32_t bestLength = 0;
  for (int32_t i = 0; i < Count; ++i)
  {
    const TRoutingRuleMatch& rule = Rules[i];
    if ((rule.AddressFamily == 4 && fields.IPv6) || (rule.AddressFamily == 6 && !fields.IPv6))
      continue;
    if (!AddressesPass(rule, fields))
      continue;
    if (rule.ProtocolKind != rulekind::ProtocolIgnore &&
        (rule.ProtocolKind >= rulekind::ProtocolKindCount ||
         int32_t(fields.Protocol) != IPProtocolKindToNumber(rule.ProtocolKind)))
      continue;
    if (!PortsPass(rule, fields) || !TOSPasses(rule, fields))
      continue;
    if (rule.VLANID != 0 && rule.VLANID != int32_t(VLAN))
      continue;
    const int32_t length = AddressMaskToPrefixLength(rule.Mask);
    // Starting from 0 with a strict comparison is what keeps the first of two /24 rules and shuts
    // out /0.
    if (length > bestLength)
    {
      best = rule.Target;
      bestLength = length;
    }
  }
  if (Length != nullptr && best != -1)
    *Length = bestLength;
  return best;
}

} // namespace corvalin
