/*
 * Turns a thread's item operations into request cells for the manager, and the manager's cells
 * back into callbacks. Items taken or received are kept by id in FLocalItems; an id absent from it
 * makes publish, delete, replace and release return without effect. Requests are posted at once or
 * gathered in FBatch until FlushBatch. ProcessIncoming pops FIncomingQueue, Dispatch compares each
 * cell with FLocalItems, and the handlers notify, release and update that map. Popped cells go
 * back through ReturnCell.
 */
#include "foundation/sharedmessageclient.h"

#include "foundation/sharedlistmanager.h"

namespace corvalin
{

TSharedMessageClient::TSharedMessageClient(TSharedListManager* Manager) : FManager(Manager) {}

TSharedMessageClient::~TSharedMessageClient()
{
  // The cells belong to the manager's circulation, whatever they carry.
  DropIncoming();
  // Cells never flushed are returned unposted, so their requests never take effect.
  for (TSharedListMessage* cell : FBatch)
    FManager->ReturnCell(cell);
}

void TSharedMessageClient::Subscribe()
{
  // A second subscription would double every message and every count.
  if (FSubscribed)
    return;
  FManager->RequestSubscribe(this);
  FSubscribed = true;
}

bool TSharedMessageClient::Subscribe(uint32_t TimeoutMs)
{
  if (FSubscribed)
    return true;
  const bool handled = FManager->RequestSubscribe(this, TimeoutMs);
  // Set even after a timeout, since the request stays queued. With the flag still false, a retry
  // would subscribe twice and ReleaseItem would skip references the manager had counted.
  FSubscribed = true;
  return handled;
}

void TSharedMessageClient::Unsubscribe()
{
  if (!FSubscribed)
    return;
  FManager->RequestUnsubscribe(this);
  FSubscribed = false;
}

TSharedListItem* TSharedMessageClient::LocalItem(int32_t Id) const
{
  void* item;
  return FLocalItems.TryGetValue(Id, item) ? static_cast<TSharedListItem*>(item) : nullptr;
}

bool TSharedMessageClient::LocalPair(int32_t OldId, int32_t NewId, TSharedListItem*& OldItem,
                                     TSharedListItem*& NewItem) const
{
  OldItem = LocalItem(OldId);
  NewItem = LocalItem(NewId);
  return OldItem != nullptr && NewItem != nullptr && OldId != NewId;
}

bool TSharedMessageClient::HoldsItem(int32_t Id) const
{
  return LocalItem(Id) != nullptr;
}

void* TSharedMessageClient::NewItem(int32_t& Id)
{
  TSharedListItem* item = FManager->TakeFreeItem();
  if (item == nullptr)
  {
    Id = -1;
    return nullptr;
  }
  Id = item->LoadId();
  // Held from here on, before publishing: PublishItem finds the item by this entry, and Dispatch
  // uses it to ignore an add for the client's own item.
  Remember(Id, item);
  return item->Data();
}

void TSharedMessageClient::PublishItem(int32_t Id)
{
  if (TSharedListItem* item = LocalItem(Id))
    FManager->PostAdd(item, Id);
}

void TSharedMessageClient::DeleteItem(int32_t Id)
{
  if (TSharedListItem* item = LocalItem(Id))
  {
    FManager->PostDelete(item, Id);
    // Must precede Forget, because ReleaseItem looks the item up by id and would post nothing once
    // the entry is gone.
    ReleaseItem(Id);
    Forget(Id);
  }
}

void TSharedMessageClient::ReplaceItem(int32_t OldId, int32_t NewId)
{
  TSharedListItem *oldItem, *newItem;
  if (!LocalPair(OldId, NewId, oldItem, newItem))
    return;
  FManager->PostReplace(oldItem, OldId, newItem);
  ReleaseItem(OldId);
  Forget(OldId);
}

void TSharedMessageClient::ReleaseItem(int32_t Id)
{
  // Clients that are not subscribed were never counted.
  if (!FSubscribed)
    return;
  if (TSharedListItem* item = LocalItem(Id))
    FManager->PostRelease(item, Id);
}

void TSharedMessageClient::AppendToBatch(TSharedListMessageKind Kind, TSharedListItem* Item, int32_t Id,
                                         TSharedListItem* SecondItem)
{
  if (TSharedListMessage* cell = FManager->TakeFilledCell(Kind, Item, Id, SecondItem))
    FBatch.push_back(cell);
}

void TSharedMessageClient::QueuePublishItem(int32_t Id)
{
  if (TSharedListItem* item = LocalItem(Id))
    AppendToBatch(mkAdd, item, Id);
}

void TSharedMessageClient::QueueDeleteItem(int32_t Id)
{
  if (TSharedListItem* item = LocalItem(Id))
  {
    AppendToBatch(mkDelete, item, Id);
    // Appended rather than sent through ReleaseItem, which would post at once and overtake the
    // delete still waiting in the batch.
    if (FSubscribed)
      AppendToBatch(mkRelease, item, Id);
    Forget(Id);
  }
}

void TSharedMessageClient::QueueReplaceItem(int32_t OldId, int32_t NewId)
{
  TSharedListItem *oldItem, *newItem;
  if (!LocalPair(OldId, NewId, oldItem, newItem))
    return;
  AppendToBatch(mkReplace, oldItem, OldId, newItem);
  if (FSubscribed)
    AppendToBatch(mkRelease, oldItem, OldId);
  Forget(OldId);
}

void TSharedMessageClient::FlushBatch()
{
  for (TSharedListMessage* cell : FBatch)
    FManager->PostCell(cell);
  // The posted cells now belong to the manager; keeping the pointers would make the destructor
  // return them a second time.
  FBatch.clear();
}

void TSharedMessageClient::ProcessIncoming()
{
  while (void* cell = FIncomingQueue.Pop())
  {
    Dispatch(static_cast<TSharedListMessage*>(cell));
    FManager->ReturnCell(static_cast<TSharedListMessage*>(cell));
  }
}

void TSharedMessageClient::DropIncoming()
{
  while (void* cell = FIncomingQueue.Pop())
    FManager->ReturnCell(static_cast<TSharedListMessage*>(cell));
}

void TSharedMessageClient::Dispatch(TSharedListMessage* Cell)
{
  // Ids come from the cell: the item's own header may already tell a later
  // life of the item when this client has let go of it.
  const bool local = LocalItem(Cell->ItemId) == Cell->Item;
  switch (Cell->Kind)
  {
  case mkAdd:
    // This client's own items are local since NewItem.
    if (LocalItem(Cell->ItemId) == nullptr)
      ItemAdded(Cell->ItemId, Cell->Item);
    break;
  case mkDelete:
    // A client that deleted the item itself has already forgotten the id, so it gets no callback
    // and releases nothing twice.
    if (local)
      ItemRemoved(Cell->ItemId, Cell->Item);
    break;
  case mkReplace:
    if (local)
    {
      // The cell carries only the old id, so the new one is read from the replacement's header.
      const int32_t newId = Cell->SecondItem->LoadId();
      if (LocalItem(newId) == nullptr)
        ItemReplaced(Cell->ItemId, Cell->Item, newId, Cell->SecondItem);
    }
    break;
  default:
    break;
  }
}

// A subscribed plain client holds what it receives exactly like a list
// client, so every reference it was counted for goes back exactly once.
void TSharedMessageClient::ItemAdded(int32_t Id, TSharedListItem* Item)
{
  Remember(Id, Item);
  NotifyAdded(Item);
}

void TSharedMessageClient::ItemRemoved(int32_t Id, TSharedListItem* Item)
{
  // The callback comes first because it reads the item's data, which the manager may recycle once
  // the last reference is released.
  NotifyRemoved(Item);
  ReleaseItem(Id);
  Forget(Id);
}

void TSharedMessageClient::ItemReplaced(int32_t OldId, TSharedListItem* OldItem, int32_t NewId,
                                        TSharedListItem* NewItem)
{
  // Both items must still be held here: the old one is released only after the callback has seen
  // it.
  NotifyReplaced(OldItem, NewItem);
  ReleaseItem(OldId);
  Forget(OldId);
  Remember(NewId, NewItem);
}

} // namespace corvalin
