/*
 * Checks how the two tunnel devices, tun0 for services and tun1 for bulk bonding, get their
 * addresses, policy rules, routes, offload settings and packet rings. Each piece of setup is first
 * asked of the kernel directly, and a refused piece falls back to the matching command. Most tests
 * put a fake system under TTunDevices and compare the recorded pieces, commands and rings. The
 * fake command runner and the log capture are not passed in but work by being alive, so they are
 * created before the devices. The last test uses the real kernel and skips itself outside the
 * sandbox.
 */
#include "foundation/internetchecksum.h"
#include "foundation/policyrule.h"
#include "foundation/processwide.h"
#include "routingcore/tundevice.h"
#include "routingcore/tundevices.h"

#include "tests/routingcore/faketunsystem.h"
#include "tests/routingcore/sandboxshell.h"
#include "tests/support/capturelog.h"
#include "tests/support/fakecommandrunner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace corvalin::test
{
namespace
{

// Turns each recorded argument list into one line with single spaces between the arguments, so
// tests can compare whole commands as text.
std::vector<std::string> Lines(const TFakeCommandRunner& Runner)
{
  std::vector<std::string> out;
  for (const auto& argv : Runner.ArgvCommands())
  {
    std::string line;
    for (const auto& a : argv)
      line += (line.empty() ? "" : " ") + a;
    out.push_back(line);
  }
  return out;
}

TEST(TunDevIPManager, Networks)
{
  TTunDevIPManager m;
  m.SetNetworks("10.255.255.0/30", "fd00:1::/64");
  EXPECT_EQ(IPv4ToStr(m.LocalIPv4), "10.255.255.1");
  EXPECT_EQ(IPv4ToStr(m.PeerIPv4), "10.255.255.2");
  EXPECT_EQ(IPv6PtrToStr(m.LocalIPv6), "fd00:1::1");
  EXPECT_EQ(IPv6PtrToStr(m.PeerIPv6), "fd00:1::2");
  m.SetNetworks("172.23.128.0/17", "");
  EXPECT_EQ(IPv4ToStr(m.LocalIPv4), "172.23.128.1") << "a second call replaces all four";
  EXPECT_EQ(IPv4ToStr(m.PeerIPv4), "172.23.128.2");
  EXPECT_EQ(m.LocalIPv6, TIPv4orV6Address{});
  for (const char* small : {"10.0.0.0/31", "10.0.0.1/32", "not a network"})
  {
    m.SetNetworks(small, "");
    EXPECT_EQ(m.LocalIPv4, 0u) << small;
    EXPECT_EQ(m.PeerIPv4, 0u) << small;
  }
}

// The fake system refuses the direct road by default, so the complete command sequence of both
// devices shows up here, followed by the rings, a repeated create and the closing.
TEST(TunDevices, DefaultTransferNetworks)
{
  TFakeCommandRunner runner;
  TCaptureLog log;
  TFakeTunSystem system;
  {
    // Lives in its own block so that its destructor has run before the list of closed devices is
    // checked; the system and the log outlive it.
    TTunDevices tuns(system);
    tuns.CreateTunDevice("172.23.0.0/17", "fd17:23::/65");
    tuns.CreateBulkBondingTunDevice("172.23.128.0/17", "fd17:23:0:0:8000::/65");
    EXPECT_TRUE(tuns.DataPlaneReady());
    EXPECT_TRUE(tuns.BulkBondingTunReady());
    EXPECT_EQ(tuns.TunPeerIPv4Text(), "172.23.0.2");
    EXPECT_EQ(tuns.TunPeerIPv6Text(), "fd17:23::2");
    // The order is part of the check. tun0 needs nine commands, tun1 four: tun1 has no source
    // rules and no routing table of its own, just a changed route to its peer.
    const std::vector<std::string> expected = {
        "/sbin/ifconfig tun0 172.23.0.1 pointopoint 172.23.0.2 mtu 1500 txqueuelen 10000",
        "/sbin/ip -6 addr add fd17:23::1 peer fd17:23::2 dev tun0",
        "/sbin/ip -4 rule show",
        "/sbin/ip rule add from 172.23.0.1 table tun0",
        "/sbin/ip -6 rule show",
        "/sbin/ip -6 rule add from fd17:23::1 table tun0",
        "/sbin/ip route add default via 172.23.0.2 dev tun0 table tun0",
        "/sbin/ip -6 route add default via fd17:23::2 dev tun0 table tun0",
        "/sbin/ethtool -K tun0 lro off tso off gro off gso off",
        "/sbin/ifconfig tun1 172.23.128.1 pointopoint 172.23.128.2 mtu 1500 txqueuelen 10000",
        "/sbin/ip route change 172.23.128.2 via 172.23.128.1 dev tun1 initrwnd 20 initcwnd 20",
        "/sbin/ip -6 addr add fd17:23::8000:0:0:1 peer fd17:23::8000:0:0:2 dev tun1",
        "/sbin/ethtool -K tun1 lro off tso off gro off gso off",
    };
    EXPECT_EQ(Lines(runner), expected);
    ASSERT_EQ(system.Rings.size(), 2u);
    EXPECT_EQ(system.Rings[0].InterfaceName, "tun0");
    EXPECT_TRUE(system.Rings[0].Cooked);
    EXPECT_FALSE(system.Rings[0].ExcludeOwnMAC);
    EXPECT_EQ(system.Rings[0].RingBytes, 8388608u);
    EXPECT_EQ(system.Rings[0].Mode, RingModeReceive);
    // tun0's ring takes what leaves from the device's own address to anywhere but itself, since
    // its default routes lead to foreign destinations.
    EXPECT_EQ(system.Rings[0].FilterExpression, "(ip and src host 172.23.0.1 and not dst host 172.23.0.1) or "
                                                "(ip6 and src host fd17:23::1 and not dst "
                                                "host fd17:23::1)");
    // tun1's ring is narrower: just packets from its own address to its peer.
    EXPECT_EQ(
        system.Rings[1].FilterExpression,
        "(ip and src host 172.23.128.1 and dst host 172.23.128.2) or (ip6 and src host fd17:23::8000:0:0:1 "
        "and dst host fd17:23::8000:0:0:2)");
    EXPECT_TRUE(log.Contains("Added routes"));
    // The name is registered for tun0's table alone, which lets the commands say "table tun0"
    // instead of 200.
    EXPECT_EQ(system.Tables, std::vector<std::string>{"tun0 200"});

    // Different networks on purpose: the peer address checked below stays the old one, so a create
    // on an open device changes nothing.
    tuns.CreateTunDevice("10.0.0.0/24", "");
    tuns.CreateBulkBondingTunDevice("10.0.1.0/24", "");
    EXPECT_EQ(Lines(runner).size(), expected.size()) << "a second create runs nothing";
    EXPECT_EQ(tuns.TunPeerIPv4Text(), "172.23.0.2");
    tuns.CloseTunDevice();
    // The second close must do nothing: the count below allows one "Closing" and one "Closed"
    // message for tun0.
    tuns.CloseTunDevice();
    EXPECT_FALSE(tuns.DataPlaneReady());
  }
  // tun0 was closed by the explicit call, tun1 by the destructor, hence this order.
  EXPECT_EQ(system.Closed, (std::vector<std::string>{"tun0", "tun1"}));
  int closing = 0;
  for (const auto& m : log.Messages())
    closing += m == "Closing tunnel device tun0" || m == "Closed tunnel device tun0";
  EXPECT_EQ(closing, 2);
  EXPECT_TRUE(log.Contains("Closed BulkBonding tunnel device tun1"));
}

TEST(TunDevices, TheKernelIsAskedDirectlyAndOnlyARefusedPieceRunsItsCommand)
{
  // What the kernel is asked for, in the order of the commands that would do the same. There are
  // eleven pieces against thirteen commands, because the two rule listings belong to the command
  // road alone.
  const std::vector<std::string> pieces = {
      "link tun0 172.23.0.1 peer 172.23.0.2 mtu 1500 qlen 10000",
      "addr6 tun0 fd17:23::1 peer fd17:23::2",
      "rule 172.23.0.1 table 200",
      "rule fd17:23::1 table 200",
      "default tun0 via 172.23.0.2 table 200",
      "default tun0 via fd17:23::2 table 200",
      "offloads tun0",
      "link tun1 172.23.128.1 peer 172.23.128.2 mtu 1500 qlen 10000",
      "peerroute tun1 172.23.128.2 via 172.23.128.1 window 20",
      "addr6 tun1 fd17:23::8000:0:0:1 peer fd17:23::8000:0:0:2",
      "offloads tun1",
  };
  struct TCase
  {
    // The start of the piece to refuse. Each text other than the empty one fits exactly one piece,
    // so one fallback is tested at a time.
    const char* Refused;
    // A refused rule costs two commands, because the command road lists the rules before it adds
    // one; the other pieces cost one each.
    std::vector<std::string> Commands;
  };
  const TCase cases[] = {
      {"", {}},
      {"rule 172", {"/sbin/ip -4 rule show", "/sbin/ip rule add from 172.23.0.1 table tun0"}},
      {"default tun0 via fd", {"/sbin/ip -6 route add default via fd17:23::2 dev tun0 table tun0"}},
      {"link tun1", {"/sbin/ifconfig tun1 172.23.128.1 pointopoint 172.23.128.2 mtu 1500 txqueuelen 10000"}},
      {"peerroute", {"/sbin/ip route change 172.23.128.2 via 172.23.128.1 dev tun1 initrwnd 20 initcwnd 20"}},
      {"offloads tun0", {"/sbin/ethtool -K tun0 lro off tso off gro off gso off"}},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.Refused);
    TFakeCommandRunner runner;
    TCaptureLog log;
    TFakeTunSystem system;
    system.NetlinkWorks = true;
    system.RefusedPiece = c.Refused;
    TTunDevices tuns(system);
    tuns.CreateTunDevice("172.23.0.0/17", "fd17:23::/65");
    tuns.CreateBulkBondingTunDevice("172.23.128.0/17", "fd17:23:0:0:8000::/65");
    EXPECT_TRUE(tuns.DataPlaneReady());
    EXPECT_TRUE(tuns.BulkBondingTunReady());
    EXPECT_TRUE(tuns.TunIPv6Ready());
    // The refused piece is in the list too: it was asked for, and the refusal does not stop the
    // pieces after it.
    EXPECT_EQ(system.Pieces, pieces) << "the same pieces, in the commands' order";
    EXPECT_EQ(Lines(runner), c.Commands);
    EXPECT_TRUE(log.Contains("Added routes"));
    EXPECT_EQ(system.Tables, std::vector<std::string>{"tun0 200"}) << "ip still knows the table by name";
    EXPECT_EQ(system.Rings.size(), 2u);
  }
}

// Without netlink a device made again (a daemon started again in the same
// namespace) finds its rules in "ip rule show" and adds no copy; a rule
// listed in another form (another table, a network) is not taken for it.
TEST(TunDevices, TheCommandsAddASourceRuleOnlyWhenTheListingLacksIt)
{
  struct TCase
  {
    const char* Name;
    std::string Listing;
    std::vector<std::string> Rules;
  };
  // Stands for the rules that are there anyway, so the listing is never blank and the search has
  // to pass over lines that do not fit.
  const std::string Kernel = "0:\tfrom all lookup local\n32766:\tfrom all lookup main\n";
  // The "both there" listing names the table once as tun0 and once as 200, and both forms count.
  // The last case offers near misses: a network instead of the address, another table, and an
  // extra "iif lo" condition.
  const TCase Cases[] = {
      {"none yet",
       Kernel,
       {"/sbin/ip -4 rule show", "/sbin/ip rule add from 172.23.0.1 table tun0", "/sbin/ip -6 rule show",
        "/sbin/ip -6 rule add from fd17:23::1 table tun0"}},
      {"both there",
       Kernel + "32764:\tfrom 172.23.0.1 lookup tun0\n32765:\tfrom fd17:23::1 lookup 200\n",
       {"/sbin/ip -4 rule show", "/sbin/ip -6 rule show"}},
      {"only IPv6 there",
       Kernel + "32765:\tfrom fd17:23::1 lookup tun0\n",
       {"/sbin/ip -4 rule show", "/sbin/ip rule add from 172.23.0.1 table tun0", "/sbin/ip -6 rule show"}},
      {"other rules only",
       Kernel + "32763:\tfrom 172.23.0.0/17 lookup tun0\n32764:\tfrom 172.23.0.1 lookup main\n"
                "32765:\tfrom fd17:23::1 iif lo lookup tun0\n",
       {"/sbin/ip -4 rule show", "/sbin/ip rule add from 172.23.0.1 table tun0", "/sbin/ip -6 rule show",
        "/sbin/ip -6 rule add from fd17:23::1 table tun0"}},
  };
  for (const TCase& C : Cases)
  {
    SCOPED_TRACE(C.Name);
    TFakeCommandRunner runner;
    // The same text answers the IPv4 and the IPv6 listing, which is why one string carries the
    // rules of both families.
    runner.SetOutput(C.Listing);
    TFakeTunSystem system;
    TTunDevices tuns(system);
    tuns.CreateTunDevice("172.23.0.0/17", "fd17:23::/65");
    EXPECT_TRUE(tuns.DataPlaneReady());
    // Address, route and offload commands run here as well; they are filtered out so that the
    // comparison is about the rules alone.
    std::vector<std::string> rules;
    for (const std::string& line : Lines(runner))
      if (line.find(" rule ") != std::string::npos)
        rules.push_back(line);
    EXPECT_EQ(rules, C.Rules);
    EXPECT_EQ(std::count(system.Pieces.begin(), system.Pieces.end(), "rule 172.23.0.1 table 200"), 1)
        << "the netlink road was asked first";
  }
}

TEST(TunDevices, EmptyIPv6NetworkStillRunsTheCommands)
{
  TFakeCommandRunner runner;
  TFakeTunSystem system;
  TTunDevices tuns(system);
  tuns.CreateTunDevice("172.23.0.0/17", "");
  EXPECT_EQ(Lines(runner)[1], "/sbin/ip -6 addr add ::0 peer ::0 dev tun0");
}

TEST(TunDevices, WithoutIPv6InTheKernelTheIPv6CommandsAreLeftOutAndThatIsSaidOnce)
{
  TFakeCommandRunner runner;
  TCaptureLog log;
  TFakeTunSystem system;
  system.IPv6Works = false;
  TTunDevices tuns(system);
  tuns.CreateTunDevice("172.23.0.0/17", "fd17:23::/65");
  tuns.CreateBulkBondingTunDevice("172.23.128.0/17", "fd17:23:0:0:8000::/65");
  EXPECT_TRUE(tuns.DataPlaneReady());
  EXPECT_TRUE(tuns.BulkBondingTunReady());
  EXPECT_FALSE(tuns.TunIPv6Ready());
  for (const std::string& line : Lines(runner))
    EXPECT_EQ(line.find(" -6 "), std::string::npos) << line;
  // The thirteen commands of both devices less five for IPv6: tun0's address, rule listing, rule
  // and route, and tun1's address.
  EXPECT_EQ(Lines(runner).size(), 8u);
  // Two devices are made, but the notice may come just once, and it names tun0, the first.
  size_t notices = 0;
  for (const auto& m : log.Messages())
    notices += m ==
               "IPv6 is switched off in the kernel for tun0: the tunnel devices get no IPv6 addresses or "
               "routes";
  EXPECT_EQ(notices, 1u);
}

TEST(TunDevices, Failures)
{
  // Expected results cover one failed attempt at both devices, tun0 first and tun1 second.
  struct TCase
  {
    const char* Name;
    bool TunWorks;
    bool RingWorks;
    const char* Line;
    // 13 when the ring fails, since the ring is made after the device has been configured; 0 when
    // the device itself cannot be opened.
    size_t Commands; // for both devices
    uint32_t Slept;
    // With a failed ring both devices had been opened and must be closed again; with a failed open
    // there is nothing to close.
    size_t Closed;
  };
  const TCase cases[] = {
      {"no /dev/net/tun", false, true, "Failed to create tunnel device! 2", 0, 5000, 0},
      {"no ring", true, false, "Failed to create tunnel packet interface ", 13, 0, 2},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.Name);
    TFakeCommandRunner runner;
    TCaptureLog log;
    TFakeTunSystem system;
    system.TunWorks = c.TunWorks;
    system.RingWorks = c.RingWorks;
    TTunDevices tuns(system);
    tuns.CreateTunDevice("172.23.0.0/17", "fd17:23::/65");
    tuns.CreateBulkBondingTunDevice("172.23.128.0/17", "");
    EXPECT_FALSE(tuns.DataPlaneReady());
    EXPECT_FALSE(tuns.BulkBondingTunReady());
    EXPECT_TRUE(log.Contains(c.Line));
    EXPECT_EQ(Lines(runner).size(), c.Commands);
    EXPECT_EQ(system.Slept, c.Slept) << "only tun1 pauses after a failed open";
    EXPECT_EQ(system.Closed.size(), c.Closed) << "a device without its ring is not left open";
    // The next attempt starts over.
    system.TunWorks = system.RingWorks = true;
    // Uses the same object again: a failed create must not leave state behind that makes this call
    // look like a repeat on an open device.
    tuns.CreateTunDevice("172.23.0.0/17", "fd17:23::/65");
    EXPECT_TRUE(tuns.DataPlaneReady());
  }
}

