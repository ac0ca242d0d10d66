// Packets routed to a LAN host whose link address is still being asked for
// wait here instead of being lost: a ping's first answer, a TCP SYN that
// would otherwise wait for its retransmission a second later. Each waits as
// a copy, at most PerDestination per destination and Slots in all, for at
// most WaitTicks 100 ms ticks; the owner releases a VLAN's packets when an
// answer about a neighbour arrives there. A packet that finds no room, or is
// longer than one LAN frame holds, is dropped and counted; one still parked
// after its time is dropped and counted at the next park or release.
//
// Shared by the IPv4 delivery (ARP) and the IPv6 one (neighbour discovery).
// Routing core thread only; the slots are allocated once.
#pragma once

#include "foundation/ipaddress.h"
#include "routingcore/ratelimitedlog.h"

#include <cstdint>
#include <memory>

namespace corvalin
{

class TNeighbourWaitPool
{
public:
  static constexpr int32_t Slots = 32;
  static constexpr int32_t PerDestination = 3;
  static constexpr uint32_t WaitTicks = 10;
  // Room in front of a parked packet for a tagged Ethernet header.
  static constexpr uint32_t LinkRoom = 18;
  static constexpr uint32_t MaxLength = 1500;

  // Family: "IPv4" or "IPv6", for the drop line.
  explicit TNeighbourWaitPool(const char* Family);
  TNeighbourWaitPool(const TNeighbourWaitPool&) = delete;
  TNeighbourWaitPool& operator=(const TNeighbourWaitPool&) = delete;

  // Copies Length bytes from L3; false when the packet was dropped (counted,
  // and logged within Log's rate).
  bool Park(const uint8_t* L3, uint32_t Length, uint16_t VLAN, const TIPv4orV6Address& Destination,
            uint32_t Now, TRateLimitedLog& Log);
  // Drops what waited its time.
  void Expire(uint32_t Now);

  // Every parked packet of VLAN for which Resolve(Destination, MAC) finds
  // the MAC leaves the pool through Send(L3, Room, Length, MAC), Room being
  // the bytes free in front of L3 (LinkRoom).
  template <class TResolve, class TSend>
  void Release(uint16_t VLAN, uint32_t Now, TResolve&& Resolve, TSend&& Send)
  {
    Expire(Now);
    if (FUsed == 0)
      return;
    // In the order they came: a flow's first packets keep their sequence.
    int32_t order[Slots];
    const int32_t count = Parked(VLAN, order);
    for (int32_t i = 0; i < count; ++i)
    {
      TSlot& slot = FSlots[order[i]];
      TMACAddress mac;
      if (!Resolve(slot.Destination, mac))
        continue;
      slot.Used = false;
      --FUsed;
      Send(slot.Frame + LinkRoom, LinkRoom, slot.Length, mac);
    }
  }

  int32_t Count() const { return FUsed; }
  // No room, or too long.
  int64_t Dropped() const { return FDropped; }
  int64_t Expired() const { return FExpired; }

private:
  struct TSlot
  {
    bool Used;
    uint16_t VLAN;
    TIPv4orV6Address Destination;
    uint32_t Since;
    uint32_t Arrival; // the park's number
    uint32_t Length;
    uint8_t Frame[LinkRoom + MaxLength];
  };

  // The slots of VLAN's parked packets into Order, oldest first; their number.
  int32_t Parked(uint16_t VLAN, int32_t* Order) const;

  const char* FFamily;
  std::unique_ptr<TSlot[]> FSlots;
  int32_t FUsed = 0;
  uint32_t FArrivals = 0;
  int64_t FDropped = 0;
  int64_t FExpired = 0;
};

// Writes the Ethernet header (destination, source, the 802.1Q tag when VLAN
// is not 0, EtherType) at To; its length, 14 or 18.
uint32_t PutLinkHeader(uint8_t* To, const TMACAddress& Destination, const uint8_t* Source, uint16_t VLAN,
                       uint16_t EtherType);

} // namespace corvalin
