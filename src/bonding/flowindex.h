// The hash index under the flow table's two levels: open addressing with
// linear probing, at most three quarters full, deletion by shifting the
// following run back (no tombstones, so probe runs stay short however long the
// table lives).
//
// Each slot is split in two arrays: a one-byte tag (seven bits of the key's
// hash, high bit set while the slot is full, zero when empty) and the flow
// record. A lookup scans sixteen tags at once; the tag array is an eighth of
// the pointers' size, so at a million flows it mostly stays in cache and a
// miss seldom leaves it. A hit reads the tag group, the pointer (prefetched
// from the hash at the same time) and the record, which the caller wants next
// anyway. The first sixteen tags are mirrored after the last, so a scan never
// wraps inside a group. Large tables ask for huge pages: a random probe then
// costs no page walk.
//
// A lookup hint is the slot index and the table's capacity: a later lookup
// with the hint reads that one slot and checks the key, so a hint made stale
// by growth or by a shifted run simply misses.
#pragma once

#include "bonding/packetflow.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The 40 key bytes equal, without an early exit: two 16-byte and one 8-byte
// comparison.
inline bool FlowKeysMatch(const TFlowKey& A, const TFlowKey& B)
{
#if defined(__SSE2__)
  const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&A));
  const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&B));
  const __m128i a1 =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(reinterpret_cast<const uint8_t*>(&A) + 16));
  const __m128i b1 =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(reinterpret_cast<const uint8_t*>(&B) + 16));
  uint64_t a2, b2;
  std::memcpy(&a2, reinterpret_cast<const uint8_t*>(&A) + 32, 8);
  std::memcpy(&b2, reinterpret_cast<const uint8_t*>(&B) + 32, 8);
  const __m128i same = _mm_and_si128(_mm_cmpeq_epi8(a0, b0), _mm_cmpeq_epi8(a1, b1));
  return (_mm_movemask_epi8(same) == 0xFFFF) & (a2 == b2);
#else
  uint64_t a[5], b[5];
  std::memcpy(a, &A, sizeof(a));
  std::memcpy(b, &B, sizeof(b));
  return ((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3]) | (a[4] ^ b[4])) == 0;
#endif
}

class TFlowIndex
{
public:
  static constexpr uint32_t NotFound = 0xFFFFFFFFu;
  static constexpr uint32_t InitialCapacity = 64;
  static constexpr uint32_t GroupWidth = 16;

  TFlowIndex();
  ~TFlowIndex();
  TFlowIndex(const TFlowIndex&) = delete;
  TFlowIndex& operator=(const TFlowIndex&) = delete;

  // Slot of the key or NotFound.
  uint32_t Find(const TFlowKey& Key, uint64_t Hash) const
  {
    const uint8_t tag = TagOf(Hash);
    uint32_t group = static_cast<uint32_t>(Hash) & FMask;
    __builtin_prefetch(&FFlows[group]);
    for (;;)
    {
      const TGroupMasks masks = ScanGroup(group, tag);
      // Only tags before the first empty slot belong to the key's run.
      uint32_t matches = masks.Matches & ((masks.Empty & (0u - masks.Empty)) - 1);
      while (matches != 0)
      {
        const uint32_t slot = (group + static_cast<uint32_t>(__builtin_ctz(matches))) & FMask;
        if (FlowKeysMatch(FFlows[slot]->Key, Key)) [[likely]]
          return slot;
        matches &= matches - 1;
      }
      if (masks.Empty != 0) [[likely]]
        return NotFound;
      group = (group + GroupWidth) & FMask;
    }
  }
  // The flow at a hinted slot when it holds Key, else null.
  TPacketFlow* FindByHint(uint32_t Slot, uint32_t Capacity, const TFlowKey& Key) const
  {
    if (Capacity != FMask + 1 || Slot > FMask)
      return nullptr;
    TPacketFlow* flow = FFlows[Slot];
    return flow != nullptr && FlowKeysMatch(flow->Key, Key) ? flow : nullptr;
  }
  TPacketFlow* At(uint32_t Slot) const { return FFlows[Slot]; }
  void Prefetch(uint64_t Hash) const
  {
    const uint32_t home = static_cast<uint32_t>(Hash) & FMask;
    __builtin_prefetch(&FTags[home]);
    __builtin_prefetch(&FFlows[home]);
  }
  // Also the record behind the slot, when the slot is already in cache.
  void PrefetchSlot(uint32_t Slot) const
  {
    __builtin_prefetch(&FFlows[Slot & FMask]);
    if (TPacketFlow* flow = FFlows[Slot & FMask])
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
  uint64_t MemoryBytes() const { return FBytes; }

private:
  struct TGroupMasks
  {
    uint32_t Matches; // bit i: the tag of slot group + i equals the key's
    uint32_t Empty;   // bit i: slot group + i is empty
  };
  static uint8_t TagOf(uint64_t Hash) { return static_cast<uint8_t>(Hash >> 57) | 0x80; }
  TGroupMasks ScanGroup(uint32_t Group, uint8_t Tag) const
  {
#if defined(__SSE2__)
    const __m128i tags = _mm_loadu_si128(reinterpret_cast<const __m128i*>(FTags + Group));
    return {
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(tags, _mm_set1_epi8(static_cast<char>(Tag))))),
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(tags, _mm_setzero_si128())))};
#else
    TGroupMasks masks{0, 0};
    for (uint32_t i = 0; i < GroupWidth; ++i)
    {
      masks.Matches |= uint32_t(FTags[Group + i] == Tag) << i;
      masks.Empty |= uint32_t(FTags[Group + i] == 0) << i;
    }
    return masks;
#endif
  }
  void SetSlot(uint32_t Slot, uint8_t Tag, TPacketFlow* Flow)
  {
    FTags[Slot] = Tag;
    if (Slot < GroupWidth)
      FTags[Slot + FMask + 1] = Tag;
    FFlows[Slot] = Flow;
  }
  void Allocate(uint32_t Capacity);
  void Grow();
  uint32_t Place(TPacketFlow* Flow, uint64_t Hash);

  // One block: the record pointers, then the tags with the mirrored group.
  void* FBlock = nullptr;
  uint64_t FBytes = 0;
  TPacketFlow** FFlows = nullptr;
  uint8_t* FTags = nullptr;
  uint32_t FMask = 0;
  uint32_t FCount = 0;
};

} // namespace corvalin
