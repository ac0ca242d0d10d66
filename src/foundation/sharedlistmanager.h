// The owner of every item of one named publish/subscribe list. Threads never
// share a lock on the items: publishers take free items, fill them and post
// requests; the manager, run as a periodic tasklet, fans each request out to
// the subscribers' own queues, counts who still holds a published item and
// recycles it when the last one lets go. Everything the manager keeps is
// touched only inside its runs; clients meet it in the locked queues.
#pragma once

#include "foundation/randomgenerator.h"

#include "foundation/hashdictionaries.h"
#include "foundation/memorycachemanager.h"
#include "foundation/sharedlistitems.h"
#include "foundation/threadqueues.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvalin
{

class TEventObject;
class TSharedMessageClient;

class TSharedListManager : public TSharedListBase
{
public:
  // Items carry ItemSize bytes of the publishers' record; PoolSize items are
  // kept free. An empty name becomes "Unknown".
  // Item identifiers are drawn from Random.
  TSharedListManager(uint32_t ItemSize, uint32_t PoolSize, const std::string& Name,
                     const TRandomSource& Random = TRandomSource::Real());
  ~TSharedListManager() override;

  // One run: tops up the free queues and handles every request and
  // subscription change queued so far. The owner's periodic tasklet calls
  // it; two runs of one manager never overlap.
  void ProcessRequests();

  // Client side; any thread. The post operations wait for a free cell.
  void PostAdd(TSharedListItem* Item, int32_t Id);
  void PostDelete(TSharedListItem* Item, int32_t Id);
  void PostRelease(TSharedListItem* Item, int32_t Id);
  void PostReplace(TSharedListItem* OldItem, int32_t OldId, TSharedListItem* NewItem);
  // A free cell filled as the post operations fill it, for a batch.
  TSharedListMessage* TakeFilledCell(TSharedListMessageKind Kind, TSharedListItem* Item, int32_t Id,
                                     TSharedListItem* SecondItem = nullptr);
  void PostCell(TSharedListMessage* Cell) { FRequestQueue.Push(Cell); }
  void ReturnCell(TSharedListMessage* Cell) { FFreeCellQueue.Push(Cell); }
  // The oldest free item; waits while none is free. Null only when the wait
  // itself fails.
  TSharedListItem* TakeFreeItem();
  // Block until the next run has handled the request.
  void RequestSubscribe(TSharedMessageClient* Client);
  // Waits at most TimeoutMs; false when the run has not come yet. The
  // request stays queued and holds from that run on.
  bool RequestSubscribe(TSharedMessageClient* Client, uint32_t TimeoutMs);
  // Waits a bounded time for the next run. A manager that does not answer
  // (its tasklet stopped, as at shutdown) is logged and left: the client is
  // struck from the subscribers before its next run handles anything else,
  // so nothing is delivered to a client that is gone. False then.
  bool RequestUnsubscribe(TSharedMessageClient* Client);
  void SetUnsubscribeTimeout(uint32_t Ms) { FUnsubscribeTimeoutMs.store(Ms, std::memory_order_relaxed); }

  const std::string& Name() const { return FName; }
  uint32_t ItemSize() const { return FRecordSize - TSharedListItem::HeaderSize; }
  uint32_t RecordSize() const { return FRecordSize; }
  uint32_t PoolSize() const { return FPoolSize; }

  // For the manager's own thread and for tests that hold the runs still.
  uint32_t CellTarget() const { return FCellTarget; }
  int32_t FreeItemCount() { return FFreeItemQueue.GetCount(); }
  int32_t FreeCellCount() { return FFreeCellQueue.GetCount(); }
  uint32_t PublishedCount() const { return FPublished.Count(); }
  uint32_t ItemCount() const { return FAllItems.Count(); }
  size_t SubscriberCount() const { return FSubscribers.size(); }
  // Null when no item has this id now.
  TSharedListItem* FindItem(int32_t Id) const;
  bool IsPublished(int32_t Id) const;

private:
  const TRandomSource& FRandom;
  struct TSubscriptionRequest
  {
    uint8_t Kind; // 0 subscribe, 1 unsubscribe
    TSharedMessageClient* Client;
    // Shared with the requester, which may have stopped waiting.
    std::shared_ptr<TEventObject> Done;
  };

  bool RequestSubscription(uint8_t Kind, TSharedMessageClient* Client, uint32_t TimeoutMs);
  // Strikes the clients that stopped waiting for their unsubscription.
  void DropWithdrawn();
  void FillCells();
  void FillItems();
  int32_t NewItemId();
  TSharedListMessage* TakeCell();
  void PushToSubscriber(TSharedMessageClient* Client, TSharedListMessageKind Kind, TSharedListItem* Item,
                        TSharedListItem* SecondItem = nullptr);
  void HandleSubscription(TSubscriptionRequest* Request);
  void HandleRequest(TSharedListMessage* Cell);
  void Recycle(TSharedListItem* Item);
  void UpdateCellTarget();

  TIntegerDictionary FAllItems;  // id -> item, every item the manager owns
  TIntegerDictionary FPublished; // id -> item, published and not yet deleted or replaced
  std::vector<TSharedMessageClient*> FSubscribers;
  std::mutex FWithdrawnLock;
  std::vector<TSharedMessageClient*> FWithdrawn; // guarded by FWithdrawnLock
  std::atomic<bool> FHasWithdrawn{false};
  std::atomic<uint32_t> FUnsubscribeTimeoutMs{5000};
  TWaitableThreadPointerQueue FFreeItemQueue{64};
  TWaitableThreadPointerQueue FFreeCellQueue{64};
  TWaitableThreadPointerQueue FNotificationQueue{64}; // one entry per push onto the two below
  TManagedWaitableThreadPointerQueue FRequestQueue{&FNotificationQueue, 64};
  TManagedWaitableThreadPointerQueue FSubscriptionQueue{&FNotificationQueue, 64};
  TMemoryCacheManager FCellPool;
  TMemoryCacheManager FItemPool;
  std::string FName;
  uint32_t FRecordSize;
  uint32_t FCellTarget;
  uint32_t FPoolSize;
};

} // namespace corvalin
