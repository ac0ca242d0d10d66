#include "config/productcodes.h"
#include "tests/support/capturelog.h"
#include "tests/tunnels/tunnelfixture.h"
#include "tunnels/modelcapacity.h"
#include "tunnels/tunnel.h"

#include <gtest/gtest.h>

namespace corvalin::test
{

TEST(ModelCapacity, KnownModelsHaveTheConfiguredCapacity)
{
  const struct
  {
    uint8_t Model;
    int32_t Configured;
    int32_t MBit;
  } Cases[] = {
      {0, 1000, 0},     // unknown model: no capacity, lowers no limit
      {1, 1000, 1000},  // the first known model
      {2, 250, 250},    // the setting, not a built-in figure
      {38, 1000, 1000}, // the last entry of the model table
      {39, 1000, 0},    // past the table
      {255, 1000, 0},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(ModelCapacityMBit(Case.Model, Case.Configured), Case.MBit) << int(Case.Model);
}

TEST(ModelCapacity, TheRunningDaemonsListCapsWithTheSetting)
{
  // As in the daemon: no injected table, an unknown own model.
  TTunnelList List{TTunnelEnvironment{}};
  List.Loaded();
  EXPECT_EQ(List.GetBondingCapacity(), DefaultBondingCapacityMBit);
  EXPECT_EQ(List.GetRemainingRouterCapacity(), 1000000);

  auto& Tunnel = *static_cast<TTunnel*>(List.AddNewItem("hub", true));
  Tunnel.GetTunnelChannelList()->AddNewItem("dsl", true);
  Tunnel.SetBandwidthCapToWAN(20000);
  Tunnel.UpdateChannelBandwidthTotals();
  EXPECT_EQ(Tunnel.GetRemainingCappedBandwidthToWAN(), 20000);
  EXPECT_EQ(Tunnel.GetRemainingCappedBandwidthFromWAN(), 1000000);

  {
    TCaptureLog Captured;
    List.SetBondingCapacity(0);
    List.SetBondingCapacity(100001);
    EXPECT_EQ(List.GetBondingCapacity(), DefaultBondingCapacityMBit);
    EXPECT_TRUE(
        Captured.Contains("The bonding capacity must lie between 1 and 100000 MBit/s; 0 is not taken."));
  }
  List.TakeTotalsChanged();
  List.SetBondingCapacity(300);
  EXPECT_EQ(List.GetRemainingRouterCapacity(), 300000);
  EXPECT_TRUE(List.TakeTotalsChanged());

  // A peer of a known model is taken to have the same capacity; an unknown
  // one has none.
  const std::string KnownSerial = std::string(DefaultProductCode) + "-00-00001";
  ASSERT_NE(ModelIndexFromProductCode(ProductCodeFromSerial(KnownSerial)), 0);
  Tunnel.SetRemoteSerial(KnownSerial);
  EXPECT_EQ(Tunnel.GetRemoteCapacity(), 300000);
  Tunnel.SetRemoteSerial("99-99999-00-00001");
  EXPECT_EQ(Tunnel.GetRemoteCapacity(), 0);
  Tunnel.UpdateChannelBandwidthTotals();
  EXPECT_EQ(Tunnel.GetRemainingCappedBandwidthFromWAN(), 300000);
}

} // namespace corvalin::test
