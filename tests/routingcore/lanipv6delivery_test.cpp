/*
 * Checks how TLANIPv6Delivery turns an IPv6 packet into an Ethernet frame for the untagged LAN or
 * a VLAN. The delivery asks the resolver for a route and a neighbour. If the neighbour is unknown,
 * the packet waits, and the resolver's own news of it releases the packet, with no further call
 * from the test. Solicitations are recorded in the resolver and data frames in the transmit, so
 * the two can be told apart. Resolver and delivery share one tick, which a test advances to let
 * waiting packets expire.
 */
#include "routingcore/lanipv6delivery.h"

#include "foundation/ipprotocols.h"
#include "routingcore/flowkey.h"
#include "tests/routingcore/lantestnetworks.h"
#include "tests/routingcore/ndtesting.h"
#include "tests/routingcore/packetloader.h"
#include "tests/routingcore/recordingtransmit.h"
#include "tests/routingcore/testpackets.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

namespace corvalin::test
{
namespace
{

const TMACAddress V6HostMAC = MAC6(0x14);
const TMACAddress V6VLAN12MAC = MAC6(0x25);
const TMACAddress V6VLAN13MAC = MAC6(0x35);

// Builds the expected link header, 14 bytes or 18 with a tag. VLAN 0 stands for untagged, and 86
// DD is the Ethernet type of IPv6.
std::vector<uint8_t> V6FrameHeader(const TMACAddress& Destination, uint16_t VLAN)
{
  std::vector<uint8_t> h(Destination.Bytes, Destination.Bytes + 6);
  h.insert(h.end(), 6, 0x0A); // the recording transmit's own MAC
  if (VLAN != 0)
    h.insert(h.end(), {0x81, 0x00, uint8_t(VLAN >> 8), uint8_t(VLAN)});
  h.insert(h.end(), {0x86, 0xDD});
  return h;
}

// The untagged LAN 2001:db8::/64 and the VLANs 12 (2001:db8:c::/64) and 13
// (2001:db8:d::/64), each with the router at ::1.
class LANIPv6DeliveryTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    InitKnownIPProtocols();
    const char* networks[][2] = {
        {"2001:db8::1", "2001:db8::"}, {"2001:db8:c::1", "2001:db8:c::"}, {"2001:db8:d::1", "2001:db8:d::"}};
    const uint16_t vlans[] = {0, 12, 13};
    for (int i = 0; i < 3; ++i)
    {
      FResolver.AddInterface(vlans[i], Address6(networks[i][0]), MAC6(0x01));
      FResolver.AddRoute(vlans[i], Address6(networks[i][1]), Address6("ffff:ffff:ffff:ffff::"),
                         TIPv4orV6Address{}, false);
    }
    FResolver.MarkChanged();
    FResolver.TimerTick();
    // This connects both directions: the delivery looks up routes here, and a neighbour learned
    // later sends the packets that wait for it. Without it each packet counts as unroutable.
    FDelivery.SetResolver(&FResolver);
  }

  TPacketBuffer* Packet(const std::vector<uint8_t>& Bytes, uint16_t Segment)
  {
    TPacketBuffer* p = FLoader.Load(Bytes);
    // The segment travels to the delivery in the flow key, as WriteIPv6ToLAN takes only the
    // packet.
    BuildFlowKey(p->L3, p->L4, p->Hash, Segment, p->Size);
    return p;
  }

  // The default payload of 4 gives a packet of 40 + 8 + 4 = 52 bytes. Source and ports stay the
  // same, so tests vary only destination, segment and size.
  void Write(const char* Destination, uint16_t Segment, size_t Payload = 4)
  {
    FDelivery.WriteIPv6ToLAN(
        *Packet(IPv6(17, "2001:db8:99::1", Destination, UDP(1000, 53, Payload)), Segment));
  }

  TTestLAN FLAN;
  TManualClock FClock;
  TRecordingTransmit FTransmit;
  TRecordingV6Resolver FResolver{&FLAN.Tick};
  TLANIPv6Delivery FDelivery{FLAN.Networks, FTransmit, FLAN.Tick, FClock};
  TPacketLoader FLoader;
};

