/*
 * Runs the manager's side of a shared list: it owns the item pool, the message cells and the table
 * of published items. Clients fill cells through the Post functions, and ProcessRequests handles
 * them one at a time, fanning news out to the subscribers' queues. An item goes from the free
 * queue to a publisher, is published with a count of its holders, and returns through Recycle once
 * it is unpublished and the count is zero. Subscriptions travel in a queue of their own, and the
 * requester waits on an event. FNotificationQueue carries the address of whichever queue has an
 * entry, which keeps the two kinds of request in one sequence.
 */
#include "foundation/sharedlistmanager.h"

#include "foundation/eventobject.h"
#include "foundation/log.h"
#include "foundation/randomgenerator.h"
#include "foundation/sharedmessageclient.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

namespace corvalin
{

namespace
{

// A run that cannot get a cell gives up: a request fanned out to only some
// of the subscribers would leave the counts wrong.
struct ENoCell
{
};

} // namespace

TSharedListManager::TSharedListManager(uint32_t ItemSize, uint32_t PoolSize, const std::string& Name,
                                       const TRandomSource& Random)
    : FRandom(Random), FCellPool(sizeof(TSharedListMessage), 64),
      // Block address + 8 on 16 bytes: the publishers' records start aligned.
      FItemPool(ItemSize + TSharedListItem::HeaderSize, 64, TSharedListItem::HeaderSize),
      FName(Name.empty() ? "Unknown" : Name), FRecordSize(ItemSize + TSharedListItem::HeaderSize),
      FCellTarget(PoolSize), FPoolSize(PoolSize)
{
  FCellPool.SetName("MessageHeaderMemoryCache");
  FItemPool.SetName("ItemMemoryCache");
  FFreeItemQueue.SetCountEnabled(true);
  FFreeCellQueue.SetCountEnabled(true);
  // Filled here already, so clients can take items and cells before the first ProcessRequests.
  FillCells();
  FillItems();
}

TSharedListManager::~TSharedListManager()
{
  // Nobody should be waiting any more; if someone is, let it go rather than
  // leave it blocked on a manager that is gone.
  while (void* p = FSubscriptionQueue.Pop())
  {
    std::unique_ptr<TSubscriptionRequest> request(static_cast<TSubscriptionRequest*>(p));
    request->Done->SetEvent();
  }
}

void TSharedListManager::ProcessRequests()
{
  try
  {
    FillCells();
    FillItems();
    while (void* entry = FNotificationQueue.Pop())
    {
      // Checked before each entry, so that nothing is fanned out to a client that gave up waiting
      // for its unsubscription.
      if (FHasWithdrawn.load(std::memory_order_acquire)) [[unlikely]]
        DropWithdrawn();
      if (entry == &FSubscriptionQueue)
      {
        if (void* request = FSubscriptionQueue.Pop())
          HandleSubscription(static_cast<TSubscriptionRequest*>(request));
      }
      else if (entry == &FRequestQueue)
      {
        if (void* cell = FRequestQueue.Pop())
          HandleRequest(static_cast<TSharedListMessage*>(cell));
      }
    }
  }
  catch (const ENoCell&)
  {
    // Entries not yet popped stay queued for the next run.
    LogInternalError("4695FBCEABFC412E", "Failed to allocate a new Header");
  }
  catch (const std::exception& E)
  {
    LogInternalException("4695FBCEABFC412C", E);
  }
}

void TSharedListManager::FillCells()
{
  // Tops up to the target. A failed allocation ends the loop quietly, and TakeCell reports the
  // shortage if it comes to matter.
  while (uint32_t(FFreeCellQueue.GetCount()) < FCellTarget)
  {
    void* block = FCellPool.AllocZeroed();
    if (block == nullptr)
      return;
    FFreeCellQueue.Push(block);
  }
}

void TSharedListManager::FillItems()
{
  // The target is for free items, not for all of them, so the pool grows while published items are
  // held.
  while (uint32_t(FFreeItemQueue.GetCount()) < FPoolSize)
  {
    auto* item = static_cast<TSharedListItem*>(FItemPool.AllocZeroed());
    if (item == nullptr)
      return;
    const int32_t id = NewItemId();
    item->StoreId(id);
    // Registered before it is queued, because HandleRequest drops requests for an item whose id is
    // not in FAllItems.
    FAllItems.Add(id, item);
    FFreeItemQueue.Push(item);
  }
}

int32_t TSharedListManager::NewItemId()
{
  // The source may be shared with the rest of the process; uniqueness rests
  // on the dictionary alone.
  void* existing;
  for (;;)
  {
    // Ids are never negative, which lets mkReplace use -1 for a missing item.
    const int32_t id = int32_t(FRandom.NextInRange(0, 2147483647));
    if (!FAllItems.TryGetValue(id, existing))
      return id;
  }
}

TSharedListMessage* TSharedListManager::TakeCell()
{
  // This side does not wait for a cell as TakeFilledCell does: blocking here would stall the loop
  // that refills the queue. It refills once and then gives up with ENoCell.
  void* cell = FFreeCellQueue.Pop();
  if (cell == nullptr)
  {
    FillCells();
    cell = FFreeCellQueue.Pop();
    if (cell == nullptr)
      throw ENoCell();
  }
  return static_cast<TSharedListMessage*>(cell);
}

void TSharedListManager::PushToSubscriber(TSharedMessageClient* Client, TSharedListMessageKind Kind,
                                          TSharedListItem* Item, TSharedListItem* SecondItem)
{
  TSharedListMessage* cell = TakeCell();
  cell->Kind = Kind;
  cell->ItemId = Item->LoadId();
  cell->Item = Item;
  cell->SecondItem = SecondItem;
  Client->IncomingQueue().Push(cell);
}

// A pool size of 64 with 3 subscribers gives a target of 192; with none it stays 64.
void TSharedListManager::UpdateCellTarget()
{
  // One request fans out into one cell per subscriber.
  FCellTarget = FSubscribers.empty() ? FPoolSize : FPoolSize * uint32_t(FSubscribers.size());
}

void TSharedListManager::HandleSubscription(TSubscriptionRequest* Request)
{
  // The requester is released however the handling ends.
  struct TRelease
  {
    std::unique_ptr<TSubscriptionRequest> Request;
    ~TRelease() { Request->Done->SetEvent(); }
  } release{std::unique_ptr<TSubscriptionRequest>(Request)};

  TSharedMessageClient* client = Request->Client;
  // Kind 0 subscribes; any other value unsubscribes.
  if (Request->Kind != 0)
  {
    std::erase(FSubscribers, client);
    UpdateCellTarget();
    return;
  }
  // A second snapshot for the same client would count it twice as a holder of each item.
  if (std::find(FSubscribers.begin(), FSubscribers.end(), client) != FSubscribers.end())
    return;
  FSubscribers.push_back(client);
  UpdateCellTarget();
  FillCells();
  // The snapshot is queued before the subscriber wakes, so its first
  // ProcessIncoming already sees every item published so far.
  FPublished.ResetIterator();
  int32_t id;
  void* value;
  while (FPublished.GetNext(id, value))
  {
    auto* item = static_cast<TSharedListItem*>(value);
    // The newcomer becomes one more holder, and its later release takes this count back.
    item->StoreCount(item->LoadCount() + 1);
    PushToSubscriber(client, mkAdd, item);
  }
}

void TSharedListManager::HandleRequest(TSharedListMessage* Cell)
{
  // A cell naming an item by an id it no longer has is late: drop it.
  void* known;
  TSharedListItem* item = Cell->Item;
  // The id must be known and must still belong to this very item; known is read only when the
  // lookup succeeded.
  const bool valid = item != nullptr && FAllItems.TryGetValue(Cell->ItemId, known) && known == item;
  if (valid)
  {
    const int32_t subscribers = int32_t(FSubscribers.size());
    switch (Cell->Kind)
    {
    case mkAdd:
      // A repeated add is ignored, since it would reset the count while subscribers hold the item.
      if (!IsPublished(Cell->ItemId))
      {
        item->StoreCount(subscribers);
        FPublished.Add(Cell->ItemId, item);
        for (TSharedMessageClient* client : FSubscribers)
          PushToSubscriber(client, mkAdd, item);
      }
      break;
    case mkDelete:
      // Unpublished at once, so that a later subscriber never receives a
      // deleted record; the memory waits for the last holder.
      if (IsPublished(Cell->ItemId))
      {
        FPublished.Remove(Cell->ItemId);
        for (TSharedMessageClient* client : FSubscribers)
          PushToSubscriber(client, mkDelete, item);
      }
      // The count is already zero when there were no subscribers or all have released the item.
      // Otherwise the last mkRelease recycles it. An item deleted without having been published
      // also goes back to the pool here.
      if (item->LoadCount() == 0)
        Recycle(item);
      break;
    case mkReplace:
    {
      TSharedListItem* newItem = Cell->SecondItem;
      // The cell carries the old item's id alone, so the new item is looked up by its current one.
      // If it is missing, unknown, the same item or already published, the old item stays as it
      // is.
      const int32_t newId = newItem != nullptr ? newItem->LoadId() : -1;
      if (newItem == nullptr || newItem == item || !FAllItems.TryGetValue(newId, known) || known != newItem ||
          IsPublished(newId))
        break;
      newItem->StoreCount(subscribers);
      FPublished.Add(newId, newItem);
      // Read before the removal below, which would make the answer false every time.
      const bool oldWasPublished = IsPublished(Cell->ItemId);
      FPublished.Remove(Cell->ItemId);
      // Subscribers that never saw the old record get the new one as an add.
      for (TSharedMessageClient* client : FSubscribers)
      {
        if (oldWasPublished)
          PushToSubscriber(client, mkReplace, item, newItem);
        else
          PushToSubscriber(client, mkAdd, newItem);
      }
      if (item->LoadCount() == 0)
        Recycle(item);
      break;
    }
    case mkRelease:
    {
      // With a count of 2, the first release leaves 1 and the second leaves 0, which recycles the
      // item if it is no longer published. A published item stays at zero for later subscribers. A
      // surplus release is ignored, so the count never goes negative here.
      const int32_t count = item->LoadCount();
      if (count > 0)
      {
        item->StoreCount(count - 1);
        if (count == 1 && !IsPublished(Cell->ItemId))
          Recycle(item);
      }
      break;
    }
    default:
      break;
    }
  }
  Cell->Kind = 0;
  Cell->ItemId = 0;
  Cell->Item = nullptr;
  Cell->SecondItem = nullptr;
  FFreeCellQueue.Push(Cell);
}

void TSharedListManager::Recycle(TSharedListItem* Item)
{
  const int32_t oldId = Item->LoadId();
  FAllItems.Remove(oldId);
  FPublished.Remove(oldId);
  // FRecordSize includes the header, so this clears just the publisher's record, and the next
  // publisher starts from zeros as with a new block.
  std::memset(Item->Data(), 0, FRecordSize - TSharedListItem::HeaderSize);
  Item->StoreCount(0);
  // A new id, so that no stale id anywhere matches the item's next life.
  const int32_t id = NewItemId();
  Item->StoreId(id);
  FAllItems.Add(id, Item);
  // Queued last, because a waiting publisher may take the item at once and needs its new id to be
  // registered.
  FFreeItemQueue.Push(Item);
}

TSharedListMessage* TSharedListManager::TakeFilledCell(TSharedListMessageKind Kind, TSharedListItem* Item,
                                                       int32_t Id, TSharedListItem* SecondItem)
{
  // Waits without a time limit for a free cell, which slows clients down when the manager falls
  // behind. On null the Post functions send nothing.
  auto* cell = static_cast<TSharedListMessage*>(FFreeCellQueue.PopWait(InfiniteTimeout));
  if (cell != nullptr)
  {
    cell->Kind = Kind;
    cell->ItemId = Id;
    cell->Item = Item;
    cell->SecondItem = SecondItem;
  }
  return cell;
}

void TSharedListManager::PostAdd(TSharedListItem* Item, int32_t Id)
{
  if (TSharedListMessage* cell = TakeFilledCell(mkAdd, Item, Id))
    PostCell(cell);
}

void TSharedListManager::PostDelete(TSharedListItem* Item, int32_t Id)
{
  if (TSharedListMessage* cell = TakeFilledCell(mkDelete, Item, Id))
    PostCell(cell);
}

void TSharedListManager::PostRelease(TSharedListItem* Item, int32_t Id)
{
  if (TSharedListMessage* cell = TakeFilledCell(mkRelease, Item, Id))
    PostCell(cell);
}

void TSharedListManager::PostReplace(TSharedListItem* OldItem, int32_t OldId, TSharedListItem* NewItem)
{
  if (TSharedListMessage* cell = TakeFilledCell(mkReplace, OldItem, OldId, NewItem))
    PostCell(cell);
}

TSharedListItem* TSharedListManager::TakeFreeItem()
{
  return static_cast<TSharedListItem*>(FFreeItemQueue.PopWait(InfiniteTimeout));
}

bool TSharedListManager::RequestSubscription(uint8_t Kind, TSharedMessageClient* Client, uint32_t TimeoutMs)
{
  // Shared with the request, because a caller that times out leaves while the request is still
  // queued, and the manager signals the event later.
  auto done = std::make_shared<TEventObject>(false, false);
  // The queue takes over the request; HandleSubscription or the destructor frees it.
  FSubscriptionQueue.Push(new TSubscriptionRequest{Kind, Client, done});
  return done->WaitFor(TimeoutMs) == wrSignaled;
}

void TSharedListManager::DropWithdrawn()
{
  std::lock_guard guard(FWithdrawnLock);
  for (TSharedMessageClient* client : FWithdrawn)
    std::erase(FSubscribers, client);
  FWithdrawn.clear();
  // Cleared under the same lock that guards the additions, so a withdrawal made meanwhile cannot
  // lose its flag.
  FHasWithdrawn.store(false, std::memory_order_relaxed);
  UpdateCellTarget();
}

void TSharedListManager::RequestSubscribe(TSharedMessageClient* Client)
{
  RequestSubscription(0, Client, InfiniteTimeout);
}

bool TSharedListManager::RequestSubscribe(TSharedMessageClient* Client, uint32_t TimeoutMs)
{
  return RequestSubscription(0, Client, TimeoutMs);
}

bool TSharedListManager::RequestUnsubscribe(TSharedMessageClient* Client)
{
  const uint32_t TimeoutMs = FUnsubscribeTimeoutMs.load(std::memory_order_relaxed);
  if (RequestSubscription(1, Client, TimeoutMs))
    return true;
  {
    // The unanswered request stays queued, but the manager drops the client before it handles its
    // next entry. When the late request is reached, there is nothing left to erase.
    std::lock_guard guard(FWithdrawnLock);
    FWithdrawn.push_back(Client);
    FHasWithdrawn.store(true, std::memory_order_release);
  }
  LogFmt(lsError, "Shared list ", FName, ": its manager did not answer an unsubscription within ", TimeoutMs,
         " ms; going on without it");
  return false;
}

TSharedListItem* TSharedListManager::FindItem(int32_t Id) const
{
  // An id that was given up in Recycle is unknown here, so a stale id gives null.
  void* item;
  return FAllItems.TryGetValue(Id, item) ? static_cast<TSharedListItem*>(item) : nullptr;
}

bool TSharedListManager::IsPublished(int32_t Id) const
{
  void* item;
  return FPublished.TryGetValue(Id, item);
}

} // namespace corvalin
