// A thread's handle on a shared list: takes free items, fills them and
// publishes, replaces or deletes them, and, once subscribed, learns of every
// other publisher's changes in its own queue. Everything here belongs to the
// owner thread; callbacks run on it inside ProcessIncoming.
#pragma once

#include "foundation/hashdictionaries.h"
#include "foundation/notifymethod.h"
#include "foundation/sharedlistitems.h"
#include "foundation/threadqueues.h"

#include <cstdint>
#include <vector>

namespace corvalin
{

class TSharedListManager;

// Item pointers are the records' data.
using TSharedItemNotify = TNotifyMethod<void*>::TCode;
using TSharedItemReplaceNotify = TNotifyMethod<void*, void*>::TCode;

class TSharedMessageClient : public TSharedListBase
{
public:
  explicit TSharedMessageClient(TSharedListManager* Manager);
  // Hands queued and batched cells back to the manager. Does not unsubscribe.
  ~TSharedMessageClient() override;

  void SetOnItemAdded(TSharedItemNotify Code, void* Data) { FOnItemAdded = {Code, Data}; }
  void SetOnItemRemoved(TSharedItemNotify Code, void* Data) { FOnItemRemoved = {Code, Data}; }
  void SetOnItemReplaced(TSharedItemReplaceNotify Code, void* Data) { FOnItemReplaced = {Code, Data}; }

  // Block until the manager's next run has handled the request; the
  // tasklet scheduler must be running. A new subscriber receives an add for
  // every item published at that moment, queued before Subscribe returns.
  // Items held when unsubscribing stay counted (and so stay valid) unless
  // released while still flagged subscribed.
  void Subscribe();
  // The same for a thread that must not stall: waits at most TimeoutMs for
  // the run (false when it has not come). The subscription holds either way;
  // the current items then arrive with a later ProcessIncoming.
  bool Subscribe(uint32_t TimeoutMs);
  void Unsubscribe();

  // A zero-filled item for this thread to fill, waiting while none is free;
  // null only when the wait fails.
  virtual void* NewItem(int32_t& Id);
  // Operations on ids that this client does not hold do nothing.
  virtual void PublishItem(int32_t Id);
  virtual void DeleteItem(int32_t Id);
  virtual void ReplaceItem(int32_t OldId, int32_t NewId);
  // Gives this subscriber's reference back; never forgets the id.
  virtual void ReleaseItem(int32_t Id);
  // The plain client keeps no list: nothing to clear.
  virtual void ClearItems() {}

  // Batched forms: cells wait in the batch until FlushBatch posts them in
  // order, so that the manager handles the whole batch in one run.
  virtual void QueuePublishItem(int32_t Id);
  virtual void QueueDeleteItem(int32_t Id);
  virtual void QueueReplaceItem(int32_t OldId, int32_t NewId);
  void FlushBatch();

  // Dispatches every message queued for this client without waiting.
  void ProcessIncoming();

  static int32_t GetItemId(const void* Data) { return TSharedListItem::FromData(Data)->LoadId(); }

  bool Subscribed() const { return FSubscribed; }
  TSharedListManager* Manager() const { return FManager; }
  TWaitableThreadPointerQueue& IncomingQueue() { return FIncomingQueue; }
  size_t BatchCount() const { return FBatch.size(); }
  bool HoldsItem(int32_t Id) const;

protected:
  // A subscribed client holds one reference to every item it received until
  // it learns that the item was deleted or replaced.
  virtual void ItemAdded(int32_t Id, TSharedListItem* Item);
  virtual void ItemRemoved(int32_t Id, TSharedListItem* Item);
  virtual void ItemReplaced(int32_t OldId, TSharedListItem* OldItem, int32_t NewId, TSharedListItem* NewItem);

  TSharedListItem* LocalItem(int32_t Id) const;
  // True with both items when this client holds both ids and they differ.
  bool LocalPair(int32_t OldId, int32_t NewId, TSharedListItem*& OldItem, TSharedListItem*& NewItem) const;
  void Remember(int32_t Id, TSharedListItem* Item) { FLocalItems.Add(Id, Item); }
  void Forget(int32_t Id) { FLocalItems.Remove(Id); }
  void NotifyAdded(TSharedListItem* Item) { FOnItemAdded(Item->Data()); }
  void NotifyRemoved(TSharedListItem* Item) { FOnItemRemoved(Item->Data()); }
  void NotifyReplaced(TSharedListItem* OldItem, TSharedListItem* NewItem)
  {
    FOnItemReplaced(OldItem->Data(), NewItem->Data());
  }
  void AppendToBatch(TSharedListMessageKind Kind, TSharedListItem* Item, int32_t Id,
                     TSharedListItem* SecondItem = nullptr);
  void DropIncoming();

private:
  void Dispatch(TSharedListMessage* Cell);

  TNotifyMethod<void*> FOnItemAdded;
  TNotifyMethod<void*> FOnItemRemoved;
  TNotifyMethod<void*, void*> FOnItemReplaced;
  TSharedListManager* const FManager;
  TWaitableThreadPointerQueue FIncomingQueue{64};
  std::vector<TSharedListMessage*> FBatch;
  TIntegerDictionary FLocalItems; // id -> item this client took or received and still holds
  bool FSubscribed = false;
};

} // namespace corvalin
