/*
 * Checks which ip commands the default route logic issues as the target moves between the LAN and
 * tunnels, and what the kernel then holds. The fixture feeds TDefaultRoute from its own fields
 * through callbacks and records the commands instead of running them, so a test changes a field,
 * calls Tick or Update and compares the list, order included. The last test runs against real
 * interfaces in a sandbox and reads the routes back from the kernel.
 */
#include "routingcore/defaultroute.h"

#include "foundation/ipaddress.h"
#include "foundation/processwide.h"
#include "foundation/systemcommands.h"
#include "routingcore/tundevices.h"
#include "tests/routingcore/sandboxshell.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

constexpr int32_t RouteLAN = 1;
constexpr int32_t RouteTunnelA = 10;
constexpr int32_t RouteTunnelB = 11;

// The address family comes from the gateway text alone; Kind is set independently and has to be
// chosen to match it.
TLANNetworkEntry DefaultRouteNetwork(uint8_t Kind, const char* Gateway)
{
  TLANNetworkEntry entry;
  entry.Kind = Kind;
  StrToAddress(Gateway, entry.Gateway);
  return entry;
}

class DefaultRouteTest : public ::testing::Test
{
protected:
  DefaultRouteTest()
  {
    TDefaultRouteSources s;
    // The callbacks read the fixture's fields at each call, so a test can alter Target, Changes or
    // Networks after Route is built and the next Tick sees the new values.
    s.DefaultTargetID = [this] { return Target; };
    s.DefaultInterfaceChanges = [this] { return Changes; };
    s.LANNetworks = [this] { return &Networks; };
    s.TunPeerIPv4 = [] { return std::string("100.127.255.254"); };
    s.TunPeerIPv6 = [] { return std::string("fd00::2"); };
    s.LANTargetID = RouteLAN;
    // Joins the arguments with single blanks and marks quiet calls with a prefix, so that a
    // comparison also covers the Quiet flag. It reports success for each command, so failing
    // commands are not exercised here.
    s.RunIp = [this](const std::vector<std::string>& Args, bool Quiet)
    {
      std::string line;
      for (const auto& a : Args)
        line += (line.empty() ? "" : " ") + a;
      Commands.push_back((Quiet ? "quiet:" : "") + line);
      return true;
    };
    Route = std::make_unique<TDefaultRoute>(std::move(s));
  }
  // Switches the default target as the routing rules do.
  void Switch(int32_t To)
  {
    Target = To;
    // Target and the change count move together before the next Tick, so the route never sees one
    // without the other.
    ++Changes;
  }
  std::vector<std::string> RouteLines(const test::TCaptureLog& Log) const
  {
    std::vector<std::string> out;
    // rfind with position 0 matches only at the start of the message, which leaves other log lines
    // out of the comparison.
    for (const auto& m : Log.Messages())
      if (m.rfind("[WAN] Default route", 0) == 0)
        out.push_back(m);
    return out;
  }

  int32_t Target = RouteLAN;
  int32_t Changes = 0;
  std::vector<TLANNetworkEntry> Networks{DefaultRouteNetwork(lkZeroconfIPv4, "169.254.0.1"),
                                         DefaultRouteNetwork(lkMainIPv4, "192.168.10.254")};
  std::vector<std::string> Commands;
  std::unique_ptr<TDefaultRoute> Route;
};

// A rewrite begins with both deletions, in this order, even where only one address family gets a
// new route or none does.
const std::vector<std::string> DefaultRouteDeletions{"quiet:route del 0.0.0.0/0", "quiet:-6 route del ::/0"};

TEST_F(DefaultRouteTest, StartRewritesTheRoutesTowardsTheLANGateway)
{
  test::TCaptureLog log;
  Route->Start();
  std::vector<std::string> expected = DefaultRouteDeletions;
  expected.push_back("route add 0.0.0.0/0 via 192.168.10.254 dev eth0");
  EXPECT_EQ(Commands, expected);
  EXPECT_EQ(RouteLines(log), std::vector<std::string>{"[WAN] Default route is pointing towards LAN"});
  EXPECT_EQ(Route->CurrentTarget(), RouteLAN);
  // Nothing moved: nothing runs.
  Commands.clear();
  Route->Tick();
  EXPECT_TRUE(Commands.empty());
}

// The cases build on each other: each starts from the target the one before it left, so their
// order matters. From tunnel 10 to tunnel 11 the routes through tun0 stay as they are, and no
// command may run.
TEST_F(DefaultRouteTest, SwitchesBetweenLANAndTunnels)
{
  Route->Start();
  struct TCase
  {
    int32_t To;
    std::vector<std::string> Added;
    const char* Line;
  } cases[] = {
      {RouteTunnelA,
       {"route add 0.0.0.0/0 via 100.127.255.254 dev tun0", "-6 route add ::/0 via fd00::2 dev tun0"},
       "[WAN] Default route is pointing towards WAN/VPN"},
      // One tunnel to another: only the line.
      {RouteTunnelB, {}, "[WAN] Default route is pointing towards WAN/VPN"},
      {RouteLAN,
       {"route add 0.0.0.0/0 via 192.168.10.254 dev eth0"},
       "[WAN] Default route is pointing towards LAN"},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.To);
    Commands.clear();
    test::TCaptureLog log;
    Switch(c.To);
    Route->Tick();
    // No added routes means no deletions either in this test, since the routes are then left
    // untouched.
    std::vector<std::string> expected = c.Added.empty() ? std::vector<std::string>{} : DefaultRouteDeletions;
    expected.insert(expected.end(), c.Added.begin(), c.Added.end());
    EXPECT_EQ(Commands, expected);
    EXPECT_EQ(RouteLines(log), std::vector<std::string>{c.Line});
  }
}

