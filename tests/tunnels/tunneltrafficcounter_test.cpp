/*
 * Checks how traffic is added up per routing target and how a tunnel's counter picks those sums
 * up. Packets go into the shared totals under a source and a destination identifier. A counter
 * bound to one of these identifiers copies the sums only when refreshed, so the tests count first,
 * refresh next and read last.
 */
#include "tests/tunnels/tunnelfixture.h"
#include "tunnels/targettraffictotals.h"
#include "tunnels/tunnel.h"
#include "tunnels/tunneltrafficcounter.h"

#include <gtest/gtest.h>

namespace corvalin::test
{

TEST(TargetTrafficTotals, TrafficCountsAsInOfTheSourceAndOutOfTheDestination)
{
  TTargetTrafficTotals Totals;
  const int32_t LAN = 1;
  const int32_t Tunnel = 10;
  // Both sides take the fourth argument as their bytes: the tunnel's out is 1500 + 100 = 1600 and
  // its in is 600, while 1540, 140 and 640 show up in neither total.
  Totals.CountTraffic(LAN, Tunnel, 1540, 1500, 1);
  Totals.CountTraffic(LAN, Tunnel, 140, 100, 1);
  Totals.CountTraffic(Tunnel, LAN, 640, 600, 2);
  Totals.CountDropped(Tunnel, 3);
  Totals.CountTraffic(Tunnel, LAN, -5, -5, -1); // nothing negative is counted
  EXPECT_EQ(Totals.Totals(Tunnel), (TTrafficTotals{600, 1600, 2, 2, 3}));
  EXPECT_EQ(Totals.Totals(LAN), (TTrafficTotals{1600, 600, 2, 2, 0}));
  EXPECT_EQ(Totals.Uncounted(), 0u);

  // Identifiers without a slot are only counted as such.
  Totals.CountTraffic(-1, TTargetTrafficTotals::TargetSlots, 10, 10, 1);
  // Each side without a slot counts by itself: two from the traffic call and one from the drop
  // make the 3 below.
  Totals.CountDropped(TTargetTrafficTotals::TargetSlots + 5, 1);
  EXPECT_EQ(Totals.Uncounted(), 3u);
  EXPECT_EQ(Totals.Totals(-1), TTrafficTotals{});

  Totals.ForgetTarget(Tunnel);
  EXPECT_EQ(Totals.Totals(Tunnel), TTrafficTotals{});
}

TEST(TunnelTrafficCounter, ATunnelsCounterFollowsItsRoutingTarget)
{
  TTargetTrafficTotals Totals;
  TFakeRouteTargets Targets;
  TTunnelEnvironment Environment;
  Environment.RouteTargets = &Targets;
  Environment.Traffic = &Totals;
  TTunnelList List(std::move(Environment));
  List.Loaded();
  auto& Tunnel = *static_cast<TTunnel*>(List.AddNewItem("Paris Office", true));
  TTunnelTrafficCounter& Counter = *Tunnel.GetTrafficCounter();
  EXPECT_EQ(Counter.GetTargetID(), Tunnel.GetRoutingTargetID());
  EXPECT_EQ(Counter.GetName(), "Paris Office");

  // The result tells whether a value changed since the last refresh, so it is false while the
  // totals are still zero and again right after a refresh.
  EXPECT_FALSE(Counter.RefreshValues());
  Totals.CountTraffic(Tunnel.GetRoutingTargetID(), 1, 1100, 1000, 4);
  Totals.CountTraffic(1, Tunnel.GetRoutingTargetID(), 220, 200, 2);
  Totals.CountDropped(Tunnel.GetRoutingTargetID(), 1);
  EXPECT_EQ(Counter.GetInBytes(), 0u); // until refreshed
  EXPECT_TRUE(Counter.RefreshValues());
  EXPECT_EQ(Counter.GetInBytes(), 1000u);
  EXPECT_EQ(Counter.GetInPackets(), 4u);
  EXPECT_EQ(Counter.GetOutBytes(), 200u);
  EXPECT_EQ(Counter.GetOutPackets(), 2u);
  EXPECT_EQ(Counter.GetOutDropped(), 1u);
  EXPECT_FALSE(Counter.RefreshValues());

  // Without totals (a tunnel list made without a data plane) it stays 0.
  TTunnelTrafficCounter Alone(nullptr);
  Alone.SetTarget(10, "x");
  EXPECT_FALSE(Alone.RefreshValues());
  EXPECT_EQ(Alone.GetValues(), TTrafficTotals{});
}

} // namespace corvalin::test
