#include "routingcore/arpresolver.h"

#include "tests/routingcore/fakearpsystem.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

namespace corvalin::test
{
namespace
{

// The ARP frame as the wire carries it, written out field by field.
std::vector<uint8_t> ExpectedFrame(const std::vector<uint8_t>& EthernetDestination, uint16_t Operation,
                                   const std::vector<uint8_t>& SenderMAC, std::vector<uint8_t> SenderIP,
                                   const std::vector<uint8_t>& TargetMAC, std::vector<uint8_t> TargetIP)
{
  std::vector<uint8_t> f = EthernetDestination;
  f.insert(f.end(), SenderMAC.begin(), SenderMAC.end());
  f.insert(f.end(), {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0, uint8_t(Operation)});
  f.insert(f.end(), SenderMAC.begin(), SenderMAC.end());
  f.insert(f.end(), SenderIP.begin(), SenderIP.end());
  f.insert(f.end(), TargetMAC.begin(), TargetMAC.end());
  f.insert(f.end(), TargetIP.begin(), TargetIP.end());
  return f;
}

const std::vector<uint8_t> Own = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
const std::vector<uint8_t> Broadcast(6, 0xFF);
const std::vector<uint8_t> Zero(6, 0);

class ARPResolverTest : public ::testing::Test
{
protected:
  void SetUp() override { FResolver.AddInterface("eth0"); }

