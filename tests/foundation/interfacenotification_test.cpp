/*
 * Drives one interface notification manager by hand, with a publishing and a listening client
 * attached, and compares the interface records both sides see. A publisher's call changes its own
 * view at once; the manager handles it when Run calls ProcessRequests, and the listener takes it
 * over in ProcessIncoming. Tests of the listener's view therefore keep the order notify, Run,
 * ProcessIncoming. Records and callbacks are turned into short texts, so one comparison covers
 * index, attribute, state and flags.
 */
#include "foundation/interfacenotification.h"

#include "tests/foundation/sharedlisttesting.h"

#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

using test::SubscribeNow;
using test::TManagerPump;

// Index 7 with attribute 0, state up and flags 1 gives "7/0/up/1". A state that is neither up nor
// down shows as "?". S must not be null.
std::string Describe(const TInterfaceState* S)
{
  return std::to_string(S->InterfaceIndex) + "/" + std::to_string(S->Attribute) + "/" +
         (S->State == InterfaceStateUp     ? "up"
          : S->State == InterfaceStateDown ? "down"
                                           : "?") +
         "/" + std::to_string(S->Flags);
}

struct TInterfaceEvents
{
  // The callbacks are static and get the address given here back as Self, so the object must stay
  // in place while the client can still call them. "+" marks an added record, "-" a removed one,
  // and ">" joins the old and new state of a change.
  void Attach(TInterfaceNotificationClient& Client)
  {
    Client.SetOnInterfaceAdded(&Added, this);
    Client.SetOnInterfaceRemoved(&Removed, this);
    Client.SetOnInterfaceChanged(&Changed, this);
  }
  static void Added(void* Self, const TInterfaceState* S)
  {
    static_cast<TInterfaceEvents*>(Self)->Events.push_back("+" + Describe(S));
  }
  static void Removed(void* Self, const TInterfaceState* S)
  {
    static_cast<TInterfaceEvents*>(Self)->Events.push_back("-" + Describe(S));
  }
  static void Changed(void* Self, const TInterfaceState* Old, const TInterfaceState* New)
  {
    static_cast<TInterfaceEvents*>(Self)->Events.push_back(Describe(Old) + ">" + Describe(New));
  }
  std::vector<std::string> Events;
};

// The routing core publishes (keeping its own records) and listens; the
// dynamic routing thread only listens.
class InterfaceNotification : public ::testing::Test
{
protected:
  void Run() { Manager.ProcessRequests(); }
  // Its destructor waits for a manager run.
  void Destroy(std::unique_ptr<TInterfaceNotificationClient>& Client)
  {
    // The pump has to exist before the reset starts, because the client's destructor blocks until
    // the manager has run.
    TManagerPump pump(Manager);
    Client.reset();
  }
  void TearDown() override
  {
    Destroy(Listener);
    Destroy(Publisher);
  }

  // Declared before the clients, which are given its address, so it is built first and destroyed
  // last.
  TInterfaceNotificationManager Manager;
  std::unique_ptr<TInterfaceNotificationClient> Publisher =
      std::make_unique<TInterfaceNotificationClient>(&Manager, true);
  std::unique_ptr<TInterfaceNotificationClient> Listener =
      std::make_unique<TInterfaceNotificationClient>(&Manager, false);
};

TEST_F(InterfaceNotification, ManagerIsTheListOfInterfaceStates)
{
  EXPECT_EQ(Manager.Name(), "InterfaceNotification");
  EXPECT_EQ(Manager.ItemSize(), 8u);
  EXPECT_EQ(Manager.PoolSize(), 256u);
}

TEST_F(InterfaceNotification, RepeatedUpPublishesOneRecord)
{
  // The third call differs in attribute alone and still makes no new record: the text keeps
  // attribute 0.
  Publisher->NotifyInterfaceUp(7, 0, 1);
  Publisher->NotifyInterfaceUp(7, 0, 1);
  Publisher->NotifyInterfaceUp(7, 3, 1);
  Run();
  EXPECT_EQ(Manager.PublishedCount(), 1u);
  ASSERT_NE(Publisher->FindInterface(7), nullptr);
  EXPECT_EQ(Describe(Publisher->FindInterface(7)), "7/0/up/1");

  Publisher->NotifyInterfaceUp(7, 0, 5);
  Run();
  EXPECT_EQ(Manager.PublishedCount(), 1u) << "a new flags byte replaces the record";
  EXPECT_EQ(Describe(Publisher->FindInterface(7)), "7/0/up/5");
}

