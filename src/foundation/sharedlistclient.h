// The subscriber's client: keeps the items it received, in arrival order, in
// a list its thread reads in place. With KeepOwnItems the items this client
// publishes itself join the list as well.
#pragma once

#include "foundation/sharedmessageclient.h"

#include <cstdint>
#include <vector>

namespace corvalin
{

class TSharedListClient : public TSharedMessageClient
{
public:
  TSharedListClient(TSharedListManager* Manager, bool KeepOwnItems);
  // Gives back every listed item (only while subscribed). Does not
  // unsubscribe.
  ~TSharedListClient() override;

  void PublishItem(int32_t Id) override;
  void DeleteItem(int32_t Id) override;
  void ReplaceItem(int32_t OldId, int32_t NewId) override;
  void ClearItems() override;
  void QueuePublishItem(int32_t Id) override;
  void QueueDeleteItem(int32_t Id) override;
  void QueueReplaceItem(int32_t OldId, int32_t NewId) override;

  int32_t GetCount() const { return int32_t(FItems.size()); }
  // The data of the listed item at Index; null outside 0 .. GetCount - 1.
  void* GetItem(int32_t Index) const;
  bool KeepOwnItems() const { return FKeepOwnItems; }

protected:
  void ItemAdded(int32_t Id, TSharedListItem* Item) override;
  void ItemRemoved(int32_t Id, TSharedListItem* Item) override;
  void ItemReplaced(int32_t OldId, TSharedListItem* OldItem, int32_t NewId,
                    TSharedListItem* NewItem) override;

private:
  // Ids are kept beside the items so that the list never reads an item's
  // header, which the manager rewrites when it recycles the item.
  struct TEntry
  {
    int32_t Id;
    TSharedListItem* Item;
  };

  void Append(int32_t Id, TSharedListItem* Item) { FItems.push_back({Id, Item}); }
  void RemoveFromList(TSharedListItem* Item);
  // With KeepOwnItems, an item this client publishes joins the list.
  void ListOwn(int32_t Id);
  // The immediate or the batched replace, then the list follows it.
  void ReplaceListed(int32_t OldId, int32_t NewId, bool Batched);

  std::vector<TEntry> FItems;
  const bool FKeepOwnItems;
};

} // namespace corvalin
