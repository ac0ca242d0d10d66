#include "routingcore/lanport.h"

#include "tests/routingcore/faketunsystem.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>

#include <string>
#include <vector>

namespace corvalin::test
{

namespace
{

class TListedNetworks : public TLANNetworkSource
{
public:
  std::vector<TLANNetworkAddress> LANNetworks() override { return Records; }
  std::vector<TLANNetworkAddress> Records;
};

// Interfaces "open" as told; the MAC is fixed.
TLANNetworkAddress Record(const char* Address, const char* Broadcast, int32_t Kind)
{
  TLANNetworkAddress r;
  StrToAddress(Address, r.Address);
  if (Broadcast != nullptr)
    StrToAddress(Broadcast, r.Broadcast);
  r.Kind = Kind;
  return r;
}

TEST(LANPort, Filters)
{
  const TMACAddress mac{{0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}};
  struct TCase
  {
    std::vector<TLANNetworkAddress> Records;
    std::string Filter;
  };
  const TCase cases[] = {
      {{},
       "((ip or ip6) and not proto ospf and ((ether dst 00:11:22:AA:BB:CC and not ((dst port 20022 or tcp "
       "port 179) "
       ")) or (ether dst FF:FF:FF:FF:FF:FF and (dst host 255.255.255.255) and (udp dst port 5000 or udp dst "
       "port "
       "13000)) or (ip6 and ether[0:2] = 0x3333))) or (arp and ether dst 00:11:22:AA:BB:CC)"},
      {{Record("192.168.0.1", "192.168.0.255", 0)},
       "((ip or ip6) and not proto ospf and ((ether dst 00:11:22:AA:BB:CC and not ((dst port 20022 or tcp "
       "port 179)  "
       "and ( dst host 192.168.0.1))) or (ether dst FF:FF:FF:FF:FF:FF and (dst host 255.255.255.255 or ( dst "
       "host "
       "192.168.0.255)) and (udp dst port 5000 or udp dst port 13000)) or (ip6 and ether[0:2] = 0x3333))) or "
       "(arp and ether dst 00:11:22:AA:BB:CC)"},
      {{Record("10.0.0.1", "10.0.0.255", 3), Record("fd00::1", nullptr, 1)},
       "((ip or ip6) and not proto ospf and ((ether dst 00:11:22:AA:BB:CC and not ((dst port 20022 or tcp "
       "port 179)  "
       "and ( dst host 10.0.0.1 or dst host fd00::1))) or (ether dst FF:FF:FF:FF:FF:FF and (dst host "
       "255.255.255.255 or ( dst host 10.0.0.255)) and (udp dst port 5000 or udp dst port 13000)) or (ip6 "
       "and "
       "ether[0:2] = 0x3333))) or (arp and ether dst 00:11:22:AA:BB:CC)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BuildLANFilter(mac, c.Records), c.Filter);

  // Requests for the addresses the routing core answers itself.
  const std::string plain = BuildLANFilter(mac, {});
  EXPECT_EQ(BuildLANFilter(mac, {}, {{5, htonl(0x0A450001)}, {6, htonl(0xC0A800FE)}}),
            plain + " or (arp and ether dst FF:FF:FF:FF:FF:FF and (arp[24:4] = 0x0A450001 or arp[24:4] = "
                    "0xC0A800FE))");
}

// A VLAN alias whose device eth0.N is missing: the port admits the requests
// for it and answers them tagged on eth0; a VLAN with its device is left to
// the kernel.
TEST(LANPort, AnswersARPInVLANsWithoutTheirDevice)
{
  TListedNetworks networks;
  networks.Records = {Record("192.168.0.1", "192.168.0.255", 0), Record("10.69.0.1", "10.69.0.255", 3),
                      Record("10.70.0.1", "10.70.0.255", 3)};
  networks.Records[1].VLANID = 5;
  networks.Records[2].VLANID = 6;
  TFakeTunSystem system;
  system.Devices = {"eth0", "eth0.6"};
  TManualClock clock;
  clock.Advance(100000);
  TCaptureLog log;
  auto said = [&](std::string_view Fragment)
  {
    const std::vector<std::string> messages = log.Messages();
    return std::count_if(messages.begin(), messages.end(),
                         [&](const std::string& M) { return M.find(Fragment) != std::string::npos; });
  };
  TLANPort port(networks, system, clock);
  ASSERT_TRUE(port.ReopenLAN());
  EXPECT_EQ(port.ARPAnswers().Answered(), (std::vector<TVLANARPAddress>{{5, htonl(0x0A450001)}}));
  EXPECT_NE(system.Rings[0].FilterExpression.find(" or (arp and ether dst FF:FF:FF:FF:FF:FF and (arp[24:4] = "
                                                  "0x0A450001))"),
            std::string::npos);
  EXPECT_EQ(said("No device eth0.5 (this kernel has no 802.1Q VLAN devices): the routing core answers ARP "
                 "for the router's addresses in VLAN 5"),
            1);
  ASSERT_TRUE(port.ReopenLAN());
  EXPECT_EQ(said("No device eth0.5"), 1) << "said once while it lasts";
  system.Devices.insert("eth0.5");
  ASSERT_TRUE(port.ReopenLAN());
  EXPECT_TRUE(port.ARPAnswers().Answered().empty());
  EXPECT_EQ(system.Rings.back().FilterExpression.find("arp[24:4]"), std::string::npos);
}

TEST(LANPort, ReopenOpensBothRingsWithTheFilter)
{
  TListedNetworks networks;
  networks.Records = {Record("192.168.0.1", "192.168.0.255", 0)};
  TFakeTunSystem system;
  TManualClock clock;
  clock.Advance(100000);
  TLANPort port(networks, system, clock);
  ASSERT_TRUE(port.ReopenLAN());
  ASSERT_EQ(system.Rings.size(), 2u);
  EXPECT_EQ(system.MACNames, std::vector<std::string>{"eth0"});
  const auto& rx = system.Rings[0];
  EXPECT_EQ(rx.InterfaceName, "eth0");
  EXPECT_EQ(rx.Mode, RingModeReceive);
  EXPECT_FALSE(rx.Cooked);
  EXPECT_TRUE(rx.ExcludeOwnMAC);
  EXPECT_EQ(rx.BlockTimeoutMs, 3);
  EXPECT_EQ(rx.RingBytes, 8388608u);
  EXPECT_EQ(rx.FilterExpression, BuildLANFilter(port.RouterMAC(), networks.Records));
  const auto& tx = system.Rings[1];
  EXPECT_EQ(tx.Mode, RingModeTransmit);
  EXPECT_FALSE(tx.ExcludeOwnMAC);
  EXPECT_TRUE(tx.FilterExpression.empty());
}

// A port whose kernel merges received segments hands the ring frames far
// longer than the wire's, which the ring must skip: a TCP stream from a LAN
// host then crawls on retransmission time-outs. The port asks for unmerged
// frames before every open; a driver that refuses is said once.
TEST(LANPort, ReopenSwitchesReceiveOffloadsOffFirst)
{
  TCaptureLog log;
  TListedNetworks networks;
  TFakeTunSystem system;
  TManualClock clock;
  clock.Advance(100000);
  TLANPort port(networks, system, clock);
  ASSERT_TRUE(port.ReopenLAN());
  EXPECT_EQ(system.OffloadsSwitchedOff, std::vector<std::string>{"eth0"});
  EXPECT_EQ(system.Rings.size(), 2u);
  EXPECT_FALSE(log.Contains("receive offloads"));

  system.OffloadsWork = false;
  ASSERT_TRUE(port.ReopenLAN()) << "the port opens all the same";
  ASSERT_TRUE(port.ReopenLAN());
  EXPECT_EQ(system.OffloadsSwitchedOff.size(), 3u) << "asked again at every reopen";
  int warnings = 0;
  for (const auto& m : log.Messages())
    warnings += m == "Could not switch off receive offloads (GRO, LRO) on eth0";
  EXPECT_EQ(warnings, 1);
}

TEST(LANPort, FailingReopenBacksOff)
{
  TCaptureLog log;
  TListedNetworks networks;
  TFakeTunSystem system;
  system.RingWorks = false;
  TManualClock clock;
  clock.Advance(100000);
  TLANPort port(networks, system, clock);
  // The interfaces are closed, so every tick wants a reopen; only the
  // back-off's ends get one.
  std::vector<int64_t> attempts;
  for (int64_t tick = 0; tick < 8000; tick += 100)
  {
    clock.Advance((100000 + tick) - clock.Milliseconds());
    if (port.Supervise())
      attempts.push_back(tick);
  }
  EXPECT_EQ(attempts, (std::vector<int64_t>{0, 1000, 3000, 7000}));
  EXPECT_EQ(port.CurrentBackoffMs(), 8000);
  int errors = 0;
  for (const auto& m : log.Messages())
    errors += m == "Re-opening LAN interface for packet access has failed";
  EXPECT_EQ(errors, 4) << "one line per attempt";

  // A reopen asked for during the wait is kept for its end.
  port.RequestLANReopen();
  clock.Advance((100000 + 8000) - clock.Milliseconds());
  EXPECT_FALSE(port.Supervise());
  system.RingWorks = true;
  clock.Advance((100000 + 15000) - clock.Milliseconds());
  EXPECT_TRUE(port.Supervise());
  EXPECT_EQ(port.CurrentBackoffMs(), 0);
}

TEST(LANPort, ReopensWhenAskedOrNetworksChange)
{
  TListedNetworks networks;
  TFakeTunSystem system;
  TManualClock clock;
  clock.Advance(100000);
  TLANPort port(networks, system, clock);
  EXPECT_TRUE(port.Supervise()) << "closed interfaces";
  // The fake does not really open them, so every tick reopens; what counts
  // here is that a request and a network change each lead to a reopen with
  // the current networks.
  networks.Records = {Record("192.168.5.1", "192.168.5.255", 2)};
  port.SetLANNetworksChanged();
  EXPECT_TRUE(port.Supervise());
  EXPECT_TRUE(system.Rings.back().FilterExpression.empty()) << "the transmit ring has none";
  EXPECT_NE(system.Rings[system.Rings.size() - 2].FilterExpression.find("192.168.5.255"), std::string::npos);
}

} // namespace
} // namespace corvalin::test
