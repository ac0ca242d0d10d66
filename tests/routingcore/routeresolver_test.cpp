/*
 * Exercises IPv4 next-hop resolution in two layers: the route resolver picks the longest matching
 * route and asks the ARP resolver for the MAC of the host or its gateway, and a front cache
 * answers repeated questions before they get that far. Most tests use a fake ARP system, whose
 * Kernel map supplies the MACs and whose Asked, Sent and Written lists show what came through.
 * Time moves only when a test adds to FTick, ten ticks to the second. The last test works against
 * a real kernel's table and skips itself outside the sandbox.
 */
#include "routingcore/routeresolver.h"

#include "tests/routingcore/fakearpsystem.h"
#include "tests/routingcore/sandboxshell.h"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace corvalin::test
{
namespace
{

const TMACAddress BroadcastMAC{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};

class RouteResolverTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    FARP.AddInterface("eth0");
    FRoutes.AddInterface("eth0");
    FRoutes.AddRoute("eth0", IPv4Of("10.0.0.0"), IPv4Of("255.0.0.0"), IPv4Of("192.168.1.254"));
    FRoutes.AddRoute("eth0", IPv4Of("192.168.1.0"), IPv4Of("255.255.255.0"), 0);
    FRoutes.AddRoute("eth0", IPv4Of("10.1.0.0"), IPv4Of("255.255.0.0"), 0);
    FSystem.Kernel[IPv4Of("192.168.1.254")] = MACOf(0xFE);
    FSystem.Kernel[IPv4Of("10.1.2.3")] = MACOf(0x13);
  }

  bool Resolve(const char* Address, TMACAddress& MAC)
  {
    return FRoutes.ResolveIP("eth0", IPv4Of(Address), MAC);
  }

  // The order of these members matters: FARP is built on FSystem, and FRoutes on FARP and FTick,
  // so each must be declared after what it uses and is destroyed before it.
  TFakeARPSystem FSystem;
  TARPResolver FARP{FSystem};
  std::atomic<uint32_t> FTick{5000};
  TRouteResolverThread FRoutes{FARP, &FTick};
};

TEST_F(RouteResolverTest, LongestRouteDecidesTheNextHop)
{
  TMACAddress mac{};
  ASSERT_TRUE(Resolve("10.1.2.3", mac));
  EXPECT_EQ(MACOf(0x13), mac) << "directly connected /16 beats the /8 via the gateway";
  ASSERT_TRUE(Resolve("10.2.3.4", mac));
  EXPECT_EQ(MACOf(0xFE), mac) << "the /8 resolves through its gateway";
  EXPECT_FALSE(Resolve("172.16.0.1", mac));
  EXPECT_EQ(2, FRoutes.NextHopCount("eth0")) << "no route: nothing cached";
  EXPECT_FALSE(FRoutes.ResolveIP("eth7", IPv4Of("10.1.2.3"), mac));
}

TEST_F(RouteResolverTest, BroadcastsAnswerAtOnceWithoutARP)
{
  for (const char* address : {"192.168.1.255", "255.255.255.255", "10.1.255.255"})
  {
    TMACAddress mac{};
    ASSERT_TRUE(Resolve(address, mac)) << address;
    EXPECT_EQ(BroadcastMAC, mac) << address;
  }
  // A hundred seconds are far past the refresh time of an ordinary entry, and still no ARP
  // question may follow.
  FTick += 1000;
  TMACAddress mac{};
  EXPECT_TRUE(Resolve("192.168.1.255", mac));
  EXPECT_TRUE(FSystem.Asked.empty());
  EXPECT_TRUE(FSystem.Sent.empty());
}

