#include "routingcore/rawlanv6routeresolver.h"

#include "routingcore/packettransmitring.h"
#include "tests/routingcore/ndtesting.h"
#include "tests/routingcore/recordingtransmit.h"
#include "tests/routingcore/sandboxshell.h"

#include <gtest/gtest.h>

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <sstream>

namespace corvalin::test
{
namespace
{

class TRefusingTransmit : public TRecordingTransmit
{
public:
  bool SendFrame(const uint8_t*, uint32_t) override { return false; }
};

void AddTestLAN6(TV6RouteResolver& Resolver)
{
  Resolver.AddInterface(0, Address6("2001:db8::1"), MAC6(1));
  Resolver.AddRoute(0, Address6("2001:db8::"), Address6("ffff:ffff:ffff:ffff::"), TIPv4orV6Address{}, true);
  Resolver.MarkChanged();
  Resolver.TimerTick();
}

TEST(RawLANV6RouteResolver, FramesLeaveThroughTheAttachedTransmitRingOnly)
{
  std::atomic<uint32_t> tick{1000};
  TRawLANV6RouteResolver resolver(&tick);
  AddTestLAN6(resolver);
  TMACAddress mac;
  EXPECT_FALSE(resolver.ResolveIP(0, Address6("2001:db8::5"), mac))
      << "no routing core yet: the frame is lost";
  EXPECT_EQ(0, resolver.FramesSent());

  TRecordingTransmit transmit;
  resolver.AttachTransmit(&transmit);
  tick += 10;
  resolver.ResolveIP(0, Address6("2001:db8::5"), mac);
  ASSERT_EQ(1u, transmit.Frames.size());
  EXPECT_EQ(86u, transmit.Frames[0].size());
  EXPECT_EQ(1, resolver.FramesSent());

  TRefusingTransmit closed;
  resolver.AttachTransmit(&closed);
  tick += 10;
  resolver.ResolveIP(0, Address6("2001:db8::5"), mac);
  EXPECT_EQ(1, resolver.FramesSent()) << "a closed ring refuses the frame, and it is gone";

  resolver.AttachTransmit(nullptr);
  tick += 10;
  resolver.ResolveIP(0, Address6("2001:db8::5"), mac);
  EXPECT_EQ(1u, transmit.Frames.size());
}

// Against a LAN host's kernel on a veth pair (tests/integration/
// v6resolver_test.sh): lr0 is the router's port, whose kernel has
// 2001:db8:60::100/64 and the routes 2001:db8:70::/64 and default via the
// host; lr1 in the host's namespace (commands through CORVALIN_V6_HOST_EXEC)
// has 2001:db8:60::2/64. The resolver speaks for 2001:db8:60::1 with lr0's
// MAC, takes its routes from the kernel's table and must come to the
// kernel's answers.
class TSandboxLAN
{
public:
  TSandboxLAN()
  {
    FSocket = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, htons(ETH_P_IPV6));
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_IPV6);
    at.sll_ifindex = int(if_nametoindex("lr0"));
    if (FSocket >= 0)
      bind(FSocket, reinterpret_cast<sockaddr*>(&at), sizeof at);
  }
  ~TSandboxLAN()
  {
    if (FSocket >= 0)
      close(FSocket);
  }

  // Hands every ICMPv6 message that arrived to the resolver, as the LAN
  // ingress would.
  void Pump(TV6RouteResolver& Resolver)
  {
    uint8_t frame[2048];
    for (;;)
    {
      const ssize_t n = recv(FSocket, frame, sizeof frame, 0);
      if (n < 54)
        return;
      const uint32_t payload = uint32_t(frame[18]) << 8 | frame[19];
      if (frame[20] == 58 && payload <= uint32_t(n) - 54)
        Resolver.HandleICMPv6(0, frame + 14, frame + 54, payload);
    }
  }

private:
  int FSocket = -1;
};

TMACAddress MACFromText(const std::string& Text)
{
  TMACAddress mac{};
  sscanf(Text.c_str(), "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &mac.Bytes[0], &mac.Bytes[1], &mac.Bytes[2],
         &mac.Bytes[3], &mac.Bytes[4], &mac.Bytes[5]);
  return mac;
}

