/*
 * Checks that the SNMP rows of tunnels and channels show the same state as the objects they belong
 * to. A test adds a tunnel to a list wired to an SNMP table, takes its interface, tunnel or
 * channel row, calls setters on the tunnel or channel and reads the row's numbered columns.
 * Setters write through to the rows at once, while the traffic counters are read from the traffic
 * totals by Refresh. Channel rows depend on the tunnel's row, so they appear when the tunnel has
 * been loaded, and they are renumbered from 1 when a channel goes.
 */
#include "tests/support/capturelog.h"
#include "tests/tunnels/tunnelfixture.h"
#include "tunnels/targettraffictotals.h"
#include "tunnels/tunnel.h"
#include "tunnels/tunnelsnmprows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalin::test
{

namespace
{

class TunnelSNMPRowsTest : public ::testing::Test
{
protected:
  TunnelSNMPRowsTest()
  {
    TTunnelEnvironment Environment;
    Environment.RouteTargets = &Targets;
    // The table is what makes the list keep rows; TTunnelFixture sets none, and its tunnels have
    // no rows.
    Environment.SNMP = &Table;
    Environment.Traffic = &Traffic;
    // Disabling, deleting and the like may pause; here the pause returns at once and is not
    // recorded.
    Environment.Sleep = [](int32_t) {};
    List = std::make_unique<TTunnelList>(std::move(Environment));
    List->Loaded();
  }

  TTunnel& AddTunnel(const std::string& Name, std::initializer_list<const char*> Channels = {})
  {
    auto& Tunnel = *static_cast<TTunnel*>(List->AddNewItem(Name, true));
    Tunnel.Setpassword("secret");
    for (const char* Channel : Channels)
      Tunnel.GetTunnelChannelList()->AddNewItem(Channel, true);
    return Tunnel;
  }
  static TTunnelChannel& Channel(TTunnel& Tunnel, const std::string& Name)
  {
    return *Tunnel.GetTunnelChannelList()->FindChannel(Name);
  }
  static std::vector<std::string> ChannelNames(const TSNMPTunnelRow& Row)
  {
    std::vector<std::string> Names;
    for (int32_t I = 1; I <= Row.ChannelRowCount(); ++I)
    {
      // Channel rows are numbered from 1 without gaps, and column 1 has to repeat the row's
      // number, so every caller of this helper checks the numbering too.
      EXPECT_EQ(Row.ChannelRow(I)->GetIntegerColumn(1), I);
      Names.push_back(Row.ChannelRow(I)->GetStringColumn(2));
    }
    return Names;
  }

  TFakeRouteTargets Targets;
  TTunnelSNMPTable Table;
  TTargetTrafficTotals Traffic;
  // Declared last so that the list goes first, while the table and the totals its environment
  // points to still exist.
  std::unique_ptr<TTunnelList> List;
};

} // namespace

TEST_F(TunnelSNMPRowsTest, ATunnelsRowsFollowItsState)
{
  TTunnel& Tunnel = AddTunnel("Lyon", {"dsl", "lte"});
  // Both pointers are taken once and read throughout the test, so the rows have to be updated in
  // place and not replaced by new ones.
  const TSNMPInterfaceRow* Interface = Tunnel.GetSNMPInterfaceRow();
  const TSNMPTunnelRow* Row = Tunnel.GetSNMPTunnelRow();
  ASSERT_NE(Interface, nullptr);
  ASSERT_NE(Row, nullptr);
  // Interface numbers lie 999 above the tunnel's ID: ID 1 becomes interface 1000.
  EXPECT_EQ(Interface->GetIfIndex(), Tunnel.GetSNMPID() + 999);
  EXPECT_EQ(Interface->GetIfDescr(), "Tunnel - Lyon");
  // As usual for SNMP interfaces, 1 is up and 2 is down, for the operational and the
  // administrative status alike.
  EXPECT_EQ(Interface->GetOperStatus(), 2);
  EXPECT_EQ(Row->GetIndex(), Tunnel.GetSNMPID());
  EXPECT_EQ(Row->GetIntegerColumn(1), Tunnel.GetSNMPID());
  EXPECT_EQ(Row->GetStringColumn(2), "Lyon");
  EXPECT_EQ(Row->GetIntegerColumn(4), 0);
  EXPECT_EQ(ChannelNames(*Row), (std::vector<std::string>{"dsl", "lte"}));
  EXPECT_EQ(Table.InterfaceRowCount(), 1);
  EXPECT_EQ(Table.TunnelRowCount(), 1);

  Tunnel.Setenabled(false);
  EXPECT_EQ(Interface->GetAdminStatus(), 2);
  EXPECT_EQ(Row->GetIntegerColumn(3), 2);
  Tunnel.Setenabled(true);
  EXPECT_EQ(Interface->GetAdminStatus(), 1);
  EXPECT_EQ(Row->GetIntegerColumn(3), 1);

  const int32_t ChangesBefore = Interface->GetLastChangeCount();
  Tunnel.SetConnected(true);
  Tunnel.SetRemoteSerial("01-10020-00-00042");
  EXPECT_EQ(Interface->GetOperStatus(), 1);
  // Connecting counts as one change of the interface; setting the peer's serial adds none.
  EXPECT_EQ(Interface->GetLastChangeCount(), ChangesBefore + 1);
  EXPECT_EQ(Row->GetIntegerColumn(4), 1);
  EXPECT_EQ(Row->GetStringColumn(11), "01-10020-00-00042");
  Tunnel.SetConnected(false); // forgets the peer through its setter
  EXPECT_EQ(Row->GetIntegerColumn(4), 0);
  EXPECT_EQ(Row->GetStringColumn(11), "");

  Tunnel.SetTunnelName("Lyon 2");
  EXPECT_EQ(Interface->GetIfDescr(), "Tunnel - Lyon 2");
  EXPECT_EQ(Row->GetStringColumn(2), "Lyon 2");

  // Deleting the tunnel takes its rows away.
  Tunnel.Setenabled(false);
  List->DeleteItem("Lyon 2", true);
  EXPECT_EQ(Table.InterfaceRowCount(), 0);
  EXPECT_EQ(Table.TunnelRowCount(), 0);
}

TEST_F(TunnelSNMPRowsTest, AChannelsRowFollowsItsMeasurements)
{
  TTunnel& Tunnel = AddTunnel("Nantes", {"dsl"});
  TTunnelChannel& Dsl = Channel(Tunnel, "dsl");
  // The reference is kept for the whole test, so status changes and the rename at the end have to
  // reach this same row.
  const TSNMPChannelRow& Row = *Dsl.GetSNMPRow();
  EXPECT_EQ(Row.GetIntegerColumn(11), Tunnel.GetSNMPID());
  EXPECT_EQ(Row.GetIntegerColumn(13), 1);
  EXPECT_EQ(Row.GetIntegerColumn(3), 1); // hub tunnel: enabled
  EXPECT_EQ(Row.GetIntegerColumn(12), 0);
  // A channel without a measurement counts as fully stable.
  EXPECT_EQ(Row.GetIntegerColumn(15), 100);

  // Column 4 has numbers of its own. Each status is pinned here, so that a change to
  // TChannelStatus cannot alter what the column shows unnoticed.
  const struct
  {
    TChannelStatus Status;
    int64_t Value;
  } Statuses[] = {
      {csConnecting, 2}, {csConnectedPingTest, 4}, {csConnectedPingTestWait, 5},
      {csConnected, 1},  {csConnectedTooSlow, 6},  {csConnectedStalled, 7},
      {csError, 8},      {csDisconnecting, 3},     {csDisconnected, 0},
  };
  for (const auto& Case : Statuses)
  {
    Dsl.SetStatus(Case.Status);
    EXPECT_EQ(Row.GetIntegerColumn(4), Case.Value) << ChannelStatusText(Case.Status);
  }

  Dsl.SetMaxBandwidthToWAN(8000);
  Dsl.SetMaxBandwidthFromWAN(16000);
  Dsl.SetCurrentBandwidthToWAN(700);
  Dsl.SetCurrentBandwidthFromWAN(900);
  Dsl.Setbackup(true);
  Dsl.Setenabled(false);
  // Column 15 shows 60 after this single sample, so it carries the sample itself. GetLinkStability
  // follows slowly: in the list's tests it takes 17 zero samples to bring it to 75.
  Dsl.SetPacketLossAndLinkStability(3, 60);
  // A disabled channel shows 2 in column 3 and not 0, as the administrative status of an interface
  // does.
  const std::pair<int32_t, int64_t> Columns[] = {{5, 8000}, {6, 16000}, {7, 700}, {8, 900},
                                                 {12, 1},   {3, 2},     {14, 3},  {15, 60}};
  for (auto [Column, Value] : Columns)
    EXPECT_EQ(Row.GetIntegerColumn(Column), Value) << "column " << Column;
  Dsl.SetChannelName("adsl");
  EXPECT_EQ(Row.GetStringColumn(2), "adsl");
}

// The tick sets both current bandwidths at every pass, mostly to the value
// they hold: the row must still show every change, repeated values, a
// return to 0, and what changed while the channel had no row.
TEST_F(TunnelSNMPRowsTest, AChannelsCurrentBandwidthColumnsFollowEveryChange)
{
  TTunnel& Tunnel = AddTunnel("Nantes", {"dsl"});
  TTunnelChannel& Dsl = Channel(Tunnel, "dsl");
  ASSERT_NE(Dsl.GetSNMPRow(), nullptr);
  // The steps run in order on one channel. In the ninth, 1234 and 5678 are set while there is no
  // row, so the new row has to take them from the channel; the tenth sets the same values again
  // and must not lose them. The eleventh does the same with a return to 0.
  const struct
  {
    uint32_t ToWAN;
    uint32_t FromWAN;
    bool WithoutRow; // set while the row is away, which comes back after
  } Steps[] = {{0, 0, false},          {700, 0, false},        {700, 0, false}, {700, 900, false},
               {0, 900, false},        {0, 0, false},          {0, 0, false},   {1, 2, false},
               {1234, 5678, true},     {1234, 5678, false},    {0, 0, true},    {0, 0, false},
               {UINT32_MAX, 3, false}, {UINT32_MAX, 3, false}, {4, 3, false}};
  for (const auto& Step : Steps)
  {
    if (Step.WithoutRow)
      Dsl.RemoveSNMPRow();
    Dsl.SetCurrentBandwidthToWAN(Step.ToWAN);
    Dsl.SetCurrentBandwidthFromWAN(Step.FromWAN);
    if (Step.WithoutRow)
    {
      EXPECT_EQ(Dsl.GetSNMPRow(), nullptr);
      // The new row is made after both setters have run, so nothing but the channel itself can
      // supply the values.
      Dsl.CreateSNMPRow();
    }
    // Fetched anew at each step, because the row from the step before may have been removed.
    const TSNMPChannelRow* Row = Dsl.GetSNMPRow();
    ASSERT_NE(Row, nullptr);
    // The column is wider than the bandwidth, so UINT32_MAX has to show as 4294967295 and not as
    // -1.
    EXPECT_EQ(Row->GetIntegerColumn(7), int64_t(Step.ToWAN)) << Step.ToWAN << " " << Step.FromWAN;
    EXPECT_EQ(Row->GetIntegerColumn(8), int64_t(Step.FromWAN)) << Step.ToWAN << " " << Step.FromWAN;
  }
}

// Columns are stored only when their value changes: every change, back
// to an earlier value, to the same value, and from a text to the integer
// it reads as, must still show.
TEST(TunnelSNMPRows, AColumnShowsEveryChangeOfValueAndKind)
{
  TSNMPChannelRow Row(1);
  struct TStep
  {
    bool Text;
    int64_t Integer;
    const char* String;
  } steps[] = {{false, 0, ""}, {false, 700, ""}, {false, 700, ""}, {false, 0, ""},  {true, 0, "dsl"},
               {false, 0, ""}, {true, 0, ""},    {false, 0, ""},   {false, -1, ""}, {false, 1 << 30, ""}};
  for (const TStep& step : steps)
  {
    // The kind of value counts as well as the value. After "dsl" the column is set to the integer
    // 0; a comparison of the integers alone could take that for no change and leave the text
    // standing.
    if (step.Text)
      Row.SetStringColumn(7, step.String);
    else
      Row.SetIntegerColumn(7, step.Integer);
    EXPECT_EQ(Row.IsStringColumn(7), step.Text) << step.Integer << " " << step.String;
    if (step.Text)
      EXPECT_EQ(Row.GetStringColumn(7), step.String);
    else
      EXPECT_EQ(Row.GetIntegerColumn(7), step.Integer);
  }
  // Outside the row: ignored either way.
  Row.SetIntegerColumn(16, 5);
  // Column 15 is the last one, so 16 is the first number outside. Reading it gives 0 and touches
  // no other column.
  EXPECT_EQ(Row.GetIntegerColumn(16), 0);
}

TEST_F(TunnelSNMPRowsTest, RowsBehindADeletedChannelMoveDown)
{
  TTunnel& Tunnel = AddTunnel("Metz", {"a", "b", "c"});
  TTunnelChannelList& Channels = *Tunnel.GetTunnelChannelList();
  Channel(Tunnel, "a").Setenabled(false);
  Channels.DeleteItem("a", true);
  const TSNMPTunnelRow& Row = *Tunnel.GetSNMPTunnelRow();
  EXPECT_EQ(ChannelNames(Row), (std::vector<std::string>{"b", "c"}));
  // "c" was row 3 and moves to 2, in its own row object as well as in the tunnel's list, so the
  // two must be renumbered together.
  EXPECT_EQ(Channel(Tunnel, "c").GetSNMPRow()->GetIndex(), 2);
  // A new channel takes the number after the last row, here 3, which the move has freed.
  Channels.AddNewItem("d", true);
  EXPECT_EQ(ChannelNames(Row), (std::vector<std::string>{"b", "c", "d"}));
}

TEST_F(TunnelSNMPRowsTest, ChannelRowsWaitForTheTunnelsRows)
{
  // As while the configuration loads: the tunnel exists, its rows not yet.
  auto& Tunnel = static_cast<TTunnel&>(*List->Add());
  Tunnel.SetTunnelName("Brest");
  Tunnel.GetTunnelChannelList()->AddNewItem("dsl", true);
  TTunnelChannel& Dsl = Channel(Tunnel, "dsl");
  EXPECT_EQ(Dsl.GetSNMPRow(), nullptr);
  {
    TCaptureLog Captured;
    // With a table but no tunnel row to hang the channel's row on, the call logs a message and
    // leaves the channel without a row.
    Dsl.CreateSNMPRow();
    EXPECT_TRUE(Captured.Contains("Cannot create SNMP infos for channel 'dsl' at this point."));
  }
  // Starts a fresh capture before Loaded, which has to create the tunnel's row before those of its
  // channels; the other order would log the message from above.
  TCaptureLog Quiet;
  Tunnel.Loaded();
  ASSERT_NE(Dsl.GetSNMPRow(), nullptr);
  EXPECT_EQ(ChannelNames(*Tunnel.GetSNMPTunnelRow()), (std::vector<std::string>{"dsl"}));
  Tunnel.Loaded(); // once only
  EXPECT_EQ(Table.TunnelRowCount(), 1);
  EXPECT_FALSE(Quiet.Contains("Cannot create SNMP infos"));
}

TEST_F(TunnelSNMPRowsTest, TheAgentsRefreshReadsTrafficAndBandwidth)
{
  TTunnel& Tunnel = AddTunnel("Lille", {"dsl", "lte"});
  // The first argument is the target the traffic comes from, the second the one it goes to. What
  // comes from the tunnel's target counts as the interface's input, what goes to it as output.
  Traffic.CountTraffic(Tunnel.GetRoutingTargetID(), 1, 0, 5000, 5);
  Traffic.CountTraffic(1, Tunnel.GetRoutingTargetID(), 0, 3000, 3);
  Traffic.CountDropped(Tunnel.GetRoutingTargetID(), 2);
  Channel(Tunnel, "dsl").SetCurrentBandwidthToWAN(100);
  Channel(Tunnel, "lte").SetCurrentBandwidthToWAN(250);
  Channel(Tunnel, "lte").SetCurrentBandwidthFromWAN(40);
  int32_t Visited = 0;
  Table.ForEachInterfaceRow(
      [&](const TSNMPInterfaceRow& Interface)
      {
        // The counters are brought up to date by this call, so it has to come before the reads.
        Interface.Refresh();
        ++Visited;
        EXPECT_EQ(Interface.GetInOctets(), 5000u);
        EXPECT_EQ(Interface.GetOutOctets(), 3000u);
        EXPECT_EQ(Interface.GetInUcastPkts(), 5u);
        EXPECT_EQ(Interface.GetOutUcastPkts(), 3u);
        EXPECT_EQ(Interface.GetOutDiscards(), 2u);
      });
  // Without this check the test would pass if the table had no row and the expectations above
  // never ran.
  EXPECT_EQ(Visited, 1);
  const TSNMPTunnelRow& Row = *Tunnel.GetSNMPTunnelRow();
  // The tunnel's row adds up its channels: 100 + 250 gives the 350 in column 7, and 0 + 40 the 40
  // in column 8. Column 9 is the traffic to the tunnel's target, column 10 the traffic from it.
  const std::pair<int32_t, int64_t> Columns[] = {{9, 3000}, {10, 5000}, {7, 350}, {8, 40}, {5, 0}, {6, 0}};
  for (auto [Column, Value] : Columns)
    EXPECT_EQ(Row.GetIntegerColumn(Column), Value) << "column " << Column;
}

TEST(TunnelSNMPRows, ClientTunnelsAndListsWithoutATableKeepNoRows)
{
  TTunnelFixture Fixture; // no SNMP table
  TTunnel& Tunnel = Fixture.AddTunnel("Rouen", {"dsl"});
  TCaptureLog Captured;
  // Without a table there is nothing to report, so this stays silent, unlike the same call on a
  // tunnel that still waits for its row.
  Fixture.Channel(Tunnel, "dsl").CreateSNMPRow();
  EXPECT_EQ(Tunnel.GetSNMPTunnelRow(), nullptr);
  EXPECT_EQ(Fixture.Channel(Tunnel, "dsl").GetSNMPRow(), nullptr);
  EXPECT_FALSE(Captured.Contains("Cannot create SNMP infos"));
}

} // namespace corvalin::test