TEST_F(RouteResolverTest, MissingMACRetriedOncePerSecondKnownOneEveryFiveSeconds)
{
  TMACAddress mac{};
  EXPECT_FALSE(Resolve("192.168.1.50", mac));
  EXPECT_TRUE(FRoutes.IsIPRoutable("eth0", IPv4Of("192.168.1.50"))) << "covered, MAC still unknown";
  // Moves time on, looks the address up once and returns how many questions that single lookup
  // added to Asked.
  const auto askedAfter = [&](uint32_t Ticks, const char* Address)
  {
    const size_t before = FSystem.Asked.size();
    FTick += Ticks;
    TMACAddress unused{};
    Resolve(Address, unused);
    return FSystem.Asked.size() - before;
  };
  // 9 and 1 ticks add up to the second after which a missing MAC is asked for again. The early
  // lookup at 9 must not restart the wait, or the one at 10 would ask nothing.
  EXPECT_EQ(0u, askedAfter(9, "192.168.1.50"));
  EXPECT_EQ(1u, askedAfter(1, "192.168.1.50"));

  ASSERT_TRUE(Resolve("10.1.2.3", mac));
  // A known MAC is refreshed after 50 ticks: the lookup at 49 is answered from the entry, the one
  // at 50 asks again.
  EXPECT_EQ(0u, askedAfter(49, "10.1.2.3"));
  EXPECT_EQ(1u, askedAfter(1, "10.1.2.3"));
  EXPECT_FALSE(FRoutes.IsIPRoutable("eth0", IPv4Of("172.16.0.1")));
}

TEST_F(RouteResolverTest, EntriesExpireAfterSixtySecondsWithoutLookup)
{
  TMACAddress mac{};
  ASSERT_TRUE(Resolve("10.1.2.3", mac));
  // The age counts from the last lookup: at 599 ticks the entry stays, at 600 it goes. The
  // resolver's thread is not started in this test, so aging is called by hand.
  FTick += 599;
  FRoutes.AgeEntries();
  EXPECT_EQ(1, FRoutes.NextHopCount("eth0"));
  FTick += 1;
  FRoutes.AgeEntries();
  EXPECT_EQ(0, FRoutes.NextHopCount("eth0"));
  ASSERT_TRUE(Resolve("10.1.2.3", mac));
  EXPECT_EQ(1, FRoutes.NextHopCount("eth0"));
}

TEST_F(RouteResolverTest, RouteChangesLeaveCachedGatewaysAlone)
{
  TMACAddress mac{};
  ASSERT_TRUE(Resolve("10.5.0.1", mac));
  EXPECT_EQ(MACOf(0xFE), mac);
  // The gateway is part of what identifies a route: .253 does not match the .254 of the /8, which
  // therefore stays and serves 10.6.0.1.
  FRoutes.DeleteRoute("eth0", IPv4Of("10.0.0.0"), IPv4Of("255.0.0.0"), IPv4Of("192.168.1.253"));
  EXPECT_TRUE(Resolve("10.6.0.1", mac)) << "a delete with another gateway removes nothing";

  // By the new /16 the host would be reached directly, with MAC 0x51. After 50 ticks the cached
  // entry is refreshed, but for the gateway it has stored, without a new route lookup, so the
  // answer is still 0xFE.
  FSystem.Kernel[IPv4Of("10.5.0.1")] = MACOf(0x51);
  FRoutes.AddRoute("eth0", IPv4Of("10.5.0.0"), IPv4Of("255.255.0.0"), 0);
  FTick += 50;
  ASSERT_TRUE(Resolve("10.5.0.1", mac));
  EXPECT_EQ(MACOf(0xFE), mac) << "the cached entry keeps its gateway";

  FRoutes.ClearInterfaceRoutes("eth0");
  EXPECT_EQ(0, FRoutes.NextHopCount("eth0"));
  EXPECT_FALSE(Resolve("10.5.0.1", mac));
}

