/*
 * Checks the life of a reference-counted object that several threads share and only its manager
 * frees. Each holder is recorded as a bit in a user mask beside the count; when the count reaches
 * zero the object goes onto the manager's release queue. The manager deletes queued objects when
 * it processes that queue, and lowers its own live count there. That live count must be raised
 * before an object is created, and it decides when the manager may lock itself against new
 * objects.
 */
#include "bonding/managedobject.h"

#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace corvalin
{
namespace
{

struct TCountedObject : TManagedObject
{
  // The base starts with one reference held by User, and it is given the release queue on which
  // the last release will put the object.
  TCountedObject(TManagedObjectsManager& M, uint32_t User, std::atomic<int>& Freed)
      : TManagedObject(&M.ReleaseQueue(), User), FFreed(Freed)
  {
  }
  // Counts deletions through a reference to a counter outside the object, so the test can still
  // read the result once the object is gone.
  ~TCountedObject() override { FFreed.fetch_add(1); }
  std::atomic<int>& FFreed;
};

struct ManagedObjectTest : ::testing::Test
{
  TManagedObjectsManager Manager;
  std::atomic<int> Freed{0};
  // Registers with the manager before constructing, as the live count requires. A locked manager
  // refuses the registration, and the result is then null with nothing allocated.
  TCountedObject* Make(uint32_t User)
  {
    if (!Manager.AddObject())
      return nullptr;
    return new TCountedObject(Manager, User, Freed);
  }
};

TEST_F(ManagedObjectTest, QueuedOnlyAfterTheLastUserReleases)
{
  auto* o = Make(buRoutingCore);
  ASSERT_TRUE(o->AcquireUser(buSocketReader));
  EXPECT_EQ(o->ReferenceCount(), 2u);
  EXPECT_EQ(o->UserMask(), 3u);
  ASSERT_TRUE(o->ReleaseUser(buRoutingCore));
  EXPECT_EQ(Manager.ReleaseQueue().GetCount(), 0);
  ASSERT_TRUE(o->ReleaseUser(buSocketReader));
  EXPECT_EQ(Manager.ReleaseQueue().GetCount(), 1);
  EXPECT_EQ(Freed.load(), 0); // never freed by the releasing thread
  Manager.ProcessReleasedObjects();
  EXPECT_EQ(Freed.load(), 1);
  EXPECT_EQ(Manager.ObjectCount(), 0u);
}

TEST_F(ManagedObjectTest, ReleaseOfAnAbsentUserIsRefusedAndLogged)
{
  test::TCaptureLog log;
  auto* o = Make(buRoutingCore);
  EXPECT_FALSE(o->ReleaseUser(buSocketWriter));
  // The message prints the user's number, 2, and then the mask, 1. User numbers are bit positions:
  // the routing core holds bit value 1 and the socket reader bit value 2, which gives the mask of
  // 3 seen with both.
  EXPECT_TRUE(log.Contains("Code AF2323EC8232DE12; Message: User 2 not in 1"));
  EXPECT_EQ(o->ReferenceCount(), 1u);
  EXPECT_EQ(o->UserMask(), 1u);
  // A user that acquired twice still holds one bit: its first release clears it.
  ASSERT_TRUE(o->AcquireUser(buRoutingCore));
  ASSERT_TRUE(o->ReleaseUser(buRoutingCore));
  EXPECT_FALSE(o->HasUser(buRoutingCore));
  EXPECT_FALSE(o->ReleaseUser(buRoutingCore));
  // The count went 1, 2, 1 while the mask is already empty. The refused release left the count
  // alone, so the object was never queued and has to be deleted by hand.
  EXPECT_EQ(o->ReferenceCount(), 1u);
  delete o;
}

TEST_F(ManagedObjectTest, AcquireStopsAtTheCountLimit)
{
  test::TCaptureLog log;
  auto* o = Make(buRoutingCore);
  // Starts at 1 because the constructor already holds a reference: 65534 acquisitions bring the
  // count to 65535. The refused one after that must leave the mask unchanged as well.
  for (uint32_t i = 1; i < TManagedObject::MaxReferences; ++i)
    ASSERT_TRUE(o->AcquireUser(buSocketReader));
  EXPECT_EQ(o->ReferenceCount(), 65535u);
  EXPECT_FALSE(o->AcquireUser(buSocketWriter));
  EXPECT_TRUE(log.Contains("Too many references"));
  EXPECT_EQ(o->UserMask(), 3u);
  delete o;
}

TEST_F(ManagedObjectTest, HasOtherUsers)
{
  auto* o = Make(buRoutingCore);
  EXPECT_FALSE(o->HasOtherUsers(buRoutingCore));
  ASSERT_TRUE(o->AcquireUser(buSocketWriter));
  EXPECT_TRUE(o->HasOtherUsers(buRoutingCore));
  EXPECT_TRUE(o->HasOtherUsers(buSocketWriter));
  EXPECT_STREQ(BulkConnectionUserName(buSocketWriter), "Sw");
  delete o;
}

TEST_F(ManagedObjectTest, LocksOnlyWhenEmptyAndThenRefusesNewObjects)
{
  auto* o = Make(buRoutingCore);
  EXPECT_FALSE(Manager.TryLockIfEmpty());
  ASSERT_TRUE(o->ReleaseUser(buRoutingCore));
  // The release alone only queues the object; the live count drops here, and until then the
  // manager does not count as empty.
  Manager.ProcessReleasedObjects();
  EXPECT_TRUE(Manager.TryLockIfEmpty());
  EXPECT_TRUE(Manager.IsLocked());
  EXPECT_FALSE(Manager.AddObject());
  EXPECT_EQ(Make(buRoutingCore), nullptr);
}

TEST_F(ManagedObjectTest, ProcessingWithoutALiveCountReportsDoubleFree)
{
  test::TCaptureLog log;
  std::atomic<int> freed{0};
  // An object the manager never counted.
  auto* o = new TCountedObject(Manager, buRoutingCore, freed);
  ASSERT_TRUE(o->ReleaseUser(buRoutingCore));
  // The object is still deleted, but the live count stays at 0 instead of wrapping below it.
  Manager.ProcessReleasedObjects();
  EXPECT_EQ(freed.load(), 1);
  EXPECT_TRUE(log.Contains("Double free"));
  EXPECT_EQ(Manager.ObjectCount(), 0u);
}

// Three threads hold and drop references to many objects; each object is
// freed exactly once, by the manager, after its last user let go.
TEST_F(ManagedObjectTest, ConcurrentUsersFreeEachObjectOnce)
{
  constexpr int objects = 2000;
  std::vector<TCountedObject*> list;
  for (int i = 0; i < objects; ++i)
  {
    auto* o = Make(buRoutingCore);
    ASSERT_TRUE(o->AcquireUser(buSocketReader));
    ASSERT_TRUE(o->AcquireUser(buSocketWriter));
    list.push_back(o);
  }
  std::atomic<bool> done{false};
  std::thread owner(
      [&]
      {
        while (!done.load())
          Manager.ProcessReleasedObjects();
      });
  // Each dropper releases one user's reference on every object. A pointer in the list stays valid
  // until its own dropper has released it, since the object cannot be freed while that reference
  // is held.
  auto drop = [&](uint32_t user)
  {
    for (auto* o : list)
      ASSERT_TRUE(o->ReleaseUser(user));
  };
  std::thread reader(drop, buSocketReader);
  std::thread writer(drop, buSocketWriter);
  drop(buRoutingCore);
  reader.join();
  writer.join();
  done.store(true);
  owner.join();
  // The owner thread may leave its loop with objects still queued, so this call has to finish the
  // processing before the total is compared.
  Manager.WaitUntilEmptyAndLock();
  EXPECT_EQ(Freed.load(), objects);
  EXPECT_TRUE(Manager.IsLocked());
}

} // namespace
} // namespace corvalin
