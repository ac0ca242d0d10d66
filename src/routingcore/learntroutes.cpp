/*
 * Builds a read-only hash table of learnt networks and passes whole tables between two threads.
 * The constructor filters and inserts the routes into an open-addressed slot array and notes which
 * prefix lengths occur. Lookup masks the address to each of those lengths, longest first, and
 * stops at the first slot found. TLearntRouteExchange moves tables through two atomic pointers,
 * one for the newest table and one for the table to be freed, so each pointer has one owner at any
 * moment.
 */
#include "routingcore/learntroutes.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace corvalin
{

namespace
{

// The network-order mask words of a prefix length over Words words.
void MaskWords(uint8_t Length, int32_t Words, uint32_t* Mask)
{
  for (int32_t i = 0; i < Words; ++i)
  {
    // Each word gets its share of the prefix: /48 gives 32, 16, 0 and 0 bits. A full word needs
    // its own case below because shifting a 32-bit value by 32 is undefined.
    const int32_t bits = std::clamp(int32_t(Length) - 32 * i, 0, 32);
    Mask[i] = bits == 0 ? 0 : htonl(bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits));
  }
  for (int32_t i = Words; i < 4; ++i)
    Mask[i] = 0;
}

// Unused words are zeroed because Find and Insert compare all four, for IPv4 too. Copying bytes
// keeps network order and asks for no alignment.
void LoadWords(bool IPv6, const uint8_t* Address, uint32_t* Words)
{
  Words[0] = Words[1] = Words[2] = Words[3] = 0;
  std::memcpy(Words, Address, IPv6 ? 16 : 4);
}

// The network-order IPv4 mask of every prefix length.
struct TIPv4MaskTable
{
  uint32_t Masks[33];
  TIPv4MaskTable()
  {
    for (int32_t length = 0; length <= 32; ++length)
    {
      uint32_t words[4];
      MaskWords(uint8_t(length), 1, words);
      Masks[length] = words[0];
    }
  }
  uint32_t operator[](uint8_t Length) const { return Masks[Length]; }
};
const TIPv4MaskTable IPv4Masks;

// A power of two lets FMask replace a division, and at least twice the routes leaves half the
// slots empty, so probing ends. Nine routes need 18 and get 32 slots.
size_t SlotCountFor(size_t Routes)
{
  size_t count = 16;
  while (count < Routes * 2)
    count *= 2;
  return count;
}

} // namespace

TLearntRouteTable::TLearntRouteTable(const std::vector<TLearntRoute>& Routes)
{
  const size_t usable = std::min(Routes.size(), MaxRoutes);
  FSlots.assign(SlotCountFor(usable), TSlot{});
  FMask = FSlots.size() - 1;
  bool present4[33]{};
  bool present6[129]{};
  for (size_t i = 0; i < Routes.size(); ++i)
  {
    const TLearntRoute& route = Routes[i];
    const uint8_t width = route.IPv6 ? 128 : 32;
    // The index test also holds the table to the count its slots were sized for.
    if (i >= MaxRoutes || route.PrefixLength == 0 || route.PrefixLength > width || route.Target < 0)
    {
      ++FSkipped;
      continue;
    }
    // A duplicate is left out without counting as skipped.
    if (!Insert(route))
      continue;
    (route.IPv6 ? present6 : present4)[route.PrefixLength] = true;
    FHasVLANRoutes = FHasVLANRoutes || route.VLANID != 0;
  }
  // Walking down from the widest length stores them longest first, which is what makes the first
  // hit in Lookup the longest match.
  for (int32_t length = 32; length > 0; --length)
    if (present4[length])
      FLengths4[FLengthCount4++] = uint8_t(length);
  for (int32_t length = 128; length > 0; --length)
    if (present6[length])
      FLengths6[FLengthCount6++] = uint8_t(length);
}

uint64_t TLearntRouteTable::HashOf(const uint32_t* Words, uint8_t Family, uint8_t Length, uint16_t VLAN)
{
  uint64_t hash = (uint64_t(Family) << 40) ^ (uint64_t(Length) << 24) ^ VLAN;
  // An IPv4 network has one word; the others are always zero.
  const int32_t words = Family == 4 ? 1 : 4;
  for (int32_t i = 0; i < words; ++i)
  {
    hash ^= Words[i];
    hash *= 0x9E3779B97F4A7C15ull;
    // Folds high bits down, since the slot index uses only the low bits of the hash.
    hash ^= hash >> 29;
  }
  return hash;
}

