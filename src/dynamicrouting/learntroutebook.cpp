/*
 * Keeps the routes learnt from peers as an ordered set of packed 24-byte keys and hands the whole
 * set on as a new table. RouteChanged packs a route with KeyOf and marks the book changed;
 * PublishIfChanged unpacks the keys in order, so both must agree on the byte layout.
 */
#include "dynamicrouting/learntroutebook.h"

#include "foundation/log.h"

#include <cstring>
#include <vector>

namespace corvalin
{

TLearntRouteBook::TKey TLearntRouteBook::KeyOf(const TZebraRoute& Route)
{
  TKey key{};
  key[0] = IsIPv4ZebraRoute(Route) ? 4 : 6;
  std::memcpy(key.data() + 1, Route.Network.Bytes, 16);
  key[17] = uint8_t(Route.PrefixLength > 255 ? 255 : Route.PrefixLength);
  key[18] = uint8_t(Route.VLANID >> 8);
  key[19] = uint8_t(Route.VLANID);
  // Big-endian with the sign bit flipped, so the order is the numeric one.
  const uint32_t target = uint32_t(Route.TargetID) ^ 0x80000000u;
  // Target -1 becomes 0x7fffffff and 0 becomes 0x80000000, so comparing bytes puts -1 before 0.
  for (int32_t i = 0; i < 4; ++i)
    key[20 + i] = uint8_t(target >> (24 - 8 * i));
  return key;
}

void TLearntRouteBook::RouteChanged(const TZebraRoute& Route, bool Added)
{
  const TKey key = KeyOf(Route);
  if (!Added)
  {
    // Removing a route that was never kept, such as one refused by a full book, must not cause a
    // new table.
    if (FRoutes.erase(key) == 0)
      return;
    FChanged = true;
    if (FRoutes.size() < TLearntRouteTable::MaxRoutes)
      FFullLogged = false;
    return;
  }
  if (FRoutes.count(key) != 0)
    return;
  if (FRoutes.size() >= TLearntRouteTable::MaxRoutes)
  {
    if (!FFullLogged)
      LogFmt(lsWarning, "[Dynamic Routing] ", TLearntRouteTable::MaxRoutes,
             " networks learnt from peers: traffic to ", ZebraNetworkText(Route),
             " and further networks is not sent into the tunnels they came from");
    FFullLogged = true;
    // A refused route is not remembered. It enters the book only if it is reported as added again
    // once there is room.
    return;
  }
  FRoutes.insert(key);
  FChanged = true;
}

void TLearntRouteBook::PublishIfChanged(bool Force)
{
  if (!FChanged && !Force)
    return;
  std::vector<TLearntRoute> routes;
  routes.reserve(FRoutes.size());
  for (const TKey& key : FRoutes)
  {
    TLearntRoute route;
    route.IPv6 = key[0] == 6;
    std::memcpy(route.Network.Bytes, key.data() + 1, 16);
    route.PrefixLength = key[17];
    route.VLANID = uint16_t((key[18] << 8) | key[19]);
    uint32_t target = 0;
    for (int32_t i = 0; i < 4; ++i)
      target = (target << 8) | key[20 + i];
    route.Target = int32_t(target ^ 0x80000000u);
    routes.push_back(route);
  }
  FExchange.Publish(std::make_unique<TLearntRouteTable>(routes));
  FChanged = false;
}

void TLearntRouteBook::Clear()
{
  FRoutes.clear();
  FFullLogged = false;
  // Forced, because clearing the set does not raise FChanged.
  PublishIfChanged(true);
}

} // namespace corvalin
