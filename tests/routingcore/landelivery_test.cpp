/*
 * Checks the last step of an IPv4 packet on its way to the LAN, and the ICMP errors the router
 * builds itself. The fixture wires a real TLANDelivery to fake ends: a fake ARP system supplies
 * the neighbours, a fake transmit keeps the frames and a counting NAT shows when translation ran.
 * A test loads raw bytes with a segment, calls WriteIPv4ToLAN and compares the recorded frames.
 * Where the neighbour is unknown, the packet waits until the route cache has learned its address
 * and NextHopLearned is called for that VLAN. The ICMPError tests need no fixture and call the
 * building functions directly.
 */
#include "routingcore/landelivery.h"

#include "foundation/ipprotocols.h"
#include "routingcore/ipchecks.h"
#include "tests/routingcore/checksumcheck.h"
#include "tests/routingcore/fakearpsystem.h"
#include "tests/routingcore/lantestnetworks.h"
#include "tests/routingcore/packetloader.h"
#include "tests/routingcore/testpackets.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

namespace corvalin::test
{
namespace
{

class TFakeTransmit : public TRawPacketInterface
{
public:
  // The base class holds the address that goes out as the frame's source, so it has to equal Own,
  // which Header() puts into the expected bytes.
  TFakeTransmit() { std::memcpy(FOwnMAC, Own, 6); }
  bool Open(const TRawPacketOpenOptions&) override { return true; }
  bool SendFrame(const uint8_t* Frame, uint32_t Length) override
  {
    // The bytes are copied because the caller's buffer need not outlive the call.
    Frames.emplace_back(Frame, Frame + Length);
    // The flag is not cleared here: while it is set, each frame counts as one drop, yet it is
    // recorded and reported as sent.
    if (DropNext)
      FTransmitDrops.fetch_add(1);
    return true;
  }
  void Flush() override {}

  static constexpr uint8_t Own[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
  std::vector<std::vector<uint8_t>> Frames;
  bool DropNext = false;
};

class TCountingNAT : public TLANEgressNAT
{
public:
  // The packet is left unchanged, so a frame can be compared with the very bytes the test put in;
  // only the number of calls tells that NAT ran.
  void TranslateToLAN(TPacketBuffer&) override { ++Calls; }
  int32_t Calls = 0;
};

// Builds the expected link header: 14 bytes untagged, 18 with a VLAN tag. VLAN 0 stands for
// untagged; VLAN 12 puts 81 00 00 0C between the source address and the IPv4 type 08 00.
std::vector<uint8_t> Header(const uint8_t (&Destination)[6], uint16_t VLAN)
{
  std::vector<uint8_t> h(Destination, Destination + 6);
  h.insert(h.end(), TFakeTransmit::Own, TFakeTransmit::Own + 6);
  if (VLAN != 0)
    h.insert(h.end(), {0x81, 0x00, uint8_t(VLAN >> 8), uint8_t(VLAN)});
  h.insert(h.end(), {0x08, 0x00});
  return h;
}

// These must agree with the addresses SetUp enters in the fake kernel table, where MACOf(0x14)
// stands for the first one.
constexpr uint8_t HostMAC[6] = {0x02, 0, 0, 0, 0, 0x14};
constexpr uint8_t VLANHostMAC[6] = {0x02, 0, 0, 0, 0, 0x25};
constexpr uint8_t VLAN13HostMAC[6] = {0x02, 0, 0, 0, 0, 0x35};

class LANDeliveryTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    InitKnownIPProtocols();
    FARP.AddInterface("eth0");
    for (const char* name : {"eth0", "eth0.12", "eth0.13"})
      FResolver.AddInterface(name);
    FResolver.AddRoute("eth0", IPv4Of("192.168.1.0"), IPv4Of("255.255.255.0"), 0);
    FResolver.AddRoute("eth0.12", IPv4Of("10.12.0.0"), IPv4Of("255.255.255.0"), 0);
    FResolver.AddRoute("eth0.13", IPv4Of("10.13.0.0"), IPv4Of("255.255.255.0"), 0);
    FARP.AddInterface("eth0.12");
    FARP.AddInterface("eth0.13");
    // Only these three hosts are known neighbours. Tests that want a packet to wait use other
    // addresses in the same networks, such as 192.168.1.99.
    FSystem.Kernel[IPv4Of("192.168.1.20")] = MACOf(0x14);
    FSystem.Kernel[IPv4Of("10.12.0.5")] = MACOf(0x25);
    FSystem.Kernel[IPv4Of("10.13.0.5")] = MACOf(0x35);
    FNetworks.OnLANNetworkAdded(
        LANNet(lkMainIPv4, "192.168.1.1", "192.168.1.0", "255.255.255.0", "0.0.0.0", 0));
    FNetworks.OnLANNetworkAdded(
        LANNet(lkIPv4Alias, "10.12.0.1", "10.12.0.0", "255.255.255.0", "0.0.0.0", 12));
    FNetworks.OnLANNetworkAdded(
        LANNet(lkIPv4Alias, "10.13.0.1", "10.13.0.0", "255.255.255.0", "0.0.0.0", 13));
  }