TEST_F(InterfaceNotification, DownIsPublishedOnlyForAChange)
{
  Publisher->NotifyInterfaceDown(4, 3, 9);
  Run();
  ASSERT_EQ(Manager.PublishedCount(), 1u);
  EXPECT_EQ(Describe(Publisher->FindInterface(4)), "4/3/down/9") << "never seen: published as given";
  // Compared by address: the same pointer means that the record was left in place and not replaced
  // by an equal one.
  const TInterfaceState* before = Publisher->FindInterface(4);
  Publisher->NotifyInterfaceDown(4, 0, 0);
  EXPECT_EQ(Publisher->FindInterface(4), before) << "already down: nothing";

  Publisher->NotifyInterfaceUp(4, 3, 9);
  Publisher->NotifyInterfaceDown(4, 0, 0);
  EXPECT_EQ(Describe(Publisher->FindInterface(4)), "4/3/down/9")
      << "down keeps the known attribute and flags";
}

TEST_F(InterfaceNotification, SubscribersSeeEveryChangeAfterProcessing)
{
  TInterfaceEvents events;
  events.Attach(*Listener);
  SubscribeNow(Manager, *Listener);

  Publisher->NotifyInterfaceDown(12, 0, 2);
  Run();
  Listener->ProcessIncoming();
  EXPECT_FALSE(Listener->IsInterfaceUp(12));
  ASSERT_NE(Listener->FindInterface(12), nullptr);

  Publisher->NotifyInterfaceUp(12, 0, 2);
  EXPECT_TRUE(Publisher->IsInterfaceUp(12)) << "its own change shows at once";
  EXPECT_FALSE(Listener->IsInterfaceUp(12)) << "not before the manager ran and the listener processed";
  Run();
  EXPECT_FALSE(Listener->IsInterfaceUp(12));
  Listener->ProcessIncoming();
  EXPECT_TRUE(Listener->IsInterfaceUp(12));
  EXPECT_EQ(events.Events, (std::vector<std::string>{"+12/0/down/2", "12/0/down/2>12/0/up/2"}));
  // This run lets the manager take back the down record that the listener gave up when it
  // processed the change. One item stays in use, the up record, hence free items plus one.
  Run();
  EXPECT_EQ(Manager.PublishedCount(), 1u);
  EXPECT_EQ(Manager.ItemCount(), uint32_t(Manager.FreeItemCount()) + 1) << "the down record went back";
}

TEST_F(InterfaceNotification, UnknownIndexIsNeitherFoundNorUp)
{
  EXPECT_EQ(Publisher->FindInterface(99), nullptr);
  EXPECT_FALSE(Publisher->IsInterfaceUp(99));
  EXPECT_EQ(Listener->FindInterface(99), nullptr);
}

TEST_F(InterfaceNotification, DestroyedListenerUnsubscribesAndGivesItsRecordsBack)
{
  SubscribeNow(Manager, *Listener);
  Publisher->NotifyInterfaceUp(1, 0, 0);
  Run();
  Listener->ProcessIncoming();
  // The count of 1 is the listener's. The publisher's own use is not counted, since the number
  // falls to 0 while the publisher still lives.
  const int32_t id = TSharedMessageClient::GetItemId(Publisher->FindInterface(1));
  EXPECT_EQ(Manager.FindItem(id)->LoadCount(), 1);

  Destroy(Listener);
  Run();
  EXPECT_EQ(Manager.SubscriberCount(), 0u);
  EXPECT_EQ(Manager.FindItem(id)->LoadCount(), 0);
  EXPECT_TRUE(Manager.IsPublished(id));
}

TEST_F(InterfaceNotification, UnsubscribingFromAManagerThatNoLongerRunsEndsAndIsLogged)
{
  SubscribeNow(Manager, *Listener);
  Publisher->NotifyInterfaceUp(1, 0, 0);
  // Nothing pumps the manager here, so this limit is what ends the wait in the client's
  // destructor.
  Manager.SetUnsubscribeTimeout(50);
  test::TCaptureLog Log;
  Listener.reset(); // no manager run: this waited for ever
  EXPECT_TRUE(
      Log.Contains("Shared list InterfaceNotification: its manager did not answer an unsubscription"));
  // A later run delivers nothing to the client that is gone.
  Run();
  EXPECT_EQ(Manager.SubscriberCount(), 0u);
}

} // namespace
} // namespace corvalin
