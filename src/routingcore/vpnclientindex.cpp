/*
 * Keeps two hash maps in step, one keyed by address plus segment and one by address alone, both
 * leading to a target ID. AddClient writes both, RemoveTarget sweeps both, and each lookup reads
 * one of them.
 */
#include "routingcore/vpnclientindex.h"

#include "foundation/log.h"

#include <iterator>

namespace corvalin
{

namespace
{

constexpr const char* DuplicateCode = "AF2738273BC23145";

template <typename TMap>
void EraseTarget(TMap& Map, int32_t TargetID)
{
  // erase returns the entry after the removed one, so std::next runs only for entries that stay;
  // stepping from an erased iterator would be undefined.
  for (auto it = Map.begin(); it != Map.end();)
    it = it->second == TargetID ? Map.erase(it) : std::next(it);
}

} // namespace

void TVPNClientIndex::AddClient(uint32_t Address, uint16_t Segment, int32_t TargetID)
{
  if (Address == 0)
    return;
  auto bySegment = FBySegment.find(Key(Address, Segment));
  // Adding the same target again is silent; a different holder is logged, then overwritten below.
  if (bySegment != FBySegment.end() && bySegment->second != TargetID)
    LogInternalError(DuplicateCode, "Duplicate Client IP Hash");
  FBySegment[Key(Address, Segment)] = TargetID;
  auto byAddress = FByAddress.find(Address);
  if (byAddress != FByAddress.end() && byAddress->second != TargetID)
    LogInternalError(DuplicateCode, "Duplicate Client IP");
  FByAddress[Address] = TargetID;
}

void TVPNClientIndex::RemoveTarget(int32_t TargetID)
{
  EraseTarget(FBySegment, TargetID);
  EraseTarget(FByAddress, TargetID);
}

int32_t TVPNClientIndex::Find(uint32_t Address, uint16_t Segment) const
{
  const auto found = FBySegment.find(Key(Address, Segment));
  return found == FBySegment.end() ? -1 : found->second;
}

int32_t TVPNClientIndex::FindByAddress(uint32_t Address) const
{
  const auto found = FByAddress.find(Address);
  return found == FByAddress.end() ? -1 : found->second;
}

} // namespace corvalin
