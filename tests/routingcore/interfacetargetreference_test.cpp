/*
 * Checks a setting that refers to a routing target by ID and shows it by name. Each test fills its
 * own registry, builds a reference limited to certain target kinds and converts between text,
 * value and display name. Since the reference holds an ID, its text follows what the registry says
 * at that moment.
 */
#include "routingcore/interfacetargetreference.h"

#include "routingcore/routeregistry.h"

#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

TEST(InterfaceTargetReference, ShowsTheNameWhileTheTargetExists)
{
  TRouteRegistry r(nullptr);
  r.RegisterTarget("T1", tkVPNTunnel);
  TInterfaceTargetReference ref(nullptr, KindMask(tkVPNTunnel), r);
  EXPECT_EQ(ref.GetAsText(), "Invalid/non-existing");
  ref.SetAsText("T1");
  EXPECT_EQ(ref.GetValue(), 4);
  EXPECT_EQ(ref.GetAsText(), "T1");

  r.UnregisterTarget("T1");
  EXPECT_EQ(ref.GetAsText(), "Invalid/non-existing");
  r.RegisterTarget("T1", tkVPNTunnel); // the same ID again
  EXPECT_EQ(ref.GetAsText(), "T1");
  r.RenameTarget("T1", "Renamed");
  EXPECT_EQ(ref.GetAsText(), "Renamed");
}

TEST(InterfaceTargetReference, RefusesTargetsOfOtherKinds)
{
  TRouteRegistry r(nullptr);
  r.RegisterTarget("alice", tkVPNClient);
  r.RegisterTarget("W", tkWANModule);
  TInterfaceTargetReference ref(nullptr, KindMask(tkVPNTunnel), r);
  // Starts at 7 to show that a failed conversion does not leave the old value but sets it to 0.
  TVirtualEntry v = 7;
  EXPECT_FALSE(ref.TextToValue("alice", v));
  EXPECT_EQ(v, 0);
  EXPECT_FALSE(ref.TextToValue("LAN", v));
  EXPECT_FALSE(ref.TextToValue("W", v));
  ref.SetTargetKinds(KindMask(tkVPNTunnel) | KindMask(tkWANModule));
  EXPECT_TRUE(ref.TextToValue("W", v));
  EXPECT_EQ(v, r.GetTargetID("W"));
}

TEST(InterfaceTargetReference, ChoicesBeginWithAnEmptyEntry)
{
  TRouteRegistry r(nullptr);
  r.RegisterTarget("B", tkVPNTunnel);
  r.RegisterTarget("alice", tkVPNClient);
  r.RegisterTarget("A", tkVPNTunnel);
  TInterfaceTargetReference ref(nullptr, KindMask(tkVPNTunnel), r);
  TStringList choices;
  // The order is that of registration, B before A, and the kind mask leaves out the client alice.
  ref.GetChoices(choices);
  EXPECT_EQ(choices.ToVector(), (std::vector<std::string>{"", "B", "A"}));
}

TEST(InterfaceTargetReference, DisplayTexts)
{
  TRouteRegistry r(nullptr);
  r.RegisterTarget("T1", tkVPNTunnel);
  TInterfaceTargetReference plain(nullptr, 1, r);
  TRoutingInterfaceTargetReference routing(nullptr, 1, r);
  EXPECT_EQ(plain.GetVisibleName("T1"), "VPN Tunnel: T1");
  EXPECT_EQ(plain.GetVisibleName("None"), "None");
  // Without a target the routing variant names the LAN, where the plain one repeats the text.
  EXPECT_EQ(routing.GetVisibleName("None"), "LAN");
  EXPECT_EQ(routing.GetVisibleName(""), "LAN");
  EXPECT_EQ(routing.GetVisibleName("T1"), "VPN Tunnel: T1");
}

} // namespace
} // namespace corvalin
