/*
 * Sends LAN records and interface states through their two managers and checks what the feed makes
 * of them in the LAN networks. A change travels in three steps: a client publishes it, Run() lets
 * both managers process their requests, and ProcessIncoming() applies what arrived to
 * FLAN.Networks. Skip one of the later steps and the networks still show their former state. The
 * last test needs no manager and checks only how one record is converted.
 */
#include "routingcore/lannetworkfeed.h"

#include "foundation/interfacenotification.h"
#include "foundation/sharedlistmanager.h"
#include "tests/routingcore/lantestnetworks.h"

#include <gtest/gtest.h>

#include <cstring>

namespace corvalin::test
{
namespace
{

TLANRecord Alias(const char* Address, const char* Network, const char* Last, uint16_t VLAN)
{
  TLANRecord r{};
  r.Kind = lrIPv4Alias;
  StrToAddress(Address, r.Address);
  StrToAddress(Network, r.Network);
  StrToAddress("255.255.255.0", r.Mask);
  StrToAddress(Last, r.LastAddress);
  r.VLANId = VLAN;
  return r;
}

// The managers run by hand; nobody waits for them.
class LANNetworkFeedTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    FLANList.SetUnsubscribeTimeout(10);
    FInterfaces.SetUnsubscribeTimeout(10);
  }
  void Run()
  {
    FLANList.ProcessRequests();
    FInterfaces.ProcessRequests();
  }
  int32_t Publish(const TLANRecord& Record)
  {
    int32_t id = 0;
    void* item = FPublisher.NewItem(id);
    std::memcpy(item, &Record, sizeof(Record));
    // The record has to be complete before this call announces it to subscribers. The id is what a
    // later DeleteItem needs.
    FPublisher.PublishItem(id);
    return id;
  }

  TTestLAN FLAN;
  TSharedListManager FLANList{LANSharedListItemSize, 8, LANSharedListName};
  TInterfaceNotificationManager FInterfaces;
  TSharedMessageClient FPublisher{&FLANList};
  TInterfaceNotificationClient FInterfacePublisher{&FInterfaces, true};
  // Declared last and so destroyed first, while the managers and networks it was given still
  // exist.
  TLANNetworkFeed FFeed{FLAN.Networks, &FLANList, &FInterfaces};
};

TEST_F(LANNetworkFeedTest, RecordsAndFlagsReachTheLANNetworks)
{
  const uint32_t alias = IPv4Of("10.1.0.1");
  Publish(Alias("10.1.0.1", "10.1.0.0", "10.1.0.255", 10));
  // Sent, like the alias, before the feed subscribes: a late subscriber must still receive what is
  // already there.
  FInterfacePublisher.NotifyInterfaceUp(7, LANInterfaceAttribute, LANFlagAllowRouteBack | LANFlagRouteFilter);
  FFeed.Subscribe(0);
  EXPECT_FALSE(FLAN.Networks.IsRouterOwnIPv4(alias)) << "nothing before the managers ran";

  Run();
  FFeed.ProcessIncoming();
  EXPECT_TRUE(FLAN.Networks.IsRouterOwnIPv4(alias)) << "the published record arrives as an addition";
  EXPECT_NE(nullptr, FLAN.Networks.RouteCache(10));
  EXPECT_TRUE(FLAN.Networks.AllowRouteBack());
  EXPECT_TRUE(FLAN.Networks.RouteFilter());

  FInterfacePublisher.NotifyInterfaceUp(7, LANInterfaceAttribute, LANFlagLogRouteBackDrops);
  const int32_t second = Publish(Alias("10.2.0.1", "10.2.0.0", "10.2.0.255", 0));
  Run();
  FFeed.ProcessIncoming();
  EXPECT_FALSE(FLAN.Networks.AllowRouteBack()) << "a replaced record carries the new flags";
  EXPECT_TRUE(FLAN.Networks.LogRouteBackDrops());
  EXPECT_TRUE(FLAN.Networks.IsRouterOwnIPv4(IPv4Of("10.2.0.1")));

  // Only the second alias goes, so the first must survive the removal.
  FPublisher.DeleteItem(second);
  Run();
  FFeed.ProcessIncoming();
  EXPECT_FALSE(FLAN.Networks.IsRouterOwnIPv4(IPv4Of("10.2.0.1")));
  EXPECT_TRUE(FLAN.Networks.IsRouterOwnIPv4(alias));
}

TEST(LANNetworkRecord, BecomesTheRoutingCoresEntry)
{
  TLANRecord r = Alias("10.1.0.0", "10.1.0.0", "10.1.0.255", 12);
  StrToAddress("10.1.0.254", r.Gateway);
  r.NetworkAddress = 1;
  const TLANNetworkEntry e = LANNetworkEntryOf(r);
  EXPECT_EQ(lkIPv4Alias, e.Kind);
  EXPECT_EQ(r.Address, e.Address);
  EXPECT_EQ(r.Network, e.Network);
  EXPECT_EQ(r.Mask, e.Mask);
  EXPECT_EQ(r.LastAddress, e.Broadcast);
  EXPECT_EQ(r.Gateway, e.Gateway);
  EXPECT_EQ(12, e.VLANID);
  EXPECT_TRUE(e.NetworkOnly);
}

} // namespace
} // namespace corvalin::test
