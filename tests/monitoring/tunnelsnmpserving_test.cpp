/*
 * Checks what an SNMP agent answers for tunnels, channels and network interfaces held in a row
 * table. A test fills the fixture's table, constructs the serving object over agent and table,
 * calls RefreshNow and reads cells by numeric OID. Later edits to the table are followed by
 * another RefreshNow before the agent is read again.
 */
#include "monitoring/corvalinsnmpserver.h"
#include "monitoring/tunnelsnmpserving.h"
#include "tests/monitoring/snmpagenttestsupport.h"
#include "tunnels/tunnelsnmprows.h"

#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

using test::AgentNames;
using test::AgentNumber;
using test::AgentText;
using test::AgentValue;

// Row is the tunnel's ID: TunnelColumn(2, 3) ends in 2.3 and reads the name of tunnel 3.
std::vector<uint32_t> TunnelColumn(uint32_t Column, uint32_t Row)
{
  return {1, 3, 6, 1, 4, 1, 32473, 1, 5, 2, 1, Column, Row};
}

// Row comes from the tunnel and the channel's position in it: the channels of tunnel 3 sit at 300,
// 301 and 302.
std::vector<uint32_t> ChannelColumn(uint32_t Column, uint32_t Row)
{
  return {1, 3, 6, 1, 4, 1, 32473, 1, 6, 2, 1, Column, Row};
}

// Both counts are scalars, so their OIDs end in instance 0 instead of a column and a row.
const std::vector<uint32_t> TunnelCount{1, 3, 6, 1, 4, 1, 32473, 1, 5, 1, 0};
const std::vector<uint32_t> ChannelCount{1, 3, 6, 1, 4, 1, 32473, 1, 6, 1, 0};

class TunnelSNMPServingTest : public ::testing::Test
{
protected:
  // A tunnel with SNMPID 3 as the tunnel model makes it.
  TSNMPTunnelRow& AddTunnel(int32_t ID, const std::string& Name, std::initializer_list<const char*> Channels)
  {
    // Tunnel 1 gets interface index 1000, the last number of the interface OIDs read below.
    TSNMPInterfaceRow& Interface = Table.AddInterfaceRow(ID + 999);
    Interface.SetIfDescr("Tunnel - " + Name);
    Interface.SetAdminStatus(1);
    TSNMPTunnelRow& Row = Table.AddTunnelRow(ID);
    Row.SetIntegerColumn(1, ID);
    Row.SetStringColumn(2, Name);
    Row.SetIntegerColumn(3, 1);
    Row.SetStringColumn(11, "");
    for (const char* Channel : Channels)
    {
      TSNMPChannelRow& ChannelRow = Row.AddChannelRow();
      ChannelRow.SetIntegerColumn(1, ChannelRow.GetIndex());
      ChannelRow.SetStringColumn(2, Channel);
      // The owning tunnel's ID, which leads from a channel row back to its tunnel.
      ChannelRow.SetIntegerColumn(11, ID);
      ChannelRow.SetIntegerColumn(13, 1);
    }
    return Row;
  }

  TTunnelSNMPTable Table;
  TCorvalinSNMPServer Agent{0, 0, 0, "public"};
};

TEST_F(TunnelSNMPServingTest, ATunnelWithTwoChannelsShowsItsRowsAndCounts)
{
  TSNMPTunnelRow& Row = AddTunnel(3, "Lyon", {"dsl", "lte"});
  // ChannelRow counts from 1, so 2 is "lte", served as row 301.
  const TSNMPChannelRow* Lte = Row.ChannelRow(2);
  const_cast<TSNMPChannelRow*>(Lte)->SetIntegerColumn(4, 1);
  // One more than 32 bits can hold: a Counter32 keeps the value modulo 2^32, so 4294967301 is read
  // as 5.
  Row.SetIntegerColumn(9, (int64_t{1} << 32) + 5);
  TTunnelSNMPServing Serving(Agent, Table);
  ASSERT_TRUE(Agent.RefreshNow());
  EXPECT_EQ(AgentText(Agent, TunnelColumn(2, 3)), "Lyon");
  EXPECT_EQ(AgentNumber(Agent, TunnelColumn(1, 3)), 3);
  EXPECT_EQ(AgentValue(Agent, TunnelColumn(9, 3))->ValueType, stCounter32);
  EXPECT_EQ(AgentNumber(Agent, TunnelColumn(9, 3)), 5);
  EXPECT_EQ(AgentText(Agent, ChannelColumn(2, 300)), "dsl");
  EXPECT_EQ(AgentText(Agent, ChannelColumn(2, 301)), "lte");
  EXPECT_EQ(AgentNumber(Agent, ChannelColumn(1, 301)), 301);
  EXPECT_EQ(AgentNumber(Agent, ChannelColumn(11, 300)), 3);
  EXPECT_EQ(AgentNumber(Agent, ChannelColumn(11, 301)), 3);
  EXPECT_EQ(AgentNumber(Agent, ChannelColumn(4, 301)), 1);
  EXPECT_FALSE(AgentValue(Agent, ChannelColumn(9, 300)));
  EXPECT_FALSE(AgentValue(Agent, ChannelColumn(10, 300)));
  EXPECT_EQ(AgentNumber(Agent, TunnelCount), 1);
  EXPECT_EQ(AgentNumber(Agent, ChannelCount), 2);
  // 13 names for each of the two channels. AddTunnel sets only four columns, so unset ones are
  // named too.
  EXPECT_EQ(AgentNames(Agent, {1, 3, 6, 1, 4, 1, 32473, 1, 6, 2, 1}).size(), 26u);
}