TEST_F(LANIPv6DeliveryTest, PacketWaitsForItsNeighbourAndLeavesUntagged)
{
  const auto ip = IPv6(17, "2001:db8:99::1", "2001:db8::20", UDP(1000, 53, 4));
  FDelivery.WriteIPv6ToLAN(*Packet(ip, 0));
  EXPECT_TRUE(FTransmit.Frames.empty());
  ASSERT_EQ(1u, FResolver.Frames.size()) << "the neighbour is solicited";
  EXPECT_EQ(1, FDelivery.WaitingCount());

  // Its advertisement arrives.
  Offer(FResolver, 0, ICMPv6Packet("2001:db8::20", "2001:db8::1", NAMessage("2001:db8::20", V6HostMAC)));
  ASSERT_EQ(1u, FTransmit.Frames.size());
  EXPECT_EQ(Cat({V6FrameHeader(V6HostMAC, 0), ip}), FTransmit.Frames[0]);
  EXPECT_EQ(0, FDelivery.WaitingCount());

  FDelivery.WriteIPv6ToLAN(*Packet(ip, 0));
  ASSERT_EQ(2u, FTransmit.Frames.size()) << "known now: written at once";
  EXPECT_EQ(FTransmit.Frames[0], FTransmit.Frames[1]);
}

TEST_F(LANIPv6DeliveryTest, TaggedFrameBytes)
{
  // Entering the neighbour beforehand avoids the wait, so the frame is there as soon as the write
  // returns.
  FResolver.UpdateNeighbour(12, Address6("2001:db8:c::5"), V6VLAN12MAC);
  const auto ip = IPv6(6, "2001:db8:99::1", "2001:db8:c::5", TCP(1000, 80));
  FDelivery.WriteIPv6ToLAN(*Packet(ip, 12));
  ASSERT_EQ(1u, FTransmit.Frames.size());
  EXPECT_EQ(Cat({V6FrameHeader(V6VLAN12MAC, 12), ip}), FTransmit.Frames[0]);
}

TEST_F(LANIPv6DeliveryTest, VLANChoice)
{
  FResolver.UpdateNeighbour(0, Address6("2001:db8::20"), V6HostMAC);
  FResolver.UpdateNeighbour(12, Address6("2001:db8:c::5"), V6VLAN12MAC);
  FResolver.UpdateNeighbour(13, Address6("2001:db8:d::5"), V6VLAN13MAC);
  struct TCase
  {
    const char* Destination;
    uint16_t Segment;
    uint32_t Flags;
    int32_t VLAN; // -1: nothing written
  };
  // The packet's own VLAN is tried first, then the untagged LAN; another VLAN needs one of the two
  // flags. For segment 77, which has no IPv6 network, the untagged LAN is what remains.
  const TCase cases[] = {
      {"2001:db8:c::5", 12, 0, 12},
      {"2001:db8::20", 12, 0, 0},   // only in the untagged LAN
      {"2001:db8:d::5", 12, 0, -1}, // another VLAN: only with route-back
      {"2001:db8:d::5", 12, LANFlagAllowRouteBack, 13},
      {"2001:db8:d::5", 0, 0, -1}, // segment 0 to a VLAN host
      {"2001:db8:d::5", 0, LANFlagAllVLANsMayTalkToSeg0Tunnels, 13},
      {"2001:db8::20", 0, 0, 0},
      {"2001:db8::20", 77, 0, 0},   // a VLAN without IPv6
      {"2001:db8::99", 0, 0, -1},   // neighbour unknown: it waits
      {"2001:db8:77::1", 0, 0, -1}, // no route anywhere
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(std::string(c.Destination) + " seg " + std::to_string(c.Segment));
    FTransmit.Frames.clear();
    // Set for each row, so that a flag does not stay on for the rows after it.
    FLAN.Networks.OnInterfaceState(LANInterfaceAttribute, c.Flags);
    Write(c.Destination, c.Segment);
    if (c.VLAN < 0)
    {
      EXPECT_TRUE(FTransmit.Frames.empty());
      continue;
    }
    ASSERT_EQ(1u, FTransmit.Frames.size());
    const auto& f = FTransmit.Frames[0];
    // The tag is 4 bytes long and moves the Ethernet type from byte 12 to byte 16.
    const size_t type = c.VLAN == 0 ? 12 : 16;
    if (c.VLAN != 0)
    {
      EXPECT_EQ(0x81, f[12]);
      EXPECT_EQ(c.VLAN, f[15]);
    }
    EXPECT_EQ(0x86, f[type]);
    EXPECT_EQ(0xDD, f[type + 1]);
  }
  // Two rows lack the flag for VLAN 13 and one has no route. The packet to 2001:db8::99 has a
  // route and merely waits, so it is not counted.
  EXPECT_EQ(3, FDelivery.Unroutable()) << "the refusals above, not the packet that waits";
}