TEST_F(RouteResolverTest, FrontCacheAnswersTwoSecondsWithoutTheResolver)
{
  TMinimalRouteARPCache front("eth0", FRoutes, 0);
  TMACAddress mac{};
  ASSERT_TRUE(front.ResolveNextHop(IPv4Of("10.1.2.3"), mac));
  ASSERT_TRUE(front.IsRoutable(IPv4Of("10.1.2.3")));
  const size_t asked = FSystem.Asked.size();
  // With the kernel's table empty, a new question can only fail, so the success at 19 ticks must
  // come from the cache.
  FSystem.Kernel.clear();
  FTick += 19;
  EXPECT_TRUE(front.ResolveNextHop(IPv4Of("10.1.2.3"), mac));
  EXPECT_EQ(MACOf(0x13), mac);
  EXPECT_EQ(asked, FSystem.Asked.size());
  // 19 + 51 is 70 ticks, past the front cache's 20 and the resolver's 50. Both ask again and find
  // no MAC, while the route still makes the address routable.
  FTick += 51; // the resolver's own entry is due as well
  EXPECT_FALSE(front.ResolveNextHop(IPv4Of("10.1.2.3"), mac));
  EXPECT_TRUE(front.IsRoutable(IPv4Of("10.1.2.3"))) << "routable without a MAC";

  EXPECT_FALSE(front.IsRoutable(IPv4Of("172.16.0.1")));
  EXPECT_EQ(1, front.RoutableCount()) << "negative answers are not cached";
  // Looking up another address is what clears out the stale one; without that the count would be
  // 2.
  FTick += 600;
  front.IsRoutable(IPv4Of("192.168.1.9"));
  EXPECT_EQ(1, front.RoutableCount()) << "the stale entry went, the new one came";
}

TEST_F(RouteResolverTest, LearningFromLANTraffic)
{
  // The last argument sets the limit on learned MACs, here a single one.
  TMinimalRouteARPCache front("eth0", FRoutes, 0, 1);
  front.LearnFromARPReply(IPv4Of("192.168.1.76"), MACOf(0x76));
  EXPECT_TRUE(FSystem.Written.empty()) << "an answer nobody asked for";
  TMACAddress asked{};
  // This failed lookup is what makes an answer for .77 wanted; nobody had asked for .76, so its
  // reply left no trace.
  EXPECT_FALSE(FARP.Resolve("eth0", IPv4Of("192.168.1.77"), asked));
  front.LearnFromARPReply(IPv4Of("192.168.1.77"), MACOf(0x77));
  ASSERT_EQ(1u, FSystem.Written.size());
  EXPECT_EQ(IPv4Of("192.168.1.77"), FSystem.Written[0].second);

  front.LearnMAC(IPv4Of("192.168.1.78"), MACOf(0x78));
  TMACAddress mac{};
  EXPECT_TRUE(front.ResolveNextHop(IPv4Of("192.168.1.78"), mac));
  EXPECT_EQ(MACOf(0x78), mac);
  front.LearnFromARPReply(IPv4Of("192.168.1.78"), MACOf(0x79));
  EXPECT_EQ(1u, FSystem.Written.size()) << "a valid answer keeps the kernel's table untouched";
  // The one place is taken by .78, so .80 is turned away, while .78 itself may still change its
  // MAC to 0x7A below.
  front.LearnMAC(IPv4Of("192.168.1.80"), MACOf(0x80));
  EXPECT_EQ(1, front.MACCount()) << "learning stops at its limit";
  front.LearnMAC(IPv4Of("192.168.1.78"), MACOf(0x7A));
  EXPECT_TRUE(front.ResolveNextHop(IPv4Of("192.168.1.78"), mac));
  EXPECT_EQ(MACOf(0x7A), mac);
}

