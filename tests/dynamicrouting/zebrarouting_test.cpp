/*
 * Tests TZebraRouting by itself, without a control or a kernel. Routes are grouped by prefix and
 * kept in order of preference; the tests watch that order through listings and copies, and its
 * effects through best-route events, the change count, the journal and the log. Records passed
 * from the stack are copied, while records from the table's own pool change owner when they are
 * accepted, so several tests end by counting the pool's routes in use.
 */
#include "dynamicrouting/zebraroutetypes.h"
#include "dynamicrouting/zebrarouting.h"
#include "routingcore/routeregistry.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace corvalin
{
namespace
{

// The target is fixed at 1 because it belongs to the prefix: routes that are meant to share a
// prefix must agree on it and on the VLAN.
TZebraRoute RoutingTestRoute(const char* Network, uint16_t PrefixLength, uint32_t Metric,
                             uint16_t Distance = 0, uint8_t RouteType = zrOSPF, uint16_t VLANID = ZebraNoVLAN)
{
  TZebraRoute Route{};
  StrToAddress(Network, Route.Network);
  Route.PrefixLength = PrefixLength;
  Route.Metric = Metric;
  Route.Distance = Distance;
  Route.RouteType = RouteType;
  Route.VLANID = VLANID;
  Route.TargetID = 1;
  Route.Distributed = ZebraDistributed;
  Route.Family = 2;
  return Route;
}

// The best-route events in the order they came: "+20" added, "-20" removed.
struct TEventTrace
{
  // Both callbacks keep a pointer to this object, so it must stay in place for as long as the
  // table may raise events.
  explicit TEventTrace(TZebraRouting& Table)
  {
    Table.SetOnBestRouteAdded([this](TZebraRoute& Route)
                              { Events.push_back("+" + std::to_string(Route.Metric)); });
    Table.SetOnBestRouteRemoved([this](TZebraRoute& Route)
                                { Events.push_back("-" + std::to_string(Route.Metric)); });
  }
  // Empties the trace as it returns it, so each check sees just the events since the last one.
  std::vector<std::string> Take() { return std::exchange(Events, {}); }
  std::vector<std::string> Events;
};

// Reads the metrics back from the listing in table order. The columns before the metric take 10,
// 22 and 22 characters, so it starts at 54 and is 8 wide; stoul stops at the padding.
std::vector<uint32_t> MetricsListed(TZebraRouting& Table)
{
  std::vector<uint32_t> Metrics;
  for (const std::string& Line : Table.GetAllRoutesAsText())
    Metrics.push_back(uint32_t(std::stoul(Line.substr(54, 8))));
  return Metrics;
}

TEST(ZebraRouting, PrefixRoutesKeepMetricOrderAndOnlyBestChangesRaiseEvents)
{
  TZebraRouting Table("Zebra");
  TEventTrace Trace(Table);
  for (uint32_t Metric : {20u, 10u, 30u})
  {
    TZebraRoute Route = RoutingTestRoute("10.1.0.0", 16, Metric);
    ASSERT_TRUE(Table.AddRoute(&Route));
  }
  // 20 comes first and is best; 10 displaces it, with the removal reported before the addition; 30
  // lands behind and is silent.
  EXPECT_EQ((std::vector<std::string>{"+20", "-20", "+10"}), Trace.Take());
  EXPECT_EQ((std::vector<uint32_t>{10, 20, 30}), MetricsListed(Table));
  EXPECT_EQ(3u, Table.ChangeCount());

  // Behind the best: nothing; the best: the next one takes over; the last:
  // the prefix goes.
  EXPECT_TRUE(Table.DeleteRoute(RoutingTestRoute("10.1.0.0", 16, 20)));
  EXPECT_EQ(std::vector<std::string>{}, Trace.Take());
  EXPECT_TRUE(Table.DeleteRoute(RoutingTestRoute("10.1.0.0", 16, 10)));
  EXPECT_EQ((std::vector<std::string>{"-10", "+30"}), Trace.Take());
  EXPECT_TRUE(Table.DeleteRoute(RoutingTestRoute("10.1.0.0", 16, 30)));
  EXPECT_EQ(std::vector<std::string>{"-30"}, Trace.Take());
  EXPECT_EQ(0, Table.PrefixCount());
  EXPECT_FALSE(Table.ContainsPrefix(RoutingTestRoute("10.1.0.0", 16, 30)));
  // Three adds and three deletes: the count covers changes that raised no event as well.
  EXPECT_EQ(6u, Table.ChangeCount());
}

// Far and Twin tie on metric 10 and distance 120, so arrival decides between them, while Near with
// distance 20 goes ahead of both although it came second.
TEST(ZebraRouting, EqualMetricsAreOrderedByDistanceAndOtherwiseKeepTheirArrival)
{
  TZebraRouting Table("Zebra");
  TZebraRoute Far = RoutingTestRoute("10.1.0.0", 16, 10, 120);
  TZebraRoute Near = RoutingTestRoute("10.1.0.0", 16, 10, 20);
  TZebraRoute Twin = RoutingTestRoute("10.1.0.0", 16, 10, 120);
  StrToAddress("192.168.1.9", Twin.Gateway);
  ASSERT_TRUE(Table.AddRoute(&Far));
  ASSERT_TRUE(Table.AddRoute(&Near));
  ASSERT_TRUE(Table.AddRoute(&Twin));
  TZebraRoute Found{};
  // The search goes by prefix and type and returns the preferred route, so asking with Far yields
  // Near.
  ASSERT_TRUE(Table.FindRouteOfType(Far, zrOSPF, Found));
  EXPECT_EQ(20, Found.Distance);
  std::vector<TZebraRoute*> Copies;
  Table.CopyRoutesOfType(zrOSPF, Copies, nullptr, Table.RoutePool());
  ASSERT_EQ(3u, Copies.size());
  EXPECT_EQ(20, Copies[0]->Distance);
  // Far has no gateway and Twin has one, which tells the two tied routes apart in the copies.
  EXPECT_TRUE(IsZeroAddress(Copies[1]->Gateway));
  EXPECT_FALSE(IsZeroAddress(Copies[2]->Gateway));
  for (TZebraRoute* Copy : Copies)
    Table.RoutePool().FreeRoute(Copy);
}

TEST(ZebraRouting, ARouteDifferingInGatewayOrMetricStandsBesideTheStoredOne)
{
  TZebraRouting Table("Zebra");
  TZebraRoute First = RoutingTestRoute("10.1.0.0", 16, 10);
  TZebraRoute Other = First;
  StrToAddress("192.168.1.254", Other.Gateway);
  ASSERT_TRUE(Table.AddRoute(&First));
  ASSERT_TRUE(Table.AddRoute(&Other));
  EXPECT_EQ(2, Table.RouteCount());
  EXPECT_EQ(1, Table.PrefixCount());
  // Each goes by its own route key.
  EXPECT_TRUE(Table.DeleteRoute(Other));
  EXPECT_EQ(1, Table.RouteCount());
  // First is still stored under the same prefix and must not be deleted in place of Other, whose
  // gateway differs.
  EXPECT_FALSE(Table.DeleteRoute(Other));
  EXPECT_TRUE(Table.DeleteRoute(First));
}

TEST(ZebraRouting, ADuplicateIsRefusedWithTheCriticalLineAndChangesNothing)
{
  test::TCaptureLog Log;
  TZebraRouting Table("Zebra");
  TZebraRoute First = RoutingTestRoute("10.1.0.0", 16, 10);
  TZebraRoute Second = RoutingTestRoute("10.1.0.0", 16, 20);
  ASSERT_TRUE(Table.AddRoute(&First));
  ASSERT_TRUE(Table.AddRoute(&Second));
  // Taken after both adds, so that the refused third one can be shown to leave the count alone.
  const uint32_t Changes = Table.ChangeCount();
  EXPECT_FALSE(Table.AddRoute(&Second));
  EXPECT_EQ(Changes, Table.ChangeCount());
  EXPECT_EQ(2, Table.RouteCount());
  EXPECT_TRUE(Log.Contains("Duplicate Route received 10.1.0.0/16"));
  EXPECT_TRUE(Log.Contains("[Dynamic Routing] [Zebra] Added new Network 10.1.0.0/16"));
  // The table's copies alone are in use.
  EXPECT_EQ(2, Table.RoutePool().RoutesInUse());
}

// A prefix that has held just one route is deleted by its prefix key, so the metric and gateway in
// the request do not have to match the stored ones.
TEST(ZebraRouting, ASingleRouteGoesByItsPrefixAloneAndFailuresAreReported)
{
  test::TCaptureLog Log;
  TZebraRouting Table("Zebra");
  TZebraRoute Stored = RoutingTestRoute("10.1.0.0", 16, 10);
  StrToAddress("192.168.1.1", Stored.Gateway);
  ASSERT_TRUE(Table.AddRoute(&Stored));
  EXPECT_TRUE(Log.Contains("Added new Network 10.1.0.0/16 via 192.168.1.1"));

  EXPECT_FALSE(Table.DeleteRoute(RoutingTestRoute("10.9.0.0", 16, 10)));
  EXPECT_TRUE(Log.Contains("Not in hash"));
  EXPECT_TRUE(Log.Contains("[Dynamic Routing] Failed to delete Network 10.9.0.0/16"));

  // Another metric and no gateway: the prefix key decides.
  EXPECT_TRUE(Table.DeleteRoute(RoutingTestRoute("10.1.0.0", 16, 99)));
  EXPECT_TRUE(Log.Contains("[Dynamic Routing] Deleted Network 10.1.0.0/16"));
  EXPECT_EQ(0, Table.RouteCount());
}

// The same network and length three times, differing in VLAN or target, makes three prefixes, so
// none of these routes competes with another for best.
TEST(ZebraRouting, VLANAndTargetBelongToThePrefix)
{
  TZebraRouting Table("Zebra");
  TZebraRoute OnVLAN = RoutingTestRoute("10.1.0.0", 16, 10, 0, zrOSPF, 5);
  TZebraRoute Plain = RoutingTestRoute("10.1.0.0", 16, 10, 0, zrOSPF, ZebraNoVLAN);
  TZebraRoute OtherTarget = Plain;
  OtherTarget.TargetID = 2;
  for (TZebraRoute* Route : {&OnVLAN, &Plain, &OtherTarget})
    ASSERT_TRUE(Table.AddRoute(Route));
  EXPECT_EQ(3, Table.PrefixCount());
}

TEST(ZebraRouting, ListingsShowTheColumnsAndFilterByType)
{
  TRouteRegistry Registry(nullptr);
  const int32_t Tunnel = Registry.RegisterTarget("hq", tkVPNTunnel);
  TZebraRouting Table("Zebra");
  Table.SetRouteRegistry(&Registry);
  TZebraRoute OSPF = RoutingTestRoute("10.1.0.0", 16, 20);
  OSPF.TargetID = Registry.LANID();
  TZebraRoute BGP = RoutingTestRoute("10.1.0.0", 16, 30, 0, zrBGP);
  BGP.TargetID = Registry.LANID();
  TZebraRoute Peer = RoutingTestRoute("fd00:1::", 64, 5, 0, zrCorvalin, 7);
  Peer.TargetID = Tunnel;
  Peer.Distributed = 0;
  TZebraRoute OSPFAlone = RoutingTestRoute("10.2.0.0", 24, 1);
  // A target without a registered name leaves the destination column blank, while the later
  // columns keep their place.
  OSPFAlone.TargetID = -1;
  for (TZebraRoute* Route : {&OSPF, &BGP, &Peer, &OSPFAlone})
    ASSERT_TRUE(Table.AddRoute(Route));

  const std::vector<std::string> All = Table.GetAllRoutesAsText();
  ASSERT_EQ(4u, All.size());
  // The widths are 10, 22, 22, 8, 8 and 13, together 83 characters. A route without a VLAN shows
  // 65535.
  const std::string Expected = std::string("OSPF      ") + "10.1.0.0/16           " +
                               "LAN                   " + "20      " + "65535   " + "True         ";
  EXPECT_EQ(Expected, All[0]);
  EXPECT_EQ(0u, All[1].find("BGP       10.1.0.0/16"));
  EXPECT_EQ("CORVALIN  fd00:1::/64           hq                    5       7       False        ", All[2]);
  EXPECT_EQ("OSPF      10.2.0.0/24                                 1       65535   True         ", All[3]);

  const std::vector<std::string> OSPFOnly = Table.GetRoutesOfTypeAsText(zrOSPF);
  ASSERT_EQ(2u, OSPFOnly.size());
  EXPECT_EQ(All[0], OSPFOnly[0]);
  EXPECT_EQ(All[3], OSPFOnly[1]);
  EXPECT_TRUE(Table.GetRoutesOfTypeAsText(-1).empty());
  EXPECT_EQ("Type      Network               Destination           Metric  VLANID  Distributed  ",
            TZebraRouting::RouteHeadingText());
}

TEST(ZebraRouting, BulkDeletesAndBestRouteCopies)
{
  // Declared outside the block so that the table is destroyed first; the final count then shows
  // that it gave its remaining two routes back.
  TZebraRoutePool Pool;
  {
    TZebraRouting Table("Corvalin", &Pool);
    auto Add = [&](const char* Network, uint32_t Metric, uint8_t Type, int32_t Target, bool ViaTunnel,
                   bool Distributed)
    {
      TZebraRoute* Route = Pool.CopyRoute(RoutingTestRoute(Network, 24, Metric, 0, Type));
      Route->TargetID = Target;
      Route->ViaTunnel = ViaTunnel ? ZebraViaTunnel : 0;
      Route->Distributed = Distributed ? ZebraDistributed : 0;
      ASSERT_TRUE(Table.AddRoute(Route));
    };
    Add("10.1.1.0", 10, zrOSPF, 7, false, true);
    Add("10.1.1.0", 5, zrCorvalin, 7, true, false);  // best of its prefix, not distributed
    Add("10.1.2.0", 10, zrCorvalin, 7, true, false); // alone: copied anyway
    Add("10.1.3.0", 10, zrCorvalin, 8, true, true);
    Add("10.1.4.0", 10, zrBGP, 7, false, true);

    std::vector<TZebraRoute*> Best;
    T512BitDictionary Keys;
    Table.CopyBestRoutes(Best, &Keys, Pool);
    ASSERT_EQ(3u, Best.size());
    EXPECT_EQ("10.1.2.0/24", ZebraNetworkText(*Best[0]));
    EXPECT_EQ("10.1.3.0/24", ZebraNetworkText(*Best[1]));
    EXPECT_EQ(3u, Keys.Count());
    for (TZebraRoute* Copy : Best)
      Pool.FreeRoute(Copy);

    EXPECT_EQ(2, Table.DeleteTunnelRoutesOfTarget(7));
    EXPECT_EQ(1, Table.DeleteRoutesOfType(zrOSPF));
    EXPECT_EQ(2, Table.RouteCount());
    EXPECT_EQ(2, Table.PrefixCount());
    // Each bulk delete counts as one change.
    EXPECT_EQ(7u, Table.ChangeCount());
    EXPECT_EQ(0, Table.DeleteRoutesOfType(zrOSPF));
    EXPECT_EQ(7u, Table.ChangeCount());
  }
  EXPECT_EQ(0, Pool.RoutesInUse());
}

TEST(ZebraRouting, GivenPoolRecordsBelongToTheTableOnlyWhenAccepted)
{
  TZebraRoutePool Pool;
  TZebraRouting Table("Zebra", &Pool);
  TZebraRoute* First = Pool.CopyRoute(RoutingTestRoute("10.1.0.0", 16, 10));
  TZebraRoute* Second = Pool.CopyRoute(RoutingTestRoute("10.1.0.0", 16, 20));
  TZebraRoute* Again = Pool.CopyRoute(*Second);
  ASSERT_TRUE(Table.AddRoute(First));
  ASSERT_TRUE(Table.AddRoute(Second));
  EXPECT_FALSE(Table.AddRoute(Again));
  // A refused record still belongs to the caller. Of the three copies, this one is freed here,
  // First goes back with its delete, and Second remains in use.
  Pool.FreeRoute(Again);
  EXPECT_TRUE(Table.DeleteRoute(RoutingTestRoute("10.1.0.0", 16, 10)));
  EXPECT_EQ(1, Pool.RoutesInUse());
}

TEST(ZebraRouting, LimitsRefuseWhatIsBeyondThem)
{
  test::TCaptureLog Log;
  TZebraRoutingLimits Limits;
  Limits.MaxRoutes = 4;
  Limits.MaxRoutesPerPrefix = 2;
  TZebraRouting Table("Zebra", nullptr, Limits);
  for (uint32_t Metric : {1u, 2u, 3u})
  {
    TZebraRoute Route = RoutingTestRoute("10.1.0.0", 16, Metric);
    EXPECT_EQ(Metric < 3, Table.AddRoute(&Route)) << Metric;
  }
  EXPECT_TRUE(
      Log.Contains("[Dynamic Routing] [Zebra] Too many routes for one prefix: refused Network 10.1.0.0/16"));
  for (const char* Network : {"10.2.0.0", "10.3.0.0", "10.4.0.0"})
  {
    TZebraRoute Route = RoutingTestRoute(Network, 16, 1);
    Table.AddRoute(&Route);
  }
  EXPECT_EQ(4, Table.RouteCount());
  EXPECT_TRUE(Log.Contains("Route table full: refused Network 10.4.0.0/16"));
  EXPECT_EQ(4, Table.RoutePool().RoutesInUse());
}

TEST(ZebraRouting, RefusalsOfAFloodAreLoggedAtTheTablesPace)
{
  test::TCaptureLog Log;
  TManualClock Clock(5000);
  TZebraRoutingLimits Limits;
  Limits.MaxRoutes = 1;
  // The table paces its log by the manual clock, so all 50 refusals below fall into the same
  // moment.
  TZebraRouting Table("Zebra", nullptr, Limits, Clock);
  TZebraRoute First = RoutingTestRoute("10.1.0.0", 16, 1);
  ASSERT_TRUE(Table.AddRoute(&First));
  const auto Refusals = [&Log]
  {
    const std::vector<std::string> Lines = Log.Messages();
    return std::count_if(Lines.begin(), Lines.end(),
                         [](const std::string& Line)
                         { return Line.find("Route table full") != std::string::npos; });
  };
  for (int i = 0; i < 50; ++i)
  {
    TZebraRoute Route = RoutingTestRoute("10.2.0.0", 16, uint32_t(i));
    EXPECT_FALSE(Table.AddRoute(&Route));
  }
  // Ten lines are written and the other 40 are counted. After a second the next refusal is logged
  // again, making eleven, and the 40 are reported in a line of their own.
  EXPECT_EQ(10, Refusals());
  Clock.Advance(1000);
  TZebraRoute Late = RoutingTestRoute("10.3.0.0", 16, 1);
  EXPECT_FALSE(Table.AddRoute(&Late));
  EXPECT_EQ(11, Refusals());
  EXPECT_TRUE(
      Log.Contains("[Dynamic Routing] [Zebra] Refused route changes: 40 similar lines were suppressed"));
  EXPECT_EQ(1, Table.RouteCount());
}

TEST(ZebraRouting, TheJournalKeepsTheLastChangesUntilABulkDelete)
{
  TZebraRoutingLimits Limits;
  Limits.JournalSize = 8;
  TZebraRouting Table("Zebra", nullptr, Limits);
  for (uint32_t Metric : {10u, 20u, 30u})
  {
    TZebraRoute Route = RoutingTestRoute("10.1.0.0", 16, Metric);
    Table.AddRoute(&Route);
  }
  // A delete of a single-route prefix goes by the prefix key: the journal
  // has the route that went.
  TZebraRoute Alone = RoutingTestRoute("10.2.0.0", 16, 5);
  Table.AddRoute(&Alone);
  Table.DeleteRoute(RoutingTestRoute("10.2.0.0", 16, 0));
  std::vector<TZebraRouteChange> Changes;
  // The changes so far are +10, +20, +30, +5 and -5. Those after the first are four, beginning
  // with metric 20. The last one carries the stored metric 5, not the 0 from the delete request.
  ASSERT_TRUE(Table.CopyChangesSince(1, Changes));
  ASSERT_EQ(4u, Changes.size());
  EXPECT_EQ(20u, Changes[0].Route.Metric);
  EXPECT_TRUE(Changes[2].Added);
  EXPECT_FALSE(Changes[3].Added);
  EXPECT_EQ(5u, Changes[3].Route.Metric);
  Changes.clear();
  ASSERT_TRUE(Table.CopyChangesSince(Table.ChangeCount(), Changes));
  EXPECT_TRUE(Changes.empty());

  const uint32_t Before = Table.ChangeCount();
  for (uint32_t i = 0; i < Limits.JournalSize; ++i)
  {
    TZebraRoute Route = RoutingTestRoute(("10.3." + std::to_string(i) + ".0").c_str(), 24, 100 + i);
    ASSERT_TRUE(Table.AddRoute(&Route));
  }
  // Before is 5 and eight adds follow. Starting from 4 would need nine entries where the journal
  // keeps eight, so the copy is refused; starting from 5 fits exactly.
  EXPECT_FALSE(Table.CopyChangesSince(Before - 1, Changes));
  ASSERT_TRUE(Table.CopyChangesSince(Before, Changes));
  EXPECT_EQ(size_t(Limits.JournalSize), Changes.size());
  EXPECT_EQ(100u, Changes.front().Route.Metric);

  const uint32_t BeforeBulk = Table.ChangeCount();
  Table.DeleteRoutesOfType(zrOSPF);
  // A bulk delete raises the change count by one but cannot be told as single route changes. A
  // reader that was up to date just before it is refused too and has to copy the table afresh.
  EXPECT_FALSE(Table.CopyChangesSince(BeforeBulk, Changes));
}

// The web tools list a table while the control thread changes it.
TEST(ZebraRouting, ListingsStayWholeWhileAnotherThreadChangesTheTable)
{
  TZebraRouting Table("Zebra");
  std::atomic<bool> Done{false};
  std::atomic<int64_t> BadLines{0};
  std::thread Lister(
      [&]
      {
        while (!Done.load())
          for (const std::string& Line : Table.GetAllRoutesAsText())
            if (Line.size() != 83)
              ++BadLines;
      });
  // Even rounds add 200 prefixes with metric 0 and odd rounds delete them. The deletes carry
  // metric 1 and still match, as each prefix holds a single route. Do not use a fatal assertion in
  // this loop: returning before the join would destroy a running thread object and end the
  // program.
  for (int Round = 0; Round < 20; ++Round)
    for (uint32_t i = 0; i < 200; ++i)
    {
      TZebraRoute Route = RoutingTestRoute(("10." + std::to_string(i) + ".0.0").c_str(), 16, Round % 2);
      if (Round % 2 == 0)
        Table.AddRoute(&Route);
      else
        Table.DeleteRoute(Route);
    }
  Done = true;
  Lister.join();
  EXPECT_EQ(0, BadLines.load());
  EXPECT_EQ(0, Table.RouteCount());
}

} // namespace
} // namespace corvalin