  TPacketBuffer* Packet(const std::vector<uint8_t>& Bytes, uint16_t Segment)
  {
    TPacketBuffer* p = FLoader.Load(Bytes);
    // WriteIPv4ToLAN gets nothing but the packet, so the segment has to reach it through the flow
    // key built here.
    BuildFlowKey(p->L3, p->L4, p->Hash, Segment, p->Size);
    return p;
  }

  // Members are constructed in the order of declaration and later ones take earlier ones as
  // arguments, so moving a line can hand a constructor an object that does not exist yet.
  TManualClock FClock;
  TFakeARPSystem FSystem;
  TARPResolver FARP{FSystem};
  // Shared by the resolver and the delivery. No thread advances it in these tests; a test moves it
  // by hand to let waiting packets age.
  std::atomic<uint32_t> FTick{100};
  TRouteResolverThread FResolver{FARP, &FTick};
  TNoServicesNATRules FRules;
  TLANNetworks FNetworks{1, 3, FResolver, FRules};
  TFakeTransmit FTransmit;
  TCountingNAT FNAT;
  TLANDelivery FDelivery{FNetworks, FTransmit, &FNAT, FClock, &FTick};
  TPacketLoader FLoader;
};

TEST_F(LANDeliveryTest, UntaggedFrameBytesAfterNAT)
{
  const auto ip = IPv4(17, "10.99.0.1", "192.168.1.20", UDP(5000, 53, 4));
  FDelivery.WriteIPv4ToLAN(*Packet(ip, 0));
  ASSERT_EQ(1u, FTransmit.Frames.size());
  // Comparing the whole frame also shows that the IP packet itself leaves unaltered behind its
  // link header.
  EXPECT_EQ(Cat({Header(HostMAC, 0), ip}), FTransmit.Frames[0]);
  EXPECT_EQ(1, FNAT.Calls);
}

TEST_F(LANDeliveryTest, TaggedFrameBytesWithoutNAT)
{
  const auto ip = IPv4(6, "10.99.0.1", "10.12.0.5", TCP(1000, 80));
  FDelivery.WriteIPv4ToLAN(*Packet(ip, 12));
  ASSERT_EQ(1u, FTransmit.Frames.size());
  EXPECT_EQ(Cat({Header(VLANHostMAC, 12), ip}), FTransmit.Frames[0]);
  EXPECT_EQ(0, FNAT.Calls);
}

TEST_F(LANDeliveryTest, VLANChoice)
{
  struct TCase
  {
    const char* Destination;
    uint16_t Segment;
    uint32_t Flags;
    int32_t VLAN; // -1: nothing written
    bool Translated;
  };
  // VLAN and Translated are separate expectations. The last row writes nothing but is translated,
  // because NAT runs before the packet starts to wait; the refused rows are neither written nor
  // translated.
  const TCase cases[] = {
      {"10.12.0.5", 12, 0, 12, false},
      {"192.168.1.20", 12, 0, 0, true}, // only in the untagged LAN
      {"10.13.0.5", 12, 0, -1, false},  // another VLAN: only with route-back
      {"10.13.0.5", 12, LANFlagAllowRouteBack, 13, false},
      {"10.13.0.5", 0, 0, -1, false}, // segment 0 to a VLAN host
      {"10.13.0.5", 0, LANFlagAllVLANsMayTalkToSeg0Tunnels, 13, false},
      {"192.168.1.20", 0, 0, 0, true},
      {"192.168.1.20", 77, 0, 0, true}, // a VLAN the LAN does not know
      {"192.168.1.99", 0, 0, -1, true}, // next hop unknown: nothing written yet, the packet waits
  };
  for (const auto& c : cases)
  {
    FTransmit.Frames.clear();
    FNAT.Calls = 0;
    // The flags are set anew for each row, so a permission given to one row does not carry over to
    // the next.
    FNetworks.OnInterfaceState(LANInterfaceAttribute, c.Flags);
    const auto ip = IPv4(17, "10.99.0.1", c.Destination, UDP(1, 2));
    FDelivery.WriteIPv4ToLAN(*Packet(ip, c.Segment));
    SCOPED_TRACE(std::string(c.Destination) + " seg " + std::to_string(c.Segment));
    EXPECT_EQ(c.Translated ? 1 : 0, FNAT.Calls) << "NAT runs only on the way to the untagged LAN";
    if (c.VLAN < 0)
    {
      EXPECT_TRUE(FTransmit.Frames.empty());
      continue;
    }
    ASSERT_EQ(1u, FTransmit.Frames.size());
    const auto& f = FTransmit.Frames[0];
    // Byte 12 starts either the IPv4 type (08 00) or the VLAN tag (81 00). In a tagged frame byte
    // 15 is the low byte of the VLAN number, which is enough for 12 and 13.
    if (c.VLAN == 0)
    {
      EXPECT_EQ(0x08, f[12]);
    }
    else
    {
      EXPECT_EQ(0x81, f[12]);
      EXPECT_EQ(c.VLAN, f[15]);
    }
  }
}

TEST_F(LANDeliveryTest, PacketWaitsForItsNextHopAndLeavesWithTheARPReply)
{
  struct TCase
  {
    const char* Destination;
    uint16_t Segment;
    uint16_t VLAN;
    int32_t Translations;
  };
  const TCase cases[] = {
      {"192.168.1.99", 0, 0, 1},
      {"192.168.1.98", 12, 0, 1}, // from a VLAN to the untagged LAN
      {"10.12.0.99", 12, 12, 0},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.Destination);
    FTransmit.Frames.clear();
    FNAT.Calls = 0;
    // The count of written frames runs on across the rows, so each row measures from its own
    // start.
    const int64_t written = FDelivery.FramesWritten();
    const auto first = IPv4(6, "10.99.0.1", c.Destination, TCP(1000, 80, 0x02)); // a SYN
    const auto second = IPv4(17, "10.99.0.1", c.Destination, UDP(1, 2));
    FDelivery.WriteIPv4ToLAN(*Packet(first, c.Segment));
    FDelivery.WriteIPv4ToLAN(*Packet(second, c.Segment));
    EXPECT_TRUE(FTransmit.Frames.empty());
    EXPECT_EQ(2, FDelivery.Waiting().Count());
    // The call alone releases nothing: the waiting packets go only if the route cache now has an
    // address for their next hop.
    FDelivery.NextHopLearned(c.VLAN);
    EXPECT_TRUE(FTransmit.Frames.empty()) << "no answer yet";

    // Gives 0x60 for the untagged LAN and 0x6C for VLAN 12, neither of which SetUp uses, so the
    // frame must carry the newly learned address.
    const uint8_t last = uint8_t(0x60 + c.VLAN);
    // This only fills the cache. The frames leave with the NextHopLearned call for the same VLAN.
    FNetworks.RouteCache(c.VLAN)->LearnFromARPReply(IPv4Of(c.Destination), MACOf(last));
    FDelivery.NextHopLearned(uint16_t(c.VLAN == 0 ? 12 : 0));
    EXPECT_TRUE(FTransmit.Frames.empty()) << "an answer in another VLAN releases nothing here";
    FDelivery.NextHopLearned(c.VLAN);
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, last};
    ASSERT_EQ(2u, FTransmit.Frames.size());
    // The packets leave in the order in which they came, the SYN first.
    EXPECT_EQ(Cat({Header(mac, c.VLAN), first}), FTransmit.Frames[0]);
    EXPECT_EQ(Cat({Header(mac, c.VLAN), second}), FTransmit.Frames[1]);
    // The translation happened before the wait and must not be repeated on release: two packets to
    // the untagged LAN give 2 calls, two to VLAN 12 give 0.
    EXPECT_EQ(2 * c.Translations, FNAT.Calls) << "each packet translated once";
    EXPECT_EQ(0, FDelivery.Waiting().Count());
    EXPECT_EQ(written + 2, FDelivery.FramesWritten());
  }
}

