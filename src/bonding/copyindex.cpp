/*
 * Finds, places and removes (sequence, slice) keys by walking the table from each key's home slot.
 * Locate serves Find, Insert and Remove, and it can stop early only because Place and the shift in
 * Remove keep the slot order it relies on. Insert settles growth and stride before placing, so one
 * Rebuild serves both. FCount changes in Insert, Remove and Clear; Place and Rebuild leave it
 * alone.
 */
#include "bonding/copyindex.h"

#include <new>
#include <utility>

namespace corvalin
{

int64_t TCopyIndex::Locate(uint32_t Seq, uint32_t Slice) const
{
  // An index that never held an entry has no table, and the zero count keeps the walk away from
  // it.
  if (FCount == 0 || Slice >= SliceLimit)
    return -1;
  uint32_t slot = Home(Seq, Slice);
  for (uint32_t distance = 0;; ++distance)
  {
    const TEntry& entry = FTable[slot];
    // The walk ends because Insert keeps at least half the slots free.
    if (entry.Value == nullptr || Distance(entry, slot) < distance)
      return -1;
    if (entry.Seq == Seq && entry.Slice == Slice)
      return slot;
    slot = (slot + 1) & FMask;
  }
}

void* TCopyIndex::Find(uint32_t Seq, uint32_t Slice) const
{
  const int64_t slot = Locate(Seq, Slice);
  return slot < 0 ? nullptr : FTable[slot].Value;
}

void TCopyIndex::Place(TEntry Entry)
{
  uint32_t slot = Home(Entry.Seq, Entry.Slice);
  for (uint32_t distance = 0;; ++distance)
  {
    TEntry& here = FTable[slot];
    if (here.Value == nullptr)
    {
      here = Entry;
      return;
    }
    // The entry nearer its home gives way and goes on in its place.
    const uint32_t hereDistance = Distance(here, slot);
    // With stride 4 and 64 slots, (0,0) and (0,1) sit in slots 0 and 1. Then (16,0), also at home
    // in slot 0, takes slot 1 at distance 1, and (0,1) moves on to slot 2.
    if (hereDistance < distance)
    {
      std::swap(here, Entry);
      distance = hereDistance;
    }
    slot = (slot + 1) & FMask;
  }
}

bool TCopyIndex::Rebuild(uint32_t Capacity, uint32_t Stride)
{
  // Allocated before any member changes, so a failure leaves the index usable as it was.
  std::unique_ptr<TEntry[]> table(new (std::nothrow) TEntry[Capacity]);
  if (table == nullptr)
    return false;
  for (uint32_t i = 0; i < Capacity; ++i)
    table[i] = TEntry{0, 0, nullptr};
  std::unique_ptr<TEntry[]> old = std::move(FTable);
  const uint32_t oldCapacity = old != nullptr ? FMask + 1 : 0;
  FTable = std::move(table);
  // Masking works as a modulo only for powers of two, which doubling from 64 guarantees.
  FMask = Capacity - 1;
  FStride = Stride;
  for (uint32_t i = 0; i < oldCapacity; ++i)
    if (old[i].Value != nullptr)
      Place(old[i]);
  return true;
}

bool TCopyIndex::Insert(uint32_t Seq, uint32_t Slice, void* Value)
{
  if (Value == nullptr || Slice >= SliceLimit || Locate(Seq, Slice) >= 0)
    return false;
  uint32_t stride = FStride;
  while (Slice >= stride)
    stride *= 2;
  const uint32_t capacity = FTable == nullptr ? InitialCapacity : FMask + 1;
  // At most half full: probes stay short even where runs of keys meet.
  const uint32_t needed = 2 * (FCount + 1) > capacity ? 2 * capacity : capacity;
  // The 33rd entry in 64 slots gives 66 > 64, so the table doubles to 128.
  if ((FTable == nullptr || stride != FStride || needed != capacity) && !Rebuild(needed, stride))
    return false;
  Place(TEntry{Seq, Slice, Value});
  ++FCount;
  return true;
}

void* TCopyIndex::Remove(uint32_t Seq, uint32_t Slice)
{
  const int64_t found = Locate(Seq, Slice);
  if (found < 0)
    return nullptr;
  uint32_t slot = uint32_t(found);
  void* value = FTable[slot].Value;
  // The entries behind it that are away from home move one slot back.
  for (;;)
  {
    // An entry already at home must stay, since one slot back would put it before the place where
    // its lookup starts.
    const uint32_t next = (slot + 1) & FMask;
    const TEntry& following = FTable[next];
    if (following.Value == nullptr || Distance(following, next) == 0)
      break;
    FTable[slot] = following;
    slot = next;
  }
  FTable[slot] = TEntry{0, 0, nullptr};
  --FCount;
  return value;
}

void TCopyIndex::Clear()
{
  if (FTable != nullptr)
    for (uint32_t i = 0; i <= FMask; ++i)
      FTable[i] = TEntry{0, 0, nullptr};
  FCount = 0;
}

uint32_t TCopyIndex::LongestProbe() const
{
  uint32_t longest = 0;
  if (FTable != nullptr)
    for (uint32_t i = 0; i <= FMask; ++i)
      if (FTable[i].Value != nullptr && Distance(FTable[i], i) > longest)
        longest = Distance(FTable[i], i);
  return longest;
}

} // namespace corvalin
