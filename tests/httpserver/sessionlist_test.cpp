/*
 * Checks the list of login sessions: creation, lookup, extension, expiry, eviction and deletion. A
 * session is reached by its random identifier together with the client address that created it,
 * and a mismatch in either gets the same empty answer. Time comes from a manual clock, so expiry
 * is tested to the millisecond without waiting. Some tests also replace the random source or the
 * maximum number of sessions through the constructor.
 */
#include "httpserver/sessionlist.h"

#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <thread>
#include <vector>

namespace corvalin
{
namespace
{

// Builds 192.168.1.Last, so tests can tell clients apart by one number.
TIPv4orV6Address SessionClient(uint8_t Last)
{
  return IPv4ToAddress(StrToIPv4Value("192.168.1." + std::to_string(Last)));
}

class SessionListTest : public ::testing::Test
{
protected:
  // Declared before Sessions, which is constructed from it and destroyed first.
  TManualClock Clock;
  TSessionList Sessions{Clock};
  const TIPv4orV6Address Alice = SessionClient(10);
  const TIPv4orV6Address Mallory = SessionClient(66);
};

TEST_F(SessionListTest, NewSessionAnswersForItsClient)
{
  const std::string ID = Sessions.CreateSession("admin", "$admin", Alice);
  // Four text characters carry three random bytes, so the length is exact only without padding.
  EXPECT_EQ(RandomTokenBytes * 4 / 3, ID.size());
  EXPECT_TRUE(Sessions.SessionExists(ID, Alice));
  EXPECT_EQ("admin", Sessions.GetSessionUserName(ID, Alice));
  EXPECT_EQ("$admin", Sessions.GetSessionRealm(ID, Alice));
  EXPECT_TRUE(Sessions.DeleteSession(ID, Alice));
  EXPECT_FALSE(Sessions.SessionExists(ID, Alice));
  EXPECT_EQ(0, Sessions.Count());
}

TEST_F(SessionListTest, UnknownIdentifierAnswersNothing)
{
  Sessions.CreateSession("admin", "$admin", Alice);
  for (const std::string ID : {"", "no-such-session", "AAAAAAAAAAAAAAAAAAAAAAAA"})
  {
    EXPECT_FALSE(Sessions.SessionExists(ID, Alice));
    EXPECT_EQ("", Sessions.GetSessionUserName(ID, Alice));
    EXPECT_EQ("", Sessions.GetSessionRealm(ID, Alice));
    EXPECT_FALSE(Sessions.ExtendSession(ID, 3600, Alice));
    EXPECT_FALSE(Sessions.DeleteSession(ID, Alice));
  }
  // None of the failed calls above may touch the session that does exist.
  EXPECT_EQ(1, Sessions.Count());
}

// The wrong address gets the same answers as an unknown identifier; only the log tells the
// difference. The refused deletion must leave the session usable, or any client knowing the
// identifier could log its owner out.
TEST_F(SessionListTest, AnotherAddressIsRefusedAndLogged)
{
  test::TCaptureLog Log;
  const std::string ID = Sessions.CreateSession("admin", "$admin", Alice);
  EXPECT_FALSE(Sessions.SessionExists(ID, Mallory));
  EXPECT_EQ("", Sessions.GetSessionUserName(ID, Mallory));
  EXPECT_FALSE(Sessions.ExtendSession(ID, 86400, Mallory));
  EXPECT_FALSE(Sessions.DeleteSession(ID, Mallory));
  EXPECT_TRUE(Log.Contains("Refused a session of 192.168.1.10 presented by 192.168.1.66"));
  for (const auto& Line : Log.Messages())
    EXPECT_EQ(std::string::npos, Line.find(ID)) << "the identifier is a secret";
  EXPECT_TRUE(Sessions.SessionExists(ID, Alice)) << "the owner keeps the session";
}

TEST_F(SessionListTest, ReplayedSessionsDoNotFloodTheLog)
{
  test::TCaptureLog Log;
  const std::string ID = Sessions.CreateSession("admin", "$admin", Alice);
  for (int I = 0; I < 1000; ++I)
    EXPECT_FALSE(Sessions.SessionExists(ID, Mallory));
  // Counts matching lines over the whole capture, so later results include the earlier ones.
  auto Refusals = [&]
  {
    size_t N = 0;
    for (const auto& Line : Log.Messages())
      N += Line.find("Refused a session of 192.168.1.10 presented by 192.168.1.66") != std::string::npos;
    return N;
  };
  EXPECT_EQ(5u, Refusals()) << "a few lines per minute";
  // A minute later the held-back refusals are summed up and lines go out again.
  ASSERT_TRUE(Sessions.ExtendSession(ID, 3600, Alice));
  // The extension just above is needed: a new session would have expired within this minute, and
  // the call below would then find no session to refuse.
  Clock.Advance(60000);
  EXPECT_FALSE(Sessions.SessionExists(ID, Mallory));
  // The five earlier lines plus one new one. Of the 1000 refusals, 1000 - 5 = 995 were held back,
  // which is the number in the summary.
  EXPECT_EQ(6u, Refusals());
  EXPECT_TRUE(Log.Contains("995 similar lines were suppressed"));
}

TEST_F(SessionListTest, ExpiryIsTestedOnEveryQuestion)
{
  const std::string ID = Sessions.CreateSession("admin", "$admin", Alice);
  // Lifetimes are in seconds and the clock in milliseconds. The session is valid one millisecond
  // before its lifetime is over and ended at exactly that moment.
  Clock.Advance(NewSessionLifetime * 1000 - 1);
  EXPECT_TRUE(Sessions.SessionExists(ID, Alice));
  Clock.Advance(1);
  EXPECT_FALSE(Sessions.SessionExists(ID, Alice)) << "no new login needed to end it";
  // The question that found the session expired also removed it; no sweep was called.
  EXPECT_EQ(0, Sessions.Count());
}

TEST_F(SessionListTest, LifetimesTheCallersPass)
{
  for (const int32_t Lifetime :
       {WebsocketSessionLifetime, AjaxSessionLifetime, ShortConfiguratorSessionLifetime,
        ConfiguratorSessionLifetime, StatisticsSessionLifetime})
  {
    const std::string ID = Sessions.CreateSession("admin", "$admin", Alice);
    // Moves away from the creation time, to show that an extension counts from the moment of the
    // call and is not added to what was left. The step must stay shorter than the lifetime of a
    // new session, or the extension fails.
    Clock.Advance(30000);
    ASSERT_TRUE(Sessions.ExtendSession(ID, Lifetime, Alice));
    // The long long factor keeps the product from overflowing 32 bits, which would happen from
    // 2147484 seconds on.
    Clock.Advance(Lifetime * 1000LL - 1);
    EXPECT_EQ("admin", Sessions.GetSessionUserName(ID, Alice)) << Lifetime;
    Clock.Advance(1);
    EXPECT_EQ("", Sessions.GetSessionUserName(ID, Alice)) << Lifetime;
  }
}

TEST_F(SessionListTest, SweepRemovesExpiredSessionsBehindValidOnes)
{
  const std::string Old = Sessions.CreateSession("old", "$admin", Alice);
  ASSERT_TRUE(Sessions.ExtendSession(Old, 3600, Alice));
  Sessions.CreateSession("a", "lanacl", Alice);
  Sessions.CreateSession("b", "lanacl", Alice);
  // The long-lived session is the least recently used one: a sweep that
  // stopped at the first valid session would keep the two expired ones.
  Clock.Advance(61000);
  // The result is the number of sessions removed, here a and b.
  EXPECT_EQ(2, Sessions.ExpireSessions());
  EXPECT_EQ(1, Sessions.Count());
  Sessions.CreateSession("c", "lanacl", Alice);
  EXPECT_EQ(2, Sessions.Count());
  EXPECT_TRUE(Sessions.SessionExists(Old, Alice));
}

TEST_F(SessionListTest, LoginSweepsExpiredSessions)
{
  const std::string Kept = Sessions.CreateSession("kept", "$admin", Alice);
  Sessions.ExtendSession(Kept, 3600, Alice);
  Sessions.CreateSession("gone", "$admin", Alice);
  Clock.Advance(60000);
  Sessions.CreateSession("new", "$admin", Alice);
  // Kept and new remain. Without the sweep during login, the expired one would make it three.
  EXPECT_EQ(2, Sessions.Count());
}

TEST_F(SessionListTest, TextsAreCutTo255Bytes)
{
  // Both texts exceed the limit, by 45 and 145 bytes, and are shortened rather than refused.
  const std::string ID = Sessions.CreateSession(std::string(300, 'u'), std::string(400, 'r'), Alice);
  EXPECT_EQ(std::string(255, 'u'), Sessions.GetSessionUserName(ID, Alice));
  EXPECT_EQ(std::string(255, 'r'), Sessions.GetSessionRealm(ID, Alice));
}

TEST(SessionListDrawTest, IdentifiersNeverRepeat)
{
  // A source that gives the same bytes twice before changing: the second
  // session must not get the first one's identifier.
  int Calls = 0;
  TManualClock Clock;
  // Calls++ / 2 yields 0, 0, 1, 1, 2, 2 and so on. The first session takes 0; the second draws 0
  // again, must reject it and takes 1; the third draws 1, then 2. A list that did not compare a
  // new identifier with the existing ones would fail at the second session.
  TSessionList Sessions(Clock, [&Calls](uint8_t* Buffer, size_t Length)
                        { std::memset(Buffer, Calls++ / 2, Length); });
  const TIPv4orV6Address Client = SessionClient(1);
  std::set<std::string> Seen;
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(Seen.insert(Sessions.CreateSession("u", "r", Client)).second);
  EXPECT_EQ(5, Sessions.Count());
}

TEST(SessionListDrawTest, FailingSourceCreatesNoSession)
{
  test::TCaptureLog Log;
  TManualClock Clock;
  // The exception must not leave CreateSession: the caller gets an empty identifier, and the
  // exception's text goes to the log.
  TSessionList Sessions(Clock, [](uint8_t*, size_t) { throw std::runtime_error("no entropy"); });
  EXPECT_EQ("", Sessions.CreateSession("u", "r", SessionClient(1)));
  EXPECT_EQ(0, Sessions.Count());
  EXPECT_TRUE(Log.Contains("No session identifier could be drawn: no entropy"));
}

TEST(SessionListBoundTest, FullListEndsTheLeastRecentlyUsedSession)
{
  test::TCaptureLog Log;
  TManualClock Clock;
  // The last argument limits the list to three sessions.
  TSessionList Sessions(Clock, FillSecureRandom, 3);
  const TIPv4orV6Address Client = SessionClient(1);
  const std::string First = Sessions.CreateSession("1", "r", Client);
  const std::string Second = Sessions.CreateSession("2", "r", Client);
  const std::string Third = Sessions.CreateSession("3", "r", Client);
  EXPECT_TRUE(Sessions.SessionExists(First, Client)); // Second is now the least recently used
  // After the lookup the order from least to most recently used is Second, Third, First, so this
  // login pushes out Second although First is older.
  const std::string Fourth = Sessions.CreateSession("4", "r", Client);
  EXPECT_EQ(3, Sessions.Count());
  EXPECT_FALSE(Sessions.SessionExists(Second, Client));
  for (const std::string& ID : {First, Third, Fourth})
    EXPECT_TRUE(Sessions.SessionExists(ID, Client));
  EXPECT_TRUE(Log.Contains("Session list full (3)"));
}

TEST(SessionListThreadsTest, ConcurrentLoginsLookupsAndLogouts)
{
  TManualClock Clock;
  TSessionList Sessions(Clock);
  std::vector<std::thread> Threads;
  std::atomic<int> Failures{0};
  // Each thread has its own address and user name, so a session mixed up between threads shows as
  // a wrong name or a refusal. t is captured by value because the loop goes on changing it while
  // the threads run.
  for (uint8_t t = 0; t < 4; ++t)
    Threads.emplace_back(
        [&, t]()
        {
          const TIPv4orV6Address Client = SessionClient(t + 1);
          for (int i = 0; i < 500; ++i)
          {
            const std::string ID = Sessions.CreateSession("u" + std::to_string(t), "r", Client);
            if (!Sessions.ExtendSession(ID, 360, Client) ||
                Sessions.GetSessionUserName(ID, Client) != "u" + std::to_string(t) ||
                !Sessions.DeleteSession(ID, Client))
              ++Failures;
          }
        });
  for (auto& Thread : Threads)
    Thread.join();
  // Read only after all threads are joined. Each round deletes its own session, so the list ends
  // empty.
  EXPECT_EQ(0, Failures.load());
  EXPECT_EQ(0, Sessions.Count());
}

TEST(SessionListEnd, TheObserverHearsOfEveryEndedSessionOnce)
{
  TManualClock Clock;
  const TIPv4orV6Address Client = SessionClient(10);
  const TIPv4orV6Address Other = SessionClient(66);
  struct TCase
  {
    const char* How;
    std::function<void(TSessionList&, const std::string& ID)> End;
    bool Ends;
  };
  // Each row ends the session in its own way, or fails to. The clock is shared and keeps
  // advancing, which does no harm because every row creates its session at the current time.
  const std::vector<TCase> Cases = {
      {"logout", [&](TSessionList& L, const std::string& ID) { L.DeleteSession(ID, Client); }, true},
      {"logout from another address",
       [&](TSessionList& L, const std::string& ID) { L.DeleteSession(ID, Other); }, false},
      {"expiry found by a question",
       [&](TSessionList& L, const std::string& ID)
       {
         Clock.Advance(NewSessionLifetime * 1000);
         L.SessionExists(ID, Client);
       },
       true},
      {"expiry swept",
       [&](TSessionList& L, const std::string&)
       {
         Clock.Advance(NewSessionLifetime * 1000);
         L.ExpireSessions();
       },
       true},
      {"pushed out by a newer login",
       [&](TSessionList& L, const std::string&) { L.CreateSession("b", "$admin", Client); }, true},
      {"clear", [&](TSessionList& L, const std::string&) { L.Clear(); }, true},
      {"extended", [&](TSessionList& L, const std::string& ID) { L.ExtendSession(ID, 3600, Client); }, false},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.How);
    // With room for one session only, the second login in the pushed-out row has to end the first.
    TSessionList List(Clock, FillSecureRandom, 1);
    std::vector<std::string> Ended;
    List.SetEndObserver([&](const std::string& ID) { Ended.push_back(ID); });
    const std::string ID = List.CreateSession("a", "$admin", Client);
    Case.End(List, ID);
    EXPECT_EQ(Ended, Case.Ends ? std::vector<std::string>{ID} : std::vector<std::string>{});
    // Ended is destroyed before List, so the observer that refers to it is removed first. The
    // Clear below then ends whatever session is left, unheard: the original one in the rows that
    // end nothing, or b in the pushed-out row.
    List.SetEndObserver(nullptr);
    List.Clear();
    EXPECT_EQ(Ended.size(), Case.Ends ? 1u : 0u) << "a cleared observer hears nothing";
  }
}

} // namespace
} // namespace corvalin