TEST_F(LANDeliveryTest, WaitingPacketIsDroppedAfterASecond)
{
  FDelivery.WriteIPv4ToLAN(*Packet(IPv4(17, "10.99.0.1", "192.168.1.99", UDP(1, 2)), 0));
  FDelivery.WriteIPv4ToLAN(*Packet(IPv4(17, "10.99.0.1", "172.16.0.1", UDP(1, 2)), 0));
  EXPECT_EQ(1, FDelivery.Waiting().Count()) << "an address no LAN route holds does not wait";
  // The limit is inclusive: a packet queued at tick 100 is already too old at 100 + WaitTicks. The
  // neighbour becomes known after that, so only age can stop the packet.
  FTick += TNeighbourWaitPool::WaitTicks;
  FNetworks.RouteCache(0)->LearnFromARPReply(IPv4Of("192.168.1.99"), MACOf(0x63));
  FDelivery.NextHopLearned(0);
  EXPECT_TRUE(FTransmit.Frames.empty());
  EXPECT_EQ(1, FDelivery.Waiting().Expired());
  EXPECT_EQ(0, FDelivery.Waiting().Count());
}

TEST_F(LANDeliveryTest, OversizedPacketLeavesAsTwoFragmentFrames)
{
  auto ip = IPv4(17, "10.99.0.1", "192.168.1.20", UDP(7, 9, 1972)); // 2000 bytes
  // The payload gets a running pattern, so lost, repeated or swapped pieces would show when the
  // fragments are joined again. 28 skips the IP header of 20 bytes and the UDP header of 8.
  for (size_t i = 28; i < ip.size(); ++i)
    ip[i] = uint8_t(i);
  // The receiver joins fragments by this identification, so both must carry it unchanged.
  PutBE16(ip, 4, 0x1234);
  FDelivery.WriteIPv4ToLAN(*Packet(ip, 0));
  ASSERT_EQ(2u, FTransmit.Frames.size());
  const auto link = Header(HostMAC, 0);
  std::vector<uint8_t> payload;
  for (size_t i = 0; i < 2; ++i)
  {
    const auto& f = FTransmit.Frames[i];
    // 14 bytes of link header and 20 of IP header have to be there, with some payload, before the
    // reads below.
    ASSERT_GT(f.size(), 34u);
    EXPECT_EQ(link, std::vector<uint8_t>(f.begin(), f.begin() + 14));
    const uint8_t* h = f.data() + 14;
    EXPECT_TRUE(ChecksumHolds(h, 20)) << "fragment " << i;
    EXPECT_EQ(0x1234, ReadBE16(h + 4));
    const uint16_t total = ReadBE16(h + 2);
    EXPECT_EQ(f.size() - 14, total);
    EXPECT_LE(total, 1500);
    // Bit 0x2000 says that more fragments follow; the low 13 bits give the offset in units of 8
    // bytes. If the first fragment carries 1480 bytes, the second one's offset field is 185.
    const uint16_t offsetWord = ReadBE16(h + 6);
    EXPECT_EQ(i == 0, (offsetWord & 0x2000) != 0) << "more fragments only on the first";
    EXPECT_EQ(payload.size(), size_t(offsetWord & 0x1FFF) * 8);
    payload.insert(payload.end(), h + 20, h + total);
  }
  // The joined payload starts with the UDP header, which is data to the fragmentation and appears
  // only in the first piece.
  EXPECT_EQ(std::vector<uint8_t>(ip.begin() + 20, ip.end()), payload);
}

