// Every applied service's access lists as the packet path asks them, built
// once per apply and never changed after: a check touches only the rules
// that can match the source instead of walking the lists.
//
// A list's rules are grouped by address family and mask; within a group the
// networks are keys of one hash table shared by the whole table, so a check
// masks the source once per group and probes once. What a network's rules
// say about VLAN and side is folded into its entry: the sides admitted in
// any VLAN, the sides admitted in some VLAN (for an asker that does not know
// the VLAN) and the VLAN-bound sides sorted by VLAN. A source is admitted
// when an allow rule matches and no deny rule does; rule order does not
// change that answer. Rules with neither side set match nobody and are left
// out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvalin
{

enum TServiceAccess : uint8_t
{
  saAllowed,
  saRefused,
  // No service guards the protocol and port.
  saUnregistered,
};

struct TServiceVerdict
{
  TServiceAccess Access = saUnregistered;
  // The service asks for a warning on each refusal.
  bool Warn = false;
};

class TCompiledServiceRules
{
public:
  struct TRule
  {
    // The network and its mask as two 64-bit words each (the address bytes
    // in memory order).
    uint64_t Mask[2] = {};
    uint64_t Network[2] = {};
    // The network's family: an IPv4 network holds IPv4 sources only, an
    // IPv6 network IPv6 sources only (::/0 would otherwise take every IPv4
    // source, which reads as ::a.b.c.d).
    bool IPv4Network = true;
    int32_t VLANID = -1;
    bool FromLAN = true;
    bool FromVPN = true;

    // What one rule means, rule by rule (the index answers the same for a
    // whole list). Peer: the source's 16 bytes as two words; PeerIPv4: it is
    // an IPv4 source (::a.b.c.d other than ::1).
    bool Matches(const uint64_t Peer[2], bool PeerIPv4, int32_t VLAN, bool PeerFromLAN) const noexcept
    {
      // A VLAN below 0 is the asker's "not known" (the web listener's accept).
      if (VLANID != -1 && VLAN >= 0 && VLANID != VLAN)
        return false;
      if (IPv4Network != PeerIPv4)
        return false;
      if ((Peer[0] & Mask[0]) != Network[0] || (Peer[1] & Mask[1]) != Network[1])
        return false;
      // An entry with neither side set matches no side: it admits (or
      // denies) nobody rather than everybody.
      return PeerFromLAN ? FromLAN : FromVPN;
    }
  };

  // Adds a service; Key is unique (TLocalServiceRules::ServiceKey). Then
  // Seal() once, before the first check.
  void AddService(uint32_t Key, const std::string& Name, bool Warn, const std::vector<TRule>& Allow,
                  const std::vector<TRule>& Deny);
  void Seal();

  // Peer: 16 bytes, an IPv4 source as ::a.b.c.d. ICMP is always allowed.
  TServiceVerdict Check(uint8_t Protocol, uint16_t Port, const uint8_t* Peer, int32_t VLANID,
                        bool FromLAN) const noexcept;
  // The same, with the name of the service that decided (empty when none).
  TServiceVerdict Check(uint8_t Protocol, uint16_t Port, const uint8_t* Peer, int32_t VLANID, bool FromLAN,
                        const std::string*& ServiceName) const noexcept;

  // The source as two words and whether it is an IPv4 source.
  static bool SplitPeer(const uint8_t* Peer, uint64_t Words[2]) noexcept;

private:
  // Sides as bits.
  static constexpr uint8_t CLAN = 1;
  static constexpr uint8_t CVPN = 2;
  static constexpr uint32_t CNoGroup = UINT32_MAX;

  // One family and mask of one list.
  struct TGroup
  {
    uint64_t Mask[2] = {};
  };
  // A list's groups: IPv4 ones in [Begin, Middle), IPv6 ones in [Middle, End).
  struct TList
  {
    uint32_t Begin = 0;
    uint32_t Middle = 0;
    uint32_t End = 0;
  };
  struct TService
  {
    uint32_t Key = 0;
    TList Allow;
    TList Deny;
    bool Warn = false;
    std::string Name;
  };
  // One network of one group, a slot of the hash table.
  struct TEntry
  {
    uint64_t Network[2] = {};
    uint32_t Group = CNoGroup;
    // Sides admitted in every VLAN, and in at least one.
    uint8_t AnyVLANSides = 0;
    uint8_t SomeVLANSides = 0;
    // The VLAN-bound sides in FVLANs.
    uint32_t VLANBegin = 0;
    uint32_t VLANEnd = 0;
  };
  struct TVLANSides
  {
    int32_t VLANID = 0;
    uint8_t Sides = 0;
  };

  TList AddList(const std::vector<TRule>& Rules);
  const TService* Find(uint32_t Key) const noexcept;
  bool AnyMatch(const TList& List, const uint64_t Peer[2], bool PeerIPv4, int32_t VLAN,
                uint8_t Side) const noexcept;
  const TEntry* FindEntry(uint32_t Group, uint64_t Word0, uint64_t Word1) const noexcept;
  size_t SlotOf(uint32_t Group, uint64_t Word0, uint64_t Word1) const noexcept;

  std::vector<TService> FServices;
  std::vector<TGroup> FGroups;
  std::vector<TVLANSides> FVLANs;
  // Entries gathered until Seal places them in FTable.
  std::vector<TEntry> FPending;
  std::vector<TEntry> FTable;
  uint32_t FTableShift = 64;
};

} // namespace corvalin