  TFakeARPSystem FSystem;
  TARPResolver FResolver{FSystem};
  std::atomic<uint32_t> FTick{1000};
  TMinimalARPCache FCache{"eth0", FResolver, FTick};
};

TEST_F(ARPResolverTest, KnownAddressIsRefreshedAndCachedForTwoSeconds)
{
  FSystem.Kernel[IPv4Of("192.168.1.20")] = MACOf(0x20);
  TMACAddress mac{};
  ASSERT_TRUE(FCache.Lookup(IPv4Of("192.168.1.20"), mac));
  EXPECT_EQ(MACOf(0x20), mac);
  ASSERT_EQ(1u, FSystem.Sent.size());
  EXPECT_EQ(ExpectedFrame(Broadcast, 1, Own, {192, 168, 1, 1}, {2, 0, 0, 0, 0, 0x20}, {192, 168, 1, 20}),
            FSystem.Sent[0]);

  FTick += 19;
  EXPECT_TRUE(FCache.Lookup(IPv4Of("192.168.1.20"), mac));
  EXPECT_EQ(1u, FSystem.Sent.size()) << "fresh for 2 s: no request";
  FTick += 1;
  EXPECT_TRUE(FCache.Lookup(IPv4Of("192.168.1.20"), mac));
  EXPECT_EQ(2u, FSystem.Sent.size()) << "after 2 s: asked again";
}

TEST_F(ARPResolverTest, UnknownAddressSendsOneZeroTargetRequestAndCachesNothing)
{
  TMACAddress mac{};
  EXPECT_FALSE(FCache.Lookup(IPv4Of("192.168.1.30"), mac));
  ASSERT_EQ(1u, FSystem.Sent.size());
  EXPECT_EQ(ExpectedFrame(Broadcast, 1, Own, {192, 168, 1, 1}, Zero, {192, 168, 1, 30}), FSystem.Sent[0]);
  EXPECT_EQ(0, FCache.Count());
}

TEST_F(ARPResolverTest, LostEntryStaysInvalidAndIsRetriedOnEveryLookup)
{
  FSystem.Kernel[IPv4Of("192.168.1.20")] = MACOf(0x20);
  TMACAddress mac{};
  ASSERT_TRUE(FCache.Lookup(IPv4Of("192.168.1.20"), mac));
  FSystem.Kernel.clear();
  FTick += 20;
  EXPECT_FALSE(FCache.Lookup(IPv4Of("192.168.1.20"), mac));
  EXPECT_FALSE(FCache.Lookup(IPv4Of("192.168.1.20"), mac));
  EXPECT_EQ(1, FCache.Count());
  EXPECT_EQ(3u, FSystem.Asked.size()) << "every lookup of an invalid entry asks the kernel";
  FSystem.Kernel[IPv4Of("192.168.1.20")] = MACOf(0x21);
  EXPECT_TRUE(FCache.Lookup(IPv4Of("192.168.1.20"), mac));
  EXPECT_EQ(MACOf(0x21), mac);
}

TEST_F(ARPResolverTest, EntryUnusedFor120SecondsGoesOnTheNextLookup)
{
  FSystem.Kernel[IPv4Of("192.168.1.20")] = MACOf(0x20);
  FSystem.Kernel[IPv4Of("192.168.1.21")] = MACOf(0x21);
  TMACAddress mac{};
  ASSERT_TRUE(FCache.Lookup(IPv4Of("192.168.1.20"), mac));
  FTick += 1199;
  ASSERT_TRUE(FCache.Lookup(IPv4Of("192.168.1.21"), mac));
  EXPECT_EQ(2, FCache.Count());
  FTick += 1;
  ASSERT_TRUE(FCache.Lookup(IPv4Of("192.168.1.21"), mac));
  EXPECT_EQ(1, FCache.Count());
}

TEST_F(ARPResolverTest, FailedSendReopensAndSendsOnceMore)
{
  FSystem.FailSends = 1;
  TMACAddress mac{};
  FCache.Lookup(IPv4Of("192.168.1.40"), mac);
  EXPECT_EQ(1u, FSystem.Sent.size());
  EXPECT_EQ(2, FSystem.Opens);
}

TEST_F(ARPResolverTest, GratuitousARPSendsFourAnnouncements)
{
  FResolver.SendGratuitousARP("eth0", IPv4Of("192.168.1.1"));
  const std::vector<uint8_t> ip = {192, 168, 1, 1};
  ASSERT_EQ(4u, FSystem.Sent.size());
  EXPECT_EQ(ExpectedFrame(Broadcast, 1, Own, ip, Broadcast, ip), FSystem.Sent[0]);
  EXPECT_EQ(ExpectedFrame(Zero, 1, Own, ip, Zero, ip), FSystem.Sent[1]);
  EXPECT_EQ(ExpectedFrame(Broadcast, 2, Own, ip, Broadcast, ip), FSystem.Sent[2]);
  EXPECT_EQ(ExpectedFrame(Zero, 2, Own, ip, Zero, ip), FSystem.Sent[3]);
}

TEST_F(ARPResolverTest, SendRequestTellsWhetherAFrameWentOut)
{
  EXPECT_TRUE(FResolver.SendRequest("eth0", IPv4Of("192.168.1.1")));
  ASSERT_EQ(1u, FSystem.Sent.size());
  EXPECT_EQ(ExpectedFrame(Broadcast, 1, Own, {192, 168, 1, 1}, Zero, {192, 168, 1, 1}), FSystem.Sent[0]);
  // A VLAN device this kernel cannot make: known to the resolver, no handle.
  FResolver.AddInterface("eth0.5");
  EXPECT_FALSE(FResolver.SendRequest("eth0.5", IPv4Of("10.5.0.1")));
  EXPECT_FALSE(FResolver.SendRequest("eth9", IPv4Of("10.5.0.1")));
  EXPECT_EQ(1u, FSystem.Sent.size());
}

TEST_F(ARPResolverTest, UnknownInterfaceAndInterfaceWithoutAddress)
{
  TCaptureLog log;
  FResolver.SendGratuitousARP("eth9", IPv4Of("10.0.0.1"));
  EXPECT_TRUE(log.Contains("Raw ARP Handle does not exist for interface: eth9"));
  TMACAddress mac{};
  EXPECT_FALSE(FResolver.Resolve("eth9", IPv4Of("10.0.0.1"), mac));

  log.Clear();
  FResolver.AddInterface("eth1"); // no IPv4 address: no handle
  FResolver.SendGratuitousARP("eth1", IPv4Of("10.0.0.1"));
  EXPECT_FALSE(FResolver.Resolve("eth1", IPv4Of("10.0.0.2"), mac));
  EXPECT_TRUE(FSystem.Sent.empty());
  EXPECT_TRUE(log.Messages().empty());

  FResolver.RemoveInterface("eth0");
  EXPECT_FALSE(FResolver.HasInterface("eth0"));
  FResolver.RemoveInterface("eth0"); // unknown: nothing
}

} // namespace
} // namespace corvalin::test