TEST_F(LANDeliveryTest, InvalidPacketIsLoggedAndNotWritten)
{
  TCaptureLog log;
  auto ip = IPv4(17, "10.99.0.1", "192.168.1.20", UDP(1, 2));
  // Bytes 2 and 3 are the total length of the IPv4 header.
  PutBE16(ip, 2, 400); // claims more than there is
  FDelivery.WriteIPv4ToLAN(*Packet(ip, 0));
  EXPECT_TRUE(FTransmit.Frames.empty());
  EXPECT_TRUE(log.Contains("Tried to send invalid packet to LAN: "))
      << ::testing::PrintToString(log.Messages());
  EXPECT_TRUE(log.Contains(" Truncated IPv4: "));
}

TEST_F(LANDeliveryTest, DroppedFramesAreReported)
{
  TCaptureLog log;
  FTransmit.DropNext = true;
  FDelivery.WriteIPv4ToLAN(*Packet(IPv4(17, "10.99.0.1", "192.168.1.20", UDP(1, 2)), 0));
  EXPECT_TRUE(log.Contains("1 packets have been dropped writing to LAN"));
  // Reporting takes the drops out of the counter, so the same drop is not logged again with the
  // next packet.
  EXPECT_EQ(0u, FTransmit.TransmitDrops());
}

