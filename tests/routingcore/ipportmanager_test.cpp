/*
 * Exercises TIPPortManager on one public address: which port a wish ends up as, what a release
 * gives back and what a full range answers. Each test builds its own manager and calls it mostly
 * through Take, which converts between host and network byte order. Steps inside a test depend on
 * each other, because an allocation stays in the manager and shifts the answers that follow until
 * it is released.
 */
#include "routingcore/ipportmanager.h"

#include "tests/routingcore/natpackets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace corvalin::test
{
namespace
{

constexpr uint32_t RoutingCoreRange = TIPPortManager::MakeRange(1, 65534);
const uint32_t Public = Addr("198.51.100.1");
const uint32_t Server = Addr("203.0.113.53");
const uint32_t OtherServer = Addr("203.0.113.54");

// Allocates Wanted (host order) and hands back the port taken, or -1.
int32_t Take(TIPPortManager& M, uint16_t Wanted, uint32_t Remote = Server, uint16_t RemotePort = 53,
             uint8_t Proto = 17)
{
  // AllocatePort reads the wish from this variable and writes the port taken back into it, both in
  // network byte order. A 16-bit port cannot be negative, so -1 is free to mean failure.
  uint16_t port = htons(Wanted);
  if (!M.AllocatePort(Public, Remote, port, htons(RemotePort), Proto))
    return -1;
  return ntohs(port);
}

TEST(IPPortManager, ChoosesPortsPerRemoteEndpoint)
{
  TIPPortManager m(RoutingCoreRange);
  struct TCase
  {
    const char* What;
    uint16_t Wanted;
    uint32_t Remote;
    uint16_t RemotePort;
    uint8_t Proto;
    int32_t Expected;
  } cases[] = {
      {"a free port is kept", 5000, Server, 53, 17, 5000},
      {"the same remote endpoint gets the next port", 5000, Server, 53, 17, 5001},
      {"and the next after that", 5000, Server, 53, 17, 5002},
      {"another remote port keeps the port", 5000, Server, 54, 17, 5000},
      {"another remote address keeps the port", 5000, OtherServer, 53, 17, 5000},
      {"another protocol keeps the port", 5000, Server, 53, 6, 5000},
      {"65535 lies above the range and becomes 1", 65535, Server, 80, 6, 1},
      {"probing from 65534 goes on at 1", 65534, Server, 443, 6, 65534},
      {"", 65534, Server, 443, 6, 1},
      {"", 65534, Server, 443, 6, 2},
      {"port 0 is below the range", 0, Server, 8080, 6, 1},
  };
  // One manager serves all rows, so their order matters: the second row gets 5001 only because the
  // first still holds 5000.
  for (const TCase& c : cases)
    EXPECT_EQ(Take(m, c.Wanted, c.Remote, c.RemotePort, c.Proto), c.Expected) << c.What;
  EXPECT_EQ(m.Count(), sizeof(cases) / sizeof(cases[0]));
}

TEST(IPPortManager, ICMPIdentifierTakesBothPortRoles)
{
  TIPPortManager m(RoutingCoreRange);
  // The remote port given is ignored for ICMP: the identifier stands for it.
  EXPECT_EQ(Take(m, 7, Server, 1234, 1), 7);
  EXPECT_EQ(Take(m, 7, Server, 9999, 1), 8);
  // The moved identifier is the key's remote port too, so releasing 8 with 8
  // in both roles frees exactly that allocation.
  m.ReleasePort(Public, Server, htons(8), htons(8), 1);
  EXPECT_EQ(m.Count(), 1u);
  // 7 is still held and 8 is free again, so the search ends at 8 once more; the remote port 0
  // plays no part.
  EXPECT_EQ(Take(m, 7, Server, 0, 1), 8);
}

TEST(IPPortManager, ReleaseFreesThePortForTheSameEndpointOnly)
{
  TIPPortManager m(RoutingCoreRange);
  ASSERT_EQ(Take(m, 6000), 6000);
  ASSERT_EQ(Take(m, 6000), 6001);
  m.ReleasePort(Public, Server, htons(6000), htons(53), 17);
  EXPECT_EQ(Take(m, 6000), 6000);
  // 6000 was just taken again and 6001 was not released, so the search goes on to 6002.
  EXPECT_EQ(Take(m, 6000), 6002);
}

TEST(IPPortManager, ReleasingAnUnknownKeyChangesNothing)
{
  TIPPortManager m(RoutingCoreRange);
  ASSERT_EQ(Take(m, 6000), 6000);
  // Each of these releases differs from the held key in one part: the port, the remote address,
  // the protocol.
  m.ReleasePort(Public, Server, htons(6001), htons(53), 17);
  m.ReleasePort(Public, OtherServer, htons(6000), htons(53), 17);
  m.ReleasePort(Public, Server, htons(6000), htons(53), 6);
  EXPECT_EQ(m.Count(), 1u);
  EXPECT_EQ(Take(m, 6000), 6001);
}

TEST(IPPortManager, ExhaustionOfTheWholeRangeIsRefused)
{
  TIPPortManager m(RoutingCoreRange);
  for (uint32_t i = 1; i <= 65534; ++i)
    ASSERT_EQ(Take(m, uint16_t(i), Server, 80, 6), int32_t(i));
  // 40000 lies inside the range, so the refused call leaves the wish as it was.
  uint16_t port = htons(40000);
  EXPECT_FALSE(m.AllocatePort(Public, Server, port, htons(80), 6));
  EXPECT_EQ(ntohs(port), 40000);
  EXPECT_EQ(m.Count(), 65534u);
  // Another remote port still has the whole range.
  EXPECT_EQ(Take(m, 40000, Server, 81, 6), 40000);
}

TEST(IPPortManager, ExhaustionOfASmallRangeLeavesTheReplacedWish)
{
  TIPPortManager m(TIPPortManager::MakeRange(100, 102));
  EXPECT_EQ(Take(m, 100), 100);
  EXPECT_EQ(Take(m, 100), 101);
  EXPECT_EQ(Take(m, 100), 102);
  uint16_t port = htons(7);
  EXPECT_FALSE(m.AllocatePort(Public, Server, port, htons(53), 17));
  EXPECT_EQ(ntohs(port), 100); // the out-of-range wish became the low port
  m.ReleasePort(Public, Server, htons(101), htons(53), 17);
  // 102 is held, the search wraps to 100, which is held too, and then finds the released 101.
  EXPECT_EQ(Take(m, 102), 101);
}

} // namespace
} // namespace corvalin::test
