// A walk over a collection's items under the collection's lock, which it
// gives back however the walk ends (break, return, exception), so a walk can
// never leave a list locked for every later walker:
//
//   for (TRouterLANAlias* Alias : TItemWalk(*Aliases))
//     if (...) return ...;
//
// The item type follows from a typed collection (TConfigurableCollectionOf
// and the settings lists built on it); an untyped collection gives
// TConfigurableCollectionItem. The lock is re-entrant: the walking thread may
// take it again, other threads wait until the walk ends.
#pragma once

#include "config/configurablecollection.h"

#include <cstddef>
#include <iterator>

namespace corvalin
{

template <typename TItem = TConfigurableCollectionItem>
class TItemWalk
{
public:
  explicit TItemWalk(const TConfigurableCollection& Collection)
      : FCollection(Collection), FFirst(static_cast<TItem*>(Collection.GetFirst()))
  {
  }
  ~TItemWalk() { FCollection.EndIteration(); }
  TItemWalk(const TItemWalk&) = delete;
  TItemWalk& operator=(const TItemWalk&) = delete;

  class TIterator
  {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = TItem*;
    using difference_type = std::ptrdiff_t;
    using pointer = TItem**;
    using reference = TItem*;

    TIterator(const TConfigurableCollection& Collection, TItem* Item) : FCollection(&Collection), FItem(Item)
    {
    }
    TItem* operator*() const { return FItem; }
    TIterator& operator++()
    {
      FItem = static_cast<TItem*>(FCollection->GetNext(FItem));
      return *this;
    }
    bool operator==(const TIterator& Other) const { return FItem == Other.FItem; }

  private:
    const TConfigurableCollection* FCollection;
    TItem* FItem;
  };

  TIterator begin() const { return {FCollection, FFirst}; }
  TIterator end() const { return {FCollection, nullptr}; }

private:
  const TConfigurableCollection& FCollection;
  TItem* FFirst;
};

template <typename TItem, typename TBase>
TItemWalk(const TConfigurableCollectionOf<TItem, TBase>&) -> TItemWalk<TItem>;
TItemWalk(const TConfigurableCollection&)->TItemWalk<TConfigurableCollectionItem>;

} // namespace corvalin
