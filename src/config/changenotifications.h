// The two process-wide change registries user interfaces subscribe to: one
// hears of every configurable object where a change happened, the other of
// items added to and about to be deleted from collections. Subscribers are
// called synchronously on the changing thread, in subscription order, and
// are identified by their procedure alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace corvalin
{

class TConfigurableBase;
class TConfigurableCollection;
class TConfigurableCollectionItem;

enum TCollectionChangeKind : int32_t
{
  cnAdded = 0,
  cnExtracting = 1,
  cnDeleting = 2,
};

using TObjectChangeProcedure = void (*)(void* Data, TConfigurableBase* ChangedObject);
using TCollectionChangeProcedure = void (*)(void* Data, TConfigurableCollection* Collection,
                                            TConfigurableCollectionItem* Item, TCollectionChangeKind Kind);

// Notify reads a snapshot of the list, so a subscriber may come or go while
// another thread notifies.
template <typename TProcedure>
class TChangeSubscribers
{
public:
  // False, with nothing changed, when Procedure is subscribed already.
  bool Subscribe(TProcedure Procedure, void* Data)
  {
    std::shared_ptr<const TList> Old = FList.load(std::memory_order_acquire);
    for (;;)
    {
      for (auto& S : *Old)
        if (S.first == Procedure)
          return false;
      auto New = std::make_shared<TList>(*Old);
      New->emplace_back(Procedure, Data);
      if (FList.compare_exchange_weak(Old, std::shared_ptr<const TList>(std::move(New)),
                                      std::memory_order_acq_rel))
        return true;
    }
  }

  void Unsubscribe(TProcedure Procedure)
  {
    std::shared_ptr<const TList> Old = FList.load(std::memory_order_acquire);
    for (;;)
    {
      auto New = std::make_shared<TList>();
      for (auto& S : *Old)
        if (S.first != Procedure)
          New->push_back(S);
      if (New->size() == Old->size())
        return;
      if (FList.compare_exchange_weak(Old, std::shared_ptr<const TList>(std::move(New)),
                                      std::memory_order_acq_rel))
        return;
    }
  }

  int32_t Count() const { return static_cast<int32_t>(FList.load(std::memory_order_acquire)->size()); }

protected:
  template <typename... TArgs>
  void NotifyAll(TArgs... Args) const
  {
    std::shared_ptr<const TList> Snapshot = FList.load(std::memory_order_acquire);
    for (auto& S : *Snapshot)
      S.first(S.second, Args...);
  }

private:
  using TList = std::vector<std::pair<TProcedure, void*>>;
  std::atomic<std::shared_ptr<const TList>> FList{std::make_shared<const TList>()};
};

class TObjectChangeNotifications : public TChangeSubscribers<TObjectChangeProcedure>
{
public:
  void Notify(TConfigurableBase* Object) const { NotifyAll(Object); }
};

class TCollectionChangeNotifications : public TChangeSubscribers<TCollectionChangeProcedure>
{
public:
  void Notify(TConfigurableCollection* Collection, TConfigurableCollectionItem* Item,
              TCollectionChangeKind Kind) const
  {
    NotifyAll(Collection, Item, Kind);
  }
};

TObjectChangeNotifications& ObjectChangeNotifications();
TCollectionChangeNotifications& CollectionChangeNotifications();

} // namespace corvalin
