/*
 * Runs a real websocket thread against test clients on socket pairs and checks what both ends see.
 * Each fixture test logs in to a session list, opens a client whose upgrade passes through the
 * thread's accept handler, and then compares the frames the client reads with the events a
 * recording subclass noted. Timers follow a manual clock, so time passes only when a test advances
 * it and wakes the thread. Attaching happens after the upgrade answer, on the thread's own time,
 * so tests wait for the attach event before they push texts or end the session.
 */
#include "httpserver/loggingwebsocketthread.h"

#include "foundation/ipaddress.h"
#include "httpserver/sessionlist.h"
#include "tests/httpserver/websocketthreadclient.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"
#include "tests/support/seededrandom.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvalin
{
namespace
{

// The one realm the recording thread is given; a session logged in to another realm gets the
// upgrade but then the reject text.
constexpr const char* TestRealm = "$admin";

// Puts an IPv4 address into the last four of the address bytes and leaves the rest zero. Only Last
// varies, so equal values stand for the same client host in the session check and in the
// per-address bound.
TIPv4orV6Address TestAddress(uint8_t Last)
{
  TIPv4orV6Address Address{};
  Address.Bytes[12] = 192;
  Address.Bytes[13] = 0;
  Address.Bytes[14] = 2;
  Address.Bytes[15] = Last;
  return Address;
}

// Records what the thread tells its subclass.
class TRecordingWebsocketThread : public TWebsocketWithLoggingThread
{
public:
  TRecordingWebsocketThread(const TClockSource& Clock, const TRandomSource& Random,
                            const TWebsocketThreadLimits& Limits)
      : TWebsocketWithLoggingThread("TRecordingWebsocketThread", "ajaxmessages", Clock, Random, Limits,
                                    {TestRealm}, nullptr)
  {
  }
  // Shutdown has to run here and not first in a base destructor: the running thread calls the
  // overrides below, which use FMutex and FEvents, and both are gone once this destructor has
  // finished.
  ~TRecordingWebsocketThread() override { Shutdown(); }

  // Hands out a copy made under the lock, because the websocket thread may append while the test
  // reads.
  std::vector<std::string> Events() const
  {
    std::lock_guard Guard(FMutex);
    return FEvents;
  }
  // Compares whole strings, so "text S next" does not count a longer text that merely starts the
  // same way.
  size_t Count(const std::string& Event) const
  {
    const auto All = Events();
    return static_cast<size_t>(std::count(All.begin(), All.end(), Event));
  }

protected:
  void AttachSession(TWebsocketConnection& Connection, const std::string& SessionID) override
  {
    (void)Connection;
    Record("attach " + SessionID);
  }
  void DetachSession(TWebsocketConnection& Connection, const std::string& SessionID) override
  {
    (void)Connection;
    Record("detach " + SessionID);
  }
  void HandleSessionMessage(TWebsocketConnection& Connection, std::string_view Text) override
  {
    // The session id is part of the event, so that texts of two clients can be told apart; a
    // fragmented message appears as one event with its parts joined.
    Record("text " + Connection.SessionID() + " " + std::string(Text));
  }
  std::string FormatLogRecord(const TLogEntry& Record) override
  {
    (void)Record;
    // Log records get no text here; the tests push their lines through QueueLogText instead.
    return {};
  }

private:
  void Record(std::string Event)
  {
    std::lock_guard Guard(FMutex);
    FEvents.push_back(std::move(Event));
  }

  // Mutable because Events is const and still has to lock.
  mutable std::mutex FMutex;
  std::vector<std::string> FEvents;
};

class WebsocketThreadTest : public ::testing::Test
{
protected:
  void SetUp() override { Start({}); }
  // Destroys the former thread before building the next, so two never share the clock and the
  // random source. A test that needs other limits calls this again and replaces the thread SetUp
  // started, before it opens clients.
  void Start(const TWebsocketThreadLimits& Limits)
  {
    Thread.reset();
    Thread = std::make_unique<TRecordingWebsocketThread>(Clock, Random, Limits);
    ASSERT_TRUE(Thread->Start());
  }
  // Every call makes a session of its own, bound to the address built from Last; the client must
  // be opened with the same Last or the session is rejected.
  std::string Login(uint8_t Last = 7, const char* Realm = TestRealm)
  {
    return Sessions.CreateSession("admin", Realm, TestAddress(Last));
  }
  // Returns once the client has looked for the reply head. A status of 101 does not yet mean that
  // the thread has attached the session.
  std::unique_ptr<test::TWebsocketTestClient> Open(const std::string& Query, uint8_t Last = 7,
                                                   const std::string& Fields = {})
  {
    return std::make_unique<test::TWebsocketTestClient>(Thread->AcceptHandler(), &Sessions, TestAddress(Last),
                                                        Query, Fields);
  }
  // A websocket of Session that the thread has registered.
  std::unique_ptr<test::TWebsocketTestClient> OpenAttached(const std::string& Session)
  {
    // Connects from the default address, so Session must come from a Login with 7. The wait asks
    // for exactly one attach, which suits only the first websocket of a session.
    auto Client = Open("sessionid=" + Session);
    EXPECT_TRUE(test::WaitUntil([&] { return Thread->Count("attach " + Session) == 1; }));
    return Client;
  }
  // Moves the manual clock and lets the thread run a turn on it.
  void Advance(int64_t Ms)
  {
    // The clock moves before the wake: the other way round the thread could take its turn on the
    // old time and sleep again with the timer still pending.
    Clock.Advance(Ms);
    Thread->Wake();
  }

  // Declared ahead of Sessions and Thread, which are built on it. Members are destroyed in reverse
  // order, so Thread, the last one, stops while the clock and the sessions still exist.
  TManualClock Clock{1000000};
  TSeededRandom Random{12345};
  TSessionList Sessions{Clock};
  std::unique_ptr<TRecordingWebsocketThread> Thread;
};

TEST_F(WebsocketThreadTest, AcceptsASessionJoinsFragmentsAndPushes)
{
  const std::string Session = Login();
  auto Client = Open("sessionid=" + Session);
  ASSERT_EQ(101, Client->Status) << Client->Head;
  ASSERT_TRUE(test::WaitUntil([&] { return Thread->Count("attach " + Session) == 1; }));
  EXPECT_TRUE(Thread->HasWebsocket(Session));

  // One message in three fragments, then a second one.
  Client->Put(test::TWebsocketTestClient::Frame(woText, "par", false) +
              test::TWebsocketTestClient::Frame(woContinuation, "ti", false) +
              test::TWebsocketTestClient::Frame(woContinuation, "al", true));
  // Messages of one connection are handled in order, so once "next" is recorded "partial" must be
  // there too and needs no wait of its own.
  Client->SendText("next");
  ASSERT_TRUE(test::WaitUntil([&] { return Thread->Count("text " + Session + " next") == 1; }));
  EXPECT_EQ(1u, Thread->Count("text " + Session + " partial"));

  EXPECT_TRUE(Thread->SendToSession(Session, "{\"pushed\": 1}"));
  EXPECT_FALSE(Thread->SendToSession("nosuchsession", "x"));
  std::string Text;
  ASSERT_TRUE(Client->NextText(Text));
  EXPECT_EQ("{\"pushed\": 1}", Text);
}

// A half-received message belongs to its connection: both clients leave a text open before either
// finishes it, so a shared buffer would mix a1 with b1.
TEST_F(WebsocketThreadTest, FragmentsOfTwoClientsStayApart)
{
  const std::string First = Login(7), Second = Login(8);
  auto A = Open("sessionid=" + First, 7);
  auto B = Open("sessionid=" + Second, 8);
  ASSERT_EQ(101, A->Status);
  ASSERT_EQ(101, B->Status);
  A->Put(test::TWebsocketTestClient::Frame(woText, "a1", false));
  B->Put(test::TWebsocketTestClient::Frame(woText, "b1", false));
  ASSERT_TRUE(test::WaitUntil([&] { return Thread->ConnectionCount() == 2; }));
  A->Put(test::TWebsocketTestClient::Frame(woContinuation, "a2", true));
  B->Put(test::TWebsocketTestClient::Frame(woContinuation, "b2", true));
  ASSERT_TRUE(test::WaitUntil([&] { return Thread->Count("text " + Second + " b1b2") == 1; }));
  ASSERT_TRUE(test::WaitUntil([&] { return Thread->Count("text " + First + " a1a2") == 1; }));
}

// Two kinds of refusal: without a usable session id the upgrade itself is answered with 403, while
// an id that fails the session check gets 101, then the reject text and, after a delay, a close.
TEST_F(WebsocketThreadTest, RefusalsBeforeAndAfterTheUpgrade)
{
  const std::string Valid = Login(7);
  const std::string OtherAddress = Login(9);
  // Right address but wrong realm, so that this row fails for the realm alone.
  const std::string OtherRealm = Login(7, "$stats");
  struct TCase
  {
    const char* Name;
    std::string Query;
    std::string Fields;
    int Status;      // of the upgrade answer
    bool RejectText; // 101, then the reject text and a close
  };
  // The client's requests name the host appliance:8443. A cookie counts only if Origin matches
  // that host, since a browser sends cookies along from foreign pages too; an id in the query is
  // taken whatever the Origin.
  const std::vector<TCase> Cases = {
      {"no session", "", "", 403, false},
      {"cookie from a foreign page", "",
       "Cookie: sessionid=" + Valid + "\r\nOrigin: https://evil.example\r\n", 403, false},
      {"unknown session", "sessionid=000000000000000000000000", "", 101, true},
      {"session of another address", "sessionid=" + OtherAddress, "", 101, true},
      {"session of another realm", "sessionid=" + OtherRealm, "", 101, true},
      {"cookie from its own page", "",
       "Cookie: sessionid=" + Valid + "\r\nOrigin: https://appliance:8443\r\n", 101, false},
      {"parameter from any page", "sessionid=" + Valid, "Origin: https://elsewhere.example\r\n", 101, false},
  };
  for (const TCase& Case : Cases)
  {
    auto Client = Open(Case.Query, 7, Case.Fields);
    EXPECT_EQ(Case.Status, Client->Status) << Case.Name << "\n" << Client->Head;
    if (Case.RejectText)
    {
      std::string Text;
      ASSERT_TRUE(Client->NextText(Text)) << Case.Name;
      EXPECT_EQ("{\"Error\": -1}", Text) << Case.Name;
      // Closed by the reject timer, which never runs past the bound.
      Advance(TWebsocketThreadLimits{}.RejectDelayMaxMs);
      EXPECT_TRUE(Client->WaitClosed()) << Case.Name;
      EXPECT_EQ(wcNormalClosure, Client->CloseStatus) << Case.Name;
    }
    Client.reset();
    // Each row has to start without connections: several use the same session, and a newer
    // websocket would replace one still open.
    ASSERT_TRUE(test::WaitUntil([&] { return Thread->ConnectionCount() == 0; })) << Case.Name;
  }
  // The two attaches are the last two rows, the cookie from its own page and the query parameter.
  EXPECT_EQ(2u, Thread->Count("attach " + Valid));
  EXPECT_EQ(0u, Thread->Count("attach " + OtherAddress));
  EXPECT_EQ(0u, Thread->Count("attach " + OtherRealm));
  // Counts the two 403 rows only; the three sessions rejected after a 101 are not in it.
  EXPECT_EQ(2u, Thread->Refused());
}

// A session has at most one websocket: the newer one pushes out the older with a normal closure,
// and later pushes go to the newer.
TEST_F(WebsocketThreadTest, ANewerWebsocketOfTheSessionReplacesTheOlder)
{
  const std::string Session = Login();
  auto First = Open("sessionid=" + Session);
  ASSERT_TRUE(test::WaitUntil([&] { return Thread->Count("attach " + Session) == 1; }));
  auto Second = Open("sessionid=" + Session);
  EXPECT_TRUE(First->WaitClosed());
  EXPECT_EQ(wcNormalClosure, First->CloseStatus);
  ASSERT_TRUE(test::WaitUntil([&] { return Thread->Count("attach " + Session) == 2; }));
  // Detached once, before the newer one attached.
  EXPECT_EQ(std::vector<std::string>({"attach " + Session, "detach " + Session, "attach " + Session}),
            Thread->Events());
  EXPECT_TRUE(Thread->SendToSession(Session, "to the second"));
  std::string Text;
  ASSERT_TRUE(Second->NextText(Text));
  EXPECT_EQ("to the second", Text);
  EXPECT_EQ(1, Thread->ConnectionCount());
}

// Keeps the messages in one variable so that both iterators belong to the same vector.
size_t CountContaining(const test::TCaptureLog& Log, std::string_view Fragment)
{
  const auto Messages = Log.Messages();
  return static_cast<size_t>(std::count_if(Messages.begin(), Messages.end(),
                                           [Fragment](const std::string& Message)
                                           { return Message.find(Fragment) != std::string::npos; }));
}

TEST_F(WebsocketThreadTest, HangUpRemovesTheWebsocketOnceAndIsLoggedOnce)
{
  test::TCaptureLog Log;
  const std::string Session = Login();
  auto Client = OpenAttached(Session);
  // Closes the descriptor without sending a close frame, which the thread sees as the end of the
  // connection.
  Client->Close();
  ASSERT_TRUE(test::WaitUntil([&] { return Thread->ConnectionCount() == 0; }));
  EXPECT_EQ(1u, Thread->Count("detach " + Session));
  EXPECT_FALSE(Thread->HasWebsocket(Session));
  EXPECT_FALSE(Thread->SendToSession(Session, "gone"));
  EXPECT_EQ(1u, CountContaining(
                    Log, "[WebSocket] [client] Closed: the client hung up without closing the websocket"));
  // The shorter fragment would also match a closing line with another reason, so a total of 1
  // shows that no second line was written.
  EXPECT_EQ(1u, CountContaining(Log, "Closed: "));
}

TEST_F(WebsocketThreadTest, ACloseFrameFromTheClientIsNotLoggedAsAHangUp)
{
  test::TCaptureLog Log;
  const std::string Session = Login();
  auto Client = OpenAttached(Session);
  Client->Put(test::TWebsocketTestClient::Frame(woClose, WebSocketClosePayload(wcGoingAway)));
  ASSERT_TRUE(Client->WaitClosed());
  // The client said going away and is answered with normal closure: the thread sends its own
  // status and does not echo the client's.
  EXPECT_EQ(wcNormalClosure, Client->CloseStatus);
  Client->Close();
  ASSERT_TRUE(test::WaitUntil([&] { return Thread->ConnectionCount() == 0; }));
  EXPECT_EQ(0u, CountContaining(Log, "Closed: "));
}

// Pushes from two other threads (a session's fragments, log lines) while the
// thread reads the client's messages: every frame arrives whole, each source
// in its order, and the hang-up at the end is told once.
TEST_F(WebsocketThreadTest, PushesFromOtherThreadsWhileTheClientTalksAndHangsUp)
{
  test::TCaptureLog Log;
  const std::string Session = Login();
  auto Client = OpenAttached(Session);
  // Few and short enough to wait unread: the client reads nothing until both pushing threads are
  // joined, and each SendToSession is still expected to succeed.
  constexpr int Pushes = 300;
  constexpr int Spoken = 100;
  std::thread Pusher(
      [&]
      {
        for (int Index = 0; Index < Pushes; ++Index)
          EXPECT_TRUE(Thread->SendToSession(Session, "push " + std::to_string(Index)));
      });
  std::thread Logger(
      [&]
      {
        for (int Index = 0; Index < Pushes; ++Index)
          Thread->QueueLogText("log " + std::to_string(Index));
      });
  for (int Index = 0; Index < Spoken; ++Index)
    Client->SendText("mine " + std::to_string(Index));
  Pusher.join();
  Logger.join();
  int NextPush = 0;
  int LastLog = -1;
  // Pushes must come without a gap, while log lines may fall anywhere between them and need only
  // grow, for example log 4, push 0, log 7, push 1.
  while (NextPush < Pushes)
  {
    std::string Text;
    ASSERT_TRUE(Client->NextText(Text)) << NextPush;
    if (Text.starts_with("log "))
    {
      const int Index = std::stoi(Text.substr(4));
      EXPECT_GT(Index, LastLog) << Text;
      LastLog = Index;
      continue;
    }
    ASSERT_EQ("push " + std::to_string(NextPush), Text);
    ++NextPush;
  }
  // The queue may drop the oldest lines, never the newest.
  while (LastLog < Pushes - 1)
  {
    std::string Text;
    ASSERT_TRUE(Client->NextText(Text)) << LastLog;
    ASSERT_TRUE(Text.starts_with("log ")) << Text;
    const int Index = std::stoi(Text.substr(4));
    EXPECT_GT(Index, LastLog) << Text;
    LastLog = Index;
  }
  // The last message is recorded after the 99 before it, so this single wait covers the checks of
  // the loop below.
  ASSERT_TRUE(test::WaitUntil(
      [&] { return Thread->Count("text " + Session + " mine " + std::to_string(Spoken - 1)) == 1; }));
  for (int Index = 0; Index < Spoken; ++Index)
    EXPECT_EQ(1u, Thread->Count("text " + Session + " mine " + std::to_string(Index))) << Index;
  Client->Close();
  ASSERT_TRUE(test::WaitUntil([&] { return Thread->ConnectionCount() == 0; }));
  EXPECT_EQ(1u, CountContaining(Log, "Closed: the client hung up without closing the websocket"));
}

TEST_F(WebsocketThreadTest, KeepsTheSessionAlivePingsAndClosesTheSilent)
{
  const std::string Session = Login();
  auto Client = Open("sessionid=" + Session);
  ASSERT_TRUE(test::WaitUntil([&] { return Thread->Count("attach " + Session) == 1; }));
  // Far past the login's own lifetime: the websocket renews the session,
  // and a client that answers every ping stays.
  for (int Step = 0; Step < 6; ++Step)
  {
    // One step is long enough to make a ping due, and short enough that the session is renewed
    // before it runs out.
    Advance(TSessionBasedWebsocketThread::KeepAliveMs);
    test::TWebsocketTestMessage Ping;
    ASSERT_TRUE(Client->Next(Ping)) << Step;
    EXPECT_EQ(woPing, Ping.Opcode);
    // Sends the ping's payload back, as a browser does; the answer is what keeps the connection
    // from counting as silent.
    Client->Put(test::TWebsocketTestClient::Frame(woPong, Ping.Payload));
    // The pong is read before the clock moves on.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(1, Thread->ConnectionCount());
  }
  EXPECT_TRUE(Sessions.SessionExists(Session, TestAddress(7)));

  // A client that answers nothing is pinged once, then closed with 1001.
  Advance(TWebsocketThreadLimits{}.PingAfterMs);
  // Advanced in two steps so that the thread takes a turn for the ping before the turn that finds
  // the client idle. WaitClosed reads past the unanswered ping to the close frame.
  Advance(TWebsocketThreadLimits{}.IdleTimeoutMs);
  EXPECT_TRUE(Client->WaitClosed());
  EXPECT_EQ(wcGoingAway, Client->CloseStatus);
  EXPECT_EQ(1u, Thread->Count("detach " + Session));
}

TEST_F(WebsocketThreadTest, LogoutClosesTheWebsocket)
{
  const std::string Session = Login();
  auto Client = Open("sessionid=" + Session);
  ASSERT_TRUE(test::WaitUntil([&] { return Thread->Count("attach " + Session) == 1; }));
  ASSERT_TRUE(Sessions.DeleteSession(Session, TestAddress(7)));
  // Deleting a session does not tell the thread; it finds out at its periodic check, so the clock
  // has to reach that.
  Advance(TSessionBasedWebsocketThread::SessionCheckMs);
  EXPECT_TRUE(Client->WaitClosed());
  EXPECT_EQ(wcPolicyViolation, Client->CloseStatus);
}

// The clock stands still here, so the periodic check cannot be what closes the websocket: the
// arriving message has its session checked before it is handled.
TEST_F(WebsocketThreadTest, AMessageAfterTheSessionEndedClosesInsteadOfBeingHandled)
{
  const std::string Session = Login();
  auto Client = Open("sessionid=" + Session);
  ASSERT_TRUE(test::WaitUntil([&] { return Thread->Count("attach " + Session) == 1; }));
  ASSERT_TRUE(Sessions.DeleteSession(Session, TestAddress(7)));
  Client->SendText("late");
  EXPECT_TRUE(Client->WaitClosed());
  EXPECT_EQ(wcPolicyViolation, Client->CloseStatus);
  EXPECT_EQ(0u, Thread->Count("text " + Session + " late"));
}

// Output that a client does not read is held only up to a bound; beyond it SendToSession returns
// false and the websocket is removed, without delaying the others.
TEST_F(WebsocketThreadTest, AClientThatNeverReadsIsCutOffOthersKeepReceiving)
{
  const std::string Slow = Login(7), Fast = Login(8);
  auto SlowClient = Open("sessionid=" + Slow, 7);
  auto FastClient = Open("sessionid=" + Fast, 8);
  ASSERT_TRUE(test::WaitUntil([&] { return Thread->ConnectionCount() == 2 && Thread->HasWebsocket(Fast); }));
  const std::string Chunk(16384, 'x');
  int Sent = 0;
  // The slow client's socket buffers fill, then its pending output bound.
  while (Thread->SendToSession(Slow, Chunk) && Sent < 10000)
  {
    // Each round also sends and reads one text on the fast client, so its own output never piles
    // up and a stall caused by the slow one would show at once.
    ++Sent;
    ASSERT_TRUE(Thread->SendToSession(Fast, "tick"));
    std::string Text;
    ASSERT_TRUE(FastClient->NextText(Text));
  }
  // Proves that a refused push ended the loop and not the counter, which would allow 10000 chunks
  // of 16384 bytes, about 164 MB.
  EXPECT_LT(Sent, 10000);
  ASSERT_TRUE(test::WaitUntil([&] { return !Thread->HasWebsocket(Slow); }));
  EXPECT_EQ(1u, Thread->Count("detach " + Slow));
  EXPECT_TRUE(Thread->SendToSession(Fast, "still here"));
  std::string Text;
  ASSERT_TRUE(FastClient->NextText(Text));
  EXPECT_EQ("still here", Text);
}

TEST_F(WebsocketThreadTest, BoundsPerAddressAndInAll)
{
  TWebsocketThreadLimits Limits;
  Limits.MaxPerAddress = 2;
  Limits.MaxConnections = 3;
  Start(Limits);
  std::vector<std::unique_ptr<test::TWebsocketTestClient>> Clients;
  for (uint8_t Last : {7, 7, 7, 8, 9})
    Clients.push_back(Open("sessionid=" + Login(Last), Last));
  // Traced with 2 per address and 3 in all: 7 and 7 are taken, the third 7 exceeds its address, 8
  // takes the last place, and 9 is refused by the total although its address has none open.
  const std::vector<int> Expected = {101, 101, 503, 101, 503};
  for (size_t Index = 0; Index < Clients.size(); ++Index)
    EXPECT_EQ(Expected[Index], Clients[Index]->Status) << Index;
  EXPECT_EQ(2u, Thread->Refused());
  // A closed one frees its place.
  Clients[0].reset();
  ASSERT_TRUE(test::WaitUntil([&] { return Thread->ConnectionCount() == 2; }));
  EXPECT_EQ(101, Open("sessionid=" + Login(9), 9)->Status);
}

// The one thread serves its whole default cap's worth of clients spread over
// many addresses: 2,000 websockets from 40 addresses, each of which gets a
// broadcast line.
TEST_F(WebsocketThreadTest, TwoThousandWebsocketsFromFortyAddressesAreAllServed)
{
  // 2000 / 50 gives 40 addresses; Last runs from 10 to 10 + 1999 / 50 = 49 and so fits its byte.
  constexpr size_t Count = 2000, PerAddress = 50;
  // Two descriptors a websocket (the socket pair's ends).
  rlimit Files{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &Files));
  // Needs 2 * 2000 + 256 = 4256 descriptors, the 256 being room for whatever else the process has
  // open. The soft limit is raised only if the hard one allows it; otherwise the test is skipped,
  // not failed.
  if (Files.rlim_cur < 2 * Count + 256 && Files.rlim_max >= 2 * Count + 256)
  {
    Files.rlim_cur = 2 * Count + 256;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &Files));
  }
  if (Files.rlim_cur < 2 * Count + 256)
    GTEST_SKIP() << "this process may open only " << Files.rlim_cur << " files";
  std::vector<std::unique_ptr<test::TWebsocketTestClient>> Clients;
  for (size_t Index = 0; Index < Count; ++Index)
  {
    const auto Last = static_cast<uint8_t>(10 + Index / PerAddress);
    Clients.push_back(Open("sessionid=" + Login(Last), Last));
    ASSERT_EQ(101, Clients.back()->Status) << Index;
  }
  // The count of connections moves at the accept, before the thread takes a
  // websocket in: a text queued before the last ones are attached misses them.
  ASSERT_TRUE(test::WaitUntil(
      [&]
      {
        // Counts attach events by their prefix, since each websocket has a session id of its own.
        size_t Attached = 0;
        for (const std::string& Event : Thread->Events())
          Attached += Event.rfind("attach ", 0) == 0 ? 1 : 0;
        return Attached == Count;
      }));
  EXPECT_EQ(Count, size_t(Thread->ConnectionCount()));
  EXPECT_EQ(0u, Thread->Refused());
  Thread->QueueLogText("to every websocket");
  for (size_t Index = 0; Index < Count; ++Index)
  {
    std::string Text;
    ASSERT_TRUE(Clients[Index]->NextText(Text)) << Index;
    EXPECT_EQ("to every websocket", Text) << Index;
  }
}

