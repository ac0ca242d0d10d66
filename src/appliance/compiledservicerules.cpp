/*
 * Compiles the allow and deny rules of local services into flat arrays and decides from them
 * whether a peer may reach a port. AddService turns each rule list into a range of mask groups,
 * with pending network entries and their VLANs. Seal then sorts the services and moves the pending
 * entries into one hash table. Check finds the service by binary search and probes that table once
 * per mask group, so Seal has to run after the last AddService and before the first Check. It
 * empties the pending entries, so a second Seal would build the table without the earlier ones.
 */
#include "appliance/compiledservicerules.h"

#include "appliance/localserviceacls.h"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace corvalin
{

namespace
{

// LAN is bit 0 and VPN bit 1, so a rule for both gives 3. AnyMatch tests these bits against CLAN
// and CVPN, which therefore have to use the same values.
uint8_t SidesOf(const TCompiledServiceRules::TRule& Rule)
{
  return static_cast<uint8_t>((Rule.FromLAN ? 1 : 0) | (Rule.FromVPN ? 2 : 0));
}

// IPv4 groups first, then by mask, network and VLAN: a group's networks and
// a network's VLANs lie together.
bool RuleBefore(const TCompiledServiceRules::TRule& A, const TCompiledServiceRules::TRule& B)
{
  return std::make_tuple(!A.IPv4Network, A.Mask[0], A.Mask[1], A.Network[0], A.Network[1], A.VLANID) <
         std::make_tuple(!B.IPv4Network, B.Mask[0], B.Mask[1], B.Network[0], B.Network[1], B.VLANID);
}

bool SameGroup(const TCompiledServiceRules::TRule& A, const TCompiledServiceRules::TRule& B)
{
  return A.IPv4Network == B.IPv4Network && A.Mask[0] == B.Mask[0] && A.Mask[1] == B.Mask[1];
}

bool SameNetwork(const TCompiledServiceRules::TRule& A, const TCompiledServiceRules::TRule& B)
{
  return SameGroup(A, B) && A.Network[0] == B.Network[0] && A.Network[1] == B.Network[1];
}

} // namespace

void TCompiledServiceRules::AddService(uint32_t Key, const std::string& Name, bool Warn,
                                       const std::vector<TRule>& Allow, const std::vector<TRule>& Deny)
{
  TService Service;
  Service.Key = Key;
  Service.Name = Name;
  Service.Warn = Warn;
  Service.Allow = AddList(Allow);
  Service.Deny = AddList(Deny);
  FServices.push_back(std::move(Service));
}

TCompiledServiceRules::TList TCompiledServiceRules::AddList(const std::vector<TRule>& Rules)
{
  std::vector<TRule> Sorted;
  Sorted.reserve(Rules.size());
  // A rule for neither side could never match, so it is dropped here. If none remain, the list's
  // range is empty and AnyMatch returns false.
  for (const TRule& Rule : Rules)
    if (SidesOf(Rule) != 0)
      Sorted.push_back(Rule);
  std::sort(Sorted.begin(), Sorted.end(), RuleBefore);

  TList List;
  // IPv4 groups occupy Begin to Middle and the others Middle to End. With 5 groups already stored,
  // a list of two IPv4 masks and one IPv6 mask gets Begin 5, Middle 7 and End 8.
  List.Begin = List.Middle = static_cast<uint32_t>(FGroups.size());
  for (size_t I = 0; I < Sorted.size();)
  {
    const TRule& First = Sorted[I];
    // The first rule opens a new group even if the previous list ended with the same mask. A group
    // number thus belongs to exactly one list, which lets all lists share one hash table without
    // mixing their networks.
    if (I == 0 || !SameGroup(Sorted[I - 1], First))
    {
      TGroup Group;
      std::memcpy(Group.Mask, First.Mask, sizeof(Group.Mask));
      FGroups.push_back(Group);
    }
    if (First.IPv4Network)
      List.Middle = static_cast<uint32_t>(FGroups.size());
    TEntry Entry;
    std::memcpy(Entry.Network, First.Network, sizeof(Entry.Network));
    Entry.Group = static_cast<uint32_t>(FGroups.size() - 1);
    Entry.VLANBegin = static_cast<uint32_t>(FVLANs.size());
    for (; I < Sorted.size() && SameNetwork(Sorted[I], First); ++I)
    {
      const TRule& Rule = Sorted[I];
      const uint8_t Sides = SidesOf(Rule);
      Entry.SomeVLANSides |= Sides;
      // VLANID -1 means every VLAN and is kept only as side bits, not in FVLANs.
      if (Rule.VLANID == -1)
        Entry.AnyVLANSides |= Sides;
      else if (FVLANs.size() > Entry.VLANBegin && FVLANs.back().VLANID == Rule.VLANID)
        FVLANs.back().Sides |= Sides;
      else
        FVLANs.push_back({Rule.VLANID, Sides});
    }
    Entry.VLANEnd = static_cast<uint32_t>(FVLANs.size());
    FPending.push_back(Entry);
  }
  List.End = static_cast<uint32_t>(FGroups.size());
  return List;
}

void TCompiledServiceRules::Seal()
{
  std::sort(FServices.begin(), FServices.end(), [](const auto& A, const auto& B) { return A.Key < B.Key; });
  // At most half full, so a probe for an absent network ends soon.
  size_t Capacity = 2;
  uint32_t Bits = 1;
  // Capacity stays a power of two with Bits as its logarithm. Three entries give capacity 8, Bits
  // 3 and a shift of 61. Starting at 2 keeps the shift at 63 or less, since shifting a 64-bit
  // value by 64 is undefined.
  while (Capacity < 2 * FPending.size())
  {
    Capacity *= 2;
    ++Bits;
  }
  FTable.assign(FPending.empty() ? 0 : Capacity, TEntry{});
  FTableShift = 64 - Bits;
  for (const TEntry& Entry : FPending)
  {
    // Linear probing from the hashed slot, wrapping at the end through the mask. AddList merged
    // equal networks within a group, so no two entries have the same key. Free slots are
    // recognised by CNoGroup, which a default TEntry has to carry.
    size_t Slot = SlotOf(Entry.Group, Entry.Network[0], Entry.Network[1]);
    while (FTable[Slot].Group != CNoGroup)
      Slot = (Slot + 1) & (Capacity - 1);
    FTable[Slot] = Entry;
  }
  FPending.clear();
  FPending.shrink_to_fit();
}

// The shift leaves as many bits as the capacity needs, so the result is a valid index: a shift of
// 61 gives 0 to 7. Mixing in the group spreads networks that occur in several lists.
size_t TCompiledServiceRules::SlotOf(uint32_t Group, uint64_t Word0, uint64_t Word1) const noexcept
{
  // Multiply and take the top bits: an IPv4 source lives in the high half
  // of the second word, which the multiplications spread over all bits.
  uint64_t Hash = (Word0 ^ Group) * 0x9E3779B97F4A7C15ull;
  Hash = (Hash ^ Word1) * 0xC2B2AE3D27D4EB4Full;
  Hash ^= Hash >> 29;
  Hash *= 0x165667B19E3779F9ull;
  return static_cast<size_t>(Hash >> FTableShift);
}

const TCompiledServiceRules::TEntry* TCompiledServiceRules::FindEntry(uint32_t Group, uint64_t Word0,
                                                                      uint64_t Word1) const noexcept
{
  // The table must not be empty here. AnyMatch ensures that by calling only for existing groups,
  // each of which has at least one entry. The loop ends for an absent network because Seal leaves
  // free slots.
  const size_t Mask = FTable.size() - 1;
  for (size_t Slot = SlotOf(Group, Word0, Word1);; Slot = (Slot + 1) & Mask)
  {
    const TEntry& Entry = FTable[Slot];
    if (Entry.Group == Group && Entry.Network[0] == Word0 && Entry.Network[1] == Word1)
      return &Entry;
    if (Entry.Group == CNoGroup)
      return nullptr;
  }
}

bool TCompiledServiceRules::AnyMatch(const TList& List, const uint64_t Peer[2], bool PeerIPv4, int32_t VLAN,
                                     uint8_t Side) const noexcept
{
  const uint32_t Begin = PeerIPv4 ? List.Begin : List.Middle;
  const uint32_t End = PeerIPv4 ? List.Middle : List.End;
  for (uint32_t Group = Begin; Group < End; ++Group)
  {
    const uint64_t* Mask = FGroups[Group].Mask;
    const TEntry* Entry = FindEntry(Group, Peer[0] & Mask[0], Peer[1] & Mask[1]);
    if (!Entry)
      continue;
    // A VLAN below 0 is the asker's "not known": entries of every VLAN match.
    if (VLAN < 0 ? (Entry->SomeVLANSides & Side) : (Entry->AnyVLANSides & Side))
      return true;
    if (VLAN < 0 || Entry->VLANBegin == Entry->VLANEnd)
      continue;
    const TVLANSides* Begin = FVLANs.data() + Entry->VLANBegin;
    const TVLANSides* End = FVLANs.data() + Entry->VLANEnd;
    // The binary search relies on RuleBefore having ordered the VLANs within a network.
    const TVLANSides* It = std::lower_bound(
        Begin, End, VLAN, [](const TVLANSides& Bound, int32_t Wanted) { return Bound.VLANID < Wanted; });
    if (It != End && It->VLANID == VLAN && (It->Sides & Side))
      return true;
  }
  return false;
}

const TCompiledServiceRules::TService* TCompiledServiceRules::Find(uint32_t Key) const noexcept
{
  // Needs the order Seal establishes. Keys should be unique, as only one of several services with
  // the same key is found.
  auto It = std::lower_bound(FServices.begin(), FServices.end(), Key,
                             [](const TService& Service, uint32_t Wanted) { return Service.Key < Wanted; });
  return It != FServices.end() && It->Key == Key ? &*It : nullptr;
}

bool TCompiledServiceRules::SplitPeer(const uint8_t* Peer, uint64_t Words[2]) noexcept
{
  // Peer must point to 16 bytes. They are copied in memory order, so rule networks and masks need
  // the same layout. An IPv4-mapped address (::ffff:a.b.c.d) does not count as IPv4 here, while
  // the all-zero address does.
  std::memcpy(Words, Peer, 2 * sizeof(uint64_t));
  // The first twelve bytes zero (and not ::1) make an IPv4 source.
  return Words[0] == 0 && (Peer[8] | Peer[9] | Peer[10] | Peer[11]) == 0 &&
         !(Peer[12] == 0 && Peer[13] == 0 && Peer[14] == 0 && Peer[15] == 1);
}

TServiceVerdict TCompiledServiceRules::Check(uint8_t Protocol, uint16_t Port, const uint8_t* Peer,
                                             int32_t VLANID, bool FromLAN) const noexcept
{
  const std::string* Name = nullptr;
  return Check(Protocol, Port, Peer, VLANID, FromLAN, Name);
}

TServiceVerdict TCompiledServiceRules::Check(uint8_t Protocol, uint16_t Port, const uint8_t* Peer,
                                             int32_t VLANID, bool FromLAN,
                                             const std::string*& ServiceName) const noexcept
{
  ServiceName = nullptr;
  // ICMP and ICMPv6 (echo, unreachable, neighbour discovery) always pass.
  if (Protocol == 1 || Protocol == 58)
    return {saAllowed, false};
  // A service registered for the exact protocol hides one registered for protocol 0 on the same
  // port; their rules are not combined.
  const TService* Service = Find(TLocalServiceRules::ServiceKey(Protocol, Port));
  if (!Service)
    Service = Find(TLocalServiceRules::ServiceKey(0, Port));
  if (!Service)
    return {saUnregistered, false};
  // The name points into FServices, so it is valid only as long as that list is unchanged. It
  // stays null for ICMP and unregistered ports.
  ServiceName = &Service->Name;
  uint64_t Words[2];
  const bool PeerIPv4 = SplitPeer(Peer, Words);
  const uint8_t Side = FromLAN ? CLAN : CVPN;
  // A deny match overrides any allow match, and without an allow match the peer is refused. With
  // an unknown VLAN, a deny rule for VLAN 10 alone is enough to refuse a peer in its network.
  const bool Allowed = AnyMatch(Service->Allow, Words, PeerIPv4, VLANID, Side) &&
                       !AnyMatch(Service->Deny, Words, PeerIPv4, VLANID, Side);
  return {Allowed ? saAllowed : saRefused, Service->Warn};
}

} // namespace corvalin
