/*
 * Checks how the WAN port turns its settings into script calls and how the state of the link
 * reaches its capacities. The fixture's fake runner collects the argument lists and the capture
 * log the messages, so no script of the machine runs. Setters only store values;
 * SetApplySettings(true) issues the commands, so addresses and aliases are set before it. The link
 * test builds its own port on a link thread with a fake driver and polls that thread by hand.
 */
#include "appliance/hubwaninterface.h"

#include "appliance/interfacelinkspeed.h"
#include "appliance/linkcontrol.h"
#include "tests/support/capturelog.h"
#include "tests/support/fakecommandrunner.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

namespace corvalin
{

namespace
{

using TArgv = std::vector<std::string>;
const std::string Start = "/root/startscripts/start-ethernet";
const std::string Stop = "/root/startscripts/stop-ethernet";

class HubWAN : public ::testing::Test
{
protected:
  // The log and the runner are declared before WAN, so they exist before it and outlive it;
  // whatever the port does while it is destroyed still meets the fakes.
  test::TCaptureLog Captured;
  test::TFakeCommandRunner Runner;
  TRouterWANInterface WAN;

  // A VLANId of 0 stands for an alias without a VLAN, and an empty gateway leaves that argument
  // out of the start command.
  TRouterWANAlias& AddAlias(const std::string& CIDR, int32_t VLANId, const std::string& Gateway = "")
  {
    auto* Alias = static_cast<TRouterWANAlias*>(WAN.GetWANAliases()->AddNewItem(CIDR, true));
    EXPECT_NE(nullptr, Alias) << CIDR;
    Alias->SetVLANId(VLANId);
    Alias->SetDefaultGateway(Gateway);
    return *Alias;
  }
};

// eth1 as its driver answers; no other port exists.
class TOnePortQuery : public TLinkQuery
{
public:
  bool Up = false;
  uint32_t Speed = 0;

