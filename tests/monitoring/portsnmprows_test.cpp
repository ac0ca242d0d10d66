/*
 * Checks that one network port appears with the same facts in the standard interface and address
 * tables and in a private port table of an SNMP agent. The rows take their facts through
 * callbacks, which the fixture answers from its own fields; a test changes a field, refreshes the
 * agent and reads the tables again by object identifier. Two further tests put files in the place
 * of sysfs: one reads the facts from them directly, the other routes the octets through a traffic
 * counter that can be reset.
 */
#include "appliance/rawinterfacetrafficcounter.h"
#include "monitoring/corvalinsnmpserver.h"
#include "monitoring/portsnmprows.h"
#include "tests/monitoring/snmpagenttestsupport.h"
#include "tests/support/manualclock.h"
#include "tests/support/tempfolder.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace corvalin
{
namespace
{

using test::AgentNames;
using test::AgentNumber;
using test::AgentText;
using test::AgentValue;
using test::IfColumn;

// Builds the name of one cell, column before row: PortRowColumn(7, 2) ends in 1, 7, 2.
std::vector<uint32_t> PortRowColumn(uint32_t Column, uint32_t Row)
{
  return {1, 3, 6, 1, 4, 1, 32473, 1, 4, 2, 1, Column, Row};
}

uint32_t Address(const char* Text)
{
  uint32_t Value = 0;
  // The result is in network byte order, so the first octet of the text is the first byte in
  // memory.
  inet_pton(AF_INET, Text, &Value);
  return Value;
}

class PortSNMPRowsTest : public ::testing::Test
{
protected:
  PortSNMPRowsTest()
  {
    // The callbacks hold the fixture's address, not copies of its fields, so a test can change a
    // field after the rows are built and the next read sees it.
    Facts.ReadCounters = [this](const std::string& Name, TPortCounters& Out)
    {
      EXPECT_EQ(Name, "eth1");
      Out = Counters;
      return true;
    };
    Facts.LinkUp = [this](const std::string&) { return LinkUp; };
    Facts.ReadAddress = [this](const std::string&, uint32_t& A, uint32_t& M)
    {
      A = PortAddress;
      M = Address("255.255.255.0");
      // Zero stands for a port without an address.
      return PortAddress != 0;
    };
    Facts.ReadMAC = [](const std::string&, TMACAddress& MAC)
    {
      MAC = TMACAddress{{0x02, 0x00, 0x5e, 0x10, 0x20, 0x30}};
      return true;
    };
  }

  TManualClock Clock;
  TCorvalinSNMPServer Agent{0, 0, 0, "public", Clock};
  TPortFacts Facts;
  TPortCounters Counters;
  bool LinkUp = true;
  uint32_t PortAddress = Address("198.18.0.10");
};

TEST_F(PortSNMPRowsTest, TheWANPortShowsItsKernelFactsInEveryTable)
{
  std::atomic<bool> Active{true};
  // Just past 32 bits: the 32-bit octet column wraps and shows 10, while the 64-bit column of the
  // extended table shows the full 4294967306.
  Counters.InBytes = (uint64_t{1} << 32) + 10;
  Counters.OutBytes = 20;
  // Held by pointer so that the test can destroy the rows while the agent lives on.
  auto Rows = std::make_unique<TPortSNMPRows>(Agent, 2, "eth1", "WAN/VPN Interface", Facts,
                                              [&] { return Active.load(); });
  EXPECT_EQ(AgentText(Agent, IfColumn(2, 2)), "WAN/VPN Interface");
  // An octet string's tag 4 and length 6 precede the six address bytes. The explicit size of 8 is
  // needed because the address holds a zero byte, which would end a plain literal.
  EXPECT_EQ(AgentValue(Agent, IfColumn(6, 2))->Encoded, std::string("\x04\x06\x02\x00\x5e\x10\x20\x30", 8));
  EXPECT_EQ(AgentNumber(Agent, IfColumn(7, 2)), 1);
  EXPECT_EQ(AgentNumber(Agent, IfColumn(8, 2)), 1);
  EXPECT_EQ(AgentNumber(Agent, IfColumn(10, 2)), 10);
  EXPECT_EQ(AgentNumber(Agent, {1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 6, 2}),
            static_cast<int64_t>(Counters.InBytes));
  EXPECT_EQ(AgentText(Agent, PortRowColumn(2, 2)), "WAN/VPN Interface");
  EXPECT_EQ(AgentNumber(Agent, PortRowColumn(3, 2)), 1);
  EXPECT_EQ(AgentNumber(Agent, PortRowColumn(4, 2)), 1);
  EXPECT_EQ(AgentNumber(Agent, PortRowColumn(7, 2)), 20);
  EXPECT_EQ(AgentNumber(Agent, PortRowColumn(8, 2)), 10);
  // The address itself is the index of this table, and the cell leads back to interface row 2.
  EXPECT_EQ(AgentNumber(Agent, {1, 3, 6, 1, 2, 1, 4, 20, 1, 2, 198, 18, 0, 10}), 2);

  // Down: status, flag and address follow at the next refresh.
  Active = false;
  Clock.Advance(3000);
  ASSERT_TRUE(Agent.RefreshNow());
  EXPECT_EQ(AgentNumber(Agent, IfColumn(8, 2)), 2);
  // The time of the last change counts hundredths of a second, so an advance of 3000 milliseconds
  // reads 300.
  EXPECT_EQ(AgentNumber(Agent, IfColumn(9, 2)), 300);
  EXPECT_EQ(AgentNumber(Agent, PortRowColumn(4, 2)), 0);
  EXPECT_TRUE(AgentNames(Agent, {1, 3, 6, 1, 2, 1, 4, 20}).empty());

  Active = true;
  PortAddress = Address("198.18.0.11");
  ASSERT_TRUE(Agent.RefreshNow());
  // A single entry shows that the former address did not come back beside the new one.
  EXPECT_EQ(AgentNames(Agent, {1, 3, 6, 1, 2, 1, 4, 20, 1, 1}).size(), 1u);
  EXPECT_EQ(AgentNumber(Agent, {1, 3, 6, 1, 2, 1, 4, 20, 1, 2, 198, 18, 0, 11}), 2);
  // Destroying the rows must clear their cells from the three tables and bring the private port
  // count back to 0.
  Rows.reset();
  EXPECT_TRUE(AgentNames(Agent, {1, 3, 6, 1, 2, 1, 4, 20}).empty());
  EXPECT_TRUE(AgentNames(Agent, {1, 3, 6, 1, 2, 1, 2, 2}).empty());
  EXPECT_TRUE(AgentNames(Agent, {1, 3, 6, 1, 4, 1, 32473, 1, 4, 2}).empty());
  EXPECT_EQ(AgentNumber(Agent, {1, 3, 6, 1, 4, 1, 32473, 1, 4, 1, 0}), 0);
}

TEST_F(PortSNMPRowsTest, TheSystemFactsReadSysfs)
{
  TTempFolder Folder;
  const std::pair<const char*, const char*> Files[] = {
      {"eth0/statistics/rx_bytes", "123\n"}, {"eth0/statistics/tx_bytes", "456\n"},
      {"eth0/statistics/rx_packets", "7\n"}, {"eth0/statistics/tx_packets", "8\n"},
      {"eth0/statistics/tx_dropped", "1\n"}, {"eth0/operstate", "up\n"},
      {"tun0/operstate", "unknown\n"},       {"eth1/operstate", "down\n"},
  };
  for (auto [Name, Content] : Files)
    Folder.WriteFile(Name, Content);
  const TPortFacts System = TPortFacts::System(Folder.Path().string());
  TPortCounters Read;
  ASSERT_TRUE(System.ReadCounters("eth0", Read));
  EXPECT_EQ(Read.InBytes, 123u);
  EXPECT_EQ(Read.OutBytes, 456u);
  EXPECT_EQ(Read.OutDropped, 1u);
  // This port has an operstate file but no statistics, so there are no counters to read.
  EXPECT_FALSE(System.ReadCounters("eth1", Read));
  EXPECT_FALSE(System.ReadCounters("../eth0", Read));
  EXPECT_TRUE(System.LinkUp("eth0"));
  // Tunnel devices report "unknown" while they work, so that state counts as up.
  EXPECT_TRUE(System.LinkUp("tun0"));
  EXPECT_FALSE(System.LinkUp("eth1"));
  EXPECT_FALSE(System.LinkUp("eth9"));
}

TEST_F(PortSNMPRowsTest, ThePortsOctetsFollowItsTrafficCounterAndItsReset)
{
  TTempFolder Folder;
  auto Write = [&](uint64_t InBytes, uint64_t OutBytes)
  {
    Folder.WriteFile("eth1/statistics/rx_bytes", std::to_string(InBytes) + "\n");
    Folder.WriteFile("eth1/statistics/tx_bytes", std::to_string(OutBytes) + "\n");
    Folder.WriteFile("eth1/statistics/rx_packets", "9\n");
    Folder.WriteFile("eth1/statistics/tx_packets", "11\n");
    Folder.WriteFile("eth1/statistics/tx_dropped", "2\n");
    Folder.WriteFile("eth1/statistics/tx_errors", "3\n");
  };
  Write(5000, 7000);
  TRawInterfaceTrafficCounter Counter(Folder.Path().string());
  Counter.SetInterface("eth1", "WAN/VPN Interface");
  // The fixture's own counters are all zero here, so the figures below can come only from the
  // traffic counter.
  TPortSNMPRows Rows(Agent, 2, "eth1", "WAN/VPN Interface", TPortFacts::WithCounter(Facts, Counter));
  EXPECT_EQ(AgentNumber(Agent, IfColumn(10, 2)), 5000);
  EXPECT_EQ(AgentNumber(Agent, IfColumn(16, 2)), 7000);
  EXPECT_EQ(AgentNumber(Agent, IfColumn(11, 2)), 9);
  EXPECT_EQ(AgentNumber(Agent, IfColumn(17, 2)), 11);
  EXPECT_EQ(AgentNumber(Agent, IfColumn(19, 2)), 5); // dropped and failed sends
  EXPECT_EQ(AgentNumber(Agent, PortRowColumn(7, 2)), 7000);

  // The reset takes 5000 and 7000 as the new zero, so the next readings show 5600 - 5000 = 600 and
  // 7100 - 7000 = 100. The drops and errors do not grow, hence 0 in column 19.
  Counter.ResetCounters();
  Write(5600, 7100);
  Clock.Advance(3000);
  ASSERT_TRUE(Agent.RefreshNow());
  EXPECT_EQ(AgentNumber(Agent, IfColumn(10, 2)), 600);
  EXPECT_EQ(AgentNumber(Agent, IfColumn(16, 2)), 100);
  EXPECT_EQ(AgentNumber(Agent, IfColumn(19, 2)), 0);
  EXPECT_EQ(AgentNumber(Agent, PortRowColumn(8, 2)), 600);
}

} // namespace
} // namespace corvalin
