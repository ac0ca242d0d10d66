/*
 * Takes the settings that other threads queue under FPendingLock and turns them, in TimerTick,
 * into per-VLAN interfaces, routes and neighbour caches that the routing core thread then uses
 * without locks. A lookup goes through Resolve: it answers from the neighbour cache, or else picks
 * a route, creates an entry and solicits the MAC. The answer comes back through HandleICMPv6 and
 * UpdateNeighbour, so a first lookup usually fails and a later one succeeds. Neighbour entries
 * move between the caches and one free list shared by the interfaces, and outgoing frames are
 * built in the single buffer FFrame.
 */
#include "routingcore/v6routeresolver.h"

#include "appliance/tickcount.h"
#include "foundation/log.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace corvalin
{

namespace
{

// Entries allocated at a time; one interface with a full cache of 4096 neighbours uses 16 chunks.
constexpr int32_t NeighbourChunk = 256;
// A gateway behind a gateway behind ...: resolution follows this many.
constexpr int32_t MaxRouteDepth = 4;

T128BitKey Key(const TIPv4orV6Address& Address)
{
  T128BitKey key;
  std::memcpy(key.Bytes, Address.Bytes, 16);
  return key;
}

bool IsZero(const TIPv4orV6Address& Address)
{
  return IsZeroAddress(Address);
}

bool Same(const TIPv4orV6Address& A, const TIPv4orV6Address& B)
{
  return std::memcmp(A.Bytes, B.Bytes, 16) == 0;
}

// Masks the address only: Prefix must already have its host bits cleared, as AddRoute does, or the
// comparison could not match. An all-zero mask with its zero prefix covers every address.
bool Covers(const TV6Route& Route, const TIPv4orV6Address& Address)
{
  for (int32_t i = 0; i < 16; ++i)
    if ((Address.Bytes[i] & Route.Mask.Bytes[i]) != Route.Prefix.Bytes[i])
      return false;
  return true;
}

// Counts the leading one bits and stops at the first byte that is not 0xFF: FF FF FF F0 followed
// by zeros gives 8 + 8 + 8 + 4 = 28. Bits set after a gap are not counted.
int32_t PrefixLength(const TIPv4orV6Address& Mask)
{
  int32_t bits = 0;
  for (uint8_t byte : Mask.Bytes)
  {
    if (byte == 0xFF)
    {
      bits += 8;
      continue;
    }
    for (uint8_t bit = 0x80; (byte & bit) != 0; bit >>= 1)
      ++bits;
    break;
  }
  return bits;
}

// Ticks are a wrapping counter: Now has reached Since + Ticks.
bool Reached(uint32_t Now, uint32_t Since, uint32_t Ticks)
{
  // The signed difference survives the wrap: with Since 0xFFFFFFF0 and Ticks 50, Now 0x22 gives 50
  // - 50 = 0, so the time is reached. It holds while the times lie less than 2^31 ticks apart.
  return int32_t(Now - Since - Ticks) >= 0;
}

const TMACAddress AllNodesMAC = {{0x33, 0x33, 0, 0, 0, 1}};
const TIPv4orV6Address AllNodes = {{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};

} // namespace

// A zero seed is replaced because a xorshift generator that starts at zero yields zero forever.
TV6RouteResolver::TV6RouteResolver(const std::atomic<uint32_t>* Tick, uint32_t Seed)
    : FTick(Tick != nullptr ? Tick : &TickCount100ms), FRandom(Seed != 0 ? Seed : 2463534242u)
{
}

// Members are destroyed in reverse order of declaration, which would free the neighbour chunks
// before the interfaces whose caches point into them; clearing here turns that order round.
TV6RouteResolver::~TV6RouteResolver()
{
  // The caches hand their entries back before the chunks go.
  FInterfaces.clear();
  FPendingInterfaces.clear();
}

void TV6RouteResolver::AddInterface(uint16_t VLANID, const TIPv4orV6Address& Address, const TMACAddress& MAC)
{
  auto record = std::make_unique<TV6Interface>();
  // Twelve bits keep the ID inside the 4096 slots of FByVLAN; 4097, for example, becomes 1.
  record->VLANID = uint16_t(VLANID & 0x0FFF);
  record->Address = Address;
  record->MAC = MAC;
  MACToLinkLocalIPv6(record->LinkLocal, MAC);
  // The first advertisement goes out 50 ticks after the interface came.
  record->LastAdvertisement = Now() - (AdvertisementTicks - 50);
  TLockGuard lock(FPendingLock);
  FPendingInterfaces.push_back(std::move(record));
  // Raised after the record is queued and still under the lock. TimerTick lowers the flag before
  // it takes the lock, so a record queued in between is either taken at once or leaves the flag up
  // for the next tick.
  FInterfacesAdded.store(true, std::memory_order_release);
}

void TV6RouteResolver::AddRoute(uint16_t VLANID, const TIPv4orV6Address& Prefix, const TIPv4orV6Address& Mask,
                                const TIPv4orV6Address& Gateway, bool Announce)
{
  TV6Route route;
  route.VLANID = uint16_t(VLANID & 0x0FFF);
  route.Mask = Mask;
  // Cuts the host bits, which Covers relies on: 2001:db8::5 with a 64-bit mask is stored as
  // 2001:db8::.
  for (int32_t i = 0; i < 16; ++i)
    route.Prefix.Bytes[i] = Prefix.Bytes[i] & Mask.Bytes[i];
  route.Gateway = Gateway;
  route.Announce = Announce;
  route.PrefixLength = PrefixLength(Mask);
  TLockGuard lock(FPendingLock);
  FPendingRoutes.Routes.push_back(route);
  FRoutesChanged.store(true, std::memory_order_release);
}

// Does not raise FRoutesChanged itself. From here until MarkChanged, ApplyRoutes puts the work
// off, so lookups go on with the old routes and never see half a set.
void TV6RouteResolver::MarkRoutesChanged()
{
  TLockGuard lock(FPendingLock);
  // Routes of a set that no tick took yet belong to the set this one replaces.
  FPendingRoutes.Routes.clear();
  FPendingRoutes.Replace = true;
  FPendingRoutes.Open = true;
}

void TV6RouteResolver::MarkChanged()
{
  TLockGuard lock(FPendingLock);
  FPendingRoutes.Open = false;
  // Raised even when no route was queued, so a set that is opened and closed empty still clears
  // the routes of every interface.
  FRoutesChanged.store(true, std::memory_order_release);
}

void TV6RouteResolver::RemoveInterface(uint16_t VLANID)
{
  TLockGuard lock(FPendingLock);
  FPendingRemovals.push_back(uint16_t(VLANID & 0x0FFF));
  FRemovalsPending.store(true, std::memory_order_release);
}

void TV6RouteResolver::TimerTick()
{
  // Removals go first, so a VLAN removed and then added again between two ticks comes back as a
  // new interface. Interfaces go before routes, because ApplyRoutes drops a route whose VLAN has
  // no interface yet.
  if (FRemovalsPending.exchange(false, std::memory_order_acq_rel))
    ApplyRemovals();
  if (FInterfacesAdded.exchange(false, std::memory_order_acq_rel))
    ApplyInterfaces();
  if (FRoutesChanged.exchange(false, std::memory_order_acq_rel))
    ApplyRoutes();
  const uint32_t now = Now();
  for (auto& interface : FInterfaces)
  {
    // Drawn anew for each interface on every pass. With a pass every 11 ticks, 154 ticks after the
    // last advertisement the next one goes out if the draw gave 150, and at 165 it goes out
    // whatever the draw.
    const uint32_t wait =
        AdvertisementTicks + ((NextRandom() & 0x80000000u) != 0 ? AdvertisementJitterTicks : 0);
    if (Reached(now, interface->LastAdvertisement, wait))
    {
      interface->LastAdvertisement = now;
      Advertise(*interface, AllNodesMAC, AllNodes);
    }
    // Stops at the first entry that is not idle yet, so a pass does not walk the whole cache.
    while (auto* oldest = static_cast<TV6Neighbour*>(interface->Neighbours.GetOldestValue()))
    {
      if (!Reached(now, oldest->LastUse, NeighbourIdleTicks))
        break;
      FreeNeighbour(static_cast<TV6Neighbour*>(interface->Neighbours.RemoveOldest()));
    }
  }
}

void TV6RouteResolver::ApplyRemovals()
{
  std::vector<uint16_t> removals;
  {
    TLockGuard lock(FPendingLock);
    // Swapping the list out keeps the lock short: the settings thread does not wait while the
    // removals are carried out.
    removals.swap(FPendingRemovals);
  }
  for (uint16_t vlan : removals)
    RemoveInterfaceNow(vlan);
}

void TV6RouteResolver::RemoveInterfaceNow(uint16_t VLANID)
{
  TV6Interface* interface = Interface(VLANID);
  if (interface == nullptr)
    return;
  // The entries must return to the free list while the cache still exists; otherwise they would
  // stay unusable until the resolver itself is destroyed.
  ForgetNeighbours(*interface);
  FByVLAN[VLANID] = nullptr;
  // Answers that named this interface would send to a VLAN that is gone.
  FAddressInterfaces.Clear();
  // This destroys the interface, so it comes last, after the table's bare pointer to it is gone.
  std::erase_if(FInterfaces, [interface](const auto& Item) { return Item.get() == interface; });
}

void TV6RouteResolver::ApplyInterfaces()
{
  std::vector<std::unique_ptr<TV6Interface>> added;
  {
    TLockGuard lock(FPendingLock);
    added.swap(FPendingInterfaces);
  }
  for (auto& record : added)
  {
    TV6Interface* existing = Interface(record->VLANID);
    if (existing == nullptr)
    {
      // The table borrows the pointer and FInterfaces owns the object, which stays in place when
      // the vector grows. Registering it at once lets a second record for the same VLAN in this
      // batch update it instead of adding a duplicate.
      FByVLAN[record->VLANID] = record.get();
      FInterfaces.push_back(std::move(record));
      continue;
    }
    // The interface stays with its routes and neighbours; a new address or
    // MAC (the LAN settings changed them) is taken, or the router would go
    // on answering for an address it gave up.
    if (!Same(existing->Address, record->Address) || existing->MAC != record->MAC)
    {
      existing->Address = record->Address;
      existing->MAC = record->MAC;
      existing->LinkLocal = record->LinkLocal;
    }
  }
}

void TV6RouteResolver::ApplyRoutes()
{
  std::vector<TV6Route> routes;
  bool replace = false;
  {
    TLockGuard lock(FPendingLock);
    if (FPendingRoutes.Open)
    {
      // The set is still being queued: the tick after its close takes it.
      FRoutesChanged.store(true, std::memory_order_release);
      return;
    }
    routes.swap(FPendingRoutes.Routes);
    replace = FPendingRoutes.Replace;
    // Reset under the lock, so routes queued later without opening a set are added to these and do
    // not replace them.
    FPendingRoutes.Replace = false;
  }
  FAddressInterfaces.Clear();
  for (auto& interface : FInterfaces)
  {
    if (replace)
      interface->Routes.clear();
    // Done for mere additions too: an entry keeps the next hop of the route it was made from, and
    // a new, longer prefix may now apply to its address.
    ForgetNeighbours(*interface);
  }
  for (const TV6Route& route : routes)
    if (TV6Interface* interface = Interface(route.VLANID))
      interface->Routes.push_back(route);
  // Resolve takes the first route that covers an address, so this order makes it the longest
  // match. The stable sort lets the route queued first win among equal lengths.
  for (auto& interface : FInterfaces)
    std::stable_sort(interface->Routes.begin(), interface->Routes.end(),
                     [](const TV6Route& A, const TV6Route& B) { return A.PrefixLength > B.PrefixLength; });
}

void TV6RouteResolver::ForgetNeighbours(TV6Interface& Interface)
{
  while (Interface.Neighbours.Count() > 0)
    FreeNeighbour(static_cast<TV6Neighbour*>(Interface.Neighbours.RemoveOldest()));
}

// Asks the interfaces in the order they came and remembers the first that routes the address; a
// failure is not remembered. A miss can create neighbour entries and send solicitations through
// IsIPRoutable.
bool TV6RouteResolver::FindInterface(const TIPv4orV6Address& Address, uint16_t& VLANID)
{
  void* value = nullptr;
  // The VLAN ID itself is stored as the pointer value, so VLAN 0 is a null pointer; a hit must be
  // told by the return value, not by the pointer.
  if (FAddressInterfaces.TryGetValue(Key(Address), value))
  {
    VLANID = uint16_t(reinterpret_cast<uintptr_t>(value));
    return true;
  }
  for (auto& interface : FInterfaces)
    if (IsIPRoutable(interface->VLANID, Address))
    {
      VLANID = interface->VLANID;
      FAddressInterfaces.Add(Key(Address), reinterpret_cast<void*>(uintptr_t(VLANID)));
      if (FAddressInterfaces.Count() > MaxAddressAnswers)
        FAddressInterfaces.RemoveOldest();
      return true;
    }
  return false;
}

bool TV6RouteResolver::IsIPRoutable(uint16_t VLANID, const TIPv4orV6Address& Address)
{
  TV6Interface* interface = Interface(VLANID);
  if (interface == nullptr)
    return false;
  if (FindNeighbour(*interface, Address) != nullptr)
    return true;
  TMACAddress unused;
  // The result is ignored because it is also false while the MAC is still being solicited. Resolve
  // creates an entry as soon as a route covers the address, so the entry's presence is the answer.
  Resolve(*interface, Address, unused, 0);
  return FindNeighbour(*interface, Address, false) != nullptr;
}

bool TV6RouteResolver::ResolveIP(uint16_t VLANID, const TIPv4orV6Address& Address, TMACAddress& MAC)
{
  TV6Interface* interface = Interface(VLANID);
  return interface != nullptr && Resolve(*interface, Address, MAC, 0);
}

// Writes MAC only when it returns true; false means no route, no memory, too deep a chain or a MAC
// not known yet. Depth 0 is the address itself, so gateways at depths 1 to 4 are followed and a
// fifth fails.
bool TV6RouteResolver::Resolve(TV6Interface& Interface, const TIPv4orV6Address& Address, TMACAddress& MAC,
                               int32_t Depth)
{
  if (Depth > MaxRouteDepth)
    return false;
  const uint32_t now = Now();
  if (TV6Neighbour* entry = FindNeighbour(Interface, Address))
  {
    const bool direct = IsZero(entry->NextHop) || Same(entry->NextHop, Address);
    // An entry last resolved at tick 1000 is due at 1050 when valid and at 1010 when not.
    const bool due = entry->Valid ? Reached(now, entry->LastResolve, ValidResolveTicks)
                                  : Reached(now, entry->LastResolve, InvalidResolveTicks);
    if (!entry->Static && due)
    {
      if (direct)
      {
        // A valid entry stays valid while the answer is awaited, so traffic goes on with the old
        // MAC. Setting LastResolve limits how often lookups solicit.
        Solicit(Interface, Address);
        entry->LastResolve = now;
      }
      else if (TMACAddress gatewayMAC; Resolve(Interface, entry->NextHop, gatewayMAC, Depth + 1))
      {
        entry->MAC = gatewayMAC;
        entry->LastUse = entry->LastResolve = now;
        entry->Valid = true;
        MAC = gatewayMAC;
        return true;
      }
    }
    else if (!entry->Valid && !direct)
    {
      // The gateway's MAC may have come in since: no need to wait for the
      // next resolution to use it.
      if (TV6Neighbour* gateway = FindNeighbour(Interface, entry->NextHop, false); gateway && gateway->Valid)
      {
        entry->MAC = gateway->MAC;
        entry->Valid = true;
      }
    }
    // Renewed even when the lookup fails, so an address still being asked for is not dropped as
    // idle.
    entry->LastUse = now;
    if (!entry->Valid)
      return false;
    MAC = entry->MAC;
    return true;
  }
  for (const TV6Route& route : Interface.Routes)
  {
    if (!Covers(route, Address))
      continue;
    // The entry is made before the MAC is known: it marks the address as routable, and its
    // LastResolve holds back the next solicitation for 10 ticks.
    TV6Neighbour* entry = NewNeighbour(Interface, Address, route.Gateway);
    if (entry == nullptr)
      return false;
    if (IsZero(route.Gateway) || Same(route.Gateway, Address))
    {
      Solicit(Interface, Address);
      return false;
    }
    TMACAddress gatewayMAC;
    // On failure the entry stays without a MAC; a later lookup copies the gateway's MAC once that
    // is known.
    if (!Resolve(Interface, route.Gateway, gatewayMAC, Depth + 1))
      return false;
    // The gateway's resolution may have pushed the new entry out when the
    // cache was full: look again before writing to it.
    if (FindNeighbour(Interface, Address, false) != entry)
      return false;
    entry->MAC = gatewayMAC;
    entry->Valid = true;
    MAC = gatewayMAC;
    return true;
  }
  return false;
}

void TV6RouteResolver::UpdateNeighbour(uint16_t VLANID, const TIPv4orV6Address& Address,
                                       const TMACAddress& MAC)
{
  TV6Interface* interface = Interface(VLANID);
  if (interface == nullptr)
    return;
  TV6Neighbour* entry = FindNeighbour(*interface, Address);
  if (entry == nullptr)
    entry = NewNeighbour(*interface, Address, TIPv4orV6Address{});
  if (entry == nullptr)
    return;
  // Must be worked out before the entry is overwritten. An answer that repeats the known MAC
  // renews the times but does not call the observer.
  const bool learned = !entry->Valid || entry->MAC != MAC;
  entry->MAC = MAC;
  entry->Valid = true;
  entry->LastUse = entry->LastResolve = Now();
  if (learned && FObserver != nullptr)
    FObserver->NeighbourLearned(interface->VLANID);
}

// True also for discovery messages that are ignored or need no answer; false leaves the message to
// the caller, as for a VLAN without an interface.
bool TV6RouteResolver::HandleICMPv6(uint16_t VLANID, const uint8_t* IPv6Header, const uint8_t* Message,
                                    uint32_t Length)
{
  TV6Interface* interface = Interface(VLANID);
  if (interface == nullptr)
    return false;
  TNDMessage message;
  switch (ReadNDMessage(IPv6Header, Message, Length, message))
  {
  case ndNotDiscovery:
    return false;
  case ndIgnored:
    return true;
  case ndMessage:
    break;
  }
  switch (message.Type)
  {
  case ICMPv6RouterSolicitation:
    Log(lsDebug, "Got RouterSolicitationPacket, we might need to send a RouterAdvertisement");
    if (IsZero(message.Source))
      Advertise(*interface, AllNodesMAC, AllNodes);
    else
      Advertise(*interface, message.LinkAddress, message.Source);
    break;
  case ICMPv6NeighborSolicitation:
    if (Same(message.Target, interface->Address) || Same(message.Target, interface->LinkLocal))
    {
      // A host checking for duplicates has no address yet: the answer goes
      // to all nodes and is not a solicited one.
      const bool fromNowhere = IsZero(message.Source);
      const TMACAddress& mac = message.HasLinkAddress && !fromNowhere ? message.LinkAddress : AllNodesMAC;
      const auto flags = uint8_t(NAFlagRouter | NAFlagOverride | (fromNowhere ? 0 : NAFlagSolicited));
      const uint32_t length =
          BuildNeighborAdvertisement(FFrame.data(), interface->VLANID, interface->MAC, message.Target, mac,
                                     fromNowhere ? AllNodes : message.Source, flags);
      SendFrame(interface->VLANID, FFrame.data(), length);
    }
    break;
  // Whatever other type ReadNDMessage passes on is taken as news of the target's MAC, solicited or
  // not.
  default:
    UpdateNeighbour(interface->VLANID, message.Target, message.LinkAddress);
    break;
  }
  return true;
}

TV6Neighbour* TV6RouteResolver::FindNeighbour(TV6Interface& Interface, const TIPv4orV6Address& Address,
                                              bool Touch)
{
  void* value = nullptr;
  return Interface.Neighbours.TryGetValue(Key(Address), value, Touch) ? static_cast<TV6Neighbour*>(value)
                                                                      : nullptr;
}

// The address must not be in the cache yet; the callers look first. Returns null when a chunk
// cannot be allocated.
TV6Neighbour* TV6RouteResolver::NewNeighbour(TV6Interface& Interface, const TIPv4orV6Address& Address,
                                             const TIPv4orV6Address& NextHop)
{
  // The entry pushed out lands on the free list and is used again below, so a full cache needs no
  // allocation.
  if (Interface.Neighbours.Count() >= MaxNeighbours)
    FreeNeighbour(static_cast<TV6Neighbour*>(Interface.Neighbours.RemoveOldest()));
  if (FFreeNeighbours == nullptr)
  {
    auto chunk = std::unique_ptr<TV6Neighbour[]>(new (std::nothrow) TV6Neighbour[NeighbourChunk]);
    if (chunk == nullptr)
      return nullptr;
    for (int32_t i = 0; i < NeighbourChunk; ++i)
    {
      chunk[i].NextFree = FFreeNeighbours;
      FFreeNeighbours = &chunk[i];
    }
    FNeighbourChunks.push_back(std::move(chunk));
  }
  TV6Neighbour* entry = FFreeNeighbours;
  FFreeNeighbours = entry->NextFree;
  const uint32_t now = Now();
  *entry = TV6Neighbour{Address, NextHop, TMACAddress{}, now, now, false, false, nullptr};
  Interface.Neighbours.Add(Key(Address), entry);
  return entry;
}

// The entry must have left its cache already, since the next NewNeighbour, for whichever
// interface, may overwrite it.
void TV6RouteResolver::FreeNeighbour(TV6Neighbour* Entry)
{
  if (Entry == nullptr)
    return;
  Entry->NextFree = FFreeNeighbours;
  FFreeNeighbours = Entry;
}

void TV6RouteResolver::Solicit(TV6Interface& Interface, const TIPv4orV6Address& Target)
{
  const uint32_t length =
      BuildNeighborSolicitation(FFrame.data(), Interface.VLANID, Interface.MAC, Interface.Address, Target);
  // FFrame is used again for the next frame of any kind, so SendFrame must be done with the bytes
  // when it returns.
  SendFrame(Interface.VLANID, FFrame.data(), length);
}

void TV6RouteResolver::Advertise(TV6Interface& Interface, const TMACAddress& DestinationMAC,
                                 const TIPv4orV6Address& Destination)
{
  std::array<TRAPrefix, MaxRAPrefixes> prefixes;
  uint32_t count = 0;
  // Routes come longest prefix first, so when more than MaxRAPrefixes qualify, the shortest are
  // left out. With none, nothing is sent, not even in answer to a solicitation.
  for (const TV6Route& route : Interface.Routes)
    if (route.Announce && IsZero(route.Gateway) && count < MaxRAPrefixes)
      prefixes[count++] = TRAPrefix{route.Prefix, uint8_t(route.PrefixLength)};
  if (count == 0)
    return;
  const uint32_t length = BuildRouterAdvertisement(FFrame.data(), Interface.VLANID, Interface.MAC,
                                                   DestinationMAC, Destination, prefixes.data(), count);
  SendFrame(Interface.VLANID, FFrame.data(), length);
}

// The xorshift steps 13, 17 and 5 never reach zero from a nonzero state.
uint32_t TV6RouteResolver::NextRandom()
{
  FRandom ^= FRandom << 13;
  FRandom ^= FRandom >> 17;
  FRandom ^= FRandom << 5;
  return FRandom;
}

int32_t TV6RouteResolver::NeighbourCount(uint16_t VLANID) const
{
  const TV6Interface* interface = Interface(VLANID);
  return interface != nullptr ? interface->Neighbours.Count() : 0;
}

int32_t TV6RouteResolver::RouteCount(uint16_t VLANID) const
{
  const TV6Interface* interface = Interface(VLANID);
  return interface != nullptr ? int32_t(interface->Routes.size()) : 0;
}

bool TV6RouteResolver::InterfaceAddress(uint16_t VLANID, TIPv4orV6Address& Address, TMACAddress& MAC) const
{
  const TV6Interface* interface = Interface(VLANID);
  if (interface == nullptr)
    return false;
  Address = interface->Address;
  MAC = interface->MAC;
  return true;
}

bool OfferICMPv6(TV6RouteResolver& Resolver, const TPacketBuffer& Packet, uint16_t VLAN)
{
  // Testing for 40 bytes first keeps Size - 4 from wrapping. At least four message bytes must
  // remain: with L4 40 bytes after L3, a Size of 44 passes and 43 does not.
  if (Packet.L3 == nullptr || Packet.L4 == nullptr || Packet.L4 < Packet.L3 || Packet.Size < 40 ||
      uint32_t(Packet.L4 - Packet.L3) > Packet.Size - 4)
    return false;
  return Resolver.HandleICMPv6(VLAN, Packet.L3, Packet.L4, Packet.Size - uint32_t(Packet.L4 - Packet.L3));
}

} // namespace corvalin
