/*
 * Counts open connections per kind and peer, and in total, and refuses new ones by comparing these
 * counts with the limits. Each admitted connection must be released once with the same peer and
 * kind; TConnectionSlot ties that release to an object that can be moved. One lock covers the
 * counts and the limits.
 */
#include "foundation/connectionlimiter.h"

#include <cstring>
#include <utility>

namespace corvalin
{

namespace
{
constexpr int32_t DefaultKindLimits[ckKindCount] = {25, 25, 3, 25, 25};
} // namespace

TConnectionLimiter::TConnectionLimiter() : FLock(this)
{
  std::memcpy(FKindLimits, DefaultKindLimits, sizeof(FKindLimits));
}

// IPv6 peers are counted by network: 2001:db8:1:2::5 and 2001:db8:1:2::9 share one key.
uint64_t TConnectionLimiter::PeerKey(const TIPv4orV6Address& Peer)
{
  uint64_t Key = 0;
  if (IsIPv4Address(Peer))
  {
    uint32_t V4;
    std::memcpy(&V4, Peer.Bytes + 12, sizeof(V4));
    return V4;
  }
  // The /64 prefix; the top bit keeps it apart from every IPv4 key.
  std::memcpy(&Key, Peer.Bytes, sizeof(Key));
  return Key | (uint64_t(1) << 63);
}

bool TConnectionLimiter::AllowConnection(const TIPv4orV6Address& Peer, int32_t Kind)
{
  if (!ValidKind(Kind))
    return false;
  TLockGuard Guard(FLock);
  // Tested before the map is touched, so this refusal leaves no empty entry behind.
  if (FTotal > FGlobalLimit)
    return false;
  auto [Entry, Inserted] = FCounts[Kind].try_emplace(PeerKey(Peer), 0);
  if (!Inserted && Entry->second > FKindLimits[Kind])
    return false;
  ++Entry->second;
  ++FTotal;
  return true;
}

void TConnectionLimiter::ReleaseConnection(const TIPv4orV6Address& Peer, int32_t Kind)
{
  if (!ValidKind(Kind))
    return;
  TLockGuard Guard(FLock);
  const auto Entry = FCounts[Kind].find(PeerKey(Peer));
  // A release without a matching count is ignored, which keeps FTotal equal to the sum of the
  // entries.
  if (Entry == FCounts[Kind].end() || Entry->second <= 0)
    return;
  --FTotal;
  // Dropping entries at zero limits the map to peers that are connected now.
  if (--Entry->second == 0)
    FCounts[Kind].erase(Entry);
}

bool TConnectionLimiter::AllowConnection(uint32_t PeerIPv4, int32_t Kind)
{
  return AllowConnection(IPv4ToAddress(PeerIPv4), Kind);
}

void TConnectionLimiter::ReleaseConnection(uint32_t PeerIPv4, int32_t Kind)
{
  ReleaseConnection(IPv4ToAddress(PeerIPv4), Kind);
}

void TConnectionLimiter::SetKindLimit(int32_t Kind, int32_t Limit)
{
  if (!ValidKind(Kind))
    return;
  TLockGuard Guard(FLock);
  // Applies to later requests; connections already counted stay.
  FKindLimits[Kind] = Limit;
}

int32_t TConnectionLimiter::KindLimit(int32_t Kind) const
{
  if (!ValidKind(Kind))
    return 0;
  TLockGuard Guard(FLock);
  return FKindLimits[Kind];
}

void TConnectionLimiter::SetGlobalLimit(int32_t Limit)
{
  TLockGuard Guard(FLock);
  FGlobalLimit = Limit;
}

int32_t TConnectionLimiter::Total() const
{
  TLockGuard Guard(FLock);
  return FTotal;
}

int32_t TConnectionLimiter::Count(const TIPv4orV6Address& Peer, int32_t Kind) const
{
  if (!ValidKind(Kind))
    return 0;
  TLockGuard Guard(FLock);
  const auto Entry = FCounts[Kind].find(PeerKey(Peer));
  return Entry == FCounts[Kind].end() ? 0 : Entry->second;
}

TProcessWide<TConnectionLimiter>& ProcessConnectionLimiter()
{
  static TProcessWide<TConnectionLimiter> Slot;
  return Slot;
}

TConnectionSlot::TConnectionSlot(TConnectionLimiter& Limiter, const TIPv4orV6Address& Peer, int32_t Kind)
    : FPeer(Peer), FKind(Kind)
{
  // FLimiter is set only when the connection was counted, so a refused slot gives nothing back.
  // The limiter must outlive the slot.
  if (Limiter.AllowConnection(Peer, Kind))
    FLimiter = &Limiter;
}

// Adopts a count the caller has already obtained from AllowConnection; nothing is counted here.
TConnectionSlot TConnectionSlot::Held(TConnectionLimiter& Limiter, const TIPv4orV6Address& Peer, int32_t Kind)
{
  TConnectionSlot Slot;
  Slot.FLimiter = &Limiter;
  Slot.FPeer = Peer;
  Slot.FKind = Kind;
  return Slot;
}

TConnectionSlot::TConnectionSlot(TConnectionSlot&& Other) noexcept
    : FLimiter(std::exchange(Other.FLimiter, nullptr)), FPeer(Other.FPeer), FKind(Other.FKind)
{
}

TConnectionSlot& TConnectionSlot::operator=(TConnectionSlot&& Other) noexcept
{
  if (this != &Other)
  {
    // Must come before the fields are overwritten, because Release needs the old peer and kind.
    Release();
    FLimiter = std::exchange(Other.FLimiter, nullptr);
    FPeer = Other.FPeer;
    FKind = Other.FKind;
  }
  return *this;
}

void TConnectionSlot::Release()
{
  // Clearing the pointer first turns a repeated Release into a no-op.
  if (TConnectionLimiter* Limiter = std::exchange(FLimiter, nullptr))
    Limiter->ReleaseConnection(FPeer, FKind);
}

} // namespace corvalin
