/*
 * Runs the websocket adapter against a real message handler and session list, with test clients
 * connecting through its accept handler. A client sends JSON to attach instances to its session;
 * fragments posted to the bus must then arrive over the websocket, or wait for the poll when there
 * is none. Messages from a client take effect at some later moment, so the tests wait for a
 * visible state before they check or post. Time and random numbers come from test doubles, so
 * closing after a delay needs the clock to be moved by hand.
 */
#include "webui/websocketmessageadapter.h"

#include "foundation/log.h"
#include "foundation/logentry.h"
#include "foundation/logging.h"
#include "httpserver/sessionlist.h"
#include "tests/httpserver/websocketthreadclient.h"
#include "tests/support/manualclock.h"
#include "tests/support/seededrandom.h"
#include "webui/ajaxmessagehandler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace corvalin
{
namespace
{

// No log history: polls deliver fragments only.
class TNoLogHistory : public TAjaxLogHistory
{
public:
  void CopySince(std::vector<TLogEntry>& List, int64_t FirstID) const override
  {
    (void)FirstID;
    // Emptied and not just left alone, so that entries already in the caller's list are not taken
    // for history.
    List.clear();
  }
};

TIPv4orV6Address AdapterTestAddress(uint8_t Last)
{
  TIPv4orV6Address Address{};
  // The IPv4 address fills the last four of the bytes, and the rest stay zero. Tests use the same
  // Last for a login and its websocket, and different ones for different users.
  Address.Bytes[12] = 198;
  Address.Bytes[13] = 51;
  Address.Bytes[14] = 100;
  Address.Bytes[15] = Last;
  return Address;
}

class WebsocketMessageAdapterTest : public ::testing::Test
{
protected:
  // A fatal failure here makes gtest skip the test body, so no test runs against an adapter that
  // did not start.
  void SetUp() override { ASSERT_TRUE(Adapter.Start()); }
  std::string Login(uint8_t Last = 7)
  {
    return Sessions.CreateSession("admin", WebsocketMessageRealm, AdapterTestAddress(Last));
  }
  std::unique_ptr<test::TWebsocketTestClient> Open(const std::string& Session, uint8_t Last = 7)
  {
    auto Client = std::make_unique<test::TWebsocketTestClient>(
        Adapter.AcceptHandler(), &Sessions, AdapterTestAddress(Last), "sessionid=" + Session);
    // 101 shows only that the upgrade was accepted. A client with an unknown session gets it too
    // and is turned away afterwards.
    EXPECT_EQ(101, Client->Status);
    return Client;
  }
  // Returns what was queued for the session; an empty result after a post means the fragment went
  // over the websocket.
  std::vector<std::string> Poll(const std::string& Session)
  {
    std::vector<std::string> Items;
    Bus.FetchMessages(Session, Items);
    return Items;
  }

  // The order matters: the bus is built from the clock, random source and history, and the adapter
  // from the bus. Destruction runs backwards, so the adapter ends before anything it uses.
  TManualClock Clock{1000000};
  TSeededRandom Random{4711};
  TNoLogHistory History;
  TAjaxMessageHandler Bus{Clock, Random, History, false};
  TSessionList Sessions{Clock};
  TWebsocketMessageAdapter Adapter{Bus, Clock, Random, {}, nullptr};
};

TEST_F(WebsocketMessageAdapterTest, AttachedInstancesArePushedWithoutClosedAndNotQueued)
{
  const std::string Session = Login();
  auto Client = Open(Session);
  Client->SendText(
      R"({"module": "ajaxmessages", "action": "attachinstance", "instance": ["msgbox", "tunnellist.hub"]})");
  // Waits for the last name of the list, so that "msgbox" before it has been dealt with as well.
  ASSERT_TRUE(test::WaitUntil([&] { return Bus.HasInstance(Session, "tunnellist.hub"); }));
  // Names as sent: the poll's action would have upper-cased this one.
  EXPECT_FALSE(Bus.HasInstance(Session, "TUNNELLIST.HUB"));
  EXPECT_TRUE(Bus.HasInstance(Session, "msgbox"));

  Bus.PostMessage("msgbox", "\"text\": \"first\"");
  // This post sets the flag that marks an instance's last fragment. The pushed text must have the
  // same shape as the first one, with no closing mark, and the instance must stay attached.
  Bus.PostMessage("msgbox", "\"text\": \"last\"", true);
  std::string Text;
  ASSERT_TRUE(Client->NextText(Text));
  EXPECT_EQ("{ \"instance\": \"msgbox\", \"text\": \"first\"}", Text);
  ASSERT_TRUE(Client->NextText(Text));
  EXPECT_EQ("{ \"instance\": \"msgbox\", \"text\": \"last\"}", Text);
  EXPECT_TRUE(Poll(Session).empty());
  // The instance stays until the browser destroys it.
  EXPECT_TRUE(Bus.HasInstance(Session, "msgbox"));
  Client->SendText(R"({"module": "ajaxmessages", "action": "destroyinstance", "instance": ["msgbox"]})");
  ASSERT_TRUE(test::WaitUntil([&] { return !Bus.HasInstance(Session, "msgbox"); }));
}

TEST_F(WebsocketMessageAdapterTest, AnotherSessionsTemporaryInstanceIsRefused)
{
  const std::string Owner = Login(7), Intruder = Login(8);
  // The temporary instance belongs to Owner; its name alone must not let another session attach
  // it.
  const std::string Name = Bus.CreateTempInstance(Owner);
  ASSERT_FALSE(Name.empty());
  auto Client = Open(Intruder, 8);
  Client->SendText(R"({"module": "ajaxmessages", "action": "attachinstance", "instance": [")" + Name +
                   R"(", "log", "browser"]})");
  // "browser" comes last in the list and is allowed. Once it is attached, the two names before it
  // have been decided, so the negative checks do not run too early.
  ASSERT_TRUE(test::WaitUntil([&] { return Bus.HasInstance(Intruder, "browser"); }));
  EXPECT_FALSE(Bus.HasInstance(Intruder, Name));
  EXPECT_FALSE(Bus.HasInstance(Intruder, "log"));
  EXPECT_EQ(2u, Adapter.RefusedInstances());

  // The owner's own websocket may attach it again.
  auto OwnerClient = Open(Owner, 7);
  OwnerClient->SendText(R"({"module": "ajaxmessages", "action": "attachinstance", "instance": [")" + Name +
                        R"("]})");
  // The websocket is listed a moment before its session's push road is
  // set, and a fragment posted in between waits for the poll: post until
  // one arrives over the websocket.
  std::string Text;
  ASSERT_TRUE(test::WaitUntil(
      [&]
      {
        Bus.PostMessage(Name, "\"output\": \"secret\"");
        return OwnerClient->NextText(Text, 100);
      }));
  EXPECT_NE(std::string::npos, Text.find("secret"));
  // Absence can only be checked by waiting for a while; 200 bounds that wait.
  EXPECT_FALSE(Client->NextText(Text, 200));
  // The owner's attach must not have raised the count of two refusals.
  EXPECT_EQ(2u, Adapter.RefusedInstances());
}

