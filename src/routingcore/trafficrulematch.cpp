/*
 * Finds the first rule that fits a packet. ReadFields copies the headers' values into TMatchFields
 * once, then MatchTrafficRule runs EntryMatches over the table in order and stops at the first
 * hit, so the order of entries decides between overlapping rules. Within an entry the tests are
 * joined by AND, and a test of the ignore kind passes.
 */
#include "routingcore/trafficrulematch.h"

#include "tunnels/qosenums.h"

#include <cstring>

namespace corvalin
{

namespace
{

// What the entries compare, read once per packet.
struct TMatchFields
{
  // An IPv4 address fills the last four of the 16 bytes and the rest stay zero, so InNetwork
  // compares both families alike.
  TIPv4orV6Address Source;
  TIPv4orV6Address Destination;
  uint32_t Size;
  uint16_t SourcePort;
  uint16_t DestinationPort;
  uint8_t Protocol;
  uint8_t DSCP;
  bool IPv6;
  bool HasPorts; // TCP or UDP with its ports inside the block
};

bool ReadFields(const TPacketBuffer& Packet, TMatchFields& Fields)
{
  const uint8_t* L3 = Packet.L3;
  if (L3 == nullptr)
    return false;
  const uint32_t Room = Packet.RoomFrom(L3);
  if (Room < 1)
    return false;
  // Clears what a packet may not supply: ports, DSCP and the upper address bytes.
  std::memset(&Fields, 0, sizeof(Fields));
  Fields.Size = Packet.Size;
  Fields.IPv6 = (L3[0] >> 4) == 6;
  if (Fields.IPv6)
  {
    if (Room < 40)
      return false;
    Fields.Protocol = L3[6];
    std::memcpy(Fields.Source.Bytes, L3 + 8, 16);
    std::memcpy(Fields.Destination.Bytes, L3 + 24, 16);
  }
  else
  {
    if (Room < 20)
      return false;
    Fields.Protocol = L3[9];
    // Drops the two ECN bits: a TOS byte of 0xB8 gives DSCP 46.
    Fields.DSCP = L3[1] >> 2;
    std::memcpy(Fields.Source.Bytes + 12, L3 + 12, 4);
    std::memcpy(Fields.Destination.Bytes + 12, L3 + 16, 4);
  }
  // Without four readable bytes at L4 the packet still counts as read, but only entries that
  // ignore ports can match it.
  if ((Fields.Protocol == 6 || Fields.Protocol == 17) && Packet.L4 != nullptr &&
      Packet.RoomFrom(Packet.L4) >= 4)
  {
    Fields.HasPorts = true;
    Fields.SourcePort = uint16_t(Packet.L4[0] << 8 | Packet.L4[1]);
    Fields.DestinationPort = uint16_t(Packet.L4[2] << 8 | Packet.L4[3]);
  }
  return true;
}

bool InNetwork(const TIPv4orV6Address& Address, const TRuleMatchRecord& Entry)
{
  uint64_t A[2], M[2], N[2];
  std::memcpy(A, Address.Bytes, 16);
  std::memcpy(M, Entry.NetworkMask.Bytes, 16);
  std::memcpy(N, Entry.NetworkAddress.Bytes, 16);
  // The address is masked but the network is not, so a network with bits outside its mask never
  // matches.
  return (A[0] & M[0]) == N[0] && (A[1] & M[1]) == N[1];
}

bool IsZeroNetwork(const TRuleMatchRecord& Entry)
{
  uint64_t N[2];
  std::memcpy(N, Entry.NetworkAddress.Bytes, 16);
  return (N[0] | N[1]) == 0;
}

bool AddressesMatch(const TRuleMatchRecord& Entry, const TMatchFields& Fields)
{
  if (Entry.IPAddressKind == caIgnore)
    return true;
  // A zero network with a zero mask would otherwise match every address.
  if (IsZeroNetwork(Entry))
    return false;
  switch (Entry.IPAddressKind)
  {
  case caSource:
    return InNetwork(Fields.Source, Entry);
  case caDestination:
    return InNetwork(Fields.Destination, Entry);
  case caSourceOrDestination:
    return InNetwork(Fields.Source, Entry) || InNetwork(Fields.Destination, Entry);
  case caSourceAndDestination:
    return InNetwork(Fields.Source, Entry) && InNetwork(Fields.Destination, Entry);
  default:
    return false;
  }
}

bool PortsMatch(const TRuleMatchRecord& Entry, const TMatchFields& Fields)
{
  if (Entry.TCPUDPPortKind == coIgnore)
    return true;
  if (!Fields.HasPorts)
    return false;
  // Both ends belong to the range: 80 to 80 matches port 80 alone, and a first port above the last
  // matches nothing.
  const auto InRange = [&Entry](uint16_t Port) { return Entry.FirstPort <= Port && Port <= Entry.LastPort; };
  switch (Entry.TCPUDPPortKind)
  {
  case coSource:
    return InRange(Fields.SourcePort);
  case coDestination:
    return InRange(Fields.DestinationPort);
  case coSourceOrDestination:
    return InRange(Fields.SourcePort) || InRange(Fields.DestinationPort);
  case coSourceAndDestination:
    return InRange(Fields.SourcePort) && InRange(Fields.DestinationPort);
  default:
    return false;
  }
}

bool EntryMatches(const TRuleMatchRecord& Entry, uint32_t Segment, const TMatchFields& Fields)
{
  // A negative result ID takes the entry out of the walk, which also keeps it apart from the -1
  // for no match.
  if (Entry.ResultID < 0)
    return false;
  // A family other than 4 or 6 lets the entry apply to both.
  if ((Fields.IPv6 && Entry.AddressFamily == 4) || (!Fields.IPv6 && Entry.AddressFamily == 6))
    return false;
  if (!AddressesMatch(Entry, Fields))
    return false;
  if (Entry.IPProtocolKind != cpIgnore && Fields.Protocol != IPProtocolKindToNumber(Entry.IPProtocolKind))
    return false;
  if (!PortsMatch(Entry, Fields))
    return false;
  // IPv6 packets skip this test, as their DSCP is not read.
  if (!Fields.IPv6 && ((Entry.TOSKind == ctEqual && Fields.DSCP != Entry.TOS) ||
                       (Entry.TOSKind == ctNotEqual && Fields.DSCP == Entry.TOS)))
    return false;
  if (Entry.VLANId != 0 && Entry.VLANId != Segment)
    return false;
  // The entry's value stands on the left: with 100, kind 1 takes packets up to 99 bytes, kind 2
  // exactly 100 and kind 3 from 101.
  switch (Entry.SizeKind)
  {
  case 1:
    return Entry.SizeValue > Fields.Size;
  case 2:
    return Entry.SizeValue == Fields.Size;
  case 3:
    return Entry.SizeValue < Fields.Size;
  default:
    return true;
  }
}

} // namespace

int32_t MatchTrafficRule(const TRuleMatchRecord* Table, int32_t Count, uint32_t Segment,
                         const TPacketBuffer& Packet, int32_t& RuleIndex)
{
  // Set first, so that each return without a match leaves -1 here.
  RuleIndex = -1;
  TMatchFields Fields;
  if (Table == nullptr || !ReadFields(Packet, Fields))
    return -1;
  // Entries beyond the limit are not looked at.
  if (Count > MaxTrafficRules)
    Count = MaxTrafficRules;
  for (int32_t i = 0; i < Count; ++i)
    if (EntryMatches(Table[i], Segment, Fields))
    {
      RuleIndex = i;
      return Table[i].ResultID;
    }
  return -1;
}

} // namespace corvalin
