/*
 * Keeps a subscriber's list in step with two sources: the manager's news, which arrives through
 * the Item handlers, and this client's own publish, delete and replace calls. The base class does
 * the messaging, and the overrides here add or remove the matching entry. There is no locking, so
 * the list belongs to one thread.
 */
#include "foundation/sharedlistclient.h"

#include <algorithm>

namespace corvalin
{

TSharedListClient::TSharedListClient(TSharedListManager* Manager, bool KeepOwnItems)
    : TSharedMessageClient(Manager), FKeepOwnItems(KeepOwnItems)
{
}

TSharedListClient::~TSharedListClient()
{
  ClearItems();
}

void* TSharedListClient::GetItem(int32_t Index) const
{
  if (Index < 0 || Index >= GetCount())
    return nullptr;
  return FItems[size_t(Index)].Item->Data();
}

void TSharedListClient::RemoveFromList(TSharedListItem* Item)
{
  // The search compares pointers and never reads the item. An item that is not listed is ignored,
  // and the others keep their order.
  auto it = std::find_if(FItems.begin(), FItems.end(), [Item](const TEntry& E) { return E.Item == Item; });
  if (it != FItems.end())
    FItems.erase(it);
}

void TSharedListClient::ListOwn(int32_t Id)
{
  if (FKeepOwnItems)
    if (TSharedListItem* item = LocalItem(Id))
      Append(Id, item);
}

void TSharedListClient::PublishItem(int32_t Id)
{
  TSharedMessageClient::PublishItem(Id);
  ListOwn(Id);
}

void TSharedListClient::DeleteItem(int32_t Id)
{
  // Looked up before the base call, so the removal does not depend on the id still resolving
  // afterwards.
  TSharedListItem* item = LocalItem(Id);
  TSharedMessageClient::DeleteItem(Id);
  // Also a received item that this client deleted itself: it no longer holds it.
  if (item != nullptr)
    RemoveFromList(item);
}

void TSharedListClient::ReplaceItem(int32_t OldId, int32_t NewId)
{
  ReplaceListed(OldId, NewId, false);
}

void TSharedListClient::QueuePublishItem(int32_t Id)
{
  TSharedMessageClient::QueuePublishItem(Id);
  ListOwn(Id);
}

void TSharedListClient::QueueDeleteItem(int32_t Id)
{
  if (TSharedListItem* item = LocalItem(Id))
    RemoveFromList(item);
  TSharedMessageClient::QueueDeleteItem(Id);
}

void TSharedListClient::QueueReplaceItem(int32_t OldId, int32_t NewId)
{
  ReplaceListed(OldId, NewId, true);
}

// The batched replace swaps the entries too, so that a batched publisher
// never lists an item it has already let go of.
void TSharedListClient::ReplaceListed(int32_t OldId, int32_t NewId, bool Batched)
{
  TSharedListItem *oldItem, *newItem;
  if (!LocalPair(OldId, NewId, oldItem, newItem))
    return;
  if (Batched)
    TSharedMessageClient::QueueReplaceItem(OldId, NewId);
  else
    TSharedMessageClient::ReplaceItem(OldId, NewId);
  // The old entry goes in either mode; the new one joins at the end of the list, not in the old
  // one's place.
  RemoveFromList(oldItem);
  if (FKeepOwnItems)
    Append(NewId, newItem);
}

void TSharedListClient::ClearItems()
{
  // The entries stay in place during the loop, since erasing them one by one would upset the
  // iteration.
  for (const TEntry& entry : FItems)
  {
    ReleaseItem(entry.Id);
    Forget(entry.Id);
  }
  FItems.clear();
}

void TSharedListClient::ItemAdded(int32_t Id, TSharedListItem* Item)
{
  Remember(Id, Item);
  Append(Id, Item);
  NotifyAdded(Item);
}

void TSharedListClient::ItemRemoved(int32_t Id, TSharedListItem* Item)
{
  // The entry is gone before the notification, so a handler no longer finds the item in the list.
  // The release comes after it, because the manager may recycle the record from then on.
  RemoveFromList(Item);
  NotifyRemoved(Item);
  ReleaseItem(Id);
  Forget(Id);
}

void TSharedListClient::ItemReplaced(int32_t OldId, TSharedListItem* OldItem, int32_t NewId,
                                     TSharedListItem* NewItem)
{
  NotifyReplaced(OldItem, NewItem);
  ReleaseItem(OldId);
  Forget(OldId);
  // The old item has been released by now, which is fine because only its pointer is compared.
  RemoveFromList(OldItem);
  Remember(NewId, NewItem);
  Append(NewId, NewItem);
}

} // namespace corvalin
