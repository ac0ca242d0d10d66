// Next-hop resolution for IPv4 packets the routing core writes to the LAN.
//
// TRouteResolverThread keeps, per LAN interface, the routes the LAN settings
// and the dynamic routing give it (longest mask first) and a cache of
// resolved next hops; the MACs come from the interface's TMinimalARPCache.
// Its own thread only ages the caches: an entry unused for 60 s goes.
// Next-hop entry timers (100 ms ticks): a valid MAC is re-checked after 5 s,
// a missing one retried at most once a second; broadcast entries are static.
// Route changes do not touch cached next hops: an entry keeps its gateway
// until it expires or the interface's routes are cleared.
// An ARP reply seen on the LAN completes at once every next hop still
// waiting for that MAC: without it the packets to a host being resolved
// were lost until the one-second retry, although the answer had come within
// milliseconds. Next hops that already hold a MAC are left alone.
//
// TMinimalRouteARPCache is the routing core's lock-free front cache per LAN
// interface or VLAN: it answers for 2 s after each check and only then asks
// the resolver (which takes its lock). Its entries go after 60 s without a
// lookup, one per call.
//
// Bounded, like the IPv6 resolver: spoofed LAN sources and scans reach these
// caches before any flow limit, so each holds at most MaxEntries addresses
// per interface (or VLAN); a new address then takes the place of the least
// recently used one, whose entry is reused.
//
// Addresses are network-order IPv4 values.
#pragma once

#include "foundation/caches.h"
#include "foundation/fixedcriticalsection.h"
#include "foundation/ipaddress.h"
#include "foundation/vthread.h"
#include "routingcore/arpresolver.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvalin
{

class TRouteResolverThread : public TVThread
{
public:
  static constexpr uint32_t ValidRecheckTicks = 50;
  static constexpr uint32_t InvalidRetryTicks = 10;
  static constexpr uint32_t ExpireTicks = 600;
  static constexpr uint32_t AgeingPauseMs = 998;
  static constexpr int32_t MaxEntries = 4096;

  // Constructed suspended; Start runs the ageing.
  explicit TRouteResolverThread(TARPResolver& ARPResolver, const std::atomic<uint32_t>* Tick = nullptr);
  ~TRouteResolverThread() override;

  void AddInterface(const std::string& Name);
  void RemoveInterface(const std::string& Name);
  bool HasInterface(const std::string& Name);
  void ClearInterfaceRoutes(const std::string& Name);
  void AddRoute(const std::string& Name, uint32_t Network, uint32_t Mask, uint32_t Gateway);
  void DeleteRoute(const std::string& Name, uint32_t Network, uint32_t Mask, uint32_t Gateway);
  bool ResolveIP(const std::string& Name, uint32_t Address, TMACAddress& MAC);
  bool IsIPRoutable(const std::string& Name, uint32_t Address);
  // Address answered with MAC on Name: its unresolved next hops (the address
  // itself, or destinations behind it as gateway) become valid now.
  void LearnFromARPReply(const std::string& Name, uint32_t Address, const TMACAddress& MAC);
  // One ageing pass over every interface (the thread's work).
  void AgeEntries();
  int32_t NextHopCount(const std::string& Name);

  TARPResolver& ARPResolver() { return FARPResolver; }
  uint32_t Now() const { return FTick->load(std::memory_order_relaxed); }

protected:
  void Execute() override;

private:
  struct TRouteEntry
  {
    uint32_t Network;
    uint32_t Mask;
    uint32_t Gateway;
  };
  struct TNextHopEntry
  {
    uint32_t Address;
    uint32_t Gateway;
    TMACAddress MAC;
    uint32_t LastUse;
    uint32_t LastResolve;
    bool Static;
    bool Valid;
  };
  struct TRouteInterface
  {
    TRouteInterface(std::string InterfaceName, TARPResolver& Resolver, const std::atomic<uint32_t>& Tick);
    ~TRouteInterface();
    void ClearNextHops();

    std::string Name;
    TIntegerCache NextHops;
    std::vector<TRouteEntry> Routes; // longest mask first
    TMinimalARPCache ARPCache;
  };

  TRouteInterface* Find(const std::string& Name);
  bool AskARP(TRouteInterface& Interface, TNextHopEntry& Entry, uint32_t Now);

  TFixedCriticalSection FLock;
  std::vector<std::unique_ptr<TRouteInterface>> FInterfaces; // in the order added
  TARPResolver& FARPResolver;
  const std::atomic<uint32_t>* FTick;
};

class TMinimalRouteARPCache
{
public:
  static constexpr uint32_t FreshTicks = 20;
  static constexpr uint32_t ExpireTicks = 600;
  static constexpr int32_t MaxEntries = TRouteResolverThread::MaxEntries;

  // LearnLimit: at most this many MAC answers are added by LearnMAC (never
  // more than MaxEntries; learning takes no answer's place).
  TMinimalRouteARPCache(std::string InterfaceName, TRouteResolverThread& Resolver, uint16_t VLANID,
                        int32_t LearnLimit = 1 << 30);
  ~TMinimalRouteARPCache();
  TMinimalRouteARPCache(const TMinimalRouteARPCache&) = delete;
  TMinimalRouteARPCache& operator=(const TMinimalRouteARPCache&) = delete;

  bool IsRoutable(uint32_t Address);
  bool ResolveNextHop(uint32_t Address, TMACAddress& MAC);
  // An ARP reply seen on the LAN: unless this cache already holds a valid
  // answer, the kernel's table learns it and the resolver completes the next
  // hops waiting for it, so the next packet finds the MAC.
  void LearnFromARPReply(uint32_t Address, const TMACAddress& MAC);
  // The source MAC of an IPv4 frame seen on the LAN.
  void LearnMAC(uint32_t Address, const TMACAddress& MAC);

  const std::string& InterfaceName() const { return FInterfaceName; }
  uint16_t VLANID() const { return FVLANID; }
  int32_t MACCount() const { return FMACs.Count(); }
  int32_t RoutableCount() const { return FRoutable.Count(); }

private:
  struct TMACEntry
  {
    uint32_t Address;
    TMACAddress MAC;
    uint32_t LastUse;
    uint32_t LastResolve;
    bool Valid;
  };
  struct TRoutableEntry
  {
    uint32_t LastUse;
    uint32_t LastCheck;
  };

  TIntegerCache FMACs;
  TIntegerCache FRoutable;
  TRouteResolverThread& FResolver;
  std::string FInterfaceName;
  uint16_t FVLANID;
  int32_t FLearnLimit;
};

} // namespace corvalin
