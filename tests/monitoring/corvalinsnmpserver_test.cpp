/*
 * Drives a TCorvalinSNMPServer without a network: the fixture gives it a manual clock and a file
 * of kernel counters, and the tests read its objects back by numeric name. Interface rows are
 * built against the agent, join it as groups, and have their values checked after RefreshNow has
 * run. Requests refresh at most once a second, so tests that depend on time move it with
 * Clock.Advance. Two tests send an encoded request through ProcessDatagram, the path on which that
 * limit shows. Rows are locals of a test, so they are destroyed before the fixture's agent.
 */
#include "monitoring/corvalinsnmpserver.h"
#include "monitoring/snmpinterface.h"
#include "monitoring/snmpipaddrtable.h"
#include "tests/monitoring/snmpagenttestsupport.h"
#include "tests/monitoring/snmptestmessages.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"
#include "tests/support/tempfolder.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace corvalin
{
namespace
{

using test::AgentNames;
using test::AgentNumber;
using test::AgentText;
using test::AgentValue;
using test::IfColumn;
using test::IfXColumn;

class CorvalinSNMPServerTest : public ::testing::Test
{
protected:
  CorvalinSNMPServerTest()
  {
    // Each protocol has a line of names and then a line of values in the same order, the layout of
    // /proc/net/snmp. The values cover edge cases: 4294967301 is 2^32 + 5 and does not fit 32
    // bits, -1 is negative, and Future is a column the agent has no object for.
    Folder.WriteFile("snmp", "Ip: Forwarding DefaultTTL InReceives\n"
                             "Ip: 2 64 4294967301\n"
                             "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens CurrEstab Future\n"
                             "Tcp: 1 200 120000 -1 17 3 99\n"
                             "Udp: InDatagrams NoPorts\n"
                             "Udp: 40 2\n");
    Agent = std::make_unique<TCorvalinSNMPServer>(0, 0, 0, "public", Clock, Folder.File("snmp"));
  }

  // Members are destroyed in reverse order, so the clock and the folder handed to the agent
  // outlive it. Keep Agent last.
  TManualClock Clock;
  TTempFolder Folder;
  std::unique_ptr<TCorvalinSNMPServer> Agent;
};

TEST_F(CorvalinSNMPServerTest, InterfaceRowsShowInBothTablesAndCountInIfNumber)
{
  Clock.Advance(5000);
  {
    TCorvalinSNMPInterface LAN(*Agent, 1);
    TCorvalinSNMPInterface Tunnel(*Agent, 1000);
    LAN.SetIfDescr("LAN Interface");
    Tunnel.SetIfDescr("Tunnel - Lyon");
    LAN.JoinAgent();
    Tunnel.JoinAgent();
    ASSERT_TRUE(Agent->RefreshNow());
    EXPECT_EQ(AgentNumber(*Agent, test::IfNumberName), 2);
    EXPECT_EQ(AgentText(*Agent, IfColumn(2, 1)), "LAN Interface");
    EXPECT_EQ(AgentText(*Agent, IfColumn(2, 1000)), "Tunnel - Lyon");
    EXPECT_EQ(AgentText(*Agent, IfXColumn(1, 1)), "eth0");
    EXPECT_EQ(AgentText(*Agent, IfXColumn(1, 1000)), "tun0");
    EXPECT_EQ(AgentNumber(*Agent, IfColumn(4, 1)), 1500);
    EXPECT_EQ(AgentNumber(*Agent, IfXColumn(16, 1)), 1);    // promiscuous: LAN
    EXPECT_EQ(AgentNumber(*Agent, IfXColumn(17, 1000)), 2); // no connector: tunnel
    // One column has one name per row, hence 2. The wider subtree below holds 19 columns for each
    // of the two rows, hence 38.
    EXPECT_EQ(AgentNames(*Agent, {1, 3, 6, 1, 2, 1, 2, 2, 1, 1}).size(), 2u);
    EXPECT_EQ(AgentNames(*Agent, {1, 3, 6, 1, 2, 1, 31, 1, 1, 1}).size(), 38u);
  }
  // Freed rows leave no value behind.
  ASSERT_TRUE(Agent->RefreshNow());
  // Both rows were destroyed at the end of the block, with no explicit call to leave the agent.
  EXPECT_EQ(AgentNumber(*Agent, test::IfNumberName), 0);
  EXPECT_TRUE(AgentNames(*Agent, {1, 3, 6, 1, 2, 1, 2, 2}).empty());
  EXPECT_TRUE(AgentNames(*Agent, {1, 3, 6, 1, 2, 1, 31}).empty());
}

TEST_F(CorvalinSNMPServerTest, IfNamesFollowTheIndexRanges)
{
  // The cases sit on the edges of the ranges: 1 to 9 count eth from 0, 10 to 99 count mod from 0,
  // 100 to 999 show the bare number, and from 1000 on tun counts from 0. So 99 gives mod89 (99 -
  // 10) and 1002 gives tun2.
  const std::pair<int32_t, const char*> Cases[] = {{1, "eth0"},  {2, "eth1"},    {9, "eth8"},
                                                   {10, "mod0"}, {99, "mod89"},  {100, "100"},
                                                   {999, "999"}, {1000, "tun0"}, {1002, "tun2"}};
  for (auto [IfIndex, Name] : Cases)
    EXPECT_EQ(SNMPInterfaceName(IfIndex), Name) << IfIndex;
}

TEST_F(CorvalinSNMPServerTest, CountersWrapIn32BitsAndKeepAll64InIfXTable)
{
  TCorvalinSNMPInterface Row(*Agent, 1);
  Row.JoinAgent();
  // Three full turns of a 32-bit counter plus 77: the 32-bit column must show 77, the 64-bit one
  // the whole number.
  const uint64_t Octets = (uint64_t{3} << 32) + 77;
  Row.SetInOctets(Octets);
  // Exactly one full turn, so the 32-bit column reads 0 while the 64-bit one reads 2^32.
  Row.SetOutUcastPkts(uint64_t{1} << 32);
  ASSERT_TRUE(Agent->RefreshNow());
  EXPECT_EQ(AgentNumber(*Agent, IfColumn(10, 1)), 77);
  EXPECT_EQ(AgentNumber(*Agent, IfXColumn(6, 1)), static_cast<int64_t>(Octets));
  EXPECT_EQ(AgentNumber(*Agent, IfColumn(17, 1)), 0);
  EXPECT_EQ(AgentNumber(*Agent, IfXColumn(11, 1)), int64_t{1} << 32);
  EXPECT_EQ(AgentValue(*Agent, IfXColumn(6, 1))->ValueType, stCounter64);
}

TEST_F(CorvalinSNMPServerTest, IfLastChangeMovesOnlyOnARealChange)
{
  TCorvalinSNMPInterface Row(*Agent, 1);
  Row.JoinAgent();
  // The time of the change is reported in hundredths of a second: 12340 ms become 1234.
  Clock.Advance(12340);
  Row.SetOperStatus(1);
  ASSERT_TRUE(Agent->RefreshNow());
  EXPECT_EQ(AgentNumber(*Agent, IfColumn(8, 1)), 1);
  EXPECT_EQ(AgentNumber(*Agent, IfColumn(9, 1)), 1234);
  EXPECT_EQ(AgentNumber(*Agent, IfXColumn(19, 1)), 1234);
  Clock.Advance(5000);
  Row.SetOperStatus(1); // the same status again: no flap
  ASSERT_TRUE(Agent->RefreshNow());
  EXPECT_EQ(AgentNumber(*Agent, IfColumn(9, 1)), 1234);
  Row.SetOperStatus(2);
  ASSERT_TRUE(Agent->RefreshNow());
  // The clock stands at 12340 + 5000 = 17340 ms, hence 1734. The repeated status before it left
  // the old time in place.
  EXPECT_EQ(AgentNumber(*Agent, IfColumn(9, 1)), 1734);
}

TEST_F(CorvalinSNMPServerTest, TheRefreshRunsAtMostOnceASecond)
{
  TCorvalinSNMPInterface Row(*Agent, 1);
  int Updates = 0;
  // The value tells which refresh wrote it: the first sets 100, the second 200, so a stale answer
  // can be told from a fresh one.
  Row.SetOnUpdate(
      [&]
      {
        ++Updates;
        Row.SetInOctets(static_cast<uint64_t>(Updates) * 100);
      });
  Clock.Advance(1000);
  Row.JoinAgent(); // joining refreshes, a second after the agent's own groups did
  ASSERT_EQ(Updates, 1);
  uint8_t Reply[SNMPMaxDatagram];
  const std::string Request = test::BuildSNMPRequest(1, "public", stGetRequest, 1, {IfColumn(10, 1)});
  // Sends the same request again and returns the first value of the reply. Going through
  // ProcessDatagram matters here, because a request is what may set off a refresh.
  auto Ask = [&]
  {
    const size_t Length = Agent->ProcessDatagram(reinterpret_cast<const uint8_t*>(Request.data()),
                                                 Request.size(), Reply, sizeof(Reply));
    return test::ParseSNMPResponse(std::string(reinterpret_cast<const char*>(Reply), Length))
        .Bindings.at(0)
        .Number();
  };
  EXPECT_EQ(Ask(), 100u);
  Clock.Advance(999);
  EXPECT_EQ(Ask(), 100u); // within the second: the last refresh's values
  EXPECT_EQ(Updates, 1);
  // 999 + 1 ms make exactly one second since the last refresh, which is already enough for the
  // next.
  Clock.Advance(1);
  EXPECT_EQ(Ask(), 200u);
  // A new listen address refreshes at the next request.
  Agent->SetListenAddress(htonl(INADDR_LOOPBACK), 0, 0);
  // The clock has not moved since the last refresh, so 300 can come only from the address change
  // lifting the limit.
  EXPECT_EQ(Ask(), 300u);
  EXPECT_EQ(Updates, 3);
}

TEST_F(CorvalinSNMPServerTest, AFailingUpdateIsLoggedAndTheOthersGoOn)
{
  test::TCaptureLog Log;
  TCorvalinSNMPInterface Broken(*Agent, 1);
  TCorvalinSNMPInterface Fine(*Agent, 2);
  Broken.SetOnUpdate([] { throw std::runtime_error("no counters"); });
  Fine.SetOnUpdate([&] { Fine.SetInOctets(42); });
  Broken.JoinAgent();
  Fine.JoinAgent();
  // Joining may refresh too and log the same error. Clearing here makes the count below cover the
  // one RefreshNow.
  Log.Clear();
  ASSERT_TRUE(Agent->RefreshNow());
  EXPECT_EQ(AgentNumber(*Agent, IfColumn(10, 2)), 42);
  int Lines = 0;
  for (const auto& Message : Log.Messages())
    Lines += Message == "Error Updating SNMP object TCorvalinSNMPInterface";
  EXPECT_EQ(Lines, 1);
}

TEST_F(CorvalinSNMPServerTest, KernelGroupsReadTheirCountersByName)
{
  ASSERT_TRUE(Agent->RefreshNow());
  EXPECT_EQ(AgentNumber(*Agent, {1, 3, 6, 1, 2, 1, 4, 1, 0}), 2);  // ipForwarding
  EXPECT_EQ(AgentNumber(*Agent, {1, 3, 6, 1, 2, 1, 4, 2, 0}), 64); // ipDefaultTTL
  // The file's 4294967301 less 2^32 leaves 5.
  EXPECT_EQ(AgentNumber(*Agent, {1, 3, 6, 1, 2, 1, 4, 3, 0}), 5);  // Counter32: low 32 bits
  EXPECT_EQ(AgentNumber(*Agent, {1, 3, 6, 1, 2, 1, 4, 23, 0}), 0); // not reported: stays
  EXPECT_EQ(AgentNumber(*Agent, {1, 3, 6, 1, 2, 1, 6, 4, 0}), -1); // tcpMaxConn
  EXPECT_EQ(AgentNumber(*Agent, {1, 3, 6, 1, 2, 1, 6, 5, 0}), 17);
  EXPECT_EQ(AgentValue(*Agent, {1, 3, 6, 1, 2, 1, 6, 9, 0})->ValueType, stGauge32);
  EXPECT_FALSE(AgentValue(*Agent, {1, 3, 6, 1, 2, 1, 6, 13, 0}));
  EXPECT_EQ(AgentNumber(*Agent, {1, 3, 6, 1, 2, 1, 7, 1, 0}), 40);
  // The file has no Icmp lines, yet the group's names are all present: objects exist whether or
  // not the kernel reports them.
  EXPECT_EQ(AgentNames(*Agent, {1, 3, 6, 1, 2, 1, 5}).size(), 26u);
  EXPECT_EQ(AgentNumber(*Agent, {1, 3, 6, 1, 2, 1, 11, 30, 0}), 0);
  // The snmp group counts the agent's own traffic.
  uint8_t Reply[SNMPMaxDatagram];
  const std::string Request = test::BuildSNMPRequest(1, "public", stGetRequest, 1, {test::IfNumberName});
  Agent->ProcessDatagram(reinterpret_cast<const uint8_t*>(Request.data()), Request.size(), Reply,
                         sizeof(Reply));
  // Without this second the next request would be answered from the earlier refresh. With it, the
  // request refreshes the counts first, so they show the first request and not yet the second: 1,
  // not 2.
  Clock.Advance(1000);
  Agent->ProcessDatagram(reinterpret_cast<const uint8_t*>(Request.data()), Request.size(), Reply,
                         sizeof(Reply));
  EXPECT_EQ(AgentNumber(*Agent, {1, 3, 6, 1, 2, 1, 11, 1, 0}), 1);
  EXPECT_EQ(AgentNumber(*Agent, {1, 3, 6, 1, 2, 1, 11, 15, 0}), 1);
}

TEST_F(CorvalinSNMPServerTest, StaticObjectsOnceAndTheUptimes)
{
  Agent->RegisterStaticObjects();
  // The second call must add nothing; the count of 3 below would show duplicates.
  Agent->RegisterStaticObjects();
  EXPECT_EQ(AgentNames(*Agent, {1, 3, 6, 1, 2, 1, 55}).size(), 3u);
  EXPECT_EQ(AgentNumber(*Agent, {1, 3, 6, 1, 2, 1, 55, 1, 2, 0}), 64);
  Clock.Advance(4567);
  ASSERT_TRUE(Agent->RefreshNow());
  // 4567 ms are 456 whole hundredths of a second; the remainder is dropped.
  EXPECT_EQ(AgentNumber(*Agent, {1, 3, 6, 1, 2, 1, 1, 3, 0}), 456);
  EXPECT_EQ(AgentValue(*Agent, {1, 3, 6, 1, 4, 1, 32473, 1, 1, 6, 0})->ValueType, stTimeTicks);
}

TEST_F(CorvalinSNMPServerTest, IPAddressEntriesComeAndGoWholly)
{
  TCorvalinSNMPInterface LAN(*Agent, 1);
  TCorvalinSNMPIPAddrTable& Table = Agent->IPAddrTable();
  uint32_t A, B, Mask, Other;
  inet_pton(AF_INET, "192.168.10.1", &A);
  inet_pton(AF_INET, "192.168.10.7", &B);
  inet_pton(AF_INET, "255.255.255.0", &Mask);
  inet_pton(AF_INET, "255.255.0.0", &Other);
  Table.SetAddress(A, Mask, &LAN);
  // Setting a known address again replaces its mask and adds no entry, so Count stays at 2 with B.
  // B has no interface, which the table reports as index 0.
  Table.SetAddress(A, Other, &LAN);
  Table.SetAddress(B, Mask, nullptr);
  EXPECT_EQ(Table.Count(), 2);
  const std::vector<uint32_t> AEntry{1, 3, 6, 1, 2, 1, 4, 20, 1};
  // Builds a full object name: the table's entry, the column number, then the address as four
  // numbers, which is the row's index.
  auto Column = [&](uint32_t C, std::initializer_list<uint32_t> Address)
  {
    std::vector<uint32_t> Name = AEntry;
    Name.push_back(C);
    Name.insert(Name.end(), Address);
    return Name;
  };
  // Encoded bytes are the type (0x40, an IP address), the length 4 and the octets in network
  // order.
  EXPECT_EQ(AgentValue(*Agent, Column(1, {192, 168, 10, 1}))->Encoded,
            std::string("\x40\x04\xc0\xa8\x0a\x01", 6));
  EXPECT_EQ(AgentValue(*Agent, Column(3, {192, 168, 10, 1}))->Encoded,
            std::string("\x40\x04\xff\xff\x00\x00", 6));
  EXPECT_EQ(AgentNumber(*Agent, Column(2, {192, 168, 10, 1})), 1);
  EXPECT_EQ(AgentNumber(*Agent, Column(2, {192, 168, 10, 7})), 0);
  EXPECT_EQ(AgentNumber(*Agent, Column(5, {192, 168, 10, 1})), 65535);
  EXPECT_EQ(AgentNumber(*Agent, {1, 3, 6, 1, 2, 1, 4, 32, 1, 5, 2, 1, 4, 192, 168, 10, 1}), 2);
  ASSERT_TRUE(AgentValue(*Agent, {1, 3, 6, 1, 2, 1, 4, 34, 1, 5, 1, 4, 192, 168, 10, 1}));
  Table.RemoveAddress(A);
  // Removing an address that is already gone does nothing. The 5 names left are the five columns
  // of B's single row.
  Table.RemoveAddress(A);
  EXPECT_EQ(AgentNames(*Agent, {1, 3, 6, 1, 2, 1, 4, 20}).size(), 5u); // 192.168.10.7 stays
  EXPECT_TRUE(AgentNames(*Agent, {1, 3, 6, 1, 2, 1, 4, 34, 1, 5, 1, 4, 192, 168, 10, 1}).empty());
  EXPECT_TRUE(AgentNames(*Agent, {1, 3, 6, 1, 2, 1, 4, 32, 1, 5, 2, 1, 4, 192, 168, 10, 1}).empty());
  // An address starting with 0 keeps its four octets.
  uint32_t Zero;
  inet_pton(AF_INET, "0.0.1.2", &Zero);
  Table.SetAddress(Zero, Mask, nullptr);
  EXPECT_EQ(AgentValue(*Agent, Column(1, {0, 0, 1, 2}))->Encoded, std::string("\x40\x04\x00\x00\x01\x02", 6));
}

TEST_F(CorvalinSNMPServerTest, GroupsAreListedOnce)
{
  // The agent has groups of its own from the start, so the test compares with this count and not
  // with 0.
  const int32_t Before = Agent->GroupCount();
  TCorvalinSNMPInterface Row(*Agent, 5);
  Row.JoinAgent();
  EXPECT_EQ(Agent->GroupCount(), Before + 1);
  // A group that is already listed is refused with -1, and the removals below show that it was
  // held once: the first succeeds, the second finds nothing.
  EXPECT_EQ(Agent->AddGroup(Row), -1);
  EXPECT_TRUE(Agent->RemoveGroup(Row));
  EXPECT_FALSE(Agent->RemoveGroup(Row));
  EXPECT_EQ(Agent->GroupCount(), Before);
}

} // namespace
} // namespace corvalin
