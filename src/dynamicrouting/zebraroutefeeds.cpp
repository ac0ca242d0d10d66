/*
 * Converts a LAN record or a routing rule record into a route for the exchange table. Both
 * converters judge the record first and reset and fill Route only once it qualifies, so after a
 * false result the caller's Route is unchanged. They share the mask check and the eth0 gateway
 * helper and keep no state between calls.
 */
#include "dynamicrouting/zebraroutefeeds.h"

#include "dynamicrouting/zebraroutetypes.h"

namespace corvalin
{

namespace
{

// The prefix length of Mask within its family; -1 when it is none.
int32_t PrefixOfMask(const TIPv4orV6Address& Mask, bool IPv6)
{
  const int32_t Length = IPv6 ? MaskPtrToPrefixLength(Mask) : IPv4MaskToPrefixLength(ZebraIPv4Value(Mask));
  // Lengths outside the family's range become -1 too, so the callers need to test only for the
  // sign or zero.
  return Length >= 0 && Length <= (IPv6 ? 128 : 32) ? Length : -1;
}

void SetEth0Gateway(TZebraRoute& Route, const TZebraLocalInterface& Eth0)
{
  if (Route.Family == 2)
    SetZebraIPv4Value(Route.Gateway, Eth0.IPv4Address);
  else
    Route.Gateway = Eth0.IPv6Address;
}

} // namespace

bool ZebraRouteOfLANRecord(const TLANRecord& Record, const TZebraLocalInterface& Eth0, int32_t LANTargetID,
                           TZebraRoute& Route)
{
  bool IPv6 = false;
  switch (Record.Kind)
  {
  case lrMainAddress:
  case lrIPv4Alias:
  case lrIPv4Route:
  case lrVPNClient:
    break;
  case lrMainAddressV6:
  case lrIPv6Alias:
  case lrIPv6Route:
    IPv6 = true;
    break;
  default:
    return false;
  }
  const int32_t Length = PrefixOfMask(Record.Mask, IPv6);
  if (Length < 0)
    return false;
  Route = TZebraRoute{};
  Route.Network = Record.Network;
  Route.PrefixLength = uint16_t(Length);
  Route.Family = IPv6 ? 10 : 2;
  Route.Metric = Record.Kind == lrIPv4Route || Record.Kind == lrIPv6Route ? 1 : 0;
  // Only additional routes bring a gateway of their own; the other kinds point at eth0's address
  // of the same family.
  if (Record.Kind == lrIPv4Route || Record.Kind == lrIPv6Route)
    Route.Gateway = Record.Gateway;
  else
    SetEth0Gateway(Route, Eth0);
  Route.InterfaceIndex = uint32_t(Eth0.KernelIndex);
  Route.SAFI = 1;
  Route.RouteType = zrCorvalin;
  Route.TargetID = LANTargetID;
  Route.Distributed = Record.DynamicRouting != 0 ? ZebraDistributed : 0;
  Route.VLANID = Record.VLANId;
  return true;
}

int32_t ZebraInterfaceVLANOfLANRecord(const TLANRecord& Record)
{
  // An alias with VLANId 20 gives 20, a VPN client network with VLANId 20 gives 0; the route built
  // above keeps the 20 in both cases.
  return Record.Kind == lrVPNClient ? 0 : Record.VLANId;
}

bool ZebraRouteOfRoutingRule(const TRuleMatchRecord& Record, const TZebraLocalInterface& Eth0,
                             TZebraRoute& Route)
{
  if (Record.IPAddressKind != caDestination || Record.IPProtocolKind != 0 || Record.TCPUDPPortKind != 0 ||
      Record.SizeKind != 0 || Record.TOSKind != 0 || Record.ResultID < 0)
    return false;
  const bool IPv6 = !IsIPv4Address(Record.NetworkAddress);
  const int32_t Length = PrefixOfMask(Record.NetworkMask, IPv6);
  // Unlike a LAN record, a rule with prefix length 0 is refused here, so a match-everything rule
  // never becomes a default route.
  if (Length <= 0 || IsZeroAddress(Record.NetworkAddress))
    return false;
  Route = TZebraRoute{};
  Route.Network = Record.NetworkAddress;
  Route.PrefixLength = uint16_t(Length);
  Route.Family = IPv6 ? 10 : 2;
  SetEth0Gateway(Route, Eth0);
  Route.Distributed = Record.Distribute != 0 ? ZebraDistributed : 0;
  Route.TargetID = Record.ResultID;
  Route.InterfaceIndex = uint32_t(Eth0.KernelIndex);
  Route.RouteType = zrCorvalin;
  Route.SAFI = 1;
  Route.VLANID = uint16_t(Record.VLANId);
  return true;
}

} // namespace corvalin
