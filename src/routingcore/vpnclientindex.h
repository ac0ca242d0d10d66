// The VPN clients' addresses as the routing decision looks them up: the IPv4
// address assigned to a connected client, with and without the segment of
// its account list, to the client's routing target. The join of a client's
// channels adds its address when the client's group is made and removes its
// entries when the group goes. The newest connection of an address wins; the
// entry it replaces is logged as an internal error, since two accounts can
// never rightly hold one address at once.
//
// Targets, not groups, are kept: a group that went is simply not found by the
// decision's group lookup, so no entry can point at a freed group.
//
// Routing core thread only; lookups allocate nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace corvalin
{

class TVPNClientIndex
{
public:
  // Address in network order; 0 (no address assigned) is not added.
  void AddClient(uint32_t Address, uint16_t Segment, int32_t TargetID);
  // Every entry of the target.
  void RemoveTarget(int32_t TargetID);
  // -1 when no client holds the address in that segment.
  int32_t Find(uint32_t Address, uint16_t Segment) const;
  // -1 when no client holds the address.
  int32_t FindByAddress(uint32_t Address) const;
  size_t Count() const { return FByAddress.size(); }

private:
  static uint64_t Key(uint32_t Address, uint16_t Segment)
  {
    return uint64_t(Address) | uint64_t(Segment) << 32;
  }

  std::unordered_map<uint64_t, int32_t> FBySegment;
  std::unordered_map<uint32_t, int32_t> FByAddress;
};

} // namespace corvalin