TEST_F(WebsocketMessageAdapterTest, BadMessagesChangeNothingAndTheSocketStays)
{
  const std::string Session = Login();
  auto Client = Open(Session);
  // Each message fails for another reason: no JSON, no module, no action, a foreign module, a
  // quote inside the name, and a plain string where a list is needed. Names are put between quotes
  // in the pushed text, which a quote in the name would break.
  for (const char* Bad : {"not json", "{}", R"({"module": "ajaxmessages"})",
                          R"({"module": "other", "action": "attachinstance", "instance": ["A"]})",
                          R"({"module": "ajaxmessages", "action": "attachinstance", "instance": ["a\"b"]})",
                          R"({"module": "ajaxmessages", "action": "attachinstance", "instance": "A"})"})
    Client->SendText(Bad);
  // The count reaches six only after the last message was handled; checking the bus sooner could
  // pass by mere timing.
  ASSERT_TRUE(test::WaitUntil([&] { return Adapter.IgnoredMessages() == 6; }));
  EXPECT_EQ(0, Bus.InstanceCount(Session));
  EXPECT_TRUE(Adapter.HasWebsocket(Session));
}

TEST_F(WebsocketMessageAdapterTest, AnInvalidSessionGetsTheRejectText)
{
  auto Client = std::make_unique<test::TWebsocketTestClient>(
      Adapter.AcceptHandler(), &Sessions, AdapterTestAddress(7), "sessionid=nosuchsession");
  ASSERT_EQ(101, Client->Status);
  std::string Text;
  ASSERT_TRUE(Client->NextText(Text));
  EXPECT_EQ("{\"success\": false, \"data\": [], \"errormsg\": \"Invalid session ID\"}", Text);
  // The manual clock stands still on its own, so the close after the reject text needs this step.
  // Wake follows it, so that the adapter looks at the new time.
  Clock.Advance(2000);
  Adapter.Wake();
  EXPECT_TRUE(Client->WaitClosed());
}

