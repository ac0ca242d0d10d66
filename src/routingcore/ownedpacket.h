// Who holds a packet, as a type. A stage that takes a packet over takes a
// TOwnedPacket by value; one that may or may not take it takes it by
// reference and leaves it empty when it did. The handle cannot be copied, so
// two owners of one buffer do not compile, and whatever still holds a packet
// when it goes out of scope returns it to the pools it came from, so a
// forgotten packet is not lost.
//
// One pointer wide: the packet's descriptor names its pools (PoolIndex, set
// by the pools on every allocation), so the handle carries no deleter state
// and moving it costs what moving the raw pointer cost. Queues that keep raw
// pointers give them out with Adopt and take them in with Detach; those two
// are the only places where ownership is a matter of comments again.
#pragma once

#include "routingcore/packetbuffer.h"

#include <cstdint>

namespace corvalin
{

// Release reason of a packet whose handle went out of scope still holding it.
inline constexpr int32_t PacketHandleReleaseReason = 998;

// Returns the packet to the pools its descriptor names. Any thread may call
// it for a spare-reserve packet, only the pools' own thread for any other.
void ReleasePacketToItsPools(TPacketBuffer* Packet, int32_t Reason) noexcept;

class TOwnedPacket
{
public:
  TOwnedPacket() noexcept = default;
  // Takes over a packet nobody else holds: fresh from the pools or popped
  // from a queue that kept it as a raw pointer.
  [[nodiscard]] static TOwnedPacket Adopt(TPacketBuffer* Packet) noexcept { return TOwnedPacket(Packet); }

  TOwnedPacket(TOwnedPacket&& Other) noexcept : FPacket(Other.FPacket) { Other.FPacket = nullptr; }
  TOwnedPacket& operator=(TOwnedPacket&& Other) noexcept
  {
    if (this != &Other)
    {
      Reset();
      FPacket = Other.FPacket;
      Other.FPacket = nullptr;
    }
    return *this;
  }
  TOwnedPacket(const TOwnedPacket&) = delete;
  TOwnedPacket& operator=(const TOwnedPacket&) = delete;
  ~TOwnedPacket() { Reset(); }

  TPacketBuffer* Get() const noexcept { return FPacket; }
  TPacketBuffer* operator->() const noexcept { return FPacket; }
  TPacketBuffer& operator*() const noexcept { return *FPacket; }
  explicit operator bool() const noexcept { return FPacket != nullptr; }

  // Hands the packet to a structure that keeps raw pointers; from here on
  // that structure answers for it.
  [[nodiscard]] TPacketBuffer* Detach() noexcept
  {
    TPacketBuffer* p = FPacket;
    FPacket = nullptr;
    return p;
  }
  // Offers the packet to a call that keeps raw pointers and answers whether
  // it took it (Take(TPacketBuffer*) -> bool); the handle is empty
  // afterwards exactly when it did.
  template <typename TTake>
  bool HandOver(TTake&& Take) noexcept
  {
    if (FPacket == nullptr || !Take(FPacket))
      return false;
    FPacket = nullptr;
    return true;
  }
  // Back to its pools now, with the reason they keep (the stage counts its
  // own drops before).
  void Free(int32_t Reason) noexcept
  {
    if (FPacket != nullptr)
      ReleasePacketToItsPools(Detach(), Reason);
  }

private:
  explicit TOwnedPacket(TPacketBuffer* Packet) noexcept : FPacket(Packet) {}
  void Reset() noexcept { Free(PacketHandleReleaseReason); }

  TPacketBuffer* FPacket = nullptr;
};

static_assert(sizeof(TOwnedPacket) == sizeof(TPacketBuffer*), "the handle is one pointer");

} // namespace corvalin
