// The hash index under the flow table's two levels: open addressing over
// buckets of one cache line each, at most three quarters of the slot numbers
// in use (six in seven of the places), no tombstones and no moving.
//
// A bucket holds seven record pointers, their seven one-byte tags (seven bits
// of the key's hash, high bit set while the place is full, zero when empty)
// and an overflow count: how many flows passed this bucket full on their way
// to a later one. A lookup reads the home bucket's line, checks the seven tags
// at once and compares the key of each record whose tag matches; it goes on to
// the next bucket only while the overflow count says some flow went on. So a
// hit reads one index line and the record, a miss mostly one index line.
// Removal clears the place and counts the overflow back down along the way
// from home; a count that reached 255 stays there (lookups past it merely go
// one bucket further) until the index grows. Large tables ask for huge pages:
// a random probe then costs no page walk.
//
// Slot numbers are bucket * 8 + place (place 7 is the overflow byte, never a
// slot), so Capacity() counts eight per bucket. A flow keeps its slot until it
// leaves or the index grows. A lookup hint is the slot and the capacity: a
// later lookup with the hint reads that one place and checks the key, so a
// hint made stale by growth or removal simply misses.
#pragma once

#include "bonding/packetflow.h"
#include "foundation/randomgenerator.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvalin
{

// The secret words a table's hash is keyed with: every multiply of the hash
// takes one of them, so a peer that does not know them cannot choose keys
// that meet in one bucket (a fixed key would let it aim every flow there).
struct TFlowHashSeed
{
  uint64_t Words[6];
};

// Spreads one 64-bit seed over the six words (splitmix64 steps).
TFlowHashSeed MakeFlowHashSeed(uint64_t Seed);
// A seed of four 16-bit draws from Random.
uint64_t DrawFlowHashSeed(const TRandomSource& Random);

// The 40 key bytes folded by multiplication under the table's secret: three
// 64x64->128 multiplies, inlined on the packet path.
inline uint64_t HashFlowKey(const TFlowKey& Key, const TFlowHashSeed& Seed)
{
  uint64_t w[5];
  std::memcpy(w, &Key, sizeof(w));
  auto fold = [](uint64_t A, uint64_t B)
  {
    const unsigned __int128 p = static_cast<unsigned __int128>(A) * B;
    return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
  };
  uint64_t h = fold(w[0] ^ Seed.Words[0], w[1] ^ Seed.Words[1]);
  h = fold(w[2] ^ Seed.Words[2] ^ h, w[3] ^ Seed.Words[3]);
  return fold(w[4] ^ Seed.Words[4] ^ h, Seed.Words[5]);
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
  static constexpr uint32_t BucketPlaces = 7;

  // Seed: the secret of the hash; tables that share one hash a key once for
  // all of them.
  explicit TFlowIndex(const TFlowHashSeed& Seed);
  ~TFlowIndex();
  TFlowIndex(const TFlowIndex&) = delete;
  TFlowIndex& operator=(const TFlowIndex&) = delete;

  uint64_t Hash(const TFlowKey& Key) const { return HashFlowKey(Key, FSeed); }
  const TFlowHashSeed& Seed() const { return FSeed; }

  // Slot of the key or NotFound; Hash is Hash(Key).
  uint32_t Find(const TFlowKey& Key, uint64_t Hash) const
  {
    const uint8_t tag = TagOf(Hash);
    uint32_t bucket = HomeOf(Hash);
    for (uint32_t probes = 0; probes <= FBucketMask; ++probes)
    {
      const TBucket& b = FBuckets[bucket];
      for (uint32_t matches = MatchTags(b, tag); matches != 0; matches &= matches - 1)
      {
        const uint32_t place = static_cast<uint32_t>(__builtin_ctz(matches));
        if (FlowKeysMatch(b.Flows[place]->Key, Key)) [[likely]]
          return bucket * 8 + place;
      }
      if (b.Overflow == 0) [[likely]]
        return NotFound;
      bucket = (bucket + 1) & FBucketMask;
    }
    return NotFound;
  }
  // The flow at a hinted slot when it holds Key, else null.
  TPacketFlow* FindByHint(uint32_t Slot, uint32_t Capacity, const TFlowKey& Key) const
  {
    if (Capacity != FMask + 1 || Slot > FMask || (Slot & 7) == 7)
      return nullptr;
    TPacketFlow* flow = FBuckets[Slot >> 3].Flows[Slot & 7];
    return flow != nullptr && FlowKeysMatch(flow->Key, Key) ? flow : nullptr;
  }
  // Slot must be one Find or Insert returned.
  TPacketFlow* At(uint32_t Slot) const { return FBuckets[Slot >> 3].Flows[Slot & 7]; }
  void Prefetch(uint64_t Hash) const { __builtin_prefetch(&FBuckets[HomeOf(Hash)]); }
  // Also the record behind the slot, when the slot is already in cache.
  void PrefetchSlot(uint32_t Slot) const
  {
    const TBucket& b = FBuckets[(Slot & FMask) >> 3];
    __builtin_prefetch(&b);
    if ((Slot & 7) != 7)
      if (TPacketFlow* flow = b.Flows[Slot & 7])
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
  struct alignas(64) TBucket
  {
    uint8_t Tags[BucketPlaces]; // 0: empty
    uint8_t Overflow;           // flows that passed this bucket full; sticks at 255
    TPacketFlow* Flows[BucketPlaces];
  };
  static_assert(sizeof(TBucket) == 64, "one bucket, one cache line");

  static uint8_t TagOf(uint64_t Hash) { return static_cast<uint8_t>(Hash >> 57) | 0x80; }
  // The home bucket holds what would be the home slot of a table of single
  // places: neighbouring hashes share a bucket, the last ones wrap to the first.
  uint32_t HomeOf(uint64_t Hash) const { return (static_cast<uint32_t>(Hash) & FMask) >> 3; }
  // Bit i: place i holds Tag (0: the place is empty).
  static uint32_t MatchTags(const TBucket& B, uint8_t Tag)
  {
#if defined(__SSE2__)
    uint64_t word;
    std::memcpy(&word, B.Tags, sizeof(word));
    const __m128i tags = _mm_cvtsi64_si128(static_cast<long long>(word));
    const __m128i same = _mm_cmpeq_epi8(tags, _mm_set1_epi8(static_cast<char>(Tag)));
    return static_cast<uint32_t>(_mm_movemask_epi8(same)) & 0x7Fu;
#else
    uint32_t matches = 0;
    for (uint32_t i = 0; i < BucketPlaces; ++i)
      matches |= uint32_t(B.Tags[i] == Tag) << i;
    return matches;
#endif
  }
  void Allocate(uint32_t Capacity);
  void Grow();
  uint32_t Place(TPacketFlow* Flow, uint64_t Hash);

  TFlowHashSeed FSeed;
  void* FBlock = nullptr;
  uint64_t FBytes = 0;
  TBucket* FBuckets = nullptr;
  uint32_t FMask = 0;       // slot numbers
  uint32_t FBucketMask = 0; // buckets
  uint32_t FCount = 0;
};

} // namespace corvalin
