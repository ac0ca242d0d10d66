// The LAN side's IPv6 routes and neighbours, with the neighbour discovery of
// the LAN built in (RFC 4861). Per LAN interface (the untagged LAN, VLAN 0,
// or one VLAN) it keeps the interface's address and MAC, its routes
// (longest prefix first) and a neighbour cache from address to MAC; it tells
// the routing core which interface routes an address and which MAC is the
// next hop, solicits the MACs it needs, answers solicitations for its own
// addresses and advertises the prefixes it is told to announce.
//
// Threads: the LAN settings queue interfaces and routes from their own
// thread through locked pending lists; everything else runs on the routing
// core thread without locks, TimerTick on every 11th tick of the 100 ms tick
// counter.
//
// Timers (100 ms ticks):
//   neighbour entry, valid:   re-solicited 50 after its last resolution; it
//                             answers with its MAC meanwhile
//   neighbour entry, invalid: solicited again at most every 10
//   neighbour entry, idle:    dropped 600 after its last lookup
//   periodic advertisement:   150 after the last one, 160 when the drawn
//                             value's top bit is set; the first 50 (60)
//                             after the interface came
// A route set replaces the previous one: the LAN settings open it
// (MarkRoutesChanged), queue its routes and close it (MarkChanged); the next
// tick after the close takes it and forgets every neighbour and address
// answer, so all are resolved again. Routes queued outside a set (added
// later) are added to the interfaces' routes at the next tick.
//
// Bounded: at most 4096 remembered address answers and 4096 neighbours per
// interface; the least recently used goes first. Nothing here throws.
#pragma once