// The loop relies on an empty slot to stop a search that finds nothing, and on FSlots not being
// empty.
const TLearntRouteTable::TSlot* TLearntRouteTable::Find(const uint32_t* Words, uint8_t Family, uint8_t Length,
                                                        uint16_t VLAN) const
{
  uint64_t index = HashOf(Words, Family, Length, VLAN) & FMask;
  while (true)
  {
    const TSlot& slot = FSlots[index];
    if (slot.Family == 0)
      return nullptr;
    if (slot.Family == Family && slot.Length == Length && slot.VLAN == VLAN && slot.Words[0] == Words[0] &&
        slot.Words[1] == Words[1] && slot.Words[2] == Words[2] && slot.Words[3] == Words[3])
      return &slot;
    index = (index + 1) & FMask;
  }
}

bool TLearntRouteTable::Insert(const TLearntRoute& Route)
{
  uint32_t words[4];
  uint32_t mask[4];
  LoadWords(Route.IPv6, Route.IPv6 ? Route.Network.Bytes : Route.Network.Bytes + 12, words);
  MaskWords(Route.PrefixLength, Route.IPv6 ? 4 : 1, mask);
  for (int32_t i = 0; i < 4; ++i)
    words[i] &= mask[i];
  const uint8_t family = Route.IPv6 ? 6 : 4;
  uint64_t index = HashOf(words, family, Route.PrefixLength, Route.VLANID) & FMask;
  while (FSlots[index].Family != 0)
  {
    const TSlot& slot = FSlots[index];
    if (slot.Family == family && slot.Length == Route.PrefixLength && slot.VLAN == Route.VLANID &&
        std::equal(words, words + 4, slot.Words))
      return false;
    index = (index + 1) & FMask;
  }
  TSlot& slot = FSlots[index];
  std::copy(words, words + 4, slot.Words);
  slot.Target = Route.Target;
  slot.VLAN = Route.VLANID;
  slot.Length = Route.PrefixLength;
  slot.Family = family;
  ++FSize;
  return true;
}

int32_t TLearntRouteTable::Lookup(bool IPv6, const uint8_t* Address, uint16_t VLAN, int32_t& Length) const
{
  Length = 0;
  // Also covers a default-built table, which has no slots for Find to probe.
  if (FSize == 0)
    return -1;
  uint32_t address[4];
  LoadWords(IPv6, Address, address);
  const uint8_t* lengths = IPv6 ? FLengths6 : FLengths4;
  const uint8_t count = IPv6 ? FLengthCount6 : FLengthCount4;
  const uint8_t family = IPv6 ? 6 : 4;
  const int32_t wordCount = IPv6 ? 4 : 1;
  for (uint8_t i = 0; i < count; ++i)
  {
    uint32_t words[4] = {0, 0, 0, 0};
    if (IPv6)
    {
      uint32_t mask[4];
      MaskWords(lengths[i], wordCount, mask);
      for (int32_t w = 0; w < 4; ++w)
        words[w] = address[w] & mask[w];
    }
    else
      words[0] = address[0] & IPv4Masks[lengths[i]];
    // The VLAN's own route wins only within one length: for VLAN 5, a /24 for all VLANs still
    // beats a /16 of VLAN 5.
    const TSlot* slot = nullptr;
    if (VLAN != 0 && FHasVLANRoutes)
      slot = Find(words, family, lengths[i], VLAN);
    if (slot == nullptr)
      slot = Find(words, family, lengths[i], 0);
    if (slot != nullptr)
    {
      Length = slot->Length;
      return slot->Target;
    }
  }
  return -1;
}

TLearntRouteExchange::~TLearntRouteExchange()
{
  delete FPending.exchange(nullptr);
  delete FRetired.exchange(nullptr);
}

// Whatever was still pending was never taken, so the publisher may delete it. The exchange's
// release ordering makes the table's contents visible to the taker.
void TLearntRouteExchange::Publish(std::unique_ptr<TLearntRouteTable> Table)
{
  delete FRetired.exchange(nullptr, std::memory_order_acq_rel);
  delete FPending.exchange(Table.release(), std::memory_order_acq_rel);
  FPublications.fetch_add(1, std::memory_order_relaxed);
}

bool TLearntRouteExchange::Take(std::unique_ptr<TLearntRouteTable>& Current)
{
  // A plain load keeps the usual tick with nothing new cheap; the exchange that follows does the
  // ordering.
  if (FPending.load(std::memory_order_relaxed) == nullptr)
    return false;
  TLearntRouteTable* newest = FPending.exchange(nullptr, std::memory_order_acq_rel);
  if (newest == nullptr)
    return false;
  // Parked only when the publisher published again between our last take
  // and its clearing of the slot; rare enough to free here.
  delete FRetired.exchange(Current.release(), std::memory_order_acq_rel);
  // Current was emptied by release above, so this reset frees nothing.
  Current.reset(newest);
  return true;
}

} // namespace corvalin