TEST(V6ResolutionInSandbox, NeighboursAndRoutesAgreeWithTheKernel)
{
  if (getenv("SANDBOX_STATE") == nullptr || getenv("CORVALIN_SANDBOX_V6") == nullptr)
    GTEST_SKIP() << "runs only in the sandbox";
  ASSERT_NE(nullptr, getenv("CORVALIN_V6_HOST_EXEC"));
  const std::string onHost = std::string(getenv("CORVALIN_V6_HOST_EXEC")) + " ";
  const TMACAddress hostMAC =
      MACFromText(SandboxShell(onHost + "ip -br link show lr1 | tr -s ' ' | cut -d' ' -f3"));

  TPacketMMAPRawPacketInterface transmit;
  TRawPacketOpenOptions options;
  options.InterfaceName = "lr0";
  options.RingBytes = 8u << 20;
  options.Mode = RingModeTransmit;
  ASSERT_TRUE(transmit.Open(options));
  TMACAddress ownMAC;
  std::memcpy(ownMAC.Bytes, transmit.OwnMAC(), 6);
  TSandboxLAN lan;
  std::atomic<uint32_t> tick{1000};
  TRawLANV6RouteResolver resolver(&tick);
  resolver.AttachTransmit(&transmit);
  resolver.AddInterface(0, Address6("2001:db8:60::1"), ownMAC);

  // The routes of the kernel's table for the port, as ip shows them.
  std::istringstream routes(SandboxShell("ip -6 route show dev lr0"));
  int32_t taken = 0;
  for (std::string line; std::getline(routes, line);)
  {
    std::istringstream words(line);
    std::string destination, word, gateway;
    words >> destination;
    while (words >> word)
      if (word == "via")
        words >> gateway;
    if (destination.rfind("fe80:", 0) == 0)
      continue;
    if (destination == "default")
      destination = "::/0";
    const size_t slash = destination.find('/');
    ASSERT_NE(std::string::npos, slash) << line;
    const int bits = std::stoi(destination.substr(slash + 1));
    TIPv4orV6Address mask{};
    for (int i = 0; i < bits; ++i)
      mask.Bytes[i / 8] |= uint8_t(0x80 >> (i % 8));
    resolver.AddRoute(0, Address6(destination.substr(0, slash).c_str()), mask,
                      gateway.empty() ? TIPv4orV6Address{} : Address6(gateway.c_str()), gateway.empty());
    ++taken;
  }
  ASSERT_EQ(3, taken) << SandboxShell("ip -6 route show dev lr0");
  resolver.MarkChanged();
  resolver.TimerTick();

  // The host's kernel answers the solicitation.
  TMACAddress mac{};
  bool known = false;
  for (int i = 0; i < 100 && !known; ++i)
  {
    transmit.Flush();
    usleep(20000);
    lan.Pump(resolver);
    tick += 10;
    known = resolver.ResolveIP(0, Address6("2001:db8:60::2"), mac);
  }
  ASSERT_TRUE(known);
  EXPECT_EQ(hostMAC, mac);
  // It learned the router's address from the solicitation's option.
  const std::string hostTable = SandboxShell(onHost + "ip -6 neigh show dev lr1");
  std::string lower = MACToStr(ownMAC);
  for (char& c : lower)
    c = char(tolower(c));
  EXPECT_NE(std::string::npos, hostTable.find("2001:db8:60::1 lladdr " + lower)) << hostTable;

  // Off-link destinations follow the kernel's routes to the host, as the
  // kernel's own lookup does.
  for (const char* destination : {"2001:db8:70::5", "2606:4700::1"})
  {
    SCOPED_TRACE(destination);
    EXPECT_NE(std::string::npos,
              SandboxShell(std::string("ip -6 route get ") + destination).find("via 2001:db8:60::2 dev lr0"));
    ASSERT_TRUE(resolver.ResolveIP(0, Address6(destination), mac));
    EXPECT_EQ(hostMAC, mac);
  }

  // The host asks for the router's address and gets the answer.
  SandboxShell(onHost + "ip -6 neigh flush dev lr1");
  SandboxShell(onHost + "ping -6 -c 3 -i 0.2 -W 1 2001:db8:60::1 >/dev/null 2>&1 &");
  std::string entry;
  for (int i = 0; i < 100 && entry.find("REACHABLE") == std::string::npos; ++i)
  {
    usleep(20000);
    lan.Pump(resolver);
    transmit.Flush();
    entry = SandboxShell(onHost + "ip -6 neigh show 2001:db8:60::1 dev lr1");
  }
  EXPECT_NE(std::string::npos, entry.find("lladdr " + lower)) << entry;
  EXPECT_NE(std::string::npos, entry.find("router"))
      << "the advertisement carries the router flag: " << entry;
  EXPECT_NE(std::string::npos, entry.find("REACHABLE")) << entry;
  resolver.AttachTransmit(nullptr);
}

} // namespace
} // namespace corvalin::test
