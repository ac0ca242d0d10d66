// The control thread's side of the networks learnt from the peers: every
// best exchange-table route that came through a tunnel is kept here, and the
// routing core gets the whole set as a new table once per control-thread
// pass in which it changed (a burst of blocks costs one table, not one per
// route). Control thread only.
#pragma once

#include "dynamicrouting/zebraroute.h"
#include "routingcore/learntroutes.h"

#include <array>
#include <cstdint>
#include <set>

namespace corvalin
{

class TLearntRouteBook
{
public:
  explicit TLearntRouteBook(TLearntRouteExchange& Exchange) : FExchange(Exchange) {}

  // A peer route became best (Added) or stopped being best. Past
  // TLearntRouteTable::MaxRoutes further routes are refused (logged once
  // until the book has room again).
  void RouteChanged(const TZebraRoute& Route, bool Added);
  // Hands a new table to the routing core when the book changed since the
  // last one (or always, when Force).
  void PublishIfChanged(bool Force = false);
  size_t Size() const { return FRoutes.size(); }
  // Every route forgotten and the empty table handed over (the stop).
  void Clear();

private:
  // Ordered so that two tunnels' routes for one network lie side by side,
  // the lower target id first (that one is in force).
  using TKey = std::array<uint8_t, 24>; // family, network, length, VLAN, target
  static TKey KeyOf(const TZebraRoute& Route);

  TLearntRouteExchange& FExchange;
  std::set<TKey> FRoutes;
  bool FChanged = false;
  bool FFullLogged = false;
};

} // namespace corvalin