TEST_F(WebsocketMessageAdapterTest, AfterTheWebsocketClosesFragmentsWaitForThePoll)
{
  const std::string Session = Login();
  auto Client = Open(Session);
  Client->SendText(R"({"module": "ajaxmessages", "action": "attachinstance", "instance": ["msgbox"]})");
  ASSERT_TRUE(test::WaitUntil([&] { return Bus.HasInstance(Session, "msgbox"); }));
  Client->Close();
  // A post made before the adapter has dropped the websocket could still take the push path and
  // never reach the poll.
  ASSERT_TRUE(test::WaitUntil([&] { return !Adapter.HasWebsocket(Session); }));
  Bus.PostMessage("msgbox", "\"text\": \"later\"");
  const auto Items = Poll(Session);
  ASSERT_EQ(1u, Items.size());
  EXPECT_EQ("{ \"instance\": \"msgbox\", \"text\": \"later\"}", Items[0]);
}

TEST_F(WebsocketMessageAdapterTest, AFragmentTheSocketCannotTakeIsQueuedAndTheSocketClosed)
{
  const std::string Session = Login();
  auto Client = Open(Session);
  Client->SendText(R"({"module": "ajaxmessages", "action": "attachinstance", "instance": ["msgbox"]})");
  ASSERT_TRUE(test::WaitUntil([&] { return Bus.HasInstance(Session, "msgbox"); }));
  // The client reads nothing; the last posts find the socket closed.
  const std::string Big = "\"text\": \"" + std::string(16000, 'b') + "\"";
  int Posted = 0;
  // Unread fragments of about 16 KB fill the buffers until the adapter gives the socket up. The
  // cap of 1000 posts, some 16 MB, keeps the loop from running forever; if it is reached, the wait
  // below decides.
  while (Adapter.HasWebsocket(Session) && Posted < 1000)
  {
    Bus.PostMessage("msgbox", Big);
    ++Posted;
  }
  ASSERT_TRUE(test::WaitUntil([&] { return !Adapter.HasWebsocket(Session); }));
  Bus.PostMessage("msgbox", "\"text\": \"after\"");
  const auto Items = Poll(Session);
  ASSERT_FALSE(Items.empty());
  // Only the last item is compared, because big fragments the socket did not take may be queued
  // before it.
  EXPECT_EQ("{ \"instance\": \"msgbox\", \"text\": \"after\"}", Items.back());
}

TEST(WebsocketMessageAdapterLog, RecordsGoToOpenWebsocketsOnly)
{
  // The process's log for the test's length: records reach its listeners.
  ASSERT_EQ(nullptr, GetLogging());
  // Stands before the adapter, which is given its address, and is therefore destroyed after it.
  // The fixture is not used here because its adapter gets no log.
  TLogging Logging;
  TManualClock Clock{1000000};
  TSeededRandom Random{4711};
  TNoLogHistory History;
  TAjaxMessageHandler Bus{Clock, Random, History, false};
  TSessionList Sessions{Clock};
  TWebsocketMessageAdapter Adapter{Bus, Clock, Random, {}, &Logging};
  ASSERT_TRUE(Adapter.Start());
  Log(lsInformational, "before any websocket");
  // Gets the first record out before a websocket exists; otherwise it could still be delivered
  // late and fail the check below.
  Logging.Flush(2000);
  const std::string Session = Sessions.CreateSession("admin", WebsocketMessageRealm, AdapterTestAddress(9));
  test::TWebsocketTestClient Client(Adapter.AcceptHandler(), &Sessions, AdapterTestAddress(9),
                                    "sessionid=" + Session);
  ASSERT_EQ(101, Client.Status);
  // The marker must not be logged before the websocket is listed, or it would be missed.
  ASSERT_TRUE(test::WaitUntil([&] { return Adapter.HasWebsocket(Session); }));
  Log(lsInformational, "websocket log marker");
  std::string Text;
  bool Found = false;
  // Other records may arrive first, so the loop reads on until the marker or until no text comes.
  // Text then still holds the marker's message for the last check.
  while (!Found && Client.NextText(Text))
  {
    EXPECT_EQ(std::string::npos, Text.find("before any websocket"));
    Found = Text.find("websocket log marker") != std::string::npos;
  }
  EXPECT_TRUE(Found);
  EXPECT_NE(std::string::npos, Text.find("\"instance\": \"log\""));
}

} // namespace
} // namespace corvalin
