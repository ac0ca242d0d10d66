/*
 * Turns LAN records into lookup tables for routing and into NAT rules for the router's services.
 * The record handlers keep FRecords and pass changes through AddTables and RemoveTables, which
 * update the own-address sets, the route caches per VLAN and, through ServicesRules, the NAT
 * rules. IsLANDestination reads FRecords directly, while RouteCache and FindSegmentForAddress work
 * on the caches. FAddressCache holds plain pointers to objects FRouteCaches owns, so it must be
 * cleared when a route cache is destroyed.
 */
#include "routingcore/lannetworks.h"

#include "foundation/vlaninterfacename.h"

#include <algorithm>
#include <cstring>

namespace corvalin
{

namespace
{

constexpr uint32_t AnyAddress = 0;
constexpr uint32_t LimitedBroadcast = 0xFFFFFFFF;
constexpr uint8_t UDP = 17;

// An IPv4 address sits in the last 4 of the 16 bytes; copying them unchanged keeps network order.
uint32_t V4(const TIPv4orV6Address& Address)
{
  uint32_t value;
  std::memcpy(&value, Address.Bytes + 12, 4);
  return value;
}

// Swaps the two bytes to get network order on a little-endian host: 67 is 0x0043 and becomes
// 0x4300.
uint16_t Port(uint16_t HostOrder)
{
  return uint16_t((HostOrder >> 8) | (HostOrder << 8));
}

std::string RouteCacheName(uint16_t VLAN)
{
  return LANInterfaceName(VLAN);
}

} // namespace

TLANNetworks::TLANNetworks(int32_t LANTargetID, int32_t RouterServicesTargetID,
                           TRouteResolverThread& Resolver, TServicesNATRules& NAT, int32_t LearnLimit)
    : FLANTargetID(LANTargetID), FRouterServicesTargetID(RouterServicesTargetID), FResolver(Resolver),
      FNAT(NAT), FLearnLimit(LearnLimit)
{
  FAddressCache.SetName("LANNetworkByAddress");
}

TLANNetworks::~TLANNetworks() = default;

// The halves serve only as a key for set lookups, so their byte order does not matter as long as
// all keys are built here.
TLANNetworks::TKey128 TLANNetworks::Key128(const uint8_t* Bytes)
{
  TKey128 key;
  std::memcpy(&key.first, Bytes, 8);
  std::memcpy(&key.second, Bytes + 8, 8);
  return key;
}

bool TLANNetworks::IsRouterOwnIPv6(const uint8_t* Address) const
{
  return FRouterOwnIPv6.contains(Key128(Address));
}

bool TLANNetworks::IsLANOwnIPv6(const uint8_t* Address) const
{
  return FLANOwnIPv6.contains(Key128(Address));
}

const TLANNetworkEntry* TLANNetworks::SegmentRecord(uint32_t Address) const
{
  // Only segment addresses store a record in the map; other own addresses hold an empty optional
  // and give null, like an unknown address.
  auto it = FRouterOwnIPv4.find(Address);
  return it != FRouterOwnIPv4.end() && it->second ? &*it->second : nullptr;
}

std::vector<TServicesForwardingRule> TLANNetworks::ForwardingRules(const TLANNetworkEntry& Record) const
{
  switch (Record.Kind)
  {
  case lkMainIPv4:
  case lkZeroconfIPv4:
    // The two limited broadcast rules keep their port, 67 or 5000. The router's own address is
    // forwarded for any port and protocol, the network's broadcast address for UDP only.
    return {{LimitedBroadcast, Port(67), UDP, Port(67), 0},
            {LimitedBroadcast, Port(5000), UDP, Port(5000), 0},
            {V4(Record.Address), 0, 0, 0, 0},
            {V4(Record.Broadcast), 0, UDP, 0, 0}};
  case lkIPv4Alias:
    return {{V4(Record.Address), 0, 0, 0, 0}, {V4(Record.Broadcast), 0, UDP, 0, 0}};
  case lkSegmentAddress:
    return {{V4(Record.Address), 0, 0, 0, Record.VLANID}};
  default:
    return {};
  }
}

void TLANNetworks::EnsureRouteCache(uint16_t VLAN)
{
  for (const auto& cache : FRouteCaches)
    if (cache->VLANID() == VLAN)
      return;
  FRouteCaches.push_back(
      std::make_unique<TMinimalRouteARPCache>(RouteCacheName(VLAN), FResolver, VLAN, FLearnLimit));
}

void TLANNetworks::ReleaseRouteCache(uint16_t VLAN)
{
  const auto removed =
      std::erase_if(FRouteCaches, [&](const auto& Cache) { return Cache->VLANID() == VLAN; });
  // The address cache may still point at the destroyed route cache, so it is emptied before the
  // next lookup can return such a pointer.
  if (removed > 0)
    FAddressCache.Clear();
}

void TLANNetworks::AddTables(const TLANNetworkEntry& Record)
{
  const uint32_t address = V4(Record.Address);
  auto addNetwork = [&]
  {
    if (Record.NetworkOnly)
      return;
    FLANOwnIPv4.insert(V4(Record.Network));
    FLANOwnIPv4.insert(V4(Record.Broadcast));
  };
  switch (Record.Kind)
  {
  case lkMainIPv4:
  case lkZeroconfIPv4:
    FLANHasIPv4 = true;
    // RemoveTables leaves these two addresses, FLANHasIPv4 and the cache of VLAN 0 in place when
    // the record goes.
    FLANOwnIPv4.insert(AnyAddress);
    FLANOwnIPv4.insert(LimitedBroadcast);
    FRouterOwnIPv4.emplace(address, std::nullopt);
    addNetwork();
    EnsureRouteCache(0);
    break;
  case lkIPv4Alias:
    FRouterOwnIPv4.emplace(address, std::nullopt);
    addNetwork();
    if (Record.VLANID != 0)
      EnsureRouteCache(Record.VLANID);
    break;
  case lkIPv6Alias:
    FRouterOwnIPv6.insert(Key128(Record.Address.Bytes));
    break;
  case lkSegmentAddress:
  {
    TLANNetworkEntry segment;
    segment.Kind = lkSegmentAddress;
    segment.Address = Record.Address;
    segment.Network = AndAddress(Record.Address, Record.Mask);
    segment.VLANID = Record.VLANID;
    // Assignment replaces an existing entry, whereas the emplace calls for other kinds leave one
    // untouched.
    FRouterOwnIPv4[address] = segment;
    break;
  }
  default:
    break;
  }
  ServicesRules(&Record, true);
}

void TLANNetworks::RemoveTables(const TLANNetworkEntry& Record, std::optional<uint16_t> KeepCacheOf)
{
  const uint32_t address = V4(Record.Address);
  auto removeNetwork = [&]
  {
    FLANOwnIPv4.erase(V4(Record.Network));
    FLANOwnIPv4.erase(V4(Record.Broadcast));
  };
  switch (Record.Kind)
  {
  case lkMainIPv4:
  case lkZeroconfIPv4:
    FRouterOwnIPv4.erase(address);
    removeNetwork();
    break;
  case lkIPv4Alias:
  {
    FRouterOwnIPv4.erase(address);
    removeNetwork();
    // The caller must have erased the record from FRecords already, or it would count as a user of
    // its own VLAN and the route cache would never be released.
    const bool stillUsed = std::any_of(FRecords.begin(), FRecords.end(),
                                       [&](const TLANNetworkEntry& R)
                                       { return R.Kind == Record.Kind && R.VLANID == Record.VLANID; });
    // An empty KeepCacheOf differs from every VLAN ID, so it protects no cache.
    if (Record.VLANID != 0 && !stillUsed && KeepCacheOf != Record.VLANID)
      ReleaseRouteCache(Record.VLANID);
    break;
  }
  case lkIPv6Alias:
    FRouterOwnIPv6.erase(Key128(Record.Address.Bytes));
    break;
  case lkSegmentAddress:
    FRouterOwnIPv4.erase(address);
    break;
  default:
    break;
  }
  ServicesRules(&Record, false);
}

void TLANNetworks::ServicesRules(const TLANNetworkEntry* Record, bool Add)
{
  if (Record == nullptr)
  {
    // Address 0 means no services address is set, so there is no rule onto itself to add or
    // remove.
    if (FServicesAddress == AnyAddress)
      return;
    const TServicesForwardingRule itself{FServicesAddress, 0, 0, 0, 0};
    if (Add)
      FNAT.AddForwardingRule(itself, FServicesAddress);
    else
      FNAT.RemoveForwardingRule(itself, FServicesAddress);
    return;
  }
  // Only main and zeroconf addresses become a source for what the services send; aliases and
  // segment addresses get forwarding rules alone.
  if (Record->Kind == lkMainIPv4 || Record->Kind == lkZeroconfIPv4)
  {
    if (Add)
      FNAT.AddSourceRule(FServicesAddress, V4(Record->Address));
    else
      FNAT.RemoveSourceRule(FServicesAddress, V4(Record->Address));
  }
  for (const auto& rule : ForwardingRules(*Record))
  {
    if (Add)
      FNAT.AddForwardingRule(rule, FServicesAddress);
    else
      FNAT.RemoveForwardingRule(rule, FServicesAddress);
  }
}

void TLANNetworks::SetServicesAddress(uint32_t Address)
{
  if (Address == FServicesAddress)
    return;
  // Rules are removed with the same services address they were added with, so all of them must go
  // before FServicesAddress changes and come back after it.
  for (const auto& record : FRecords)
    ServicesRules(&record, false);
  ServicesRules(nullptr, false);
  if (FServicesAddress != AnyAddress)
    FRouterOwnIPv4.erase(FServicesAddress);
  FServicesAddress = Address;
  if (Address != AnyAddress)
    FRouterOwnIPv4.emplace(Address, std::nullopt);
  ServicesRules(nullptr, true);
  for (const auto& record : FRecords)
    ServicesRules(&record, true);
}

void TLANNetworks::OnLANNetworkAdded(const TLANNetworkEntry& Record)
{
  FReopenWanted = true;
  FRecords.push_back(Record);
  AddTables(Record);
}

void TLANNetworks::OnLANNetworkRemoved(const TLANNetworkEntry& Record)
{
  FReopenWanted = true;
  if (auto it = std::find(FRecords.begin(), FRecords.end(), Record); it != FRecords.end())
    FRecords.erase(it);
  RemoveTables(Record, std::nullopt);
}

void TLANNetworks::OnLANNetworkReplaced(const TLANNetworkEntry& Old, const TLANNetworkEntry& New)
{
  FReopenWanted = true;
  auto it = std::find(FRecords.begin(), FRecords.end(), Old);
  if (it != FRecords.end())
    FRecords.erase(it);
  // An alias that stays on its VLAN keeps what that VLAN's cache learned.
  std::optional<uint16_t> keep;
  if (Old.Kind == lkIPv4Alias && New.Kind == lkIPv4Alias && Old.VLANID == New.VLANID)
    keep = Old.VLANID;
  RemoveTables(Old, keep);
  FRecords.push_back(New);
  AddTables(New);
}

void TLANNetworks::OnInterfaceState(uint8_t Attribute, uint32_t Flags)
{
  if (Attribute != LANInterfaceAttribute)
    return;
  // All four flags follow the new word, so a missing bit clears its flag: 20 is 4 + 16 and sets
  // route-back and the VLAN-to-tunnel flag while clearing the other two.
  FAllowRouteBack = (Flags & LANFlagAllowRouteBack) != 0;
  FRouteFilter = (Flags & LANFlagRouteFilter) != 0;
  FAllVLANsMayTalkToSeg0Tunnels = (Flags & LANFlagAllVLANsMayTalkToSeg0Tunnels) != 0;
  FLogRouteBackDrops = (Flags & LANFlagLogRouteBackDrops) != 0;
}

bool TLANNetworks::IsLANDestination(const TFlowKey& Key, int32_t SourceTarget) const
{
  // The services' own broadcasts and network addresses are the LAN's; their
  // packets to LAN hosts go on to the network tests like everyone's.
  if (SourceTarget == FRouterServicesTargetID)
  {
    uint32_t destination;
    std::memcpy(&destination, Key.DestinationAddress + 12, 4);
    if ((Key.Family == 4 && IsLANOwnIPv4(destination)) ||
        (Key.Family == 6 && IsLANOwnIPv6(Key.DestinationAddress)))
      return true;
  }
  TIPv4orV6Address destination;
  std::memcpy(destination.Bytes, Key.DestinationAddress, 16);
  // Records marked NetworkOnly are routes and never make a destination count as lying on the LAN.
  auto inNetwork = [&](const TLANNetworkEntry& R)
  { return !R.NetworkOnly && AddressInNetworkPtr(destination, R.Mask, R.Network); };
  // The packet's own segment is tried first; a match there needs no permission from the flags.
  for (const auto& record : FRecords)
    if (record.VLANID == Key.Segment && inNetwork(record))
      return true;
  // A packet from a VLAN on the LAN port stops here unless the flag opens the other networks to
  // it. Packets from other sources go on to the wider test.
  if (SourceTarget == FLANTargetID && Key.Segment != 0 && !FAllVLANsMayTalkToSeg0Tunnels)
    return false;
  // Segment 0 may match the network of any VLAN, other segments only untagged ones. A tunnel
  // packet in segment 5 thus reaches a network of VLAN 0 but not one of VLAN 7.
  for (const auto& record : FRecords)
    if ((Key.Segment == 0 || record.VLANID == 0) && inNetwork(record))
      return true;
  return false;
}

TMinimalRouteARPCache* TLANNetworks::RouteCache(uint16_t VLAN)
{
  for (size_t i = 0; i < FRouteCaches.size(); ++i)
    if (FRouteCaches[i]->VLANID() == VLAN)
    {
      // Moves the hit to the front and keeps the order of the rest: with i = 2, caches A, B, C
      // become C, A, B. The objects themselves stay put, so pointers handed out earlier remain
      // valid.
      std::rotate(FRouteCaches.begin(), FRouteCaches.begin() + i, FRouteCaches.begin() + i + 1);
      return FRouteCaches.front().get();
    }
  return nullptr;
}

TMinimalRouteARPCache* TLANNetworks::FindSegmentForAddress(uint32_t Address)
{
  void* value = nullptr;
  if (FAddressCache.TryGetValue(int32_t(Address), value))
    return static_cast<TMinimalRouteARPCache*>(value);
  TMinimalRouteARPCache* found = nullptr;
  // If several VLANs hold the address, the one RouteCache used most recently wins and is then
  // remembered.
  for (const auto& cache : FRouteCaches)
    if (cache->IsRoutable(Address))
    {
      found = cache.get();
      break;
    }
  // A miss is not remembered, so a VLAN added later is found without clearing the address cache.
  if (found == nullptr)
    return nullptr;
  FAddressCache.Add(int32_t(Address), found);
  // Entry 8193 pushes the oldest one out, which holds the cache at AddressCacheLimit.
  if (FAddressCache.Count() > AddressCacheLimit)
    FAddressCache.RemoveOldest();
  return found;
}

std::vector<TLANNetworkAddress> TLANNetworks::LANNetworks()
{
  std::vector<TLANNetworkAddress> out;
  for (const auto& record : FRecords)
    out.push_back({record.Address, record.Broadcast, record.Kind, record.VLANID});
  return out;
}

} // namespace corvalin