#include "foundation/caches.h"
#include "foundation/fixedcriticalsection.h"
#include "foundation/ipaddress.h"
#include "routingcore/neighbourdiscovery.h"
#include "routingcore/packetbuffer.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace corvalin
{

struct TV6Route
{
  uint16_t VLANID = 0;
  TIPv4orV6Address Prefix{}; // address AND mask
  TIPv4orV6Address Mask{};
  TIPv4orV6Address Gateway{}; // all zero: on-link
  bool Announce = false;      // on-link routes only
  int32_t PrefixLength = 0;
};

struct TV6Neighbour
{
  TIPv4orV6Address Address;
  TIPv4orV6Address NextHop; // zero or Address: the destination itself
  TMACAddress MAC;
  uint32_t LastUse;
  uint32_t LastResolve;
  bool Static;
  bool Valid;
  TV6Neighbour* NextFree;
};

// Told when a neighbour's MAC became known (routing core thread).
class TV6NeighbourObserver
{
public:
  virtual ~TV6NeighbourObserver() = default;
  virtual void NeighbourLearned(uint16_t VLAN) = 0;
};

class TV6RouteResolver
{
public:
  static constexpr uint32_t TimerTickEvery = 11;
  static constexpr uint32_t ValidResolveTicks = 50;
  static constexpr uint32_t InvalidResolveTicks = 10;
  static constexpr uint32_t NeighbourIdleTicks = 600;
  static constexpr uint32_t AdvertisementTicks = 150;
  static constexpr uint32_t AdvertisementJitterTicks = 10;
  static constexpr int32_t MaxAddressAnswers = 4096;
  static constexpr int32_t MaxNeighbours = 4096;

  // Tick: the 100 ms tick counter (the process's when null). Seed starts
  // the xorshift generator that spreads the advertisements.
  explicit TV6RouteResolver(const std::atomic<uint32_t>* Tick = nullptr, uint32_t Seed = 2463534242u);
  virtual ~TV6RouteResolver();
  TV6RouteResolver(const TV6RouteResolver&) = delete;
  TV6RouteResolver& operator=(const TV6RouteResolver&) = delete;

  // Any thread.
  void AddInterface(uint16_t VLANID, const TIPv4orV6Address& Address, const TMACAddress& MAC);
  void AddRoute(uint16_t VLANID, const TIPv4orV6Address& Prefix, const TIPv4orV6Address& Mask,
                const TIPv4orV6Address& Gateway, bool Announce);
  void MarkRoutesChanged();
  void MarkChanged();
  void RemoveInterface(uint16_t VLANID);

  // Routing core thread.
  void TimerTick();
  bool HasInterface(uint16_t VLANID) const { return Interface(VLANID) != nullptr; }
  bool FindInterface(const TIPv4orV6Address& Address, uint16_t& VLANID);
  bool IsIPRoutable(uint16_t VLANID, const TIPv4orV6Address& Address);
  bool ResolveIP(uint16_t VLANID, const TIPv4orV6Address& Address, TMACAddress& MAC);
  void UpdateNeighbour(uint16_t VLANID, const TIPv4orV6Address& Address, const TMACAddress& MAC);
  // A received ICMPv6 message (IPv6Header: its packet's fixed header;
  // Message: Length bytes, inside the caller's buffer); true when it was a
  // discovery message and is consumed.
  bool HandleICMPv6(uint16_t VLANID, const uint8_t* IPv6Header, const uint8_t* Message, uint32_t Length);
  void SetObserver(TV6NeighbourObserver* Observer) { FObserver = Observer; }

  int32_t NeighbourCount(uint16_t VLANID) const;
  int32_t AddressAnswerCount() const { return FAddressInterfaces.Count(); }
  int32_t RouteCount(uint16_t VLANID) const;
  // The interface's address and MAC; false when there is none.
  bool InterfaceAddress(uint16_t VLANID, TIPv4orV6Address& Address, TMACAddress& MAC) const;
  uint32_t Now() const { return FTick->load(std::memory_order_relaxed); }

protected:
  // The frame is complete (tag included); called on the routing core thread.
  virtual void SendFrame(uint16_t VLANID, const uint8_t* Frame, uint32_t Length) = 0;

private:
  struct TV6Interface
  {
    uint16_t VLANID = 0;
    TIPv4orV6Address Address{};
    TIPv4orV6Address LinkLocal{};
    TMACAddress MAC{};
    T128BitCache Neighbours;
    std::vector<TV6Route> Routes; // longest prefix first
    uint32_t LastAdvertisement = 0;
  };
  struct TPendingRoutes
  {
    std::vector<TV6Route> Routes;
    bool Replace = false; // a set was opened: it replaces every route
    bool Open = false;    // the set is not closed yet
  };

  TV6Interface* Interface(uint16_t VLANID) const
  {
    return VLANID < FByVLAN.size() ? FByVLAN[VLANID] : nullptr;
  }
  void ApplyRemovals();
  void ApplyInterfaces();
  void ApplyRoutes();
  void ForgetNeighbours(TV6Interface& Interface);
  void RemoveInterfaceNow(uint16_t VLANID);
  bool Resolve(TV6Interface& Interface, const TIPv4orV6Address& Address, TMACAddress& MAC, int32_t Depth);
  TV6Neighbour* FindNeighbour(TV6Interface& Interface, const TIPv4orV6Address& Address, bool Touch = true);
  TV6Neighbour* NewNeighbour(TV6Interface& Interface, const TIPv4orV6Address& Address,
                             const TIPv4orV6Address& NextHop);
  void FreeNeighbour(TV6Neighbour* Entry);
  void Solicit(TV6Interface& Interface, const TIPv4orV6Address& Target);
  void Advertise(TV6Interface& Interface, const TMACAddress& DestinationMAC,
                 const TIPv4orV6Address& Destination);
  uint32_t NextRandom();

  const std::atomic<uint32_t>* FTick;
  uint32_t FRandom;
  std::array<TV6Interface*, 4096> FByVLAN{};
  std::vector<std::unique_ptr<TV6Interface>> FInterfaces; // in the order they came
  T128BitCache FAddressInterfaces;
  // Neighbour entries come from chunks kept for the resolver's life.
  std::vector<std::unique_ptr<TV6Neighbour[]>> FNeighbourChunks;
  TV6Neighbour* FFreeNeighbours = nullptr;
  TV6NeighbourObserver* FObserver = nullptr;
  std::array<uint8_t, MaxNDFrameLength> FFrame{};

  TFixedCriticalSection FPendingLock;
  std::vector<std::unique_ptr<TV6Interface>> FPendingInterfaces;
  std::vector<uint16_t> FPendingRemovals;
  TPendingRoutes FPendingRoutes;
  std::atomic<bool> FRoutesChanged{false};
  std::atomic<bool> FInterfacesAdded{false};
  std::atomic<bool> FRemovalsPending{false};
};

// Hands the ICMPv6 message of a parsed packet (L3, L4, Size) to the
// resolver, reading only inside the packet whatever its headers claimed;
// true when the resolver consumed it.
bool OfferICMPv6(TV6RouteResolver& Resolver, const TPacketBuffer& Packet, uint16_t VLAN);

} // namespace corvalin
