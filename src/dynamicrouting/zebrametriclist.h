// The routes of one prefix of a route table, best first: ordered by metric,
// then by distance (both unsigned); routes equal in both keep the order they
// came in. Every route of a list is entered under its route key in the
// owning table's route key dictionary, which is how a route is found again
// and how a second copy of a route is refused.
#pragma once

#include "dynamicrouting/zebraroute.h"
#include "foundation/hashdictionaries.h"

#include <cstdint>
#include <vector>

namespace corvalin
{

class TMetricList
{
public:
  explicit TMetricList(T512BitDictionary& RouteKeys) : FRouteKeys(RouteKeys) {}
  TMetricList(const TMetricList&) = delete;
  TMetricList& operator=(const TMetricList&) = delete;

  int32_t Count() const { return int32_t(FRoutes.size()); }
  // Null when empty (or outside 0..Count - 1).
  TZebraRoute* First() const { return FRoutes.empty() ? nullptr : FRoutes.front(); }
  TZebraRoute* Items(int32_t Index) const
  {
    return Index >= 0 && Index < Count() ? FRoutes[size_t(Index)] : nullptr;
  }
  // Restores the order after a route's metric or distance changed in place.
  void Sort();

  // False when a route with the same key is in the list already (the list
  // keeps Route then not). DisplacedBest: the former first route when Route
  // is first now, else null.
  bool Add(TZebraRoute* Route, TZebraRoute*& DisplacedBest);
  // The stored route with Route's key, taken out of the list and the key
  // dictionary, or null. NewBest: the new first route when the first one
  // went, else null.
  TZebraRoute* Remove(const TZebraRoute& Route, TZebraRoute*& NewBest);

private:
  std::vector<TZebraRoute*> FRoutes;
  T512BitDictionary& FRouteKeys;
};

} // namespace corvalin
