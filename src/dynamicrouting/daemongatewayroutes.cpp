/*
 * Mirrors gateway routes into the route resolver and the LAN network list, and remembers in
 * FRoutes what was given for each so that it can be taken back exactly. The resolver gets its
 * route at once, while the list record may have to wait. FWaiting counts the entries without a
 * record, and PublishWaiting tries those again.
 */
#include "dynamicrouting/daemongatewayroutes.h"

#include "appliance/lanrecord.h"
#include "foundation/log.h"
#include "foundation/sharedlistmanager.h"
#include "foundation/sharedmessageclient.h"
#include "foundation/vlaninterfacename.h"
#include "routingcore/routeresolver.h"

#include <arpa/inet.h>

#include <cstring>

namespace corvalin
{

std::string TDaemonGatewayRoutes::InterfaceName(uint16_t VLAN)
{
  return LANInterfaceName(VLAN);
}

void TDaemonGatewayRoutes::SetLANList(TSharedListManager* List, TSharedMessageClient* Client)
{
  if (Client == FLANClient)
    return;
  // Record ids belong to the client that published them, so the old client deletes its records
  // before it is replaced. Every entry then counts as waiting.
  for (auto& Entry : FRoutes)
    if (Entry.second.RecordID >= 0 && FLANClient != nullptr)
    {
      FLANClient->DeleteItem(Entry.second.RecordID);
      Entry.second.RecordID = -1;
    }
  FLANList = Client != nullptr ? List : nullptr;
  // Client and list are set or null together, so Publish needs to test only the client.
  FLANClient = FLANList != nullptr ? Client : nullptr;
  FWaiting = FRoutes.size();
  PublishWaiting();
}

void TDaemonGatewayRoutes::PublishWaiting()
{
  if (FWaiting == 0 || FLANClient == nullptr)
    return;
  for (auto& Entry : FRoutes)
    Publish(Entry.second);
}

void TDaemonGatewayRoutes::RouteChanged(const TZebraRoute& Route, bool Added)
{
  // A gateway on another interface than the LAN's (a WAN, tun0) is no LAN
  // next hop: such a route stays the kernel's alone.
  if (!IsIPv4ZebraRoute(Route) || IsZeroAddress(Route.Gateway) || Route.PrefixLength > 32 ||
      Route.VLANID == ZebraNoVLAN)
    return;
  const T512BitKey Key = ZebraRouteKey(Route);
  const auto It = FRoutes.find(Key);
  if (!Added)
  {
    if (It == FRoutes.end())
      return;
    Withdraw(It->second);
    FRoutes.erase(It);
    return;
  }
  // A route already known is ignored, so the resolver route and the waiting count are not doubled.
  if (It != FRoutes.end())
    return;
  TGiven Given{};
  Given.Mask = Route.PrefixLength == 0 ? 0 : htonl(~(0xFFFFFFFFu >> Route.PrefixLength) & 0xFFFFFFFFu);
  Given.Network = ZebraIPv4Value(Route.Network) & Given.Mask;
  Given.Gateway = ZebraIPv4Value(Route.Gateway);
  Given.VLAN = Route.VLANID;
  Given.RecordID = -1;
  if (FResolver != nullptr)
    FResolver->AddRoute(InterfaceName(Given.VLAN), Given.Network, Given.Mask, Given.Gateway);
  // Counted as waiting first, since Publish takes one off when it succeeds. It works on the entry
  // in the map, where the record id must be kept.
  ++FWaiting;
  Publish(FRoutes.emplace(Key, Given).first->second);
}

void TDaemonGatewayRoutes::Publish(TGiven& Given)
{
  if (FLANClient == nullptr || Given.RecordID >= 0)
    return;
  // Taking an item waits while none is free: never on this thread.
  int32_t ID = -1;
  // With 16 records free none is taken, with 17 one is.
  void* Item = FLANList->FreeItemCount() > ReservedRecords ? FLANClient->NewItem(ID) : nullptr;
  if (Item == nullptr)
  {
    if (!FStarved)
      LogFmt(lsWarning, "[Dynamic Routing] No free LAN network record for the route to ",
             IPv4ToStr(Given.Network), " via ", IPv4ToStr(Given.Gateway),
             ": traffic from the tunnels to it waits before it is sent to the LAN");
    FStarved = true;
    return;
  }
  FStarved = false;
  --FWaiting;
  TLANRecord Record{};
  Record.Kind = lrIPv4Route;
  Record.Network = IPv4ToAddress(Given.Network);
  Record.Mask = IPv4ToAddress(Given.Mask);
  Record.LastAddress = IPv4ToAddress(Given.Network | ~Given.Mask);
  Record.Gateway = IPv4ToAddress(Given.Gateway);
  Record.VLANId = Given.VLAN;
  Record.DynamicRouting = 1;
  // The record is filled completely before PublishItem hands it out.
  std::memcpy(Item, &Record, sizeof Record);
  FLANClient->PublishItem(ID);
  Given.RecordID = ID;
}

void TDaemonGatewayRoutes::Withdraw(TGiven& Given)
{
  if (FResolver != nullptr)
    FResolver->DeleteRoute(InterfaceName(Given.VLAN), Given.Network, Given.Mask, Given.Gateway);
  // An entry without a record was still counted as waiting, so the count drops instead.
  if (FLANClient != nullptr && Given.RecordID >= 0)
    FLANClient->DeleteItem(Given.RecordID);
  else if (FWaiting > 0)
    --FWaiting;
  Given.RecordID = -1;
}

void TDaemonGatewayRoutes::Clear()
{
  for (auto& Entry : FRoutes)
    Withdraw(Entry.second);
  FRoutes.clear();
  FWaiting = 0;
}

} // namespace corvalin
