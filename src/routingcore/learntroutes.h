// The networks the dynamic routing learnt from the peers, as the routing core
// matches them: each sends the traffic for its network into the tunnel it
// came from. The control thread that learns them builds a whole table and
// hands it over through a TLearntRouteExchange; the routing core takes the
// newest at its tick and reads it with no lock and no allocation. A table
// never changes once built, so the routing core reads it while the control
// thread builds the next.
//
// The match is a longest-prefix match: one hash probe per prefix length that
// the table holds (longest first), so a lookup does not grow with the number
// of routes. A route for one VLAN serves that VLAN only; VLAN 0 serves all.
#pragma once

#include "foundation/ipaddress.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace corvalin
{

struct TLearntRoute
{
  TIPv4orV6Address Network{}; // an IPv4 network in the last four bytes
  bool IPv6 = false;
  uint8_t PrefixLength = 0; // 1..32 or 1..128
  uint16_t VLANID = 0;      // 0: every VLAN
  int32_t Target = -1;
};

class TLearntRouteTable
{
public:
  // A peer cannot make the routing core's table larger than this.
  static constexpr size_t MaxRoutes = 131072;

  TLearntRouteTable() = default;
  // Routes past MaxRoutes, with a prefix length of 0 or past the family's
  // width or without a target are left out (Skipped); of two routes for the
  // same network, length and VLAN the first one counts.
  explicit TLearntRouteTable(const std::vector<TLearntRoute>& Routes);

  size_t Size() const { return FSize; }
  size_t Skipped() const { return FSkipped; }

  // Address: 4 or 16 bytes in network order. The target of the longest
  // prefix that holds the address for that VLAN (one of the VLAN's own before
  // one for every VLAN of the same length), or -1; Length is its prefix
  // length (0 when none).
  int32_t Lookup(bool IPv6, const uint8_t* Address, uint16_t VLAN, int32_t& Length) const;

private:
  struct TSlot
  {
    uint32_t Words[4]; // the masked network, network order
    int32_t Target;
    uint16_t VLAN;
    uint8_t Length;
    uint8_t Family; // 0 empty, 4, 6
  };
  static uint64_t HashOf(const uint32_t* Words, uint8_t Family, uint8_t Length, uint16_t VLAN);
  const TSlot* Find(const uint32_t* Words, uint8_t Family, uint8_t Length, uint16_t VLAN) const;
  bool Insert(const TLearntRoute& Route);

  std::vector<TSlot> FSlots;
  uint64_t FMask = 0;
  size_t FSize = 0;
  size_t FSkipped = 0;
  bool FHasVLANRoutes = false;
  // The prefix lengths present per family, longest first.
  uint8_t FLengths4[33]{};
  uint8_t FLengthCount4 = 0;
  uint8_t FLengths6[129]{};
  uint8_t FLengthCount6 = 0;
};

// The hand-over between the thread that learns routes and the routing core.
// One publisher and one taker; a table not taken yet is replaced by a newer
// one, and the table the taker lets go is freed by the next publication, so
// the routing core never frees one.
class TLearntRouteExchange
{
public:
  TLearntRouteExchange() = default;
  ~TLearntRouteExchange();
  TLearntRouteExchange(const TLearntRouteExchange&) = delete;
  TLearntRouteExchange& operator=(const TLearntRouteExchange&) = delete;

  // The publishing thread.
  void Publish(std::unique_ptr<TLearntRouteTable> Table);
  // The routing core: the newest table, when one came since the last call,
  // replaces Current (which is parked for the publisher to free); false when
  // none came.
  bool Take(std::unique_ptr<TLearntRouteTable>& Current);
  // Tables published so far.
  uint64_t Publications() const { return FPublications.load(std::memory_order_relaxed); }

private:
  std::atomic<TLearntRouteTable*> FPending{nullptr};
  std::atomic<TLearntRouteTable*> FRetired{nullptr};
  std::atomic<uint64_t> FPublications{0};
};

} // namespace corvalin