TEST_F(TunnelSNMPServingTest, RemovingTheFirstChannelRenumbersTheRowsBehindIt)
{
  TSNMPTunnelRow& Row = AddTunnel(3, "Lyon", {"a", "b", "c"});
  TTunnelSNMPServing Serving(Agent, Table);
  ASSERT_TRUE(Agent.RefreshNow());
  ASSERT_EQ(AgentText(Agent, ChannelColumn(2, 302)), "c");
  Row.RemoveChannelRow(Row.ChannelRow(1));
  ASSERT_TRUE(Agent.RefreshNow());
  EXPECT_EQ(AgentText(Agent, ChannelColumn(2, 300)), "b");
  EXPECT_EQ(AgentText(Agent, ChannelColumn(2, 301)), "c");
  // AddTunnel wrote this cell while "c" was third and the test doesn't write it again, yet it must
  // match the new row number.
  EXPECT_EQ(AgentNumber(Agent, ChannelColumn(1, 301)), 301);
  EXPECT_TRUE(AgentNames(Agent, ChannelColumn(2, 302)).empty());
  EXPECT_EQ(AgentNames(Agent, {1, 3, 6, 1, 4, 1, 32473, 1, 6, 2, 1}).size(), 26u);
  EXPECT_EQ(AgentNumber(Agent, ChannelCount), 2);
}

TEST_F(TunnelSNMPServingTest, InterfaceRowsMirrorTheTunnelsAndGoWithThem)
{
  TSNMPTunnelRow& Row = AddTunnel(1, "Lyon", {"dsl"});
  TSNMPInterfaceRow* Interface = nullptr;
  // The table holds a single interface row here, so the last one visited is the one wanted.
  Table.ForEachInterfaceRow([&](const TSNMPInterfaceRow& Found)
                            { Interface = const_cast<TSNMPInterfaceRow*>(&Found); });
  ASSERT_NE(Interface, nullptr);
  uint64_t InBytes = 1000;
  // InBytes is captured by reference, so assigning it later changes what the next refresh stores.
  Interface->SetOnRefresh([&] { Interface->SetInOctets(InBytes); });
  TTunnelSNMPServing Serving(Agent, Table);
  ASSERT_TRUE(Agent.RefreshNow());
  EXPECT_EQ(AgentNumber(Agent, test::IfNumberName), 1);
  EXPECT_EQ(AgentText(Agent, {1, 3, 6, 1, 2, 1, 2, 2, 1, 2, 1000}), "Tunnel - Lyon");
  EXPECT_EQ(AgentText(Agent, {1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 1, 1000}), "tun0");
  EXPECT_EQ(AgentNumber(Agent, {1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 6, 1000}), 1000);
  // ifOperStatus is 2 (down) until SetOperStatus is called, although AddTunnel has set the admin
  // status to 1.
  EXPECT_EQ(AgentNumber(Agent, {1, 3, 6, 1, 2, 1, 2, 2, 1, 8, 1000}), 2);
  // The refresh callback runs at every refresh: the counter grows.
  InBytes = (uint64_t{1} << 33) + 1;
  Interface->SetOperStatus(1);
  ASSERT_TRUE(Agent.RefreshNow());
  // The 64-bit counter shows 8589934593 in full, while the 32-bit column below wraps the same
  // value to 1.
  EXPECT_EQ(AgentNumber(Agent, {1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 6, 1000}), static_cast<int64_t>(InBytes));
  EXPECT_EQ(AgentNumber(Agent, {1, 3, 6, 1, 2, 1, 2, 2, 1, 10, 1000}), 1);
  EXPECT_EQ(AgentNumber(Agent, {1, 3, 6, 1, 2, 1, 2, 2, 1, 8, 1000}), 1);

  // Interface and tunnel rows are removed separately. Neither pointer may be used after this.
  Table.RemoveInterfaceRow(Interface);
  Table.RemoveTunnelRow(&Row);
  ASSERT_TRUE(Agent.RefreshNow());
  EXPECT_EQ(AgentNumber(Agent, test::IfNumberName), 0);
  EXPECT_TRUE(AgentNames(Agent, {1, 3, 6, 1, 2, 1, 2, 2}).empty());
  EXPECT_TRUE(AgentNames(Agent, {1, 3, 6, 1, 2, 1, 31}).empty());
  EXPECT_TRUE(AgentNames(Agent, {1, 3, 6, 1, 4, 1, 32473, 1, 5, 2}).empty());
  EXPECT_TRUE(AgentNames(Agent, {1, 3, 6, 1, 4, 1, 32473, 1, 6, 2}).empty());
  // With no rows left the counts still answer, with 0.
  EXPECT_EQ(AgentNumber(Agent, TunnelCount), 0);
  EXPECT_EQ(AgentNumber(Agent, ChannelCount), 0);
}

} // namespace
} // namespace corvalin
