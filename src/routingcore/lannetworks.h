// The routing core's view of the LAN: which addresses belong to the router,
// which networks lie directly on the LAN port and its VLANs, one next-hop
// front cache per VLAN, and the LAN interface's flags. The LAN settings
// publish one record per LAN address, alias and route, and the LAN
// interface's flag bits; the handlers below turn them into these tables and
// into the services-side NAT rules that let the router's own services (bound
// to the tun0 address) answer on the LAN addresses. Every change of the list
// asks for a reopen of the LAN port, so its receive filter always covers the
// current addresses.
//
// Routing core thread only (the handlers run in its tick); no locks. The
// lookups used per packet allocate nothing.
#pragma once

#include "foundation/ipaddress.h"
#include "routingcore/flowkey.h"
#include "routingcore/lanport.h"
#include "routingcore/routeresolver.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace corvalin
{

enum TLANNetworkKind : uint8_t
{
  lkMainIPv4 = 0,
  lkMainIPv6 = 1,
  lkZeroconfIPv4 = 2,
  lkIPv4Alias = 3,
  lkIPv6Alias = 4,
  lkRoute = 5,
  lkRoute2 = 6,
  lkSegmentAddress = 7, // the router's address in a tunnel segment
};

// One record of the LAN network list as the LAN settings publish it.
struct TLANNetworkEntry
{
  uint8_t Kind = lkMainIPv4;
  TIPv4orV6Address Address{};
  TIPv4orV6Address Network{};
  TIPv4orV6Address Mask{};
  TIPv4orV6Address Broadcast{};
  TIPv4orV6Address Gateway{}; // 0 when the network has none
  uint16_t VLANID = 0;        // the segmentation ID for kind 7
  bool NetworkOnly = false;   // a route, not an own host address

  bool IsIPv4Address() const { return Kind == lkMainIPv4 || Kind == lkZeroconfIPv4 || Kind == lkIPv4Alias; }
  bool operator==(const TLANNetworkEntry&) const = default;
};

// The interface state record of the LAN interface and its flag bits.
inline constexpr uint8_t LANInterfaceAttribute = 3;
inline constexpr uint32_t LANFlagAllowRouteBack = 4;
inline constexpr uint32_t LANFlagRouteFilter = 8;
inline constexpr uint32_t LANFlagAllVLANsMayTalkToSeg0Tunnels = 16;
inline constexpr uint32_t LANFlagLogRouteBackDrops = 32;

// A port forwarding rule towards the services address: {Address, Port,
// Protocol} to {services, NewPort}; ports in network order, 0 = any.
struct TServicesForwardingRule
{
  uint32_t Address;
  uint16_t Port;
  uint8_t Protocol; // 0 = any
  uint16_t NewPort;
  uint16_t SegmentationID;
  auto operator<=>(const TServicesForwardingRule&) const = default;
};

// The services-side source NAT and port forwarder; the routing core thread
// gives its own processors, tests record. A duplicate rule is refused by the
// processor and dropped there.
class TServicesNATRules
{
public:
  virtual ~TServicesNATRules() = default;
  // What the services send from their address leaves the LAN from NewSource.
  virtual void AddSourceRule(uint32_t ServicesAddress, uint32_t NewSource) = 0;
  virtual void RemoveSourceRule(uint32_t ServicesAddress, uint32_t NewSource) = 0;
  virtual void AddForwardingRule(const TServicesForwardingRule& Rule, uint32_t ServicesAddress) = 0;
  virtual void RemoveForwardingRule(const TServicesForwardingRule& Rule, uint32_t ServicesAddress) = 0;
};

class TLANNetworks : public TLANNetworkSource
{
public:
  static constexpr int32_t AddressCacheLimit = 8192;

  TLANNetworks(int32_t LANTargetID, int32_t RouterServicesTargetID, TRouteResolverThread& Resolver,
               TServicesNATRules& NAT, int32_t LearnLimit = 1 << 30);
  ~TLANNetworks() override;

  // The tun0 address (network order) the services NAT rules lead to. It is
  // one of the router's own addresses, reached from the LAN and the tunnels
  // as it is: a forwarding rule onto itself keeps a connection's answers
  // from being sent from the LAN address instead. The rules of the records
  // known already follow a new address.
  void SetServicesAddress(uint32_t Address);

  void OnLANNetworkAdded(const TLANNetworkEntry& Record);
  void OnLANNetworkRemoved(const TLANNetworkEntry& Record);
  void OnLANNetworkReplaced(const TLANNetworkEntry& Old, const TLANNetworkEntry& New);
  // Added and replaced records of the interface notification; removal
  // changes nothing.
  void OnInterfaceState(uint8_t Attribute, uint32_t Flags);

  bool IsLANDestination(const TFlowKey& Key, int32_t SourceTarget) const;
  // Addresses in network order (4 or 16 bytes).
  bool IsRouterOwnIPv4(uint32_t Address) const { return FRouterOwnIPv4.contains(Address); }
  bool IsRouterOwnIPv6(const uint8_t* Address) const;
  bool IsLANOwnIPv4(uint32_t Address) const { return FLANOwnIPv4.contains(Address); }
  bool IsLANOwnIPv6(const uint8_t* Address) const;
  void AddLANOwnIPv6(const TIPv4orV6Address& Address) { FLANOwnIPv6.insert(Key128(Address.Bytes)); }
  // The segment record of a kind-7 address; null for other own addresses.
  const TLANNetworkEntry* SegmentRecord(uint32_t Address) const;

  // The next-hop front cache of a VLAN (0: the untagged LAN); null when
  // none. The lookup makes it the most recent.
  TMinimalRouteARPCache* RouteCache(uint16_t VLAN);
  // The VLAN cache whose networks hold the address, remembered for the next
  // call; null when none does.
  TMinimalRouteARPCache* FindSegmentForAddress(uint32_t Address);

  // TLANNetworkSource: the records for the LAN port's filter.
  std::vector<TLANNetworkAddress> LANNetworks() override;
  const std::vector<TLANNetworkEntry>& Records() const { return FRecords; }

  bool LANHasIPv4() const { return FLANHasIPv4; }
  void ClearLANHasIPv4() { FLANHasIPv4 = false; }
  // True once after every change of the list.
  bool TakeReopenWanted() { return std::exchange(FReopenWanted, false); }
  bool AllowRouteBack() const { return FAllowRouteBack; }
  bool RouteFilter() const { return FRouteFilter; }
  bool AllVLANsMayTalkToSeg0Tunnels() const { return FAllVLANsMayTalkToSeg0Tunnels; }
  bool LogRouteBackDrops() const { return FLogRouteBackDrops; }
  int32_t AddressCacheCount() const { return FAddressCache.Count(); }

private:
  using TKey128 = std::pair<uint64_t, uint64_t>;
  static TKey128 Key128(const uint8_t* Bytes);

  void AddTables(const TLANNetworkEntry& Record);
  // KeepCacheOf: a VLAN whose route cache stays although the record goes.
  void RemoveTables(const TLANNetworkEntry& Record, std::optional<uint16_t> KeepCacheOf);
  std::vector<TServicesForwardingRule> ForwardingRules(const TLANNetworkEntry& Record) const;
  // The services NAT rules of a record (Add: true) or of the services
  // address itself (Record: null).
  void ServicesRules(const TLANNetworkEntry* Record, bool Add);
  void EnsureRouteCache(uint16_t VLAN);
  void ReleaseRouteCache(uint16_t VLAN);

  int32_t FLANTargetID;
  int32_t FRouterServicesTargetID;
  TRouteResolverThread& FResolver;
  TServicesNATRules& FNAT;
  int32_t FLearnLimit;
  uint32_t FServicesAddress = 0;
  std::vector<TLANNetworkEntry> FRecords; // list order
  std::map<uint32_t, std::optional<TLANNetworkEntry>> FRouterOwnIPv4;
  std::set<TKey128> FRouterOwnIPv6;
  std::set<uint32_t> FLANOwnIPv4;
  std::set<TKey128> FLANOwnIPv6;
  // Most recently used first.
  std::vector<std::unique_ptr<TMinimalRouteARPCache>> FRouteCaches;
  TIntegerCache FAddressCache; // address to its VLAN's cache
  bool FLANHasIPv4 = false;
  bool FReopenWanted = false;
  bool FAllowRouteBack = false;
  bool FRouteFilter = false;
  bool FAllVLANsMayTalkToSeg0Tunnels = false;
  bool FLogRouteBackDrops = false;
};

} // namespace corvalin