// The real road, only inside the sandbox (tests/integration/tundevices_test.sh):
// the devices exist and ip shows their addresses, rules and routes.
std::string Shell(const std::string& Command)
{
  return test::SandboxShell(Command);
}

// A device's transmit drops as the namespace's /proc/net/dev lists them.
uint64_t TransmitDrops(const std::string& Device)
{
  std::istringstream listing(Shell("cat /proc/net/dev"));
  std::string line;
  while (std::getline(listing, line))
  {
    const size_t colon = line.find(':');
    // The colon is tested first, so the line is not blank and the substr is valid. rfind at
    // position 0 means "starts with", and the colon after the name keeps tun1 from matching tun10.
    if (colon == std::string::npos || line.substr(line.find_first_not_of(' ')).rfind(Device + ":", 0) != 0)
      continue;
    std::istringstream fields(line.substr(colon + 1));
    // Each read overwrites the one before, so after twelve fields the value is the twelfth: eight
    // receive fields, then the fourth transmit field, the drops.
    uint64_t value = 0;
    // receive: bytes packets errs drop fifo frame compressed multicast;
    // transmit: bytes packets errs drop
    for (int field = 0; field < 12 && fields >> value; ++field)
    {
    }
    return value;
  }
  return 0;
}

// The one-byte IPv4 datagrams the ring holds now.
int OneByteDatagrams(TPacketMMAP3RawPacketInterface& Ring)
{
  int frames = 0;
  // A length of 29 is 20 bytes of IPv4 header, 8 of UDP header and 1 of data. This and the version
  // test leave out other traffic the kernel sends by itself, such as IPv6 packets. The count
  // travels through the void pointer because the callback captures nothing.
  Ring.ReceivePackets(
      1500, 40,
      [](void* Count, const uint8_t* Frame, uint32_t Length, uint32_t, uint32_t)
      { *static_cast<int*>(Count) += Length == 29 && Frame[0] >> 4 == 4; },
      &frames);
  return frames;
}