  bool QueryLink(const std::string& Name, bool& Result) override
  {
    // The result is written for other names too; the return value alone tells that the port
    // exists.
    Result = Up;
    return Name == "eth1";
  }
  bool QueryLinkSettings(const std::string& Name, uint32_t& Result, uint8_t& Duplex) override
  {
    Result = Speed;
    // Appears as FullDuplex in the log line the test expects.
    Duplex = 1;
    return Name == "eth1";
  }
  std::string IndexToName(int32_t) override { return {}; }
};

} // namespace

// The port's Ethernet speed is what its capacities start from, while the
// user leaves AutoConfiguration on.
TEST_F(HubWAN, StartedPortFillsItsLinkSpeedFromTheEthernetSpeed)
{
  TManualClock Clock;
  TOnePortQuery Query;
  // Declared outside the inner block so that it outlives the port and can be polled after the port
  // is gone.
  TLinkControlThread Thread(Clock, &Query);
  {
    TRouterWANInterface Port(nullptr, &Thread);
    Port.StartPort();
    TInterfaceLinkSpeed& Speed = *Port.GetLinkSpeed();
    Query.Up = true;
    Query.Speed = 100;
    // Each direct call is one poll, so a change in Query takes effect here without waiting. 100
    // Mbit/s becomes 100 * 1000 = 100000 kbit/s in both directions.
    Thread.CheckAllLinks();
    EXPECT_EQ(100000, Speed.GetBandwidthCapacityToWAN());
    EXPECT_EQ(100000, Speed.GetBandwidthCapacityFromWAN());
    Query.Up = false;
    Thread.CheckAllLinks();
    EXPECT_EQ(0, Speed.GetBandwidthCapacityToWAN());
    // Entered by hand: the link leaves it alone.
    Speed.SetAutoConfiguration(false);
    Speed.SetBandwidthCapacityToWAN(8000);
    Query.Up = true;
    Thread.CheckAllLinks();
    EXPECT_EQ(8000, Speed.GetBandwidthCapacityToWAN());
    EXPECT_TRUE(Captured.Contains("[WAN] Port now has ethernet link, speed 100 MBit/s, FullDuplex"));
  }
  // The port is gone, the thread goes on watching eth1 without calling into it.
  TLinkInfo Info;
  ASSERT_TRUE(Thread.GetLinkInfo("eth1", Info));
  // The entry for eth1 stays, but its follow-up is empty; one left behind would call into the
  // destroyed port at the next poll.
  EXPECT_FALSE(Info.FollowUp);
  Query.Up = false;
  Thread.CheckAllLinks();
  EXPECT_TRUE(Captured.Contains("[WAN] Port has lost ethernet link"));
}

TEST_F(HubWAN, ApplyStartsThePortAndAliasesWithOneArgumentPerValue)
{
  WAN.SetIPAddress("192.0.2.10");
  WAN.SetNetmask("255.255.255.0");
  WAN.SetDefaultGateway("192.0.2.1");
  AddAlias("198.51.100.5/24", 0);
  AddAlias("203.0.113.5/28", 7, "203.0.113.1");
  AddAlias("198.51.101.5/24", 0);
  AddAlias("203.0.113.20/28", 7);
  WAN.SetApplySettings(true);
  // An alias without a VLAN is named by its place in the list, counted from 1, so the third is
  // eth1:3 although the second is eth1.7. The prefix becomes a netmask: /28 gives 255.255.255.240.
  // The fourth alias repeats VLAN 7 and gets no command.
  const std::vector<TArgv> Expected = {
      {Start, "eth1", "192.0.2.10", "255.255.255.0", "1500", "192.0.2.1"},
      {Start, "eth1:1", "198.51.100.5", "255.255.255.0", "1500"},
      {Start, "eth1.7", "203.0.113.5", "255.255.255.240", "1500", "203.0.113.1"},
      {Start, "eth1:3", "198.51.101.5", "255.255.255.0", "1500"},
  };
  EXPECT_EQ(Expected, Runner.ArgvCommands());
  EXPECT_TRUE(
      Captured.Contains("A WAN alias using the duplicate VLAN Id 7 has been configured and is ignored"));
  EXPECT_TRUE(Captured.Contains("[WAN] Sending gratuitous ARP announcing 192.0.2.10"));
  EXPECT_TRUE(WAN.IsActive());
  EXPECT_EQ(2, WAN.GetState());
  EXPECT_TRUE(Runner.ShellCommands().empty()) << "no value reaches a shell";

  // The next apply stops every alias interface the previous one started.
  WAN.SetApplySettings(true);
  const auto Second = Runner.ArgvCommands();
  // Entries 0 to 3 are the starts of the first apply, so the three stops of the second begin at 4.
  const std::vector<TArgv> Stops(Second.begin() + 4, Second.begin() + 7);
  EXPECT_EQ((std::vector<TArgv>{{Stop, "eth1:1"}, {Stop, "eth1.7"}, {Stop, "eth1:3"}}), Stops);
  // The list is rebuilt and not extended to six; neither the port itself nor the ignored duplicate
  // counts.
  EXPECT_EQ(3u, WAN.StartedAliases().size());
}

TEST_F(HubWAN, ApplyWithoutNetmaskStopsThePort)
{
  WAN.SetIPAddress("192.0.2.10");
  WAN.SetApplySettings(false);
  EXPECT_TRUE(Runner.ArgvCommands().empty()) << "false applies nothing";
  WAN.SetApplySettings(true);
  // An address without a netmask is not enough to start. The port is stopped and its interface
  // then brought up again without an address.
  EXPECT_EQ((std::vector<TArgv>{{Stop, "eth1"}, {"/sbin/ifconfig", "eth1", "0.0.0.0", "up"}}),
            Runner.ArgvCommands());
  EXPECT_FALSE(WAN.IsActive());
  EXPECT_EQ(0, WAN.GetState());
}

TEST_F(HubWAN, SettersTakeOnlyAddressesAndAliasIdsInRange)
{
  struct TCase
  {
    std::string Text;
    std::string Stored;
  };
  // The cases run in order on one object, so a refused text such as $(id) shows the address left
  // by the case before. The empty text is accepted and clears the address.
  for (const TCase& C : std::vector<TCase>{{"10.0.0.1", "10.0.0.1"},
                                           {"10.0.0.1; reboot", "10.0.0.1"},
                                           {"$(id)", "10.0.0.1"},
                                           {"2001:db8::1", "2001:db8::1"},
                                           {"", ""}})
  {
    WAN.SetIPAddress(C.Text);
    EXPECT_EQ(C.Stored, WAN.GetIPAddress()) << C.Text;
  }
  TRouterWANAlias& Alias = AddAlias("10.1.0.1/24", 4094);
  EXPECT_EQ(4094, Alias.GetVLANId());
  Alias.SetVLANId(4095);
  EXPECT_EQ(4094, Alias.GetVLANId());
  Alias.SetNetmask("255.255.0.0");
  EXPECT_EQ("10.1.0.1/16", Alias.GetIPAddress());
  EXPECT_EQ("255.255.0.0", Alias.GetNetmask());
}

TEST_F(HubWAN, AliasListHoldsAtMost256)
{
  // Names such as a0 are no addresses, yet the list accepts them; only the number of entries is
  // tested here.
  for (int32_t I = 0; I < TRouterWANAliasList::MaxAliases; ++I)
    ASSERT_NE(nullptr, WAN.GetWANAliases()->AddNewItem("a" + std::to_string(I), true));
  EXPECT_EQ(nullptr, WAN.GetWANAliases()->AddNewItem("last", true));
  EXPECT_EQ(nullptr, WAN.GetWANAliases()->AddNewItem("", true));
}

} // namespace corvalin
