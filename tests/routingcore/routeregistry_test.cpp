/*
 * Pins down how target names and numeric IDs belong together through registration, removal,
 * renaming, kind filters and threads. Each test builds a registry of its own, where three fixed
 * targets hold 1 to 3, so the first name registered gets 4. A removed name leaves its ID behind in
 * a history, which makes the order of calls decide the numbers expected.
 */
#include "routingcore/routeregistry.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace corvalin
{
namespace
{

using TNames = std::vector<std::string>;

TEST(RouteRegistry, FixedTargetsComeFirstAndTunnelsFollow)
{
  TRouteRegistry r(nullptr);
  EXPECT_EQ(r.LANID(), 1);
  EXPECT_EQ(r.ControlID(), 2);
  EXPECT_EQ(r.RouterServicesID(), 3);
  EXPECT_EQ(r.GetTargetID("LAN"), 1);
  EXPECT_EQ(r.RegisterTarget("A", tkVPNTunnel), 4);
  EXPECT_EQ(r.RegisterTarget("A", tkVPNClient), 4); // same ID, kind kept
  EXPECT_TRUE(r.TargetHasKind(4, KindMask(tkVPNTunnel)));
  EXPECT_FALSE(r.TargetHasKind(4, KindMask(tkVPNClient)));
}

TEST(RouteRegistry, ANameThatComesBackGetsItsFormerIDWhileItIsFree)
{
  TRouteRegistry r(nullptr);
  EXPECT_EQ(r.RegisterTarget("A", tkVPNTunnel), 4);
  r.UnregisterTarget("A");
  EXPECT_EQ(r.GetTargetID("A"), -1);
  EXPECT_EQ(r.GetTargetName(4), "");
  // B takes 5 and not the 4 just freed, which lets A return to 4 on the next line.
  EXPECT_EQ(r.RegisterTarget("B", tkVPNTunnel), 5);
  EXPECT_EQ(r.RegisterTarget("A", tkVPNTunnel), 4);
  EXPECT_EQ(r.GetTargetName(4), "A");

  // Renamed targets keep their IDs; the freed ID of a renamed-away name is
  // not free while the renamed target holds it.
  r.UnregisterTarget("A");
  // C must not take the 4 that A gave up, or the last check of this test would fail.
  r.RegisterTarget("C", tkVPNTunnel);
  r.RenameTarget("B", "D");
  EXPECT_EQ(r.GetTargetID("D"), 5);
  EXPECT_FALSE(r.TargetExists("B"));
  r.RegisterTarget("A", tkVPNClient);
  EXPECT_EQ(r.GetTargetID("A"), 4);
}

TEST(RouteRegistry, AHistoryIDTakenByAnotherTargetGivesANewID)
{
  TRouteRegistry r(nullptr);
  r.RegisterTarget("A", tkVPNTunnel); // 4
  r.UnregisterTarget("A");
  r.RegisterTarget("B", tkVPNTunnel); // 5
  r.UnregisterTarget("B");
  r.RegisterTarget("A", tkVPNTunnel); // 4 again
  r.RenameTarget("A", "X");           // X holds 4
  // A held 4 before, but X has it now, and 5 was B's; the next number not yet handed out is 6.
  EXPECT_EQ(r.RegisterTarget("A", tkVPNTunnel), 6);
}

TEST(RouteRegistry, RenameOntoARegisteredNameChangesNothing)
{
  TRouteRegistry r(nullptr);
  r.RegisterTarget("A", tkVPNTunnel);
  r.RegisterTarget("B", tkVPNTunnel);
  r.RenameTarget("A", "B");
  EXPECT_EQ(r.GetTargetID("A"), 4);
  EXPECT_EQ(r.GetTargetID("B"), 5);
}

TEST(RouteRegistry, NamesAndTexts)
{
  TRouteRegistry r(nullptr);
  r.RegisterTarget("T1", tkVPNTunnel);
  r.RegisterTarget("alice", tkVPNClient);
  r.RegisterTarget("W", tkWANModule);
  r.RegisterTarget("Bal", tkWANBalancer);
  r.RegisterTarget("T2", tkVPNTunnel);
  // Each bit of the mask selects a kind: 1 gives the tunnels, 5 (1 + 4) adds the WAN module but
  // not the balancer, and 0x58 gives the fixed targets.
  EXPECT_EQ(r.GetTargetNames(1), (TNames{"T1", "T2"}));
  EXPECT_EQ(r.GetTargetNames(5), (TNames{"T1", "W", "T2"}));
  EXPECT_EQ(r.GetTargetNames(0x58), (TNames{"LAN", "Control", "RouterServices"}));
  EXPECT_EQ(r.GetTargetName(-1), "Invalid/Drop");
  EXPECT_EQ(r.GetTargetName(99), "");
  EXPECT_EQ(r.GetTargetID("nope"), -1);

  const std::pair<const char*, const char*> display[] = {
      {"", "None"},
      {"None", "None"},
      {"T1", "VPN Tunnel: T1"},
      {"alice", "VPN Client: alice"},
      {"W", "WAN Module: W"},
      {"Bal", "WAN Balancer"},
      {"LAN", "Invalid/non-existing target"},
      {"Control", "Invalid/non-existing target"},
      {"nope", "Invalid/non-existing target"},
  };
  for (const auto& [name, text] : display)
    EXPECT_EQ(r.GetTargetDisplayName(name), text) << name;
}

TEST(RouteRegistry, ConcurrentRegistrationsNeverShareAnID)
{
  TRouteRegistry r(nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back(
        [&r, t]
        {
          for (int i = 0; i < 200; ++i)
          {
            // The remainder makes each thread reuse 20 names of its own, so names return from the
            // history while other threads take new IDs.
            const std::string name = "T" + std::to_string(t) + "_" + std::to_string(i % 20);
            r.RegisterTarget(name, tkVPNTunnel);
            if (i % 3 == 0)
              r.UnregisterTarget(name);
          }
        });
  for (auto& t : threads)
    t.join();
  // Rounds 180 to 199 decide which names are left: 7 of a thread's 20 are removed in them, so 13
  // remain per thread.
  std::set<int32_t> ids;
  for (const auto& name : r.GetTargetNames(0xFF))
    EXPECT_TRUE(ids.insert(r.GetTargetID(name)).second) << name;
}

} // namespace
} // namespace corvalin