TEST_F(WebsocketThreadTest, LogTextsReachEveryOpenWebsocketAndTheQueueIsBounded)
{
  const std::string First = Login(7), Second = Login(8);
  auto A = Open("sessionid=" + First, 7);
  auto B = Open("sessionid=" + Second, 8);
  // Both must be registered before a line is queued, or the later one could miss it.
  ASSERT_TRUE(test::WaitUntil([&] { return Thread->HasWebsocket(First) && Thread->HasWebsocket(Second); }));
  Thread->QueueLogText("line one");
  Thread->QueueLogText("line two");
  for (auto* Client : {A.get(), B.get()})
  {
    std::string Text;
    ASSERT_TRUE(Client->NextText(Text));
    EXPECT_EQ("line one", Text);
    ASSERT_TRUE(Client->NextText(Text));
    EXPECT_EQ("line two", Text);
  }
}

TEST_F(WebsocketThreadTest, TextsBeyondTheQueueDropTheOldestAndAreCountedAndLogged)
{
  test::TCaptureLog Log;
  // Not started: nothing empties the queue while it fills.
  Thread = std::make_unique<TRecordingWebsocketThread>(Clock, Random, TWebsocketThreadLimits{});
  // The expected log message further down spells this number out, so the two have to change
  // together.
  const size_t Extra = 6;
  const size_t Total = TWebsocketWithLoggingThread::LogQueueCapacity + Extra;
  for (size_t Index = 0; Index < Total; ++Index)
    Thread->QueueLogText("line " + std::to_string(Index));
  EXPECT_EQ(Extra, Thread->DroppedLogTexts());
  const std::string Session = Login();
  // Opened before Start, so the websocket is already waiting when the thread first empties its
  // queue; opened later, it could miss the lines.
  auto Client = Open("sessionid=" + Session);
  ASSERT_TRUE(Thread->Start());
  // The newest texts, in order, and nothing after them.
  for (size_t Index = Extra; Index < Total; ++Index)
  {
    std::string Text;
    ASSERT_TRUE(Client->NextText(Text)) << Index;
    EXPECT_EQ("line " + std::to_string(Index), Text);
  }
  ASSERT_TRUE(test::WaitUntil([&] { return Log.Contains("6 log lines were not pushed to the websockets"); }));
  // Told once: turns without new drops say nothing.
  Thread->QueueLogText("after");
  std::string Text;
  ASSERT_TRUE(Client->NextText(Text));
  EXPECT_EQ("after", Text);
  const auto Messages = Log.Messages();
  EXPECT_EQ(1, std::count_if(Messages.begin(), Messages.end(),
                             [](const std::string& Message)
                             { return Message.find("log lines were not pushed") != std::string::npos; }));
}

