/*
 * Keeps copies of packets in a fixed set of slots until their neighbour's MAC is known, and writes
 * Ethernet headers. Park fills a slot, Parked gives Release the order to send in, and Expire
 * empties slots whose time is up. FUsed must match the number of used slots, because Expire and
 * Release return early when it is 0.
 */
#include "routingcore/neighbourwaitpool.h"

#include "foundation/log.h"

#include <cstring>

namespace corvalin
{

namespace
{

void Put16(uint8_t* To, uint16_t Value)
{
  To[0] = uint8_t(Value >> 8);
  To[1] = uint8_t(Value);
}

} // namespace

uint32_t PutLinkHeader(uint8_t* To, const TMACAddress& Destination, const uint8_t* Source, uint16_t VLAN,
                       uint16_t EtherType)
{
  std::memcpy(To, Destination.Bytes, 6);
  std::memcpy(To + 6, Source, 6);
  if (VLAN == 0)
  {
    Put16(To + 12, EtherType);
    return 14;
  }
  Put16(To + 12, 0x8100);
  Put16(To + 14, uint16_t(VLAN & 0x0FFF));
  Put16(To + 16, EtherType);
  return 18;
}

TNeighbourWaitPool::TNeighbourWaitPool(const char* Family)
    : FFamily(Family), FSlots(std::make_unique<TSlot[]>(Slots))
{
  for (int32_t i = 0; i < Slots; ++i)
    FSlots[i].Used = false;
}

bool TNeighbourWaitPool::Park(const uint8_t* L3, uint32_t Length, uint16_t VLAN,
                              const TIPv4orV6Address& Destination, uint32_t Now, TRateLimitedLog& Log)
{
  // Expiring first frees slots and keeps outdated packets from counting against the destination's
  // limit.
  Expire(Now);
  TSlot* free = nullptr;
  int32_t sameDestination = 0;
  for (int32_t i = 0; i < Slots; ++i)
  {
    TSlot& slot = FSlots[i];
    if (!slot.Used)
    {
      if (free == nullptr)
        free = &slot;
    }
    else if (slot.VLAN == VLAN && slot.Destination == Destination)
      ++sameDestination;
  }
  if (free == nullptr || sameDestination >= PerDestination || Length > MaxLength)
  {
    ++FDropped;
    if (Log.Allow())
      LogFmt(lsNotice, FFamily, " packet to ", AddressToStr(Destination),
             Length > MaxLength ? " dropped: too long to wait for its LAN neighbour"
                                : " dropped: too many packets wait for their LAN neighbours");
    return false;
  }
  free->Used = true;
  free->VLAN = VLAN;
  free->Destination = Destination;
  free->Since = Now;
  free->Arrival = FArrivals++;
  free->Length = Length;
  // The copy starts behind LinkRoom, so a link header can later be written in front without moving
  // the packet.
  std::memcpy(free->Frame + LinkRoom, L3, Length);
  ++FUsed;
  return true;
}

int32_t TNeighbourWaitPool::Parked(uint16_t VLAN, int32_t* Order) const
{
  int32_t count = 0;
  for (int32_t i = 0; i < Slots; ++i)
  {
    if (!FSlots[i].Used || FSlots[i].VLAN != VLAN)
      continue;
    int32_t at = count++;
    // Insertion sort by arrival. The signed difference survives the counter's wrap: 0xFFFFFFFF
    // minus 0 is -1, so the older packet stays ahead.
    for (; at > 0 && int32_t(FSlots[Order[at - 1]].Arrival - FSlots[i].Arrival) > 0; --at)
      Order[at] = Order[at - 1];
    Order[at] = i;
  }
  return count;
}

void TNeighbourWaitPool::Expire(uint32_t Now)
{
  if (FUsed == 0)
    return;
  // The signed difference also holds when the tick counter wraps. A packet parked at tick 100
  // stays at 109 (-1) and goes at 110 (0).
  for (int32_t i = 0; i < Slots; ++i)
    if (FSlots[i].Used && int32_t(Now - FSlots[i].Since - WaitTicks) >= 0)
    {
      FSlots[i].Used = false;
      --FUsed;
      ++FExpired;
    }
}

} // namespace corvalin
