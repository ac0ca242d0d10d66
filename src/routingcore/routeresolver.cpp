/*
 * Finds the MAC address to which a packet for an IPv4 destination goes on a named interface.
 * TRouteResolverThread keeps routes, next hops and an ARP cache per interface under FLock; its own
 * thread only ages the next hops. TMinimalRouteARPCache stands in front with caches of its own and
 * asks the resolver on a miss or when an entry is stale. It takes no lock for those caches, so
 * calls on one instance must not overlap. ARP answers pass through it to the resolver, from which
 * the next ResolveNextHop fetches the MAC.
 */
#include "routingcore/routeresolver.h"

#include "appliance/tickcount.h"
#include "foundation/log.h"

#include <algorithm>
#include <exception>

namespace corvalin
{

namespace
{

constexpr TMACAddress BroadcastMAC{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
constexpr uint32_t LimitedBroadcast = 0xFFFFFFFF;
constexpr uint32_t AgeingStepMs = 50;

// Frees the least recently used entry of Cache while its last use (Entry's
// LastUse) lies Limit ticks or more back; at most Max entries.
template <typename TEntry>
void ExpireOldest(TIntegerCache& Cache, uint32_t Now, uint32_t Limit, int32_t Max)
{
  for (int32_t i = 0; i < Max; ++i)
  {
    // The unsigned difference survives a wrap of the tick counter: last use 0xFFFFFFFE and now 3
    // give 5. When the oldest entry is still fresh, the others are too, so the loop can stop.
    auto* oldest = static_cast<TEntry*>(Cache.GetOldestValue());
    if (oldest == nullptr || Now - oldest->LastUse < Limit)
      return;
    delete static_cast<TEntry*>(Cache.RemoveOldest());
  }
}

// The entry for a new address: the least recently used one, out of the
// cache, when it holds Max already; else a new one.
template <typename TEntry>
TEntry* TakeEntry(TIntegerCache& Cache, int32_t Max)
{
  // A reused entry still carries its former contents; callers assign the whole struct before they
  // add it under the new key.
  if (Cache.Count() >= Max)
    if (auto* reused = static_cast<TEntry*>(Cache.RemoveOldest()))
      return reused;
  return new TEntry{};
}

// The cache holds untyped pointers, so TEntry must be the type that was added to it; deleting as
// another type is undefined.
template <typename TEntry>
void FreeAll(TIntegerCache& Cache)
{
  while (void* value = Cache.RemoveOldest())
    delete static_cast<TEntry*>(value);
}

} // namespace

// ARPCache is given the member Name because InterfaceName has been moved from by then. This needs
// Name to be declared before ARPCache.
TRouteResolverThread::TRouteInterface::TRouteInterface(std::string InterfaceName, TARPResolver& Resolver,
                                                       const std::atomic<uint32_t>& Tick)
    : Name(std::move(InterfaceName)), ARPCache(Name, Resolver, Tick)
{
  NextHops.SetName("InterfaceRouteCache");
}

TRouteResolverThread::TRouteInterface::~TRouteInterface()
{
  ClearNextHops();
}

void TRouteResolverThread::TRouteInterface::ClearNextHops()
{
  FreeAll<TNextHopEntry>(NextHops);
}

// Tick is kept by address and must outlive this object; null selects the shared TickCount100ms.
TRouteResolverThread::TRouteResolverThread(TARPResolver& ARPResolver, const std::atomic<uint32_t>* Tick)
    : TVThread("RouteResolverThread"), FLock(this), FARPResolver(ARPResolver),
      FTick(Tick != nullptr ? Tick : &TickCount100ms)
{
}

TRouteResolverThread::~TRouteResolverThread()
{
  // The thread must have ended before its interfaces go. Waiting comes before taking FLock,
  // because AgeEntries needs that lock and would otherwise never finish.
  Terminate();
  WaitFor();
  TLockGuard guard(FLock);
  FInterfaces.clear();
}

// The caller holds FLock, and the result is good only while it does: RemoveInterface destroys the
// object.
TRouteResolverThread::TRouteInterface* TRouteResolverThread::Find(const std::string& Name)
{
  for (auto& i : FInterfaces)
    if (i->Name == Name)
      return i.get();
  return nullptr;
}

void TRouteResolverThread::AddInterface(const std::string& Name)
{
  TLockGuard guard(FLock);
  if (Find(Name) == nullptr)
    FInterfaces.push_back(std::make_unique<TRouteInterface>(Name, FARPResolver, *FTick));
}

void TRouteResolverThread::RemoveInterface(const std::string& Name)
{
  TLockGuard guard(FLock);
  std::erase_if(FInterfaces, [&](const auto& i) { return i->Name == Name; });
}

bool TRouteResolverThread::HasInterface(const std::string& Name)
{
  TLockGuard guard(FLock);
  return Find(Name) != nullptr;
}

void TRouteResolverThread::ClearInterfaceRoutes(const std::string& Name)
{
  TLockGuard guard(FLock);
  if (TRouteInterface* interface = Find(Name))
  {
    interface->Routes.clear();
    // The next hops were derived from the routes just cleared and would go on answering for them.
    interface->ClearNextHops();
  }
}

void TRouteResolverThread::AddRoute(const std::string& Name, uint32_t Network, uint32_t Mask,
                                    uint32_t Gateway)
{
  TLockGuard guard(FLock);
  TRouteInterface* interface = Find(Name);
  if (interface == nullptr)
    return;
  // The host bits are cleared so that ResolveIP can compare a masked address with Network
  // directly.
  interface->Routes.push_back({Network & Mask, Mask, Gateway});
  // ResolveIP takes the first match, so the longest prefix has to come first: /24, then /16, then
  // /0. Routes of equal length keep the order in which they were added.
  std::stable_sort(interface->Routes.begin(), interface->Routes.end(),
                   [](const TRouteEntry& A, const TRouteEntry& B)
                   { return IPv4MaskToPrefixLength(A.Mask) > IPv4MaskToPrefixLength(B.Mask); });
}

void TRouteResolverThread::DeleteRoute(const std::string& Name, uint32_t Network, uint32_t Mask,
                                       uint32_t Gateway)
{
  TLockGuard guard(FLock);
  TRouteInterface* interface = Find(Name);
  if (interface == nullptr)
    return;
  auto& routes = interface->Routes;
  // Network is masked as in AddRoute, so the same arguments find the route again. One call removes
  // one route, even if it was added twice.
  auto it = std::find_if(routes.begin(), routes.end(),
                         [&](const TRouteEntry& R)
                         { return R.Network == (Network & Mask) && R.Mask == Mask && R.Gateway == Gateway; });
  if (it != routes.end())
    routes.erase(it);
}

// Asks for the gateway's MAC, or for the destination's own when the route has no gateway.
// LastResolve is set on failure too, so that the retry pause applies. The caller holds FLock.
bool TRouteResolverThread::AskARP(TRouteInterface& Interface, TNextHopEntry& Entry, uint32_t Now)
{
  TMACAddress mac{};
  Entry.LastUse = Entry.LastResolve = Now;
  Entry.Valid = Interface.ARPCache.Lookup(Entry.Gateway != 0 ? Entry.Gateway : Entry.Address, mac);
  if (Entry.Valid)
    Entry.MAC = mac;
  return Entry.Valid;
}

bool TRouteResolverThread::ResolveIP(const std::string& Name, uint32_t Address, TMACAddress& MAC)
{
  TLockGuard guard(FLock);
  TRouteInterface* interface = Find(Name);
  if (interface == nullptr)
    return false;
  const uint32_t now = Now();
  void* value = nullptr;
  if (interface->NextHops.TryGetValue(int32_t(Address), value))
  {
    auto* entry = static_cast<TNextHopEntry*>(value);
    // Between questions the cached result is returned, a failure included. Failed entries wait
    // InvalidRetryTicks, valid ones ValidRecheckTicks, and static ones are not asked about again.
    const uint32_t pause = entry->Valid ? ValidRecheckTicks : InvalidRetryTicks;
    if (!entry->Static && now - entry->LastResolve >= pause)
      AskARP(*interface, *entry, now);
    else
      entry->LastUse = now;
    if (entry->Valid)
      MAC = entry->MAC;
    return entry->Valid;
  }
  // Broadcast needs no ARP. Marking the entry static keeps both the recheck and LearnFromARPReply
  // away from it.
  auto addStatic = [&]
  {
    auto* entry = TakeEntry<TNextHopEntry>(interface->NextHops, MaxEntries);
    *entry = TNextHopEntry{Address, 0, BroadcastMAC, now, now, true, true};
    interface->NextHops.Add(int32_t(Address), entry);
    MAC = BroadcastMAC;
    return true;
  };
  if (Address == LimitedBroadcast)
    return addStatic();
  for (const TRouteEntry& route : interface->Routes)
  {
    // On a directly connected /24 this is the address ending in 255. Behind a gateway the same
    // address is an ordinary destination and goes to the gateway's MAC.
    if (route.Gateway == 0 && Address == (route.Network | ~route.Mask))
      return addStatic();
    if ((Address & route.Mask) != route.Network)
      continue;
    auto* entry = TakeEntry<TNextHopEntry>(interface->NextHops, MaxEntries);
    *entry = TNextHopEntry{Address, route.Gateway, {}, now, now, false, false};
    // Added before ARP is asked, and kept when that fails: the failure is then cached, a later
    // answer can complete the entry, and IsIPRoutable can tell that a route exists.
    interface->NextHops.Add(int32_t(Address), entry);
    if (AskARP(*interface, *entry, now))
      MAC = entry->MAC;
    return entry->Valid;
  }
  // Without a matching route nothing is cached, so the next call searches the routes again.
  return false;
}

bool TRouteResolverThread::IsIPRoutable(const std::string& Name, uint32_t Address)
{
  TLockGuard guard(FLock);
  TRouteInterface* interface = Find(Name);
  if (interface == nullptr)
    return false;
  if (interface->NextHops.Contains(int32_t(Address)))
    return true;
  TMACAddress unused{};
  // Routable means that a route covers the address, not that its MAC is known, so the result is
  // ignored and the entry's presence decides. ResolveIP takes FLock again, which relies on the
  // lock being re-entrant.
  ResolveIP(Name, Address, unused);
  return interface->NextHops.Contains(int32_t(Address), false);
}

void TRouteResolverThread::LearnFromARPReply(const std::string& Name, uint32_t Address,
                                             const TMACAddress& MAC)
{
  TLockGuard guard(FLock);
  TRouteInterface* interface = Find(Name);
  if (interface == nullptr)
    return;
  const uint32_t now = Now();
  auto learn = [&](void* Value)
  {
    auto* entry = static_cast<TNextHopEntry*>(Value);
    // Completes only entries that wait for this very next hop; a valid one is left to its own
    // recheck. LastUse stays as it is, so answers alone do not keep an idle entry alive.
    if (entry->Static || entry->Valid || (entry->Gateway != 0 ? entry->Gateway : entry->Address) != Address)
      return;
    entry->MAC = MAC;
    entry->Valid = true;
    entry->LastResolve = now;
  };
  void* value = nullptr;
  if (interface->NextHops.TryGetValue(int32_t(Address), value, false))
    learn(value);
  // Destinations behind a gateway are keyed by their own address: walk them
  // only when the answer came from one of the interface's gateways.
  const bool gateway = std::any_of(interface->Routes.begin(), interface->Routes.end(),
                                   [&](const TRouteEntry& R) { return R.Gateway == Address; });
  if (!gateway)
    return;
  int32_t key = 0;
  interface->NextHops.ResetIterator();
  // One answer from a gateway completes every waiting destination behind it. An entry already
  // filled above is valid by now and is skipped.
  while (interface->NextHops.GetNext(key, value))
    learn(value);
}

void TRouteResolverThread::AgeEntries()
{
  TLockGuard guard(FLock);
  const uint32_t now = Now();
  // The current count as the limit lets one pass free all idle entries of the interface.
  for (auto& interface : FInterfaces)
    ExpireOldest<TNextHopEntry>(interface->NextHops, now, ExpireTicks, interface->NextHops.Count());
}

int32_t TRouteResolverThread::NextHopCount(const std::string& Name)
{
  TLockGuard guard(FLock);
  TRouteInterface* interface = Find(Name);
  return interface != nullptr ? interface->NextHops.Count() : 0;
}

void TRouteResolverThread::Execute()
{
  try
  {
    while (!Terminated())
    {
      AgeEntries();
      // Sleeping in short steps lets Terminate take effect within about one step instead of the
      // whole pause. A pause of 120 ms would be slept as 50, 50 and 20.
      for (uint32_t slept = 0; slept < AgeingPauseMs && !Terminated(); slept += AgeingStepMs)
        Sleep(std::min(AgeingStepMs, AgeingPauseMs - slept));
    }
  }
  catch (const std::exception& E)
  {
    // The handler is outside the loop, so an exception ends the ageing; MaxEntries still bounds
    // the next hops.
    LogInternalException("RouteResolverThread", E);
  }
}

TMinimalRouteARPCache::TMinimalRouteARPCache(std::string InterfaceName, TRouteResolverThread& Resolver,
                                             uint16_t VLANID, int32_t LearnLimit)
    : FResolver(Resolver), FInterfaceName(std::move(InterfaceName)), FVLANID(VLANID), FLearnLimit(LearnLimit)
{
  FMACs.SetName("MinimalRouteARPCache");
  FRoutable.SetName("MinimalRouteIPCache");
}

TMinimalRouteARPCache::~TMinimalRouteARPCache()
{
  FreeAll<TMACEntry>(FMACs);
  FreeAll<TRoutableEntry>(FRoutable);
}

bool TMinimalRouteARPCache::IsRoutable(uint32_t Address)
{
  const uint32_t now = FResolver.Now();
  // No thread ages this cache, so each call frees at most one idle entry. It runs before the
  // lookup, so it cannot free the entry that the lookup returns.
  ExpireOldest<TRoutableEntry>(FRoutable, now, ExpireTicks, 1);
  void* value = nullptr;
  if (FRoutable.TryGetValue(int32_t(Address), value))
  {
    auto* entry = static_cast<TRoutableEntry*>(value);
    if (now - entry->LastCheck < FreshTicks)
    {
      entry->LastUse = now;
      return true;
    }
    // When the route is gone, LastCheck stays old, so the next call asks the resolver again.
    if (!FResolver.IsIPRoutable(FInterfaceName, Address))
      return false;
    entry->LastUse = entry->LastCheck = now;
    return true;
  }
  // A negative answer is not cached: every call for an unroutable address goes to the resolver and
  // its lock.
  if (!FResolver.IsIPRoutable(FInterfaceName, Address))
    return false;
  auto* entry = TakeEntry<TRoutableEntry>(FRoutable, MaxEntries);
  *entry = TRoutableEntry{now, now};
  FRoutable.Add(int32_t(Address), entry);
  return true;
}

bool TMinimalRouteARPCache::ResolveNextHop(uint32_t Address, TMACAddress& MAC)
{
  const uint32_t now = FResolver.Now();
  ExpireOldest<TMACEntry>(FMACs, now, ExpireTicks, 1);
  void* value = nullptr;
  TMACAddress resolved{};
  if (FMACs.TryGetValue(int32_t(Address), value))
  {
    auto* entry = static_cast<TMACEntry*>(value);
    entry->LastUse = now;
    // An invalid entry asks at every call; the resolver's own retry pause keeps that from becoming
    // an ARP question each time.
    if (!entry->Valid || now - entry->LastResolve >= FreshTicks)
    {
      entry->Valid = FResolver.ResolveIP(FInterfaceName, Address, resolved);
      // The entry stays, marked invalid, and MAC is left untouched. The mark also lets
      // LearnFromARPReply pass the next answer on.
      if (!entry->Valid)
        return false;
      entry->MAC = resolved;
      entry->LastResolve = now;
    }
    MAC = entry->MAC;
    return true;
  }
  if (!FResolver.ResolveIP(FInterfaceName, Address, resolved))
    return false;
  auto* entry = TakeEntry<TMACEntry>(FMACs, MaxEntries);
  *entry = TMACEntry{Address, resolved, now, now, true};
  FMACs.Add(int32_t(Address), entry);
  MAC = resolved;
  return true;
}

void TMinimalRouteARPCache::LearnFromARPReply(uint32_t Address, const TMACAddress& MAC)
{
  // A VLAN without its device has no kernel to see the answers: every one
  // refreshes the resolver's own table, even while this cache holds the MAC.
  FResolver.ARPResolver().LearnTaggedAnswer(FInterfaceName, Address, MAC);
  void* value = nullptr;
  // While a valid MAC is held here, the answer stops at this point. Otherwise the kernel entry and
  // the resolver's waiting next hops are updated; the MAC is not stored in this cache.
  if (FMACs.TryGetValue(int32_t(Address), value, false) && static_cast<TMACEntry*>(value)->Valid)
    return;
  FResolver.ARPResolver().SetKernelEntry(FInterfaceName, Address, MAC);
  FResolver.LearnFromARPReply(FInterfaceName, Address, MAC);
}

// Unlike LearnFromARPReply, this overwrites a known MAC and stays within this cache; the resolver
// is not told.
void TMinimalRouteARPCache::LearnMAC(uint32_t Address, const TMACAddress& MAC)
{
  const uint32_t now = FResolver.Now();
  void* value = nullptr;
  if (FMACs.TryGetValue(int32_t(Address), value))
  {
    auto* entry = static_cast<TMACEntry*>(value);
    entry->MAC = MAC;
    entry->LastUse = entry->LastResolve = now;
    entry->Valid = true;
    return;
  }
  // At the limit a new address is ignored rather than evicting an entry, so learning cannot push
  // out destinations in use. Addresses already held are still updated above.
  if (FMACs.Count() < std::min(FLearnLimit, MaxEntries))
    FMACs.Add(int32_t(Address), new TMACEntry{Address, MAC, now, now, true});
}

} // namespace corvalin
