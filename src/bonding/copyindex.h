// Where each kept copy of one sending flow lies, by sequence number and slice.
//
// A flow's keys are nearly one contiguous run: the numbers go up by one per
// packet, a packet's slices come together, and the oldest copies leave first.
// So a key's home slot is its place in that run (sequence times the slice
// stride, plus the slice) rather than a hash: a packet's entry lands beside
// its predecessor's, and keeping, acknowledging and releasing copies sweep
// the table the way the flow moves, four entries to a cache line. A chained
// table with a hashed bucket array took two cache misses per operation there
// (bucket, then node), which the sender paid for every piece it kept.
//
// Open addressing with Robin Hood placement: an entry never lies further from
// its home than one it passed, so a lookup stops at the first entry nearer its
// own home than the key would be, and a missing key inside a long run costs
// as little as a present one. Removal shifts the entries behind it back, so
// no tombstones pile up. The table doubles when it is half full, and is laid
// out again with a wider stride when a slice index reaches the stride; both
// happen a few times in a flow's life, never per piece once it runs.
#pragma once

#include <cstdint>
#include <memory>

namespace corvalin
{

class TCopyIndex
{
public:
  // Slice indexes at or above this are never kept (and never found).
  static constexpr uint32_t SliceLimit = 64;

  TCopyIndex() = default;
  TCopyIndex(const TCopyIndex&) = delete;
  TCopyIndex& operator=(const TCopyIndex&) = delete;

  // The value kept for (Seq, Slice), or null.
  void* Find(uint32_t Seq, uint32_t Slice) const;
  // Keeps Value (not null) for a key not yet present. False, with nothing
  // changed, when the key is present, the slice is out of range, Value is
  // null, or the table could not grow.
  bool Insert(uint32_t Seq, uint32_t Slice, void* Value);
  // The value that was kept for the key, now gone; null when there was none.
  void* Remove(uint32_t Seq, uint32_t Slice);
  // Forgets every entry; the table keeps its size.
  void Clear();

  uint32_t Count() const { return FCount; }
  uint32_t Capacity() const { return FTable != nullptr ? FMask + 1 : 0; }
  uint32_t Stride() const { return FStride; }
  // The longest distance of an entry from its home (tests).
  uint32_t LongestProbe() const;

private:
  struct TEntry
  {
    uint32_t Seq;
    uint32_t Slice;
    void* Value; // null: the slot is free
  };
  static constexpr uint32_t InitialCapacity = 64;

  uint32_t Home(uint32_t Seq, uint32_t Slice) const { return (Seq * FStride + Slice) & FMask; }
  uint32_t Distance(const TEntry& Entry, uint32_t Slot) const
  {
    return (Slot - Home(Entry.Seq, Entry.Slice)) & FMask;
  }
  // The slot of the key, or -1.
  int64_t Locate(uint32_t Seq, uint32_t Slice) const;
  // Places an entry whose key is absent; room must exist.
  void Place(TEntry Entry);
  // Lays the entries out again in a table of Capacity slots with Stride.
  bool Rebuild(uint32_t Capacity, uint32_t Stride);

  std::unique_ptr<TEntry[]> FTable;
  uint32_t FMask = 0; // capacity - 1; no table while FTable is null
  uint32_t FStride = 1;
  uint32_t FCount = 0;
};

} // namespace corvalin
