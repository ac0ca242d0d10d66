// The hash index under the flow table's two levels: open addressing with
// linear probing over 16-byte slots (a 32-bit tag of the key's hash and the
// flow record), at most three quarters full, deletion by shifting the
// following run back (no tombstones, so probe runs stay short however long the
// table lives). A lookup reads one slot line and, on a tag match, the record's
// key; the record is what the caller wants next anyway.
//
// A lookup hint is the slot index and the table's capacity: a later lookup
// with the hint reads that one slot and checks the key, so a hint made stale
// by growth or by a shifted run simply misses.
#pragma once

#include "bonding/packetflow.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace corvalin
{

// The 40 key bytes folded by multiplication: three 64x64->128 multiplies,
// inlined on the packet path.
inline uint64_t HashFlowKey(const TFlowKey& Key)
{
  uint64_t w[5];
  std::memcpy(w, &Key, sizeof(w));
  auto fold = [](uint64_t A, uint64_t B)
  {
    const unsigned __int128 p = static_cast<unsigned __int128>(A) * B;
    return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
  };
  uint64_t h = fold(w[0] ^ 0xa0761d6478bd642fULL, w[1] ^ 0xe7037ed1a0b428dbULL);
  h = fold(w[2] ^ 0x8ebc6af09c88c6e3ULL ^ h, w[3] ^ 0x589965cc75374cc3ULL);
  return fold(w[4] ^ 0x1d8e4e27c47d124fULL ^ h, 0xa0761d6478bd642fULL ^ 40);
}

// The 40 key bytes equal, without an early exit.
inline bool FlowKeysMatch(const TFlowKey& A, const TFlowKey& B)
{
  uint64_t a[5], b[5];
  std::memcpy(a, &A, sizeof(a));
  std::memcpy(b, &B, sizeof(b));
  return ((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3]) | (a[4] ^ b[4])) == 0;
}

class TFlowIndex
{
public:
  static constexpr uint32_t NotFound = 0xFFFFFFFFu;
  static constexpr uint32_t InitialCapacity = 64;

  TFlowIndex();
  TFlowIndex(const TFlowIndex&) = delete;
  TFlowIndex& operator=(const TFlowIndex&) = delete;

  // Slot of the key or NotFound.
  uint32_t Find(const TFlowKey& Key, uint64_t Hash) const
  {
    const uint32_t tag = static_cast<uint32_t>(Hash >> 32);
    for (uint32_t i = static_cast<uint32_t>(Hash) & FMask;; i = (i + 1) & FMask)
    {
      const TSlot& slot = FSlots[i];
      if (slot.Flow == nullptr)
        return NotFound;
      if (slot.Tag == tag && FlowKeysMatch(slot.Flow->Key, Key))
        return i;
    }
  }
  // The flow at a hinted slot when it holds Key, else null.
  TPacketFlow* FindByHint(uint32_t Slot, uint32_t Capacity, const TFlowKey& Key) const
  {
    if (Capacity != FMask + 1 || Slot > FMask)
      return nullptr;
    TPacketFlow* flow = FSlots[Slot].Flow;
    return flow != nullptr && FlowKeysMatch(flow->Key, Key) ? flow : nullptr;
  }
  TPacketFlow* At(uint32_t Slot) const { return FSlots[Slot].Flow; }
  void Prefetch(uint64_t Hash) const { __builtin_prefetch(&FSlots[static_cast<uint32_t>(Hash) & FMask]); }
  // Also the record behind the slot, when the slot is already in cache.
  void PrefetchSlot(uint32_t Slot) const
  {
    __builtin_prefetch(&FSlots[Slot & FMask]);
    if (TPacketFlow* flow = FSlots[Slot & FMask].Flow)
      __builtin_prefetch(flow);
  }

  // Adds a flow whose key is absent; grows first when the table would pass
  // three quarters. Returns its slot.
  uint32_t Insert(TPacketFlow* Flow, uint64_t Hash);
  // Removes the flow whose key is Key; false when absent.
  bool Remove(const TFlowKey& Key, uint64_t Hash);
  void Clear();

  uint32_t Count() const { return FCount; }
  uint32_t Capacity() const { return FMask + 1; }
  uint64_t MemoryBytes() const { return uint64_t(Capacity()) * sizeof(TSlot); }

private:
  struct TSlot
  {
    uint32_t Tag;
    uint32_t Home; // the slot the hash points to, for the backward shift
    TPacketFlow* Flow;
  };
  void Grow();
  uint32_t Place(TPacketFlow* Flow, uint64_t Hash);

  std::unique_ptr<TSlot[]> FSlots;
  uint32_t FMask;
  uint32_t FCount = 0;
};

} // namespace corvalin