// Every IPv4 frame from the LAN asks the front cache about its source (is it
// routable, learn its MAC), and every packet to the LAN asks it for a next
// hop: a flood of spoofed sources must not grow the caches past their
// bound, and a host that talks all along keeps its answer.
TEST_F(RouteResolverTest, SpoofedSourcesNeverGrowTheCachesPastTheirBound)
{
  TMinimalRouteARPCache front("eth0", FRoutes, 0);
  // The fixed seed gives the same sequence of addresses in every run, so a failure can be
  // repeated.
  std::mt19937 random(38);
  const auto address = [](uint32_t I)
  { return IPv4Of(("10.1." + std::to_string(I >> 8 & 0xFF) + "." + std::to_string(I & 0xFF)).c_str()); };
  // Half of the spoofed addresses answer ARP (the kernel knows them).
  for (uint32_t I = 0; I < 65536; I += 2)
    FSystem.Kernel[address(I)] = MACOf(uint8_t(I));
  // As an index this address is 2 * 256 + 3 = 515, an odd number that the loop above leaves out,
  // so it needs its own entry.
  const uint32_t established = IPv4Of("10.1.2.3");
  FSystem.Kernel[established] = MACOf(0x13);
  TMACAddress mac{};
  for (int32_t I = 0; I < 20000; ++I)
  {
    const uint32_t spoofed = address(random() & 0xFFFF);
    front.IsRoutable(spoofed);
    front.LearnMAC(spoofed, MACOf(0x55));
    front.ResolveNextHop(spoofed, mac);
    TMACAddress own{};
    if (I % 50 == 0)
    {
      ASSERT_TRUE(front.ResolveNextHop(established, own)) << I;
      ASSERT_EQ(own, MACOf(0x13)) << I;
    }
    // The whole flood takes only 20 ticks. The resolver drops idle entries after 600, so aging
    // cannot keep its cache small here; the limit has to.
    if (I % 1000 == 0)
      ++FTick;
  }
  EXPECT_LE(front.MACCount(), TMinimalRouteARPCache::MaxEntries);
  EXPECT_LE(front.RoutableCount(), TMinimalRouteARPCache::MaxEntries);
  EXPECT_LE(FRoutes.NextHopCount("eth0"), TRouteResolverThread::MaxEntries);
  EXPECT_GE(front.MACCount(), TMinimalRouteARPCache::MaxEntries / 2) << "the flood did fill them";
}

// The answer to our own request arrives within milliseconds; the packets
// behind the first one must not wait for the one-second retry.
TEST_F(RouteResolverTest, ARPReplyCompletesWaitingNextHopsAtOnce)
{
  TMinimalRouteARPCache front("eth0", FRoutes, 0);
  FSystem.Kernel.erase(IPv4Of("192.168.1.254"));
  TMACAddress mac{};
  ASSERT_FALSE(front.ResolveNextHop(IPv4Of("192.168.1.50"), mac)) << "a host of the LAN, not known yet";
  ASSERT_FALSE(front.ResolveNextHop(IPv4Of("10.9.0.1"), mac)) << "behind the gateway, not known yet";
  // One tick is well short of the ten-tick retry, so the successes below can only come from the
  // replies.
  FTick += 1;
  front.LearnFromARPReply(IPv4Of("192.168.1.50"), MACOf(0x50));
  front.LearnFromARPReply(IPv4Of("192.168.1.254"), MACOf(0xFD));
  EXPECT_TRUE(front.ResolveNextHop(IPv4Of("192.168.1.50"), mac));
  EXPECT_EQ(MACOf(0x50), mac);
  EXPECT_TRUE(front.ResolveNextHop(IPv4Of("10.9.0.1"), mac));
  EXPECT_EQ(MACOf(0xFD), mac) << "the gateway's answer serves the destinations behind it";

  ASSERT_TRUE(Resolve("10.1.2.3", mac));
  FRoutes.LearnFromARPReply("eth0", IPv4Of("10.1.2.3"), MACOf(0x66));
  ASSERT_TRUE(Resolve("10.1.2.3", mac));
  EXPECT_EQ(MACOf(0x13), mac) << "a resolved next hop keeps its MAC";
  FRoutes.LearnFromARPReply("eth0", IPv4Of("192.168.1.60"), MACOf(0x60));
  FRoutes.LearnFromARPReply("eth7", IPv4Of("192.168.1.50"), MACOf(0x51));
  EXPECT_EQ(3, FRoutes.NextHopCount("eth0")) << "an answer nobody waits for adds no next hop";
}

TEST_F(RouteResolverTest, ThreadStartsAndStops)
{
  ASSERT_TRUE(FRoutes.Start());
  FRoutes.Terminate();
  FRoutes.WaitFor();
  EXPECT_TRUE(FRoutes.Finished());
}

} // namespace
} // namespace corvalin::test

