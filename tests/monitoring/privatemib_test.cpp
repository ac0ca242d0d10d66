/*
 * Checks the rows of the private MIB: when their cells become visible, what a wrongly typed write
 * does, and how a list renumbers its rows. A row registers its cells with the agent under a table
 * name and its row index, and the tests read them back by name. A row list only refers to its
 * rows, yet it moves them to other indexes and unregisters them when it ends, so it has to end
 * before the rows do.
 */
#include "monitoring/corvalinsnmpserver.h"
#include "monitoring/privatemib.h"
#include "tests/monitoring/snmpagenttestsupport.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <memory>

namespace corvalin
{
namespace
{

using test::AgentNames;
using test::AgentNumber;
using test::AgentText;
using test::AgentValue;

// A row of a table with an index column, as tunnels and channels have.
class TTestRow : public TSNMPGroup
{
public:
  // The column types are set before the first value is written. Column 1 repeats the row index as
  // a value, which lets the tests see whether a move rewrites it.
  TTestRow(TCorvalinSNMPServer& Agent, int32_t Row)
      : TSNMPGroup(Agent, MakeSNMPOID(test::PrivateName({6, 2, 1})), Row)
  {
    SetIndexColumn(true);
    SetColumnCount(3);
    SetColumnType(1, stInteger);
    SetColumnType(2, stOctetString);
    SetColumnType(3, stCounter32);
    SetIntegerColumn(1, Row);
  }
};

class PrivateMIBTest : public ::testing::Test
{
protected:
  TCorvalinSNMPServer Agent{0, 0, 0, "public"};
};

TEST_F(PrivateMIBTest, NewRowsShowIntegerAndTextColumnsAtOnceAndOtherTypesOnceSet)
{
  TvpnRouterInformation Information(Agent);
  // Column 6 (the uptime) is the agent's refresh's to write.
  EXPECT_EQ(AgentNames(Agent, test::PrivateName({1, 6})).size(), 1u);
  EXPECT_EQ(AgentNames(Agent, test::PrivateName({1})).size(), 7u);
  EXPECT_EQ(AgentText(Agent, test::PrivateName({1, 1, 0})), "");
  Information.SetStringColumn(2, "01-10020-00-00042");
  EXPECT_EQ(AgentText(Agent, test::PrivateName({1, 2, 0})), "01-10020-00-00042");

  TvpnRouterInterfaceInformation Port(Agent, 2);
  EXPECT_EQ(AgentNumber(Agent, test::PrivateName({4, 1, 0})), 1);
  EXPECT_EQ(AgentNumber(Agent, test::PrivateName({4, 2, 1, 1, 2})), 2);
  EXPECT_FALSE(AgentValue(Agent, test::PrivateName({4, 2, 1, 7, 2})));
  EXPECT_FALSE(AgentValue(Agent, test::PrivateName({4, 2, 1, 20, 2})));
  Port.SetColumnValue(7, 123456);
  EXPECT_EQ(AgentValue(Agent, test::PrivateName({4, 2, 1, 7, 2}))->ValueType, stCounter32);
  // Column 7 is among these 19 names only because it was set just above.
  EXPECT_EQ(AgentNames(Agent, test::PrivateName({4, 2, 1})).size(), 19u);

  TvpnRouterHealthInformation Health(Agent);
  EXPECT_EQ(AgentNames(Agent, test::PrivateName({2})).size(), 6u);
}

TEST_F(PrivateMIBTest, ATextColumnRefusesANumberWithAnInternalError)
{
  test::TCaptureLog Log;
  TTestRow Row(Agent, 300);
  Row.SetStringColumn(2, "dsl");
  // The refused write returns false, logs the row's class and the column number (2, not the row
  // index 300), and leaves the old text in place.
  EXPECT_FALSE(Row.SetColumnValue(2, 7));
  EXPECT_TRUE(Log.Contains("E2367E238A23CD13"));
  EXPECT_TRUE(Log.Contains("SNMP error TTestRow Index 2"));
  EXPECT_EQ(AgentText(Agent, test::PrivateName({6, 2, 1, 2, 300})), "dsl");
}

TEST_F(PrivateMIBTest, RemovingARowMovesTheRowsBehindItDown)
{
  // The list holds the rows without owning them: it ends before they do.
  std::vector<std::unique_ptr<TTestRow>> Rows;
  TSNMPGroupList List;
  for (int32_t Row = 100; Row <= 103; ++Row)
  {
    Rows.push_back(std::make_unique<TTestRow>(Agent, Row));
    // The text keeps the row's first index, so a cell shows which row has moved into it.
    Rows.back()->SetStringColumn(2, "c" + std::to_string(Row));
    List.Add(*Rows.back());
  }
  List.Add(*Rows[0]); // listed once
  EXPECT_EQ(List.Count(), 4);
  // The row gives up index 101 before the row behind it moves there.
  Rows[1]->Unregister();
  List.Remove(*Rows[1], true);
  // 102 becomes 101 and 103 becomes 102, with the index column following, so nothing is left at
  // 103.
  EXPECT_EQ(Rows[2]->RowIndex(), 101);
  EXPECT_EQ(Rows[3]->RowIndex(), 102);
  EXPECT_EQ(AgentText(Agent, test::PrivateName({6, 2, 1, 2, 101})), "c102");
  EXPECT_EQ(AgentText(Agent, test::PrivateName({6, 2, 1, 2, 102})), "c103");
  EXPECT_EQ(AgentNumber(Agent, test::PrivateName({6, 2, 1, 1, 102})), 102);
  EXPECT_FALSE(AgentValue(Agent, test::PrivateName({6, 2, 1, 2, 103})));
  List.Remove(*Rows[1], true); // not listed: nothing
  EXPECT_EQ(List.Count(), 3);

  // Re-basing gives position p the index base + p.
  List.SetBaseIndex(500);
  EXPECT_EQ(AgentText(Agent, test::PrivateName({6, 2, 1, 2, 500})), "c100");
  EXPECT_EQ(AgentText(Agent, test::PrivateName({6, 2, 1, 2, 502})), "c103");
  EXPECT_EQ(AgentNumber(Agent, test::PrivateName({6, 2, 1, 1, 501})), 501);
  // Three rows with two cells each: the counter in column 3 was never set and stays hidden.
  EXPECT_EQ(AgentNames(Agent, test::PrivateName({6, 2, 1})).size(), 6u);
}

TEST_F(PrivateMIBTest, AnUnregisteredRowStaysGone)
{
  {
    TTestRow Row(Agent, 7);
    TSNMPGroupList List;
    List.Add(Row);
    // Setting the counter adds the third name to the index and text cells, which show from the
    // start.
    Row.SetColumnValue(3, 5);
    EXPECT_EQ(AgentNames(Agent, test::PrivateName({6, 2, 1})).size(), 3u);
    // The list's end unregisters its rows first.
  }
  EXPECT_TRUE(AgentNames(Agent, test::PrivateName({6, 2, 1})).empty());
  TTestRow Row(Agent, 8);
  Row.Unregister();
  // A late write is refused and must not bring the row's cells back.
  EXPECT_FALSE(Row.SetStringColumn(2, "late"));
  EXPECT_TRUE(AgentNames(Agent, test::PrivateName({6, 2, 1})).empty());
}

} // namespace
} // namespace corvalin