// Only the first main network counts: with IPv6 first, the IPv4 network after it gets no route,
// and an alias does not count as main.
TEST_F(DefaultRouteTest, TheFirstMainLANNetworkDecidesTheGateway)
{
  struct TCase
  {
    std::vector<TLANNetworkEntry> Networks;
    std::vector<std::string> Added;
  } cases[] = {
      {{DefaultRouteNetwork(lkMainIPv6, "fd00:10::1"), DefaultRouteNetwork(lkMainIPv4, "192.168.10.254")},
       {"-6 route add ::/0 via fd00:10::1 dev eth0"}},
      // A first main network without gateway: no default route at all.
      {{DefaultRouteNetwork(lkMainIPv4, "0.0.0.0"), DefaultRouteNetwork(lkMainIPv6, "fd00:10::1")}, {}},
      {{DefaultRouteNetwork(lkIPv4Alias, "192.168.11.254")}, {}},
  };
  for (const TCase& c : cases)
  {
    Networks = c.Networks;
    Commands.clear();
    // The target has not moved between the cases, so the update is forced; the deletions are
    // expected even where nothing is added afterwards.
    Route->Update(true);
    std::vector<std::string> expected = DefaultRouteDeletions;
    expected.insert(expected.end(), c.Added.begin(), c.Added.end());
    EXPECT_EQ(Commands, expected);
  }
}

// Neither Target nor Changes moves in this test, so the first Tick has to act on the network list
// alone.
TEST_F(DefaultRouteTest, ANewLANNetworkReaddsTheLANRouteAtTheNextTick)
{
  Networks.clear();
  Route->Start();
  Commands.clear();
  Networks.push_back(DefaultRouteNetwork(lkMainIPv4, "192.168.10.1"));
  Route->Tick();
  std::vector<std::string> expected = DefaultRouteDeletions;
  expected.push_back("route add 0.0.0.0/0 via 192.168.10.1 dev eth0");
  EXPECT_EQ(Commands, expected);
  // A request of the RouteLAN network handlers does the same.
  Commands.clear();
  // Without this request a Tick with nothing changed would run no command, as the start test
  // shows.
  Route->RequestReevaluation();
  Route->Tick();
  EXPECT_EQ(Commands, expected);
}

// The kernel's default routes for real, inside the sandbox's network
// namespace: towards the LAN gateway on eth0, towards the tun0 peer, and back.
TEST(DefaultRouteInSandbox, KernelDefaultRoutesFollowTheTarget)
{
  // Both variables must be set before anything below runs, since the test creates interfaces and
  // replaces the default routes of the network namespace it runs in.
  if (getenv("SANDBOX_STATE") == nullptr || getenv("CORVALIN_SANDBOX_ROUTES") == nullptr)
    GTEST_SKIP() << "runs only in the sandbox";
  TSystemCommandRunner realRunner;
  // The runner is declared before the guard that takes its pointer, so it is destroyed after it.
  TPublishGuard<TSystemCommandRunner> realCommands(ProcessCommandRunner(), &realRunner);
  test::SandboxShell("ip link add eth0 type veth peer name eth0peer; ip link set eth0peer up; ip addr add "
                     "192.168.77.1/24 dev eth0; "
                     "ip -6 addr add fd00:77::1/64 dev eth0 nodad; ip link set eth0 up");
  TTunDevices tuns;
  tuns.CreateTunDevice("172.23.0.0/17", "fdae:b02f:ccb6:d85:7369:6a87:fa62:0/113");
  ASSERT_TRUE(tuns.DataPlaneReady());
  // The kernel does not accept routes over an interface that is down.
  test::SandboxShell("ip link set tun0 up");

  int32_t target = RouteLAN;
  std::vector<TLANNetworkEntry> networks{DefaultRouteNetwork(lkMainIPv4, "192.168.77.254")};
  TDefaultRouteSources s;
  s.DefaultTargetID = [&] { return target; };
  // The target's id doubles as the change count: it runs 1, 10, 11, 1 here and so differs at each
  // switch.
  s.DefaultInterfaceChanges = [&] { return target; };
  s.LANNetworks = [&] { return &networks; };
  s.TunPeerIPv4 = [&] { return tuns.TunPeerIPv4Text(); };
  s.TunPeerIPv6 = [&] { return tuns.TunPeerIPv6Text(); };
  s.LANTargetID = RouteLAN;
  TDefaultRoute route(std::move(s));
  // Lists both address families in one text, so one search for a device name covers IPv4 and IPv6
  // together.
  auto defaults = [] { return test::SandboxShell("ip route show default; ip -6 route show default"); };

  route.Start();
  EXPECT_NE(defaults().find("default via 192.168.77.254 dev eth0"), std::string::npos) << defaults();
  target = RouteTunnelA;
  route.Tick();
  EXPECT_NE(defaults().find("default via " + tuns.TunPeerIPv4Text() + " dev tun0"), std::string::npos)
      << defaults();
  EXPECT_NE(defaults().find("default via " + tuns.TunPeerIPv6Text() + " dev tun0"), std::string::npos)
      << defaults();
  // The LAN route must be gone, not merely joined by the tunnel's.
  EXPECT_EQ(defaults().find("eth0"), std::string::npos) << defaults();
  target = RouteTunnelB;
  route.Tick();
  EXPECT_NE(defaults().find("dev tun0"), std::string::npos) << defaults();
  target = RouteLAN;
  route.Tick();
  EXPECT_NE(defaults().find("default via 192.168.77.254 dev eth0"), std::string::npos) << defaults();
  EXPECT_EQ(defaults().find("tun0"), std::string::npos) << defaults();
}

} // namespace
} // namespace corvalin