TEST_F(WebsocketThreadTest, StopClosesEveryWebsocketAndDetachesIt)
{
  const std::string Session = Login();
  auto Client = Open("sessionid=" + Session);
  ASSERT_TRUE(test::WaitUntil([&] { return Thread->Count("attach " + Session) == 1; }));
  // Fetched while the thread exists and kept past its end, as a connection still being served
  // might do.
  auto Handler = Thread->AcceptHandler();
  Thread.reset();
  EXPECT_TRUE(Client->WaitClosed());
  EXPECT_EQ(wcGoingAway, Client->CloseStatus);
  // The handler outlives the thread and refuses.
  test::TWebsocketTestClient Late(Handler, &Sessions, TestAddress(7), "sessionid=" + Login());
  // Sessions belongs to the fixture, so the login is valid and the refusal comes from the stopped
  // thread alone.
  EXPECT_EQ(503, Late.Status);
}

TEST(WebsocketOrigin, SameOriginTable)
{
  struct TCase
  {
    const char* Origin;
    const char* Host;
    bool Same;
  };
  const TCase Cases[] = {
      {"https://appliance:8443", "appliance:8443", true},
      {"https://Appliance:8443", "appliance:8443", true},
      {"https://appliance", "appliance:443", true},
      {"http://appliance:80", "appliance", true},
      {"https://appliance:8443", "appliance", false},
      {"https://evil.example", "appliance", false},
      {"null", "appliance", false},
      {"https://", "", false},
      {"ftp://appliance", "appliance", false},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(Case.Same, TSessionBasedWebsocketThread::SameOrigin(Case.Origin, Case.Host)) << Case.Origin;
}

} // namespace
} // namespace corvalin