// Count one-byte datagrams from From to port 9 of To; how many were sent.
int SendDatagrams(const char* From, const char* To, int Count)
{
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  // Port 0 lets the kernel choose the source port; the address is what counts, because the ring's
  // filter looks for it.
  sockaddr_in from{AF_INET, 0, {}, {}};
  inet_pton(AF_INET, From, &from.sin_addr);
  sockaddr_in to{AF_INET, htons(9), {}, {}};
  inet_pton(AF_INET, To, &to.sin_addr);
  int sent = 0;
  // If the address cannot be bound nothing is sent and the result is 0, which the caller sees as a
  // wrong count.
  if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof(from)) == 0)
    for (int i = 0; i < Count; ++i)
      sent += sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 1;
  close(s);
  return sent;
}

TEST(TunDevicesInSandbox, AddressesRulesAndRoutes)
{
  // Both variables must be set, because the test creates real devices, rules and routes in the
  // network namespace it runs in.
  if (getenv("SANDBOX_STATE") == nullptr || getenv("CORVALIN_SANDBOX_TUN") == nullptr)
    GTEST_SKIP() << "runs only in the sandbox";
  // The kernel is asked directly: no program may be needed for any piece.
  TFakeCommandRunner commands;
  // Without an argument the devices work on the real system instead of a fake one.
  TTunDevices tuns;
  tuns.CreateTunDevice("172.23.0.0/17", "fd17:23::/65");
  tuns.CreateBulkBondingTunDevice("172.23.128.0/17", "fd17:23:0:0:8000::/65");
  // The fake runner would have recorded any fallback, so an empty list shows that the kernel
  // accepted every piece directly.
  EXPECT_EQ(Lines(commands), std::vector<std::string>{});
  EXPECT_TRUE(tuns.DataPlaneReady());
  EXPECT_TRUE(tuns.BulkBondingTunReady());
  EXPECT_TRUE(tuns.ServicesRing().IsOpen());
  EXPECT_TRUE(tuns.BulkBondingRing().IsOpen());
  // The routing core thread writes to tun0 and must never wait on it.
  EXPECT_NE(fcntl(tuns.TunDescriptor(), F_GETFL) & O_NONBLOCK, 0);
  const std::string tun0 = Shell("ip addr show dev tun0");
  EXPECT_NE(tun0.find("inet 172.23.0.1 peer 172.23.0.2/32"), std::string::npos) << tun0;
  EXPECT_NE(tun0.find("mtu 1500"), std::string::npos) << tun0;
  EXPECT_NE(tun0.find("qlen 10000"), std::string::npos) << tun0;
  EXPECT_NE(tun0.find("inet6 fd17:23::1 peer fd17:23::2"), std::string::npos) << tun0;
  const std::string rules = Shell("ip rule show");
  EXPECT_NE(rules.find("from 172.23.0.1 lookup tun0"), std::string::npos) << rules;
  EXPECT_NE(Shell("ip -6 rule show").find("from fd17:23::1 lookup tun0"), std::string::npos);
  const std::string routes = Shell("ip route show table tun0");
  EXPECT_NE(routes.find("default via 172.23.0.2 dev tun0"), std::string::npos) << routes;
  EXPECT_NE(Shell("ip -6 route show table tun0").find("default via fd17:23::2 dev tun0"), std::string::npos);
  const std::string tun1 = Shell("ip addr show dev tun1");
  EXPECT_NE(tun1.find("inet 172.23.128.1 peer 172.23.128.2/32"), std::string::npos) << tun1;
  // What the ip, ifconfig and ethtool programs made of the same steps.
  EXPECT_NE(tun0.find("POINTOPOINT,MULTICAST,NOARP,UP"), std::string::npos) << tun0;
  EXPECT_NE(tun0.find("inet6 fd17:23::1 peer fd17:23::2/128 scope global"), std::string::npos) << tun0;
  // ip names a route's origin unless it is "boot", its own.
  EXPECT_EQ(routes.find("proto"), std::string::npos) << routes;
  const std::string routes6 = Shell("ip -6 route show table tun0");
  EXPECT_NE(routes6.find("default via fd17:23::2 dev tun0 metric 1024"), std::string::npos) << routes6;
  EXPECT_EQ(routes6.find("proto"), std::string::npos) << routes6;
  const std::string peer = Shell("ip route show 172.23.128.2");
  EXPECT_NE(peer.find("172.23.128.2 via 172.23.128.1 dev tun1 initcwnd 20 initrwnd 20"), std::string::npos)
      << peer;
  EXPECT_EQ(peer.find("proto"), std::string::npos) << peer;
  EXPECT_NE(tun1.find("qlen 10000"), std::string::npos) << tun1;
  EXPECT_NE(tun1.find("inet6 fd17:23::8000:0:0:1 peer fd17:23::8000:0:0:2/128"), std::string::npos) << tun1;
  for (const char* device : {"tun0", "tun1"})
  {
    const std::string offloads = Shell(std::string("ethtool -k ") + device);
    for (const char* feature : {"generic-receive-offload: off", "generic-segmentation-offload: off",
                                "tcp-segmentation-offload: off", "large-receive-offload: off"})
      EXPECT_NE(offloads.find(feature), std::string::npos) << device << " " << feature << "\n" << offloads;
  }

  // A datagram the kernel routes out of tun0 from its own address reaches
  // the ring.
  Shell("ip link set tun0 up");
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from{AF_INET, 0, {}, {}};
  inet_pton(AF_INET, "172.23.0.1", &from.sin_addr);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0);
  sockaddr_in to{AF_INET, htons(9), {}, {}};
  inet_pton(AF_INET, "10.77.0.1", &to.sin_addr);
  int frames = 0;
  // Sends again on each round and stops at the first frame seen; 200 rounds of 10 ms give it about
  // two seconds.
  for (int i = 0; i < 200 && frames == 0; ++i)
  {
    sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    usleep(10000);
    frames += OneByteDatagrams(tuns.ServicesRing());
  }
  close(s);
  EXPECT_GT(frames, 0);

  // What the kernel sends into a device is the ring's alone: the descriptor,
  // which nothing reads, holds none of it, and the device's counters account
  // for every packet at once instead of queueing them for no reader.
  Shell("ip link set tun1 up");
  // The counter runs on from whatever was dropped before, so only the difference says something
  // about this burst.
  const uint64_t droppedBefore = TransmitDrops("tun1");
  constexpr int sent = 50;
  EXPECT_EQ(SendDatagrams("172.23.128.1", "172.23.128.2", sent), sent);
  int ringFrames = 0;
  // Unlike the loop for tun0 this one sends nothing more. It adds up what each visit finds, for
  // about a second, until the 50 packets sent above have come.
  for (int i = 0; i < 100 && ringFrames < sent; ++i)
  {
    usleep(10000);
    ringFrames += OneByteDatagrams(tuns.BulkBondingRing());
  }
  EXPECT_EQ(ringFrames, sent) << "the ring sees every packet";
  uint8_t queued[1500];
  EXPECT_EQ(read(tuns.BulkBondingDescriptor(), queued, sizeof queued), -1)
      << "a packet waits in tun1's queue";
  // EAGAIN tells an empty queue from a broken descriptor. errno has to be looked at before another
  // system call can change it.
  EXPECT_EQ(errno, EAGAIN);
  // At least, not exactly: the kernel may send packets of its own into the device, and those count
  // as drops too.
  EXPECT_GE(TransmitDrops("tun1") - droppedBefore, uint64_t(sent)) << Shell("ip -s link show tun1");
  EXPECT_EQ(read(tuns.TunDescriptor(), queued, sizeof queued), -1) << "a packet waits in tun0's queue";
  // Writes still go into the kernel: a datagram from the peer reaches a
  // socket on tun1's address.
  const int listener = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in local{AF_INET, htons(4242), {}, {}};
  inet_pton(AF_INET, "172.23.128.1", &local.sin_addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
  // IPv4 172.23.128.2:9 -> 172.23.128.1:4242, one byte, no UDP checksum.
  uint8_t packet[29] = {0x45, 0,   0,  29,  0, 0, 0, 0,    64,   17, 0, 0, 172, 23, 128,
                        2,    172, 23, 128, 1, 0, 9, 0x10, 0x92, 0,  9, 0, 0,   'y'};
  // Computed while the header's checksum bytes 10 and 11 are still zero, as the IPv4 checksum
  // requires, and over the 20 header bytes alone.
  const uint16_t sum = InternetChecksum(packet, 20, 0);
  // Copied without swapping bytes: the result is already in the order the packet needs.
  std::memcpy(packet + 10, &sum, sizeof sum);
  EXPECT_EQ(WriteTunDevice(tuns.BulkBondingDescriptor(), packet, sizeof packet), 29);
  char got = 0;
  // The socket does not block, so the loop polls every 10 ms for about a second; got stays 0 if
  // nothing arrives.
  for (int i = 0; i < 100 && recv(listener, &got, 1, 0) != 1; ++i)
    usleep(10000);
  close(listener);
  EXPECT_EQ(got, 'y');
  // Both devices are closed before the next object is made, so that it creates tun0 anew instead
  // of meeting a name still in use.
  tuns.CloseTunDevice();
  tuns.CloseBulkBondingTunDevice();

  // Made again in the same namespace (as by a daemon started again): the
  // policy rules stayed with the namespace and are not added twice.
  {
    TTunDevices again;
    again.CreateTunDevice("172.23.0.0/17", "fd17:23::/65");
    EXPECT_TRUE(again.DataPlaneReady());
    EXPECT_EQ(Lines(commands), std::vector<std::string>{});
    const auto copies = [](const std::string& Listing, const std::string& Rule)
    {
      size_t Count = 0;
      // Each search starts one character after the last hit, so it moves on and ends at npos.
      for (size_t At = Listing.find(Rule); At != std::string::npos; At = Listing.find(Rule, At + 1))
        ++Count;
      return Count;
    };
    // Zero would mean the rule was lost, two that the second create added a copy.
    EXPECT_EQ(copies(Shell("ip rule show"), "from 172.23.0.1 lookup tun0"), 1u) << Shell("ip rule show");
    EXPECT_EQ(copies(Shell("ip -6 rule show"), "from fd17:23::1 lookup tun0"), 1u)
        << Shell("ip -6 rule show");
    again.CloseTunDevice();
  }
  // Without netlink the command road reads ip's own listing of the same
  // rules and takes them as present, as the netlink road did above.
  TIPv4orV6Address v4{}, v6{};
  ASSERT_TRUE(StrToAddress("172.23.0.1", v4));
  ASSERT_TRUE(StrToAddress("fd17:23::1", v6));
  // The real listing is handed to the fake runner, so ListsSourceRule, which asks through the
  // runner, judges the text that ip really prints.
  commands.SetOutput(Shell("/sbin/ip -4 rule show"));
  EXPECT_TRUE(ListsSourceRule(v4, TunRoutingTableID, "tun0"));
  // The same address with another table must not count as present, or a needed rule would be left
  // out.
  EXPECT_FALSE(ListsSourceRule(v4, TunRoutingTableID + 1, "tun1"));
  // Replaces the IPv4 listing, in which the IPv6 address could not be found.
  commands.SetOutput(Shell("/sbin/ip -6 rule show"));
  EXPECT_TRUE(ListsSourceRule(v6, TunRoutingTableID, "tun0"));
}

} // namespace
} // namespace corvalin::test
