#include "foundation/connectionlimiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace corvalin
{
namespace
{

TIPv4orV6Address V4(const char* Text)
{
  return IPv4ToAddress(StrToIPv4Value(Text));
}

TIPv4orV6Address V6(const char* Text)
{
  TIPv4orV6Address Address{};
  EXPECT_TRUE(StrToIPv6(Text, Address));
  return Address;
}

// Admits until refused and says how many got in.
int32_t FillUp(TConnectionLimiter& Limiter, const TIPv4orV6Address& Peer, int32_t Kind)
{
  int32_t Admitted = 0;
  while (Admitted < 1000 && Limiter.AllowConnection(Peer, Kind))
    ++Admitted;
  return Admitted;
}

TEST(ConnectionLimiter, EachKindAdmitsOneMoreThanItsLimitPerPeer)
{
  struct TCase
  {
    int32_t Kind;
    int32_t Admitted;
  };
  for (const TCase& Case : {TCase{ckWeb, 26}, TCase{ckVPN, 26}, TCase{ckSSH, 4}})
  {
    TConnectionLimiter Limiter;
    EXPECT_EQ(FillUp(Limiter, V4("10.0.0.1"), Case.Kind), Case.Admitted) << Case.Kind;
    // A closed connection makes room for exactly one more.
    Limiter.ReleaseConnection(V4("10.0.0.1"), Case.Kind);
    EXPECT_TRUE(Limiter.AllowConnection(V4("10.0.0.1"), Case.Kind));
    EXPECT_FALSE(Limiter.AllowConnection(V4("10.0.0.1"), Case.Kind));
  }
}

TEST(ConnectionLimiter, KindsAndPeersCountApartButShareTheGlobalTotal)
{
  TConnectionLimiter Limiter;
  EXPECT_EQ(FillUp(Limiter, V4("10.0.0.1"), ckSSH), 4);
  EXPECT_TRUE(Limiter.AllowConnection(V4("10.0.0.1"), ckWeb));
  EXPECT_TRUE(Limiter.AllowConnection(V4("10.0.0.2"), ckSSH));
  EXPECT_EQ(Limiter.Total(), 6);

  Limiter.SetGlobalLimit(6);
  EXPECT_TRUE(Limiter.AllowConnection(V4("10.0.0.3"), ckWeb)); // total 6 is not above 6
  EXPECT_FALSE(Limiter.AllowConnection(V4("10.0.0.4"), ckWeb));
}

TEST(ConnectionLimiter, ReleasesWithoutAdmissionChangeNothing)
{
  TConnectionLimiter Limiter;
  Limiter.ReleaseConnection(V4("10.0.0.9"), ckWeb);
  ASSERT_TRUE(Limiter.AllowConnection(V4("10.0.0.1"), ckWeb));
  Limiter.ReleaseConnection(V4("10.0.0.1"), ckWeb);
  Limiter.ReleaseConnection(V4("10.0.0.1"), ckWeb);
  Limiter.ReleaseConnection(V4("10.0.0.1"), 99);
  EXPECT_FALSE(Limiter.AllowConnection(V4("10.0.0.1"), -1));
  EXPECT_EQ(Limiter.Total(), 0);
  EXPECT_EQ(Limiter.Count(V4("10.0.0.1"), ckWeb), 0);
}

TEST(ConnectionLimiter, IPv6PeersCountPerSlash64)
{
  TConnectionLimiter Limiter;
  EXPECT_EQ(FillUp(Limiter, V6("2001:db8::1"), ckSSH), 4);
  // Another address of the same /64 is the same peer; another /64 is not.
  EXPECT_FALSE(Limiter.AllowConnection(V6("2001:db8::ffff:1"), ckSSH));
  EXPECT_TRUE(Limiter.AllowConnection(V6("2001:db8:0:1::1"), ckSSH));
  // No IPv6 key falls on an IPv4 peer's count.
  EXPECT_TRUE(Limiter.AllowConnection(V4("0.0.0.0"), ckSSH));
}

TEST(ConnectionLimiter, ASlotReleasesExactlyOnceEvenWhenMoved)
{
  TConnectionLimiter Limiter;
  {
    TConnectionSlot First(Limiter, V4("10.0.0.1"), ckWeb);
    ASSERT_TRUE(First.Admitted());
    TConnectionSlot Moved(std::move(First));
    EXPECT_FALSE(First.Admitted());
    EXPECT_EQ(Limiter.Total(), 1);
    Moved.Release();
    Moved.Release();
    EXPECT_EQ(Limiter.Total(), 0);
    TConnectionSlot Again(Limiter, V4("10.0.0.1"), ckWeb);
    EXPECT_EQ(Limiter.Total(), 1);
  }
  EXPECT_EQ(Limiter.Total(), 0);
}

// A listener takes the slot before it knows whether the connection lives on;
// the object that then carries the connection gives it back, once.
TEST(ConnectionLimiter, AHeldSlotIsAdoptedWithoutAskingAndGivenBackOnce)
{
  TConnectionLimiter Limiter;
  Limiter.SetKindLimit(ckVPN, 0);
  ASSERT_TRUE(Limiter.AllowConnection(V4("10.0.0.1"), ckVPN));
  {
    TConnectionSlot Held = TConnectionSlot::Held(Limiter, V4("10.0.0.1"), ckVPN);
    EXPECT_TRUE(Held.Admitted());
    EXPECT_EQ(Limiter.Count(V4("10.0.0.1"), ckVPN), 1) << "adopting asks nothing";
    TConnectionSlot Carried = std::move(Held);
    EXPECT_EQ(Limiter.Count(V4("10.0.0.1"), ckVPN), 1);
  }
  EXPECT_EQ(Limiter.Total(), 0);
}

// Threads that take and give back slots of a few shared peers at once: no
// peer ever holds more than its kind allows, nothing leaks, and no count is
// left once the connections are gone.
TEST(ConnectionLimiter, ConcurrentTakeAndReleaseNeverPassTheLimitAndLeakNothing)
{
  TConnectionLimiter Limiter;
  constexpr int32_t Threads = 8;
  constexpr int32_t Rounds = 3000;
  constexpr int32_t PeerCount = 3;
  const TIPv4orV6Address Peers[PeerCount] = {V4("10.0.0.1"), V4("10.0.0.2"), V6("2001:db8::1")};
  // Counted after an admission and before its release, so never above the
  // limiter's own count.
  std::atomic<int32_t> Open[PeerCount][3] = {};
  std::atomic<int32_t> Highest[PeerCount][3] = {};
  struct THeld
  {
    TConnectionSlot Slot;
    int32_t Peer;
    int32_t Kind;
  };
  std::vector<std::thread> Workers;
  for (int32_t T = 0; T < Threads; ++T)
    Workers.emplace_back(
        [&, T]()
        {
          std::vector<THeld> Held;
          for (int32_t Round = 0; Round < Rounds; ++Round)
          {
            const int32_t P = (T + Round) % PeerCount;
            const int32_t Kind = (T + Round / 7) % 3;
            TConnectionSlot Slot(Limiter, Peers[P], Kind);
            if (Slot.Admitted())
            {
              const int32_t Now = ++Open[P][Kind];
              int32_t Seen = Highest[P][Kind].load();
              while (Now > Seen && !Highest[P][Kind].compare_exchange_weak(Seen, Now))
              {
              }
              Held.push_back({std::move(Slot), P, Kind});
            }
            // Hold several at once so that the limits are reached.
            if (Held.size() > 12 || Round % 17 == 0)
            {
              for (THeld& Entry : Held)
              {
                --Open[Entry.Peer][Entry.Kind];
                Entry.Slot.Release();
              }
              Held.clear();
            }
          }
          for (THeld& Entry : Held)
            --Open[Entry.Peer][Entry.Kind];
        });
  for (std::thread& Worker : Workers)
    Worker.join();
  EXPECT_EQ(Limiter.Total(), 0);
  for (int32_t P = 0; P < PeerCount; ++P)
    for (int32_t Kind = 0; Kind < 3; ++Kind)
    {
      EXPECT_EQ(Limiter.Count(Peers[P], Kind), 0) << P << " " << Kind;
      EXPECT_LE(Highest[P][Kind].load(), Limiter.KindLimit(Kind) + 1) << P << " " << Kind;
    }
}

} // namespace
} // namespace corvalin
