/*
 * Keeps route pointers sorted and tells the caller when the front one changes, so that it can
 * react to a new best route. The vector gives the order and the dictionary the lookup by key; Add
 * and Remove must change both together. No route is freed here: Remove hands the stored pointer
 * back.
 */
#include "dynamicrouting/zebrametriclist.h"

#include <algorithm>

namespace corvalin
{

namespace
{

// Distance counts only between equal metrics: metric 10 with distance 200 beats metric 20 with
// distance 1.
bool BetterThan(const TZebraRoute* A, const TZebraRoute* B)
{
  if (A->Metric != B->Metric)
    return A->Metric < B->Metric;
  return A->Distance < B->Distance;
}

} // namespace

void TMetricList::Sort()
{
  std::stable_sort(FRoutes.begin(), FRoutes.end(), BetterThan);
}

bool TMetricList::Add(TZebraRoute* Route, TZebraRoute*& DisplacedBest)
{
  DisplacedBest = nullptr;
  const T512BitKey Key = ZebraRouteKey(*Route);
  if (!FRoutes.empty() && FRouteKeys.Find(Key) != nullptr)
    return false;
  TZebraRoute* const OldFirst = First();
  // Behind every route at least as good: the order a stable sort of the
  // appended list would give.
  const auto At = std::upper_bound(FRoutes.begin(), FRoutes.end(), Route, BetterThan);
  FRoutes.insert(At, Route);
  try
  {
    FRouteKeys.Insert(Key, Route);
  }
  catch (...)
  {
    // Takes the pointer out again, so a failed insert leaves no route listed without its key.
    FRoutes.erase(std::find(FRoutes.begin(), FRoutes.end(), Route));
    throw;
  }
  if (OldFirst != nullptr && First() != OldFirst)
    DisplacedBest = OldFirst;
  return true;
}

TZebraRoute* TMetricList::Remove(const TZebraRoute& Route, TZebraRoute*& NewBest)
{
  NewBest = nullptr;
  const T512BitKey Key = ZebraRouteKey(Route);
  void* Found = nullptr;
  if (!FRouteKeys.TryGetValue(Key, Found))
    return nullptr;
  auto* Stored = static_cast<TZebraRoute*>(Found);
  const auto At = std::find(FRoutes.begin(), FRoutes.end(), Stored);
  // The dictionary serves the whole table, so the key may belong to another list; nothing is
  // changed then.
  if (At == FRoutes.end())
    return nullptr;
  TZebraRoute* const OldFirst = First();
  FRoutes.erase(At);
  if (!FRoutes.empty() && First() != OldFirst)
    NewBest = First();
  FRouteKeys.Remove(Key);
  return Stored;
}

} // namespace corvalin
