/*
 * Exercises the handler that queues message fragments per session and named instance and delivers
 * them by poll or through a push callback. Most tests attach an instance, post to its name and
 * compare the polled items with the text Item builds. A poll removes what it returns, so the order
 * of polls within a test matters. The fixture supplies a clock moved by hand, a seeded random
 * source and a fixed log history, which makes timeouts, temporary names and log records
 * repeatable. Further tests cover the size limits, aliases, notices from the configuration tree
 * and the end of idle sessions.
 */
#include "webui/ajaxmessagehandler.h"

#include "config/configurablecollection.h"
#include "foundation/datetime.h"
#include "foundation/logentry.h"
#include "tests/config/fixturetree.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"
#include "tests/support/seededrandom.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin
{
namespace
{

// The log history the polls read: records the test appends, numbered from 0.
class TFixedHistory : public TAjaxLogHistory
{
public:
  // FirstID is inclusive: with records 0 to 2, a value of 1 yields records 1 and 2. The list is
  // cleared first, so nothing from an earlier call remains in it.
  void CopySince(std::vector<TLogEntry>& List, int64_t FirstID) const override
  {
    List.clear();
    for (const TLogEntry& Record : Records)
      if (Record.SequenceNumber >= FirstID)
        List.push_back(Record);
  }

  void Add(std::string_view Message, TLogSeverity Severity = lsInformational)
  {
    TLogEntry Record{};
    // The size before the append is the new number, which keeps sequence numbers equal to vector
    // positions.
    Record.SequenceNumber = static_cast<int64_t>(Records.size());
    Record.TimeStamp = EncodeDateTime(2026, 3, 5, 7, 8, 9, 0);
    Record.Severity = Severity;
    Record.SetMessage(Message);
    Records.push_back(Record);
  }

  std::vector<TLogEntry> Records;
};

class Bus : public ::testing::Test
{
protected:
  // Starts from an empty list on each call, so the result holds this poll's items alone. Result
  // may be null when the caller doesn't need the handler's return value.
  std::vector<std::string> Poll(std::string_view Session, bool* Result = nullptr)
  {
    std::vector<std::string> Items;
    bool Found = Handler.FetchMessages(Session, Items);
    if (Result != nullptr)
      *Result = Found;
    return Items;
  }

  // Handler comes last in this group because members are built in declaration order: the clock,
  // random source and history exist before it and are destroyed after it. Its final argument,
  // false, leaves it unsubscribed from tree notifications, so tests call the change methods
  // themselves.
  test::TCaptureLog Log;
  TManualClock Clock;
  TSeededRandom Random{12345};
  TFixedHistory History;
  TAjaxMessageHandler Handler{Clock, Random, History, false};
};

// Builds the exact text expected from a poll; for example, a closed TMP7 with "endwait": true
// gives { "instance": "TMP7", "closed": true, "endwait": true}. The fragment is inserted as is, so
// callers must pass it already escaped.
std::string Item(std::string_view Name, std::string_view Fragment, bool Closed = false)
{
  return std::string("{ \"instance\": \"") + std::string(Name) +
         (Closed ? "\", \"closed\": true, " : "\", ") + std::string(Fragment) + "}";
}

TEST_F(Bus, PollCapsTheReplyAndKeepsThePendingFlagUntilTheQueuesAreEmpty)
{
  Handler.AttachInstance("S1", "TMP1");
  Handler.AttachInstance("S1", "TMP2");
  for (int I = 0; I < 150; ++I)
    Handler.PostMessage("TMP1", "\"n\": " + std::to_string(I));

  bool Found = false;
  std::vector<std::string> First = Poll("S1", &Found);
  EXPECT_TRUE(Found);
  // Of 150 fragments, the first poll takes 0 to 100 and the second the remaining 49, 101 to 149.
  // The empty TMP2 adds nothing to either reply.
  ASSERT_EQ(First.size(), 101u) << "the instance that reaches the cap still gives its fragment";
  EXPECT_EQ(First.front(), Item("TMP1", "\"n\": 0"));
  EXPECT_EQ(First.back(), Item("TMP1", "\"n\": 100"));
  EXPECT_TRUE(Handler.PendingFlag("S1"));

  std::vector<std::string> Second = Poll("S1", &Found);
  ASSERT_EQ(Second.size(), 49u);
  EXPECT_EQ(Second.front(), Item("TMP1", "\"n\": 101"));
  EXPECT_FALSE(Handler.PendingFlag("S1"));

  EXPECT_TRUE(Poll("S1", &Found).empty());
  EXPECT_FALSE(Found) << "nothing pending and no log records";
}

TEST_F(Bus, EveryInstanceAfterTheCapStillGivesOneFragment)
{
  for (const char* Name : {"A", "B", "C"})
    Handler.AttachInstance("S1", Name);
  for (int I = 0; I < 120; ++I)
    Handler.PostMessage("A", "\"a\": " + std::to_string(I));
  for (const char* Name : {"B", "C"})
    for (int I = 0; I < 3; ++I)
      Handler.PostMessage(Name, "\"x\": " + std::to_string(I));

  // A gives 101 fragments and B and C one each, 103 in total, so a busy instance can't starve
  // those behind it. That leaves 19 for A and 2 each for B and C, which puts B's next fragment at
  // index 19.
  std::vector<std::string> Items = Poll("S1");
  ASSERT_EQ(Items.size(), 103u);
  EXPECT_EQ(Items[101], Item("B", "\"x\": 0"));
  EXPECT_EQ(Items[102], Item("C", "\"x\": 0"));
  // The rest comes, in instance order, with the following polls.
  std::vector<std::string> Rest = Poll("S1");
  ASSERT_EQ(Rest.size(), 19u + 2u + 2u);
  EXPECT_EQ(Rest[19], Item("B", "\"x\": 1"));
}

TEST_F(Bus, ClosingAndPushingDeliverOnceEach)
{
  struct TCase
  {
    const char* What;
    bool WithPush;
    bool PushAccepts;
    std::vector<std::string> Polled;
    // Counts calls of the callback, including refused ones, which is why the failed push case
    // expects 2 although both fragments end up in the queue.
    int32_t Pushed;
    bool InstanceStays;
  };
  const std::vector<TCase> Cases = {
      {"poll delivers the closing fragment marked and ends the instance",
       false,
       false,
       {Item("TMP7", "\"a\": 1"), Item("TMP7", "\"endwait\": true", true)},
       0,
       false},
      {"a websocket takes the fragments, the instance stays", true, true, {}, 2, true},
      {"a failed push falls back to the queue",
       true,
       false,
       {Item("TMP7", "\"a\": 1"), Item("TMP7", "\"endwait\": true", true)},
       2,
       false},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.What);
    // A handler of its own for each case keeps sessions, queues and callbacks from carrying over.
    TAjaxMessageHandler Local(Clock, Random, History, false);
    Local.AttachInstance("S1", "TMP7");
    int32_t Pushed = 0;
    std::string LastPush;
    if (Case.WithPush)
      Local.SetPushCallback(
          "S1",
          [&](const std::string& Session, const std::string& Name, const std::string& Fragment, bool)
          {
            ++Pushed;
            LastPush = Session + "/" + Name + "/" + Fragment;
            return Case.PushAccepts;
          });
    Local.PostMessage("TMP7", "\"a\": 1");
    // The third argument marks the closing fragment. The instance ends when a poll delivers it;
    // when the callback accepts it, the instance remains attached.
    Local.PostMessage("TMP7", "\"endwait\": true", true);
    std::vector<std::string> Items;
    Local.FetchMessages("S1", Items);
    EXPECT_EQ(Items, Case.Polled);
    EXPECT_EQ(Pushed, Case.Pushed);
    if (Case.WithPush)
    {
      EXPECT_EQ(LastPush, "S1/TMP7/\"endwait\": true");
    }
    EXPECT_EQ(Local.HasListener("TMP7"), Case.InstanceStays);
    EXPECT_EQ(Local.InstanceCount("S1"), Case.InstanceStays ? 1 : 0);

    // Posting to an ended instance drops the fragment.
    Local.ClearPushCallback("S1");
    // With the callback cleared, the surviving instance has to queue this fragment and the poll
    // returns it. In the other two cases the instance is gone, so the poll finds nothing.
    Local.PostMessage("TMP7", "\"late\": 1");
    Items.clear();
    Local.FetchMessages("S1", Items);
    EXPECT_EQ(Items.size(), Case.InstanceStays ? 1u : 0u);
  }
}

TEST_F(Bus, PostsReachEverySessionThatAttachedTheExactName)
{
  Handler.AttachInstance("S1", "msgbox");
  Handler.AttachInstance("S2", "msgbox");
  // Differs from the other two names only in case, so the empty poll below shows that names are
  // matched exactly.
  Handler.AttachInstance("S3", "MSGBOX");
  Handler.AttachInstance("S3", "MSGBOX"); // a second attach changes nothing
  Handler.PostMessage("msgbox", "\"text\": \"hi\"");
  Handler.PostMessage("nobody", "\"text\": \"lost\"");

  EXPECT_EQ(Poll("S1"), std::vector<std::string>{Item("msgbox", "\"text\": \"hi\"")});
  EXPECT_EQ(Poll("S2"), std::vector<std::string>{Item("msgbox", "\"text\": \"hi\"")});
  EXPECT_TRUE(Poll("S3").empty()) << "names are case-sensitive";
  EXPECT_EQ(Handler.InstanceCount("S3"), 1);

  // Detaching affects one session only: S2 still receives the next post. The call for an unknown
  // session must be harmless, and the name loses its listener only once S2 detaches too.
  Handler.DestroyInstance("S1", "msgbox");
  Handler.DestroyInstance("unknown", "msgbox");
  Handler.PostMessage("msgbox", "\"text\": \"again\"");
  EXPECT_TRUE(Poll("S1").empty());
  EXPECT_EQ(Poll("S2").size(), 1u);
  Handler.DestroyInstance("S2", "msgbox");
  EXPECT_FALSE(Handler.HasListener("msgbox"));

  bool Found = true;
  EXPECT_TRUE(Poll("never seen", &Found).empty());
  EXPECT_FALSE(Found);
}

TEST_F(Bus, RefusesEmptyAndOverlongNames)
{
  // The limit is inclusive: MaxNameLength characters pass and one more is refused. It applies to
  // session names as well as instance names.
  const std::string Long(TAjaxMessageHandler::MaxNameLength + 1, 'X');
  const std::string Longest(TAjaxMessageHandler::MaxNameLength, 'X');
  struct TCase
  {
    std::string Session;
    std::string Name;
    bool Accepted;
  };
  const std::vector<TCase> Cases = {
      {"S1", "msgbox", true}, {"S1", "", false},       {"", "msgbox", false},
      {"S1", Long, false},    {Long, "msgbox", false}, {"S1", Longest, true},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(Handler.AttachInstance(Case.Session, Case.Name), Case.Accepted)
        << Case.Session.size() << "/" << Case.Name.size();
  // Only S1 may exist now, so a refused attach must not leave an empty session behind.
  EXPECT_EQ(Handler.SessionCount(), 1);
  EXPECT_EQ(Handler.CreateTempInstance(""), "");
}

TEST_F(Bus, TemporaryNamesAreDrawnAgainWhileSomeoneListens)
{
  // The names the seeded source will draw.
  TSeededRandom Preview{12345};
  // Preview has the same seed as the fixture's Random and therefore yields the same sequence. A
  // change to the seed or to the range below must match what the handler draws with, or the
  // predicted names no longer fit.
  std::vector<std::string> Drawn;
  for (int I = 0; I < 3; ++I)
    Drawn.push_back("TMP" + std::to_string(Preview.NextInRange(0, 1000000)));

  // Taking the first name in advance forces a collision: the first call draws Drawn[0], finds it
  // in use and goes on to Drawn[1], which leaves Drawn[2] for the second call.
  Handler.AttachInstance("Other", Drawn[0]);
  std::string First = Handler.CreateTempInstance("S1");
  std::string Second = Handler.CreateTempInstance("S1");
  EXPECT_EQ(First, Drawn[1]) << "the name another session listens to is drawn again";
  EXPECT_EQ(Second, Drawn[2]);
  EXPECT_NE(First, Second);
  EXPECT_EQ(Handler.InstanceCount("S1"), 2);
  EXPECT_TRUE(Handler.HasListener(First));
}

TEST_F(Bus, BoundsDropTheOldestAndCountIt)
{
  Handler.AttachInstance("S1", "TMP1");
  // The inclusive bound posts one fragment more than the queue holds, so exactly one drop is
  // expected.
  for (int I = 0; I <= TAjaxMessageHandler::MaxQueuedFragments; ++I)
    Handler.PostMessage("TMP1", "\"n\": " + std::to_string(I));
  EXPECT_EQ(Handler.DroppedFragments(), 1u);
  std::vector<std::string> Items = Poll("S1");
  EXPECT_EQ(Items.front(), Item("TMP1", "\"n\": 1")) << "fragment 0 went first";
  size_t Total = Items.size();
  // One poll can't empty a full queue because replies are capped, so polling goes on until the
  // pending flag clears.
  while (Handler.PendingFlag("S1"))
    Total += Poll("S1").size();
  EXPECT_EQ(Total, static_cast<size_t>(TAjaxMessageHandler::MaxQueuedFragments));

  // Again one too many: I0 is pushed out by the last attach, while I1 stays.
  for (int I = 0; I <= TAjaxMessageHandler::MaxInstancesPerSession; ++I)
    Handler.AttachInstance("S2", "I" + std::to_string(I));
  EXPECT_EQ(Handler.InstanceCount("S2"), TAjaxMessageHandler::MaxInstancesPerSession);
  EXPECT_EQ(Handler.DroppedInstances(), 1u);
  EXPECT_FALSE(Handler.HasListener("I0")) << "the oldest instance went";
  EXPECT_TRUE(Handler.HasListener("I1"));
  EXPECT_TRUE(Log.Contains("AJAX messages: queue full, oldest fragment dropped for TMP1"));
  EXPECT_TRUE(Log.Contains("AJAX messages: too many instances, oldest dropped for I0"));
}

TEST_F(Bus, QueuedBytesPerInstanceAreBounded)
{
  // A worker that writes far faster than its browser polls: 4 KiB pieces
  // well past the byte bound, though far below the fragment bound.
  Handler.AttachInstance("S1", "TMP1");
  // Each fragment is slightly longer than Piece because of its number and quoting, so the posts
  // add up to more than three times the byte bound.
  const std::string Piece(4096, 'x');
  const int32_t Pieces = static_cast<int32_t>(3 * TAjaxMessageHandler::MaxQueuedBytes / Piece.size());
  for (int32_t I = 0; I < Pieces; ++I)
    Handler.PostMessage("TMP1", "\"o\": \"" + std::to_string(I) + Piece + "\"");
  EXPECT_LE(Handler.QueuedBytes("S1", "TMP1"), TAjaxMessageHandler::MaxQueuedBytes);
  // Dropping must stop as soon as the queue fits again. The lower limit of two pieces under the
  // bound would catch a handler that throws away far more than needed.
  EXPECT_GT(Handler.QueuedBytes("S1", "TMP1"), TAjaxMessageHandler::MaxQueuedBytes - 2 * Piece.size());
  const uint64_t Dropped = Handler.DroppedFragments();
  EXPECT_GT(Dropped, 0u);
  // The newest are kept; the poll takes the count down to nothing.
  std::vector<std::string> Items;
  while (Handler.PendingFlag("S1"))
  {
    std::vector<std::string> More = Poll("S1");
    Items.insert(Items.end(), More.begin(), More.end());
  }
  // Each posted fragment is either delivered or counted as dropped, so the two numbers must add up
  // to Pieces.
  EXPECT_EQ(Items.size() + Dropped, static_cast<size_t>(Pieces));
  EXPECT_NE(Items.back().find("\"o\": \"" + std::to_string(Pieces - 1) + "x"), std::string::npos);
  EXPECT_EQ(Handler.QueuedBytes("S1", "TMP1"), 0u);
}

TEST_F(Bus, TheSessionCountIsBoundedByDroppingTheLeastRecentlyUsed)
{
  Handler.AttachInstance("first", "msgbox");
  Clock.Advance(1000);
  // Starting at 1 leaves room for the session opened above, so the loop fills the table to exactly
  // MaxSessions without dropping one.
  for (int I = 1; I < TAjaxMessageHandler::MaxSessions; ++I)
    Handler.OpenSession("S" + std::to_string(I), 0);
  Clock.Advance(1000);
  // Reopening S1 adds no session but refreshes its time. The newcomer then exceeds the limit, and
  // the session called first, untouched since the start, is the one to go.
  Handler.OpenSession("S1", 0);
  Handler.AttachInstance("newcomer", "msgbox");
  EXPECT_EQ(Handler.SessionCount(), TAjaxMessageHandler::MaxSessions);
  EXPECT_EQ(Handler.DroppedSessions(), 1u);
  std::vector<std::string> Items;
  EXPECT_FALSE(Handler.FetchMessages("first", Items)) << "the least recently used session went";
  EXPECT_TRUE(Handler.HasListener("msgbox")) << "the newcomer listens";
}

TEST_F(Bus, AliasesCarryPostsToTheirListenersAndGoWhenNobodyListens)
{
  Handler.AddAlias("gmap", "gps");
  Handler.AddAlias("gmap", "gps"); // once only
  EXPECT_TRUE(Handler.HasListener("gmap")) << "an alias list counts as a listener";
  // S1 listens under the alias target and S2 under the posted name. Each gets the post labelled
  // with its own instance name, and S1 gets it once although the alias was added twice.
  Handler.AttachInstance("S1", "gps");
  Handler.AttachInstance("S2", "gmap");
  Handler.PostMessage("gmap", "\"pos\": 1");
  EXPECT_EQ(Poll("S1"), std::vector<std::string>{Item("gps", "\"pos\": 1")});
  EXPECT_EQ(Poll("S2"), std::vector<std::string>{Item("gmap", "\"pos\": 1")});

  Handler.DestroyInstance("S1", "gps");
  Handler.DestroyInstance("S2", "gmap");
  // Detaching leaves the alias in place; the next post finds that nobody listens to gps and
  // removes it. RemoveAlias, used further down, takes effect at once.
  EXPECT_TRUE(Handler.HasListener("gmap"));
  Handler.PostMessage("gmap", "\"pos\": 2");
  EXPECT_FALSE(Handler.HasListener("gmap")) << "the post dropped the alias nobody listens to";

  Handler.AddAlias("gmap", "gps");
  Handler.RemoveAlias("gmap", "gps");
  EXPECT_FALSE(Handler.HasListener("gmap"));
}

TEST_F(Bus, LogRecordsComeFirstAndOnlyOnce)
{
  History.Add("[WAN] link up");
  History.Add("second");
  Handler.AttachInstance("S1", "msgbox");
  Handler.PostMessage("msgbox", "\"m\": 1");
  // The second argument is the first log record this session wants. S2 therefore skips record 0
  // and later receives 1 and 2, whatever S1 has read by then, since each session has its own
  // cursor.
  Handler.OpenSession("S2", 1);

  std::vector<std::string> Items = Poll("S1");
  ASSERT_EQ(Items.size(), 3u) << "a new session gets the whole history";
  EXPECT_EQ(Items[0].find("{ \"instance\": \"log\", \"logrecord\": { \"id\": 0,"), 0u);
  EXPECT_NE(Items[1].find("\"id\": 1,"), std::string::npos);
  EXPECT_EQ(Items[2], Item("msgbox", "\"m\": 1"));
  EXPECT_TRUE(Poll("S1").empty());

  History.Add("third");
  bool Found = false;
  Items = Poll("S1", &Found);
  EXPECT_TRUE(Found);
  ASSERT_EQ(Items.size(), 1u);
  EXPECT_NE(Items[0].find("\"id\": 2,"), std::string::npos);

  Items = Poll("S2");
  ASSERT_EQ(Items.size(), 2u) << "OpenSession set the cursor";
  EXPECT_NE(Items[0].find("\"id\": 1,"), std::string::npos);
}

TEST(BusLogRecords, ObjectPathsAndTheItemText)
{
  struct TCase
  {
    const char* Message;
    const char* Path;
  };
  // The message must begin with exactly [VPN]. The next bracketed word, if closed, becomes the
  // item name, and further brackets are ignored: [Berlin] counts and [wan1] does not. Other
  // prefixes give an empty path.
  const TCase Cases[] = {
      {"[VPN] [Berlin] [wan1] channel up", "TUNNELLIST.Berlin"},
      {"[VPN] tunnel list loaded", "TUNNELLIST"},
      {"[VPN] [unclosed", "TUNNELLIST"},
      {"[WAN] [eth1] link up", ""},
      {"[VPNX] [a] b", ""},
      {"VPN [a] b", ""},
      {"[VPN", ""},
      {"", ""},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(TAjaxMessageHandler::LogRecordObjectPath(Case.Message), Case.Path) << Case.Message;

  // The half second is cut from the timestamp, and quotes, apostrophes and slashes are escaped.
  // Line ends and tabs already stand in the entry as a backslash and a letter, so escaping doubles
  // that backslash.
  TLogEntry Record{};
  Record.SequenceNumber = 42;
  Record.TimeStamp = EncodeDateTime(2026, 3, 5, 7, 8, 9, 500);
  Record.Severity = lsWarning;
  Record.SetMessage("[VPN] [a\"b] it's a/b\r\n\tend");
  EXPECT_EQ(TAjaxMessageHandler::FormatLogRecord(Record),
            "{ \"instance\": \"log\", \"logrecord\": { \"id\": 42, \"Timestamp\": \"2026-03-05T07:08:09\", "
            "\"Severity\": \"Warning\", \"Object\": \"TUNNELLIST.a\\\"b\", "
            "\"Message\": \"[VPN] [a\\\"b] it\\'s a\\/b\\\\r\\\\n\\\\tend\"}}")
      << "the entry holds the control characters written out";
}

class BusOnTree : public Bus
{
protected:
  test::TTreeFixture Tree;
  // Refers into Tree and must stay declared after it, because the reference is bound while the
  // members are being built.
  test::TTestTunnelList& Tunnels = *Tree.Root->FTunnels;
};

TEST_F(BusOnTree, BackgroundChangesAreThrottledPerPathUserChangesAreNot)
{
  const std::string Path = Tunnels.GetObjectPath();
  ASSERT_FALSE(Path.empty());
  Handler.AttachInstance("S1", Path);
  const std::string Changed = Item(Path, "\"objectchanged\": true");
  struct TStep
  {
    int64_t AdvanceMs;
    bool ByUser;
    bool Posted;
  };
  // The clock runs through 0, 5000, 10000, 10100, 11100, 12100 and 12200 ms. The change at 10100
  // is posted and sets a new stamp, so the last one comes only 2100 ms after it and is dropped,
  // despite the user changes in between.
  const TStep Steps[] = {
      {0, false, true},     // first change of the path
      {5000, false, false}, // within 10 s: dropped, not sent later
      {5000, false, false}, // exactly 10 s after the stamp
      {100, false, true},   // past 10 s
      {1000, true, true},   // a user's change always goes
      {1000, true, true},   //
      {100, false, false},  // a user's change keeps the background stamp
  };
  int I = 0;
  for (const TStep& Step : Steps)
  {
    SCOPED_TRACE(I++);
    Clock.Advance(Step.AdvanceMs);
    if (Step.ByUser)
      Handler.PostObjectChanged(&Tunnels);
    else
      Handler.OnObjectChange(&Tunnels);
    // Polling after each step would also reveal a throttled notice that had been held back and
    // sent late.
    std::vector<std::string> Items = Poll("S1");
    EXPECT_EQ(Items, Step.Posted ? std::vector<std::string>{Changed} : std::vector<std::string>{});
  }
}

TEST_F(BusOnTree, TreeNotificationsReachTheWatchers)
{
  // The fixture's handler ignores the tree, so this test builds one that subscribes. It watches
  // the path of the list, not of the item, and the clock stands still throughout, which leaves
  // room for just one objectchanged notice; added and deleted notices are not held back by it.
  TAjaxMessageHandler Subscribed(Clock, Random, History, true);
  const std::string ListPath = Tunnels.GetObjectPath();
  Subscribed.AttachInstance("S1", ListPath);
  Tunnels.AddNewItem("Berlin/Hub 1", true);
  Tunnels.DeleteItem("Berlin/Hub 1", true);
  std::vector<std::string> Items;
  Subscribed.FetchMessages("S1", Items);
  EXPECT_EQ(Items, (std::vector<std::string>{Item(ListPath, "\"objectchanged\": true"),
                                             Item(ListPath, "\"objectadded\": \"Berlin\\/Hub 1\""),
                                             Item(ListPath, "\"objectdeleted\": \"Berlin\\/Hub 1\"")}));

  // Subscribed is still alive and holds the subscription, so a second subscriber only produces the
  // log entry.
  TAjaxMessageHandler Second(Clock, Random, History, true);
  EXPECT_TRUE(Log.Contains("configuration change notices already go to another message bus"));
}

TEST_F(Bus, HousekeepingEndsIdleSessionsWithoutAWebsocket)
{
  Handler.AttachInstance("idle", "msgbox");
  Handler.AttachInstance("polling", "msgbox");
  Handler.AttachInstance("pushed", "msgbox");
  Handler.SetPushCallback("pushed", [](const std::string&, const std::string&, const std::string&, bool)
                          { return true; });
  const int64_t IdleMs = int64_t{TAjaxMessageHandler::MaxIdleTicks} * TAjaxMessageHandler::TickMs;
  // The two halves bring the idle session exactly to the limit, while the poll between them
  // restarts the count for the polling session.
  Clock.Advance(IdleMs / 2);
  Poll("polling");
  Clock.Advance(IdleMs / 2);
  Handler.Housekeeping();
  EXPECT_EQ(Handler.SessionCount(), 3) << "exactly the limit is not idle yet";
  // One more tick takes the idle session past the limit. The pushed session is just as old and has
  // not polled either, but its callback keeps it alive.
  Clock.Advance(TAjaxMessageHandler::TickMs);
  Handler.Housekeeping();
  EXPECT_EQ(Handler.SessionCount(), 2);
  std::vector<std::string> Items;
  EXPECT_FALSE(Handler.FetchMessages("idle", Items));
  EXPECT_EQ(Handler.InstanceCount("polling"), 1);
  EXPECT_EQ(Handler.InstanceCount("pushed"), 1);

  Handler.EndSession("polling");
  // An explicit end removes a session even while it has a push callback, unlike housekeeping.
  Handler.EndSession("pushed");
  EXPECT_EQ(Handler.SessionCount(), 0);
  EXPECT_FALSE(Handler.HasListener("msgbox")) << "ending a session detaches its instances";
}

} // namespace
} // namespace corvalin