namespace corvalin::test
{
namespace
{

// Against the kernel's own ARP table on a veth pair: ar0 192.168.77.1/24 in
// the sandbox's network namespace (the router's side), ar1 192.168.77.2/24 in
// a namespace of its own (a LAN host) reached through the command prefix in
// CORVALIN_ARP_HOST_EXEC, its MAC in CORVALIN_ARP_HOST_MAC; both sides
// accept unsolicited replies.
TEST(ARPResolutionInSandbox, KernelTableRequestsAndRouteFollowing)
{
  if (getenv("SANDBOX_STATE") == nullptr || getenv("CORVALIN_SANDBOX_ARP") == nullptr)
    GTEST_SKIP() << "runs only in the sandbox";
  TMACAddress hostMAC{};
  ASSERT_NE(nullptr, getenv("CORVALIN_ARP_HOST_MAC"));
  ASSERT_NE(nullptr, getenv("CORVALIN_ARP_HOST_EXEC"));
  ASSERT_EQ(6, sscanf(getenv("CORVALIN_ARP_HOST_MAC"), "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &hostMAC.Bytes[0],
                      &hostMAC.Bytes[1], &hostMAC.Bytes[2], &hostMAC.Bytes[3], &hostMAC.Bytes[4],
                      &hostMAC.Bytes[5]));
  const std::string onHost = std::string(getenv("CORVALIN_ARP_HOST_EXEC")) + " ";
  TARPResolver arp;
  arp.AddInterface("ar0");
  const uint32_t host = StrToIPv4Value("192.168.77.2");

  // Unknown at first: a request goes out, the host answers, and the
  // kernel's table then knows it.
  TMACAddress mac{};
  EXPECT_FALSE(arp.Resolve("ar0", host, mac));
  bool known = false;
  // The answer arrives in its own time, so the lookup is repeated every 20 ms, for about two
  // seconds at most.
  for (int i = 0; i < 100 && !known; ++i)
  {
    usleep(20000);
    known = arp.Resolve("ar0", host, mac);
  }
  ASSERT_TRUE(known) << SandboxShell("ip neigh show dev ar0");
  EXPECT_EQ(hostMAC, mac);

  // A learned reply lands in the kernel's table, where ip neigh shows it.
  const TMACAddress learned{{0x02, 0x00, 0x00, 0x00, 0x77, 0x09}};
  ASSERT_TRUE(arp.SendRequest("ar0", StrToIPv4Value("192.168.77.9")));
  ASSERT_TRUE(arp.SetKernelEntry("ar0", StrToIPv4Value("192.168.77.9"), learned));
  EXPECT_NE(std::string::npos,
            SandboxShell("ip neigh show 192.168.77.9 dev ar0").find("lladdr 02:00:00:00:77:09"));

  // The route resolver follows a gateway route to the host's MAC.
  TRouteResolverThread routes(arp);
  routes.Start();
  routes.AddInterface("ar0");
  routes.AddRoute("ar0", StrToIPv4Value("192.168.77.0"), StrToIPv4Value("255.255.255.0"), 0);
  routes.AddRoute("ar0", StrToIPv4Value("10.77.0.0"), StrToIPv4Value("255.255.0.0"), host);
  TMinimalRouteARPCache front("ar0", routes, 0);
  ASSERT_TRUE(front.IsRoutable(StrToIPv4Value("10.77.3.4")));
  ASSERT_TRUE(front.ResolveNextHop(StrToIPv4Value("10.77.3.4"), mac));
  EXPECT_EQ(hostMAC, mac);
  ASSERT_TRUE(front.ResolveNextHop(StrToIPv4Value("192.168.77.9"), mac));
  EXPECT_EQ(learned, mac);
  EXPECT_FALSE(front.IsRoutable(StrToIPv4Value("10.78.0.1")));

  // The announcement of the router's address reaches the host's table.
  arp.SendGratuitousARP("ar0", StrToIPv4Value("192.168.77.1"));
  std::string neighbours;
  for (int i = 0; i < 50 && neighbours.find("192.168.77.1 ") == std::string::npos; ++i)
  {
    usleep(20000);
    neighbours = SandboxShell(onHost + "ip neigh show dev ar1");
  }
  EXPECT_NE(std::string::npos, neighbours.find("192.168.77.1 ")) << neighbours;
}

} // namespace
} // namespace corvalin::test
