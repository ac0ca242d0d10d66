/*
 * Drives shared lists, in which clients post publish, replace, delete and release requests and the
 * manager carries them out when ProcessRequests runs. A run puts cells into the incoming queue of
 * each subscriber, which acts on them only in ProcessIncoming. The releases this causes need one
 * more run before an item's count drops, so the order of runs and client steps decides the numbers
 * expected here. Recorded events read "+A" for an add, "A>A2" for a replace and "-A" for a delete.
 */
#include "foundation/sharedlistclient.h"
#include "foundation/sharedlistmanager.h"
#include "foundation/sharedmessageclient.h"
#include "foundation/taskletmanager.h"
#include "foundation/taskletthreads.h"
#include "tests/support/seededrandom.h"

#include "tests/foundation/sharedlisttesting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace corvalin
{
namespace
{

using test::PublishText;
using test::SubscribeNow;
using test::TEventRecorder;
using test::TextOf;
using test::TRecordingSubscriber;
using test::UnsubscribeNow;
using Events = std::vector<std::string>;

// Runs of the manager are made by hand between the clients' steps, except
// while a client blocks in Subscribe or Unsubscribe.
class SharedList : public ::testing::Test
{
protected:
  // Requests posted by clients have no effect on counts or queues until this is called, so a test
  // can look at the state in between.
  void Run() { Manager.ProcessRequests(); }
  // -1 once the id names no item any more.
  int32_t Count(int32_t Id)
  {
    // Zero and -1 differ: at zero the item still exists under this id but no subscriber holds it.
    TSharedListItem* item = Manager.FindItem(Id);
    return item != nullptr ? item->LoadCount() : -1;
  }

  // The 8 is the pool size, which the cell target checks multiply by the number of subscribers.
  TSharedListManager Manager{16, 8, "Test"};
};

// An empty name is replaced by "Unknown". With no subscriber the cell target is already one pool
// size, here 5.
TEST(SharedListManager, StartsWithFullPoolsAndANameOfItsOwn)
{
  TSharedListManager manager(8, 5, "");
  EXPECT_EQ(manager.Name(), "Unknown");
  EXPECT_EQ(manager.RecordSize(), 16u);
  EXPECT_EQ(manager.CellTarget(), 5u);
  EXPECT_EQ(manager.FreeItemCount(), 5);
  EXPECT_EQ(manager.FreeCellCount(), 5);
  EXPECT_EQ(manager.ItemCount(), 5u);
  EXPECT_EQ(manager.PublishedCount(), 0u);
}

TEST_F(SharedList, TwoSubscribersReceiveEveryChangeInTheirOwnQueues)
{
  TSharedMessageClient publisher(&Manager);
  TRecordingSubscriber firstSubscriber(Manager), secondSubscriber(Manager);
  TSharedListClient &first = firstSubscriber.Client, &second = secondSubscriber.Client;
  const Events &firstEvents = firstSubscriber.Recorder.Events,
               &secondEvents = secondSubscriber.Recorder.Events;
  EXPECT_EQ(Manager.CellTarget(), 16u) << "pool size times subscribers";

  const int32_t a = PublishText(publisher, "A");
  const int32_t b = PublishText(publisher, "B");
  Run();
  EXPECT_EQ(Count(a), 2);
  EXPECT_EQ(Count(b), 2);
  // With false the item is taken and filled but not published, which is what ReplaceItem needs for
  // its new item.
  const int32_t a2 = PublishText(publisher, "A2", false);
  publisher.ReplaceItem(a, a2);
  publisher.DeleteItem(b);
  Run();
  // Four cells each: two adds, the replace and the delete. Nothing has been processed by the
  // subscribers yet.
  EXPECT_EQ(first.IncomingQueue().GetCount(), 4);
  EXPECT_EQ(second.IncomingQueue().GetCount(), 4);
  EXPECT_FALSE(Manager.IsPublished(a));
  EXPECT_FALSE(Manager.IsPublished(b));
  EXPECT_EQ(Count(a), 2) << "still held by both subscribers";
  EXPECT_EQ(Count(a2), 2);

  first.ProcessIncoming();
  EXPECT_EQ(firstEvents, (Events{"+A", "+B", "A>A2", "-B"}));
  ASSERT_EQ(first.GetCount(), 1);
  EXPECT_EQ(TextOf(first.GetItem(0)), "A2");
  // Carries out the releases that the first subscriber posted while processing; the second one's
  // references remain.
  Run();
  EXPECT_EQ(Count(a), 1) << "one release per subscriber";
  EXPECT_EQ(Count(b), 1);

  second.ProcessIncoming();
  EXPECT_EQ(secondEvents, firstEvents);
  Run();
  EXPECT_EQ(Manager.FindItem(a), nullptr) << "recycled under a new id";
  EXPECT_EQ(Manager.FindItem(b), nullptr);
  EXPECT_FALSE(first.HoldsItem(a));
  EXPECT_FALSE(second.HoldsItem(b));
  EXPECT_EQ(Count(a2), 2);
  // Only A2 is still out of the pool, so every other item must be back in it.
  EXPECT_EQ(Manager.ItemCount(), uint32_t(Manager.FreeItemCount()) + 1) << "every item free or published";
}

TEST_F(SharedList, ABoundedSubscriptionHoldsFromTheManagersLateRun)
{
  TSharedMessageClient publisher(&Manager);
  int32_t id = 0;
  ASSERT_NE(nullptr, publisher.NewItem(id));
  publisher.PublishItem(id);
  Run();

  TSharedListClient late(&Manager, false);
  // A time-out of 0 gives up waiting but does not withdraw the request. The client counts as
  // subscribed despite the false result, and so it has to be unsubscribed at the end like any
  // other.
  EXPECT_FALSE(late.Subscribe(0)) << "the manager has not run";
  EXPECT_TRUE(late.Subscribed());
  late.ProcessIncoming();
  EXPECT_EQ(0, late.GetCount());
  Run();
  late.ProcessIncoming();
  EXPECT_EQ(1, late.GetCount()) << "the current item arrives with the late run";
  UnsubscribeNow(Manager, late);
}

TEST_F(SharedList, LateSubscriberGetsTheCurrentSnapshotOnly)
{
  TSharedMessageClient publisher(&Manager);
  const int32_t a = PublishText(publisher, "A");
  const int32_t b = PublishText(publisher, "B");
  const int32_t c = PublishText(publisher, "C");
  Run();
  const int32_t c2 = PublishText(publisher, "C2", false);
  publisher.ReplaceItem(c, c2);
  publisher.DeleteItem(b);
  Run();
  // Nobody held them: gone at once instead of waiting for releases that
  // would never come.
  EXPECT_EQ(Manager.FindItem(b), nullptr);
  EXPECT_EQ(Manager.FindItem(c), nullptr);
  // A and C2 are left.
  EXPECT_EQ(Manager.PublishedCount(), 2u);

  // The subscription is complete once the recorder is constructed, and the snapshot's references
  // are counted before the client has processed anything.
  TRecordingSubscriber late(Manager);
  EXPECT_EQ(Count(a), 1);
  EXPECT_EQ(Count(c2), 1);
  late.Client.ProcessIncoming();
  Events seen = late.Recorder.Events;
  // Sorted because the order within a snapshot is not part of what is checked.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (Events{"+A", "+C2"}));
  EXPECT_EQ(late.Client.GetCount(), 2);
}

TEST_F(SharedList, SubscribedPublisherSkipsItsOwnMessagesAndReleasesOnce)
{
  TRecordingSubscriber subscriber(Manager, true);
  TSharedListClient& self = subscriber.Client;
  const Events& events = subscriber.Recorder.Events;

  // The client lists its own item while publishing. The add that comes back through its queue must
  // therefore record no event and make no second entry, yet it still accounts for one reference.
  const int32_t x = PublishText(self, "X");
  EXPECT_EQ(self.GetCount(), 1) << "kept own item is listed at once";
  Run();
  EXPECT_EQ(Count(x), 1);
  self.ProcessIncoming();
  EXPECT_TRUE(events.empty());

  self.DeleteItem(x);
  EXPECT_EQ(self.GetCount(), 0);
  Run();
  // The count of 1 had to be given back exactly once for the item to be recycled.
  EXPECT_EQ(Manager.FindItem(x), nullptr);
  self.ProcessIncoming();
  EXPECT_TRUE(events.empty()) << "the returning delete is skipped";
  UnsubscribeNow(Manager, self);
}

// An item that was taken but never published has no references. The release must neither push the
// count below zero nor send the item back to the pool while the client is still using it.
TEST_F(SharedList, ReleasingAnItemAtCountZeroChangesNothing)
{
  TSharedListClient client(&Manager, false);
  SubscribeNow(Manager, client);
  const int32_t id = PublishText(client, "T", false);
  TSharedListItem* item = Manager.FindItem(id);
  client.ReleaseItem(id);
  Run();
  EXPECT_EQ(Manager.FindItem(id), item);
  EXPECT_EQ(Count(id), 0);
  EXPECT_TRUE(client.HoldsItem(id));
}

TEST_F(SharedList, ListIndexesOutsideTheListYieldNil)
{
  TSharedListClient client(&Manager, true);
  EXPECT_EQ(client.GetItem(-1), nullptr);
  EXPECT_EQ(client.GetItem(0), nullptr);
  // A client created with true lists its own item without a subscription or a manager run.
  PublishText(client, "L");
  EXPECT_EQ(TextOf(client.GetItem(0)), "L");
  EXPECT_EQ(client.GetItem(1), nullptr);
}

TEST(SharedListPool, NewItemWaitsForTheNextRunWhenThePoolIsTaken)
{
  TSharedListManager manager(8, 4, "Small");
  TSharedMessageClient publisher(&manager);
  // Four published items use up the whole pool of 4.
  for (int i = 0; i < 4; ++i)
    PublishText(publisher, "P" + std::to_string(i));
  EXPECT_EQ(manager.FreeItemCount(), 0);

  std::atomic<bool> got{false};
  std::thread taker(
      [&]
      {
        int32_t id;
        got = publisher.NewItem(id) != nullptr;
      });
  // Holds whether or not the thread has started yet: without a run there is no item to take.
  EXPECT_FALSE(got.load()) << "no free item before the run";
  manager.ProcessRequests();
  taker.join();
  EXPECT_TRUE(got.load());
  // The four items are still published, so the fifth came from newly added ones and not from
  // recycling.
  EXPECT_EQ(manager.PublishedCount(), 4u);
}

TEST_F(SharedList, BatchIsPostedInOrderByFlushBatch)
{
  TSharedListClient publisher(&Manager, true);
  TRecordingSubscriber recording(Manager);
  TSharedListClient& subscriber = recording.Client;
  const Events& events = recording.Recorder.Events;

  const int32_t a = PublishText(publisher, "A", false);
  const int32_t b = PublishText(publisher, "B", false);
  const int32_t c = PublishText(publisher, "C", false);
  // Queued requests change the publisher's own list at once, while the manager sees nothing until
  // FlushBatch.
  for (int32_t id : {a, b, c})
    publisher.QueuePublishItem(id);
  EXPECT_EQ(publisher.BatchCount(), 3u);
  EXPECT_EQ(publisher.GetCount(), 3);
  Run();
  subscriber.ProcessIncoming();
  EXPECT_TRUE(events.empty()) << "nothing posted before FlushBatch";

  publisher.FlushBatch();
  EXPECT_EQ(publisher.BatchCount(), 0u);
  Run();
  subscriber.ProcessIncoming();
  EXPECT_EQ(events, (Events{"+A", "+B", "+C"}));

  const int32_t b2 = PublishText(publisher, "B2", false);
  publisher.QueueReplaceItem(b, b2);
  publisher.QueueDeleteItem(a);
  ASSERT_EQ(publisher.GetCount(), 2) << "the batched replace swaps the listed items";
  // The list was A, B, C. After B is replaced and A deleted it reads C, B2, so indexes are not
  // stable across changes.
  EXPECT_EQ(TextOf(publisher.GetItem(0)), "C");
  EXPECT_EQ(TextOf(publisher.GetItem(1)), "B2");
  publisher.FlushBatch();
  Run();
  subscriber.ProcessIncoming();
  EXPECT_EQ(events, (Events{"+A", "+B", "+C", "B>B2", "-A"}));
  // This second run handles the releases the subscriber posted while processing; without it A and
  // B would still be found.
  Run();
  EXPECT_EQ(Manager.FindItem(a), nullptr);
  EXPECT_EQ(Manager.FindItem(b), nullptr);
}

TEST_F(SharedList, LateCellNeverActsOnTheNextLifeOfARecycledItem)
{
  TSharedMessageClient publisher(&Manager);
  TSharedListClient subscriber(&Manager, false);
  SubscribeNow(Manager, subscriber);
  const int32_t x = PublishText(publisher, "X");
  Run();
  // Kept beyond the item's life on purpose: the record is reused under another id, and the stale
  // requests below need its address.
  TSharedListItem* item = Manager.FindItem(x);
  publisher.DeleteItem(x);
  Run();
  subscriber.ProcessIncoming();
  Run();
  ASSERT_EQ(Manager.FindItem(x), nullptr);

  // Take items until the recycled record comes round again, and publish it.
  int32_t reborn = -1;
  // Takes no more items than are free now, because NewItem waits when the pool is empty.
  for (int32_t n = Manager.FreeItemCount(); n > 0 && reborn < 0; --n)
  {
    int32_t id;
    if (publisher.NewItem(id) == item->Data())
      reborn = id;
  }
  ASSERT_GE(reborn, 0);
  EXPECT_NE(reborn, x);
  publisher.PublishItem(reborn);
  Run();
  ASSERT_EQ(Count(reborn), 1);

  // Both requests carry the right record but the old id. The manager has to compare the id, or the
  // new item would lose its reference and its publication.
  Manager.PostRelease(item, x);
  Manager.PostDelete(item, x);
  Run();
  EXPECT_EQ(Count(reborn), 1);
  EXPECT_TRUE(Manager.IsPublished(reborn));
  EXPECT_EQ(subscriber.IncomingQueue().GetCount(), 1) << "only the add of the new life";
}

TEST_F(SharedList, ItemsThatWereNeverPublished)
{
  TSharedMessageClient publisher(&Manager);
  TRecordingSubscriber subscriber(Manager);

  // Replacing a record nobody has seen publishes the new one as an add.
  const int32_t t = PublishText(publisher, "T", false);
  const int32_t t2 = PublishText(publisher, "T2", false);
  publisher.ReplaceItem(t, t2);
  // Deleting a taken item gives it back to the pool.
  const int32_t u = PublishText(publisher, "U", false);
  publisher.DeleteItem(u);
  Run();
  subscriber.Client.ProcessIncoming();
  EXPECT_EQ(subscriber.Recorder.Events, (Events{"+T2"}));
  // T and U had no subscriber references to wait for, so one run is enough to recycle them.
  EXPECT_EQ(Manager.FindItem(t), nullptr);
  EXPECT_EQ(Manager.FindItem(u), nullptr);
  EXPECT_EQ(Count(t2), 1);
}

TEST_F(SharedList, SubscriptionChangesMoveTheCellTarget)
{
  TSharedMessageClient publisher(&Manager);
  TSharedListClient first(&Manager, false), second(&Manager, false);
  SubscribeNow(Manager, first);
  SubscribeNow(Manager, first);
  EXPECT_EQ(Manager.SubscriberCount(), 1u) << "a second Subscribe is not a second subscription";
  SubscribeNow(Manager, second);
  EXPECT_EQ(Manager.CellTarget(), 16u);
  EXPECT_GE(Manager.FreeCellCount(), 16);
  UnsubscribeNow(Manager, second);
  EXPECT_EQ(Manager.CellTarget(), 8u);
  EXPECT_FALSE(second.Subscribed());
  UnsubscribeNow(Manager, first);
  // One pool size is the lower limit: two subscribers give 16, one gives 8 and none still gives 8.
  EXPECT_EQ(Manager.CellTarget(), 8u);

  PublishText(publisher, "After");
  Run();
  EXPECT_EQ(first.IncomingQueue().GetCount(), 0);
  EXPECT_EQ(second.IncomingQueue().GetCount(), 0);
}

// The plain message client is subscribed without using a TSharedListClient, and its references
// must balance all the same.
TEST_F(SharedList, PlainSubscriberGivesEachReferenceBackOnce)
{
  TSharedMessageClient publisher(&Manager), plain(&Manager);
  TEventRecorder events;
  events.Attach(plain);
  SubscribeNow(Manager, plain);

  const int32_t a = PublishText(publisher, "A");
  Run();
  plain.ProcessIncoming();
  // Would carry out a release posted by mistake after the add; the count staying at 1 shows there
  // was none.
  Run();
  EXPECT_EQ(Count(a), 1);
  EXPECT_TRUE(plain.HoldsItem(a));

  const int32_t a2 = PublishText(publisher, "A2", false);
  publisher.ReplaceItem(a, a2);
  Run();
  plain.ProcessIncoming();
  // Processing the replace gives up A but keeps A2, hence A is gone and A2 stands at 1.
  Run();
  EXPECT_EQ(Manager.FindItem(a), nullptr);
  EXPECT_EQ(Count(a2), 1);

  publisher.DeleteItem(a2);
  Run();
  plain.ProcessIncoming();
  Run();
  EXPECT_EQ(Manager.FindItem(a2), nullptr);
  EXPECT_EQ(events.Events, (Events{"+A", "A>A2", "-A2"}));
}

TEST_F(SharedList, DestroyedClientHandsItsCellsBack)
{
  TSharedMessageClient publisher(&Manager);
  // Declared outside the block because it is compared after the subscriber has been destroyed.
  int32_t before;
  {
    TSharedListClient subscriber(&Manager, false);
    SubscribeNow(Manager, subscriber);
    for (const char* text : {"1", "2", "3"})
      PublishText(publisher, text);
    Run();
    EXPECT_EQ(subscriber.IncomingQueue().GetCount(), 3);
    // Unsubscribing leaves the three unprocessed cells in the client's queue; they return to the
    // manager only with its destruction.
    UnsubscribeNow(Manager, subscriber);
    before = Manager.FreeCellCount();
  }
  EXPECT_EQ(Manager.FreeCellCount(), before + 3);
}

// The way the daemon runs a list: the manager as a periodic tasklet, each
// subscriber on a thread of its own waiting on its queue.
TEST(SharedListTasklet, SubscribersOnTheirOwnThreadsFollowThePublisher)
{
  TTaskletManager tasklets;
  auto mainLoop = TVThread::CreateRunning<TTaskletManagerMainloopThread>(tasklets);
  TSharedListManager manager(16, 64, "Threads");
  const auto work = TaskletMethod<&TSharedListManager::ProcessRequests>(&manager);
  tasklets.AddTask(work, 0, 10, 10);

  // Publishing waits until both threads have subscribed. A later subscriber would get a snapshot
  // instead, and its events would differ from the four expected.
  std::latch subscribed(2);
  auto subscriber = [&](Events& Seen)
  {
    TSharedListClient client(&manager, false);
    TEventRecorder events;
    events.Attach(client);
    client.Subscribe();
    subscribed.count_down();
    // The deadline only keeps a broken test from hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (events.Events.size() < 4 && std::chrono::steady_clock::now() < deadline)
    {
      // The wait is limited, so the loop gets to look at the deadline even if no data arrives.
      client.IncomingQueue().WaitForData(1000);
      client.ProcessIncoming();
    }
    // Waits for the manager, so the periodic task must keep running until both threads have been
    // joined.
    client.Unsubscribe();
    Seen = events.Events;
  };
  Events first, second;
  std::thread firstThread(subscriber, std::ref(first)), secondThread(subscriber, std::ref(second));
  subscribed.wait();

  TSharedMessageClient publisher(&manager);
  const int32_t a = PublishText(publisher, "A");
  const int32_t b = PublishText(publisher, "B");
  const int32_t a2 = PublishText(publisher, "A2", false);
  publisher.ReplaceItem(a, a2);
  publisher.DeleteItem(b);
  firstThread.join();
  secondThread.join();
  EXPECT_EQ(first, (Events{"+A", "+B", "A>A2", "-B"}));
  EXPECT_EQ(second, first);
  // Comes after the joins, and before the manager is destroyed, since the task calls into it.
  tasklets.RemoveTask(work);
}

TEST(SharedListManager, ItemIdsComeFromTheSourceItIsGiven)
{
  // Compared again at the end to show that the ids came from the given source alone.
  const uint32_t Before = GetRandomState();
  TSeededRandom Random(4242);
  TSharedListManager manager(8, 5, "Seeded", Random);
  ASSERT_EQ(Random.Draws.size(), 5u);
  // The same seed and range repeat the five draws, one for each item of the pool, so each number
  // must name an existing item.
  TSeededRandom Replay(4242);
  for (int I = 0; I < 5; ++I)
    EXPECT_NE(manager.FindItem(static_cast<int32_t>(Replay.NextInRange(0, 2147483647))), nullptr) << I;
  EXPECT_EQ(GetRandomState(), Before) << "the process-wide generator was not drawn";
}

} // namespace
} // namespace corvalin
