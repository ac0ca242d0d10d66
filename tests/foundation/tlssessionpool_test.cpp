/*
 * Checks how the TLS session pool finds, expires and drops sessions, with time moved by hand
 * through TFakeClock. The fixture sets a lifetime of 120000 ms and a cleanup interval of 10000 ms,
 * and the pool's callbacks append identifiers to Created and Released, so the lists also show the
 * order of events.
 */
#include "foundation/tlssessionpool.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

namespace corvalin
{

namespace
{

class TFakeClock : public TClockSource
{
public:
  int64_t Milliseconds() const override { return Now; }
  int64_t Now = 0;
};

// Builds a session that has an identifier but no handshake behind it. The tests pass the pointer
// straight to Pool.Add and do not free it themselves.
SSL_SESSION* NewSession(const std::string& ID)
{
  SSL_SESSION* Session = SSL_SESSION_new();
  SSL_SESSION_set1_id(Session, reinterpret_cast<const unsigned char*>(ID.data()),
                      static_cast<unsigned>(ID.size()));
  return Session;
}

class TLSSessionPoolTest : public ::testing::Test
{
protected:
  TLSSessionPoolTest()
  {
    Pool.SetSessionLifetime(120000);
    Pool.SetCleanupInterval(10000);
    Pool.OnSessionCreated = [this](std::string_view ID) { Created.emplace_back(ID); };
    Pool.OnSessionReleased = [this](std::string_view ID) { Released.emplace_back(ID); };
  }

  // Declared before Pool, which is constructed with it, and so also destroyed after it.
  TFakeClock Clock;
  TElSessionPool Pool{Clock};
  std::vector<std::string> Created;
  std::vector<std::string> Released;
};

TEST_F(TLSSessionPoolTest, FindsASessionUntilItsLifetimeEnds)
{
  Pool.Add(NewSession("one"));
  Clock.Now = 119999;
  TSSLSessionPtr Found = Pool.Find("one");
  ASSERT_NE(Found, nullptr);
  unsigned int Length = 0;
  const unsigned char* ID = SSL_SESSION_get_id(Found.get(), &Length);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ID), Length), "one");
  EXPECT_EQ(Pool.Find("two"), nullptr);
  // The lifetime ends at exactly 120000 ms; at 119999 the session was still found. After this Find
  // it is also gone from the pool, with its release event.
  Clock.Now = 120000;
  EXPECT_EQ(Pool.Find("one"), nullptr);
  EXPECT_EQ(Pool.Count(), 0);
  EXPECT_EQ(Created, std::vector<std::string>{"one"});
  EXPECT_EQ(Released, std::vector<std::string>{"one"});
}

TEST_F(TLSSessionPoolTest, ExpiredSessionsAreSweptAtMostOncePerInterval)
{
  Pool.Add(NewSession("a"));
  Clock.Now = 5000;
  Pool.Add(NewSession("b"));
  Clock.Now = 121000;
  Pool.Add(NewSession("c")); // sweeps: "a" has expired, "b" not yet
  EXPECT_EQ(Released, std::vector<std::string>{"a"});
  Clock.Now = 126000; // "b" expired, but the last sweep was 5 s ago
  Pool.Add(NewSession("d"));
  // These are b, c and d: an expired session still counts until it is swept.
  EXPECT_EQ(Pool.Count(), 3);
  // 10000 ms after the sweep at 121000, which is just enough for the next one.
  Clock.Now = 131000;
  Pool.Add(NewSession("e"));
  EXPECT_EQ(Released, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Pool.Count(), 3);
}

TEST_F(TLSSessionPoolTest, BeyondTheMaximumTheOldestGo)
{
  Pool.SetMaxSessions(2);
  for (const char* ID : {"a", "b", "c"})
  {
    // The additions fall at 10, 20 and 30 ms, which makes "a" clearly the oldest.
    Clock.Now += 10;
    Pool.Add(NewSession(ID));
  }
  EXPECT_EQ(Pool.Count(), 2);
  EXPECT_EQ(Released, std::vector<std::string>{"a"});
  EXPECT_EQ(Pool.Find("a"), nullptr);
  EXPECT_NE(Pool.Find("c"), nullptr);
}

TEST_F(TLSSessionPoolTest, AddingAKnownIdentifierReplacesIt)
{
  Pool.Add(NewSession("a"));
  Clock.Now = 100000;
  Pool.Add(NewSession("a"));
  EXPECT_EQ(Pool.Count(), 1);
  // That is 150000 ms after the first addition, past the lifetime, but only 50000 ms after the
  // second.
  Clock.Now = 150000; // alive from its second addition on
  EXPECT_NE(Pool.Find("a"), nullptr);
}

TEST_F(TLSSessionPoolTest, RemoveAndClearReleaseWithEvents)
{
  Pool.Add(NewSession("a"));
  Pool.Add(NewSession("b"));
  Pool.Add(nullptr); // ignored
  Pool.Remove("a");
  // An unknown identifier raises no release event.
  Pool.Remove("missing");
  EXPECT_EQ(Released, std::vector<std::string>{"a"});
  Pool.Clear();
  EXPECT_EQ(Released, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Pool.Count(), 0);
}

} // namespace

} // namespace corvalin