TEST(ICMPError, BytesOfAnErrorAboutATwentyFourBytePacket)
{
  const auto offending = IPv4(17, "192.168.1.20", "10.99.0.1", {0xAA, 0xBB, 0xCC, 0xDD}); // 24 bytes
  uint8_t out[128] = {};
  const uint32_t total = BuildICMPError(offending.data(), uint32_t(offending.size()), 11, 0,
                                        IPv4Of("192.168.1.1"), out, sizeof(out));
  // 20 bytes of IP header, 8 of ICMP header and the whole offending packet of 24, which is shorter
  // than the 28 bytes that would be quoted at most.
  ASSERT_EQ(52u, total);
  const std::vector<uint8_t> header = {0x45, 0, 0, 52, 0, 0, 0, 0, 50, 1};
  EXPECT_EQ(header, std::vector<uint8_t>(out, out + 10));
  // The error goes from the router's address given in the call to the sender of the offending
  // packet.
  EXPECT_EQ((std::vector<uint8_t>{192, 168, 1, 1, 192, 168, 1, 20}),
            std::vector<uint8_t>(out + 12, out + 20));
  EXPECT_TRUE(ChecksumHolds(out, 20));
  EXPECT_EQ((std::vector<uint8_t>{11, 0}), std::vector<uint8_t>(out + 20, out + 22));
  EXPECT_EQ(std::vector<uint8_t>(4, 0), std::vector<uint8_t>(out + 24, out + 28));
  EXPECT_EQ(offending, std::vector<uint8_t>(out + 28, out + 52));
  EXPECT_TRUE(ChecksumHolds(out + 20, 32));

  // A long packet is quoted with its header and 8 bytes.
  const auto longer = IPv4(6, "192.168.1.20", "10.99.0.1", TCP(1, 2), 400);
  // 20 + 8 bytes of headers and a quote of 20 + 8 make 56.
  EXPECT_EQ(56u, BuildICMPError(longer.data(), uint32_t(longer.size()), 3, 0, 1, out, sizeof(out)));
  EXPECT_TRUE(ChecksumHolds(out + 20, 36));
  // Zero means that nothing was built: 19 bytes cannot hold an IPv4 header, and below a buffer of
  // 40 bytes is too small for the 56 needed.
  EXPECT_EQ(0u, BuildICMPError(longer.data(), 19, 3, 0, 1, out, sizeof(out)));
  EXPECT_EQ(0u, BuildICMPError(longer.data(), uint32_t(longer.size()), 3, 0, 1, out, 40));
}

TEST(ICMPError, SourceAddressChoice)
{
  auto gatewayed = LANNet(lkIPv4Alias, "10.40.0.1", "10.40.0.0", "255.255.255.0", "0.0.0.0", 40);
  StrToAddress("10.40.0.254", gatewayed.Gateway);
  // The order counts. An alias comes first and an IPv6 main record precedes the IPv4 one, so a
  // choice of simply the first record, or the first main record, would fail the last row.
  const std::vector<TLANNetworkEntry> records = {
      LANNet(lkIPv4Alias, "10.5.0.1", "10.5.0.0", "255.255.255.0", "0.0.0.0", 0),
      LANNet(lkMainIPv6, "2001:db8::1", "2001:db8::", "ffff:ffff::", "0.0.0.0", 0),
      LANNet(lkMainIPv4, "192.168.1.1", "192.168.1.0", "255.255.255.0", "0.0.0.0", 0),
      LANNet(lkIPv4Alias, "10.12.0.1", "10.12.0.0", "255.255.255.0", "0.0.0.0", 12),
      gatewayed,
  };
  struct TCase
  {
    const char* Source;
    uint16_t Segment;
    const char* Expected;
  };
  const TCase cases[] = {
      {"10.12.0.9", 12, "10.12.0.1"},     {"8.8.8.8", 40, "10.40.0.1"}, // a VLAN record with a gateway
      {"192.168.1.9", 12, "192.168.1.1"}, {"10.5.0.9", 0, "10.5.0.1"},
      {"8.8.8.8", 0, "192.168.1.1"}, // the first main address
  };
  for (const auto& c : cases)
  {
    uint32_t address = 0;
    ASSERT_TRUE(ChooseICMPSource(records, IPv4Of(c.Source), c.Segment, address));
    EXPECT_EQ(c.Expected, IPv4ToStr(address)) << c.Source;
  }
  uint32_t address = 0;
  EXPECT_TRUE(ChooseICMPSource({records[0]}, IPv4Of("8.8.8.8"), 0, address));
  EXPECT_EQ("10.5.0.1", IPv4ToStr(address)) << "no main address: the first record";
  // Without records there is no address to send from, and the caller learns that from the result.
  EXPECT_FALSE(ChooseICMPSource({}, IPv4Of("8.8.8.8"), 0, address));
}

} // namespace
} // namespace corvalin::test
