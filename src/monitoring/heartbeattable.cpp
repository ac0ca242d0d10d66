/*
 * Holds the last beat of up to 64 registered identifiers in a fixed hash table with linear
 * probing. A beat tries the home slot inline and comes to BeatDisplaced only when its record lies
 * further on; neither takes the lock. Register, Unregister and Find work under the lock, and the
 * owner field, stored with release order, makes a slot visible to a beating thread. AgeOf turns a
 * stored stamp into ticks for the examination.
 */
#include "monitoring/heartbeattable.h"

#include <algorithm>

namespace corvalin
{

namespace
{

constexpr uint32_t Mask = THeartbeatTable::Capacity - 1;
static_assert((THeartbeatTable::Capacity & Mask) == 0, "the slots are found by masking");

} // namespace

THeartbeatTable::THeartbeatTable() : FLock(this)
{
  // Each entry is a distinct slot, so the list stays within Capacity and registration never grows
  // it.
  FOrder.reserve(Capacity);
}

void THeartbeatTable::BeatDisplaced(uint64_t ID)
{
  if (ID == 0)
    return;
  const int32_t Limit = FProbeLimit.load(std::memory_order_acquire);
  const uint32_t Home = static_cast<uint32_t>(ID) & Mask;
  // Starts at step 1 because Beat has already tried the home slot; an unregistered identifier
  // falls through with nothing stored.
  for (int32_t Step = 1; Step <= Limit; ++Step)
  {
    TSlot& Slot = FSlots[(Home + static_cast<uint32_t>(Step)) & Mask];
    if (Slot.Owner.load(std::memory_order_acquire) == ID)
    {
      Slot.Beat.store(Stamp(ID, FTick.load(std::memory_order_relaxed)), std::memory_order_relaxed);
      return;
    }
  }
}

int32_t THeartbeatTable::Find(uint64_t ID) const
{
  const uint32_t Home = static_cast<uint32_t>(ID) & Mask;
  const int32_t Limit = FProbeLimit.load(std::memory_order_relaxed);
  // An empty slot does not end the search, since Unregister leaves gaps in a probe run. With a
  // limit of 2 and home slot 63, slots 63, 0 and 1 are looked at.
  for (int32_t Step = 0; Step <= Limit; ++Step)
  {
    const uint32_t Index = (Home + static_cast<uint32_t>(Step)) & Mask;
    if (FSlots[Index].Owner.load(std::memory_order_relaxed) == ID)
      return static_cast<int32_t>(Index);
  }
  return -1;
}

bool THeartbeatTable::Register(uint64_t ID, const std::string& Name)
{
  if (ID == 0)
    return false;
  TLockGuard Guard(FLock);
  if (Find(ID) >= 0)
    return true;
  const uint32_t Home = static_cast<uint32_t>(ID) & Mask;
  for (int32_t Step = 0; Step < Capacity; ++Step)
  {
    const uint32_t Index = (Home + static_cast<uint32_t>(Step)) & Mask;
    TSlot& Slot = FSlots[Index];
    if (Slot.Owner.load(std::memory_order_relaxed) != 0)
      continue;
    FNames[Index] = Name.substr(0, MaxNameLength);
    // Stamped before the owner is published, so the record starts at age 0 whatever beat the
    // slot's previous owner left.
    Slot.Beat.store(Stamp(ID, FTick.load(std::memory_order_relaxed)), std::memory_order_relaxed);
    // The limit first: a beat that sees the owner must also look that far.
    if (Step > FProbeLimit.load(std::memory_order_relaxed))
      FProbeLimit.store(Step, std::memory_order_release);
    Slot.Owner.store(ID, std::memory_order_release);
    FOrder.push_back(static_cast<int32_t>(Index));
    return true;
  }
  return false;
}

void THeartbeatTable::Unregister(uint64_t ID)
{
  if (ID == 0)
    return;
  TLockGuard Guard(FLock);
  const int32_t Index = Find(ID);
  if (Index < 0)
    return;
  FSlots[static_cast<size_t>(Index)].Owner.store(0, std::memory_order_release);
  FNames[static_cast<size_t>(Index)].clear();
  FOrder.erase(std::find(FOrder.begin(), FOrder.end(), Index));
}

int32_t THeartbeatTable::Count() const
{
  TLockGuard Guard(FLock);
  return static_cast<int32_t>(FOrder.size());
}

uint32_t THeartbeatTable::AgeOf(TSlot& Slot, uint32_t Now)
{
  uint64_t Stamped = Slot.Beat.load(std::memory_order_relaxed);
  const uint64_t Owner = Slot.Owner.load(std::memory_order_relaxed);
  if ((Stamped >> 32) != (Owner & 0xFFFFFFFFu))
  {
    // A beat of an earlier owner of the slot, stored late: counted as the
    // owner's, now. The owner's own beat in between wins.
    Slot.Beat.compare_exchange_strong(Stamped, Stamp(Owner, Now), std::memory_order_relaxed);
    return 0;
  }
  // Unsigned subtraction carries over the wrap: a beat at 4294967291 examined at tick 5 is 10
  // ticks old.
  return Now - static_cast<uint32_t>(Stamped);
}

} // namespace corvalin
