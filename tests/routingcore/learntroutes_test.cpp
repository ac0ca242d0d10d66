/*
 * Checks the table of learnt routes and the exchange that passes new tables to a reader. Routes go
 * into a table once, at construction, which drops unusable entries and merges equal networks;
 * Lookup then returns a target and writes the matched prefix length. The cases cover the choice
 * between overlapping prefixes, VLANs and address families, the upper bound on routes, and the
 * handover, where a publication replaces a table not yet taken.
 */
#include "routingcore/learntroutes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin
{
namespace
{

// The family comes from the text: a colon makes the route IPv6. VLAN 0 gives a route that counts
// for every VLAN, as the lookups below rely on. A mistyped literal fails the test here instead of
// becoming some other route.
TLearntRoute Learnt(const std::string& Network, uint8_t Length, int32_t Target, uint16_t VLAN = 0)
{
  TLearntRoute route;
  EXPECT_TRUE(StrToAddress(Network, route.Network)) << Network;
  route.IPv6 = Network.find(':') != std::string::npos;
  route.PrefixLength = Length;
  route.Target = Target;
  route.VLANID = VLAN;
  return route;
}

// Returns the target, or -1 when no route covers the address, and hands the matched prefix length
// back through Length. An IPv4 address sits in the last four of the 16 bytes, so Lookup gets a
// pointer 12 bytes in; for IPv6 it gets all 16.
int32_t LookUp(const TLearntRouteTable& Table, const std::string& Address, uint16_t VLAN, int32_t& Length)
{
  TIPv4orV6Address address{};
  EXPECT_TRUE(StrToAddress(Address, address)) << Address;
  const bool ipv6 = Address.find(':') != std::string::npos;
  return Table.Lookup(ipv6, ipv6 ? address.Bytes : address.Bytes + 12, VLAN, Length);
}

TEST(LearntRouteTable, LongestPrefixWinsPerFamilyAndVLAN)
{
  const TLearntRouteTable table({
      Learnt("10.0.0.0", 8, 1), Learnt("10.1.0.0", 16, 2), Learnt("10.1.2.0", 24, 3),
      Learnt("10.1.2.77", 32, 4), Learnt("110.0.0.0", 8, 5),
      Learnt("10.1.2.0", 24, 6, 7), // the same network for VLAN 7 only
      Learnt("10.9.0.0", 16, 8, 7), Learnt("2001:db8::", 32, 10), Learnt("2001:db8:1::", 48, 11),
      Learnt("2001:db8:1::1", 128, 12),
      Learnt("10.1.0.99", 16, 13), // host bits set: the network 10.1.0.0/16 again
  });
  EXPECT_EQ(10u, table.Size());
  struct TCase
  {
    const char* Address;
    uint16_t VLAN;
    int32_t Target;
    int32_t Length;
  } cases[] = {
      {"10.200.1.1", 0, 1, 8},      {"10.1.200.1", 0, 2, 16},      {"10.1.2.1", 0, 3, 24},
      {"10.1.2.77", 0, 4, 32},      {"10.1.2.77", 7, 4, 32},       {"10.1.2.1", 7, 6, 24},
      {"10.1.2.1", 8, 3, 24},       {"10.9.1.1", 7, 8, 16},        {"10.9.1.1", 0, 1, 8},
      {"110.1.1.1", 0, 5, 8},       {"11.0.0.1", 0, -1, 0},        {"2001:db8:2::1", 0, 10, 32},
      {"2001:db8:1::2", 0, 11, 48}, {"2001:db8:1::1", 0, 12, 128}, {"2001:db9::1", 0, -1, 0},
      {"::a01:201", 0, -1, 0}, // ::10.1.2.1: an IPv6 address never meets an IPv4 network
  };
  for (const TCase& c : cases)
  {
    // Starts at a value no lookup yields, so a miss has to write 0 itself to pass.
    int32_t length = -5;
    EXPECT_EQ(c.Target, LookUp(table, c.Address, c.VLAN, length)) << c.Address << " VLAN " << c.VLAN;
    EXPECT_EQ(c.Length, length) << c.Address << " VLAN " << c.VLAN;
  }
}

TEST(LearntRouteTable, UnusableRoutesAreLeftOutAndTheFirstOfEqualsCounts)
{
  const TLearntRouteTable table({
      Learnt("0.0.0.0", 0, 1),
      Learnt("10.0.0.0", 33, 2),
      Learnt("2001:db8::", 129, 3),
      Learnt("10.3.0.0", 16, -1),
      Learnt("10.4.0.0", 16, 4),
      Learnt("10.4.0.0", 16, 5),
  });
  EXPECT_EQ(1u, table.Size());
  EXPECT_EQ(4u, table.Skipped());
  int32_t length = 0;
  EXPECT_EQ(4, LookUp(table, "10.4.1.1", 0, length));
  EXPECT_EQ(-1, LookUp(table, "1.2.3.4", 0, length)) << "no /0 route";
  EXPECT_EQ(-1, LookUp(TLearntRouteTable{}, "10.4.1.1", 0, length));
}

TEST(LearntRouteTable, BoundedAndStillExactAtTheLimit)
{
  std::vector<TLearntRoute> routes;
  // The <= makes one route more than the table holds.
  for (size_t i = 0; i <= TLearntRouteTable::MaxRoutes; ++i)
  {
    TLearntRoute route;
    route.Network = IPv4ToAddress(htonl(uint32_t(0x0A000000u + (i << 8))));
    route.PrefixLength = 24;
    route.Target = int32_t(i % 1000);
    routes.push_back(route);
  }
  const TLearntRouteTable table(routes);
  EXPECT_EQ(TLearntRouteTable::MaxRoutes, table.Size());
  EXPECT_EQ(1u, table.Skipped());
  int32_t length = 0;
  const size_t last = TLearntRouteTable::MaxRoutes - 1;
  const uint32_t inLast = htonl(uint32_t(0x0A000000u + (last << 8) + 9));
  EXPECT_EQ(int32_t(last % 1000), table.Lookup(false, reinterpret_cast<const uint8_t*>(&inLast), 0, length));
  // Host 9 in the network of the one surplus route. The result -1 shows that the route past the
  // limit was the one left out.
  const uint32_t pastLimit = htonl(uint32_t(0x0A000000u + (TLearntRouteTable::MaxRoutes << 8) + 9));
  EXPECT_EQ(-1, table.Lookup(false, reinterpret_cast<const uint8_t*>(&pastLimit), 0, length));
}

TEST(LearntRouteExchange, TheTakerGetsOnlyTheNewestTable)
{
  TLearntRouteExchange exchange;
  std::unique_ptr<TLearntRouteTable> current;
  EXPECT_FALSE(exchange.Take(current));
  EXPECT_EQ(nullptr, current);

  exchange.Publish(std::make_unique<TLearntRouteTable>(std::vector<TLearntRoute>{Learnt("10.1.0.0", 16, 1)}));
  exchange.Publish(std::make_unique<TLearntRouteTable>(
      std::vector<TLearntRoute>{Learnt("10.1.0.0", 16, 2), Learnt("10.2.0.0", 16, 2)}));
  ASSERT_TRUE(exchange.Take(current));
  ASSERT_NE(nullptr, current);
  EXPECT_EQ(2u, current->Size()) << "the older table was replaced before it was taken";
  EXPECT_FALSE(exchange.Take(current)) << "nothing new";
  EXPECT_EQ(2u, current->Size());

  // The old table is still held when the new one is made, so the two addresses must differ once
  // the new table has been taken.
  const TLearntRouteTable* before = current.get();
  exchange.Publish(std::make_unique<TLearntRouteTable>());
  ASSERT_TRUE(exchange.Take(current));
  EXPECT_NE(before, current.get());
  EXPECT_EQ(0u, current->Size()) << "an empty table withdraws everything";
  // Counts every Publish, including the first table, which was never taken.
  EXPECT_EQ(3u, exchange.Publications());
  // The parked table is freed by the next publication or the exchange's end
  // (the sanitizer build sees a leak otherwise).
}

} // namespace
} // namespace corvalin
