#include "foundation/connectionlimiter.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace corvalin