TEST_F(LANIPv6DeliveryTest, FrameSizeLimits)
{
  FResolver.UpdateNeighbour(0, Address6("2001:db8::20"), V6HostMAC);
  FResolver.UpdateNeighbour(12, Address6("2001:db8:c::5"), V6VLAN12MAC);
  struct TCase
  {
    uint32_t IPLength;
    uint16_t Segment;
    bool Written;
  };
  // The limit applies to the IP packet, not the frame: 1500 bytes pass in both networks, although
  // the tagged frame is 1518 bytes long and the untagged one 1514.
  const TCase cases[] = {{1500, 0, true}, {1501, 0, false}, {1500, 12, true}, {1501, 12, false}};
  for (const auto& c : cases)
  {
    SCOPED_TRACE(std::to_string(c.IPLength) + " seg " + std::to_string(c.Segment));
    FTransmit.Frames.clear();
    // 48 is the IPv6 header of 40 bytes and the UDP header of 8.
    Write(c.Segment == 0 ? "2001:db8::20" : "2001:db8:c::5", c.Segment, c.IPLength - 48);
    EXPECT_EQ(c.Written ? 1u : 0u, FTransmit.Frames.size());
  }

  TCaptureLog log;
  FTransmit.Frames.clear();
  Write("2001:db8::20", 0, 2000 - 48);
  EXPECT_TRUE(FTransmit.Frames.empty());
  // 2000 bytes of packet and 14 of link header make 2014. An IPv6 router does not fragment, so the
  // packet is dropped and logged, where the IPv4 delivery would split it.
  EXPECT_TRUE(log.Contains(" tried to write oversized Ethernet frame size 2014 to LAN"));
}

TEST_F(LANIPv6DeliveryTest, WaitingPacketsAreBoundedAndExpire)
{
  for (int i = 0; i < 4; ++i)
    Write("2001:db8::99", 0);
  // Of four packets to one destination, one is dropped and the others wait, so a single silent
  // host cannot fill the pool.
  EXPECT_EQ(TLANIPv6Delivery::WaitingPerDestination, FDelivery.WaitingCount());
  EXPECT_EQ(1, FDelivery.WaitingDropped());
  char text[64];
  for (int i = 0; i < TLANIPv6Delivery::WaitingSlots; ++i)
  {
    // Each address is new and lies in the untagged network, so only the limit on the whole pool
    // applies.
    snprintf(text, sizeof text, "2001:db8::1:%x", i);
    Write(text, 0);
  }
  EXPECT_EQ(TLANIPv6Delivery::WaitingSlots, FDelivery.WaitingCount());
  // The pool held WaitingPerDestination packets and was offered WaitingSlots more. It can keep
  // WaitingSlots in all, so as many as it held before are dropped, besides the one from the first
  // loop.
  EXPECT_EQ(1 + TLANIPv6Delivery::WaitingPerDestination, FDelivery.WaitingDropped());

  // A second later they are gone: a late answer sends nothing.
  FLAN.Tick += TLANIPv6Delivery::WaitingTicks;
  FResolver.UpdateNeighbour(0, Address6("2001:db8::99"), V6HostMAC);
  EXPECT_TRUE(FTransmit.Frames.empty());
  EXPECT_EQ(0, FDelivery.WaitingCount());
  // The whole pool has expired, not only the packets for the neighbour just learned.
  EXPECT_EQ(TLANIPv6Delivery::WaitingSlots, FDelivery.WaitingExpired());
}

TEST_F(LANIPv6DeliveryTest, InvalidPacketIsLoggedAndNotWritten)
{
  // With the neighbour known, nothing but the validity check can keep the packet from being
  // written.
  FResolver.UpdateNeighbour(0, Address6("2001:db8::20"), V6HostMAC);
  auto ip = IPv6(17, "2001:db8:99::1", "2001:db8::20", UDP(1000, 53, 4));
  // Byte 6 is the next header field.
  ip[6] = 200; // an upper-layer protocol nobody knows
  TCaptureLog log;
  FDelivery.WriteIPv6ToLAN(*Packet(ip, 0));
  EXPECT_TRUE(FTransmit.Frames.empty());
  EXPECT_EQ(1, FDelivery.Refused());
  EXPECT_TRUE(log.Contains("Tried to send invalid packet to LAN: "));
}

TEST_F(LANIPv6DeliveryTest, WithoutResolverNothingIsWritten)
{
  FDelivery.SetResolver(nullptr);
  Write("2001:db8::20", 0);
  EXPECT_TRUE(FTransmit.Frames.empty());
  // The packet is counted and not kept for a resolver that might be set later.
  EXPECT_EQ(1, FDelivery.Unroutable());
}

} // namespace
} // namespace corvalin::test
