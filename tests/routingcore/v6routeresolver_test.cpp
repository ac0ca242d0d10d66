/*
 * Drives the IPv6 neighbour and route resolver without a network: a recording subclass collects
 * the frames it would send, and the tests move its clock by hand. Interfaces and routes are queued
 * first and take effect at the next TimerTick, so the tests tick after queueing and then clear the
 * recorded frames before counting new ones. Packets go in through Offer and addresses through
 * ResolveIP or FindInterface; the results are compared as raw bytes, table counts and returned MAC
 * addresses. Ten ticks of the clock make one second.
 */
#include "routingcore/v6routeresolver.h"

#include "tests/routingcore/ndtesting.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

namespace corvalin::test
{
namespace
{

// Lets an expected frame be written field by field, in wire order, and compared as one vector.
std::vector<uint8_t> Joined(std::initializer_list<std::vector<uint8_t>> Parts)
{
  std::vector<uint8_t> out;
  for (const auto& p : Parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<uint8_t> MACVector(const TMACAddress& M)
{
  // Two pointers cannot become byte elements, so the braces select the iterator range constructor
  // and copy the six bytes.
  return {M.Bytes, M.Bytes + 6};
}

// The frame with its ICMPv6 checksum bytes cleared, once they were checked
// by the independent routine.
std::vector<uint8_t> ChecksumCleared(const std::vector<uint8_t>& Frame, uint32_t LinkLength)
{
  // What follows the link header and the 40-byte IPv6 header is the ICMPv6 message: 86 - 14 - 40 =
  // 32 bytes untagged, and 90 - 18 - 40 = 32 tagged.
  const uint32_t length = uint32_t(Frame.size()) - LinkLength - 40;
  // EXPECT is needed here, since the ASSERT macros return without a value and do not compile in a
  // function that returns one.
  EXPECT_TRUE(ICMPv6ChecksumHolds(Frame.data() + LinkLength, length)) << "ICMPv6 checksum";
  std::vector<uint8_t> out = Frame;
  // The checksum is bytes 2 and 3 of the ICMPv6 message, hence 40 + 2 and 40 + 3 behind the link
  // header. Clearing it lets the expected frames carry zeros there.
  out[LinkLength + 42] = out[LinkLength + 43] = 0;
  return out;
}

const TMACAddress OwnMAC6 = MAC6(0x01);
const TMACAddress HostMAC6 = MAC6(0x05);
const TMACAddress RouterMAC6 = MAC6(0xFE);

class V6RouteResolverTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // The tick makes the queued interface and routes effective; whatever it sent is then dropped,
    // so that each test counts its frames from zero.
    AddLAN(0);
    FResolver.TimerTick();
    FResolver.Frames.clear();
  }

  // 2001:db8::1/64 on the VLAN, announced, and the default route via
  // 2001:db8::fe.
  void AddLAN(uint16_t VLAN)
  {
    FResolver.AddInterface(VLAN, Address6("2001:db8::1"), OwnMAC6);
    // MarkRoutesChanged opens a new route set and MarkChanged closes it. Until it is closed, a
    // tick keeps using the old set.
    FResolver.MarkRoutesChanged();
    FResolver.AddRoute(VLAN, Address6("2001:db8::"), Address6("ffff:ffff:ffff:ffff::"), TIPv4orV6Address{},
                       true);
    FResolver.AddRoute(VLAN, TIPv4orV6Address{}, TIPv4orV6Address{}, Address6("2001:db8::fe"), false);
    FResolver.MarkChanged();
  }

  // Declared before the resolver, which receives its address: members are destroyed in reverse
  // order, so the clock outlives its user.
  std::atomic<uint32_t> FTick{1000};
  TRecordingV6Resolver FResolver{&FTick};
};

TEST_F(V6RouteResolverTest, NeighborSolicitationBytesUntaggedAndTagged)
{
  // VLAN 12 gets its interface and route after the set of SetUp was closed, so they are additions
  // and VLAN 0 keeps working.
  FResolver.AddInterface(12, Address6("2001:db8:c::1"), OwnMAC6);
  FResolver.AddRoute(12, Address6("2001:db8:c::"), Address6("ffff:ffff:ffff:ffff::"), TIPv4orV6Address{},
                     false);
  FResolver.TimerTick();
  FResolver.Frames.clear();
  TMACAddress mac;
  // This first request sends frame 0 and the one for VLAN 12 sends frame 1. The repeats at 0 and 9
  // ticks send nothing; the one at 10 ticks sends frame 2.
  EXPECT_FALSE(FResolver.ResolveIP(0, Address6("2001:db8::12:3456"), mac));
  EXPECT_FALSE(FResolver.ResolveIP(0, Address6("2001:db8::12:3456"), mac)) << "already asked: not again yet";
  EXPECT_FALSE(FResolver.ResolveIP(12, Address6("2001:db8:c::ab:cdef"), mac));
  FTick += 9;
  EXPECT_FALSE(FResolver.ResolveIP(0, Address6("2001:db8::12:3456"), mac));
  ASSERT_EQ(2u, FResolver.Frames.size());
  FTick += 1;
  EXPECT_FALSE(FResolver.ResolveIP(0, Address6("2001:db8::12:3456"), mac));
  ASSERT_EQ(3u, FResolver.Frames.size()) << "an unanswered neighbour is asked once a second";
  EXPECT_EQ(FResolver.Frames[0].Bytes, FResolver.Frames[2].Bytes);
  // The parameters are destination first, but the IPv6 header puts the source first, so they are
  // swapped here. The fixed bytes are version 6, payload length 32, next header 58 for ICMPv6 and
  // hop limit 255.
  const auto ip = [](const char* Destination, const char* Source) {
    return Joined({{0x60, 0, 0, 0, 0, 32, 58, 255}, Address6Bytes(Source), Address6Bytes(Destination)});
  };
  // The solicitation goes to the solicited-node group made from the low 24 bits of the target:
  // 12:3456 gives ff02::1:ff12:3456, whose Ethernet address is 33:33 followed by the last four
  // bytes of the group. The closing option 1 has length 1, in units of 8 bytes, and carries the
  // sender's MAC.
  const auto untagged = Joined({{0x33, 0x33, 0xFF, 0x12, 0x34, 0x56},
                                MACVector(OwnMAC6),
                                {0x86, 0xDD},
                                ip("ff02::1:ff12:3456", "2001:db8::1"),
                                {135, 0, 0, 0, 0, 0, 0, 0},
                                Address6Bytes("2001:db8::12:3456"),
                                {1, 1},
                                MACVector(OwnMAC6)});
  // 14 bytes of Ethernet, 40 of IPv6, 24 of solicitation with its target, and 8 of option.
  EXPECT_EQ(86u, FResolver.Frames[0].Bytes.size());
  EXPECT_EQ(untagged, ChecksumCleared(FResolver.Frames[0].Bytes, 14));

  // The VLAN tag, 0x8100 and the id 12, sits between the source MAC and the EtherType. It adds
  // four bytes, so the IPv6 header starts at 18 instead of 14.
  const auto tagged = Joined({{0x33, 0x33, 0xFF, 0xAB, 0xCD, 0xEF},
                              MACVector(OwnMAC6),
                              {0x81, 0x00, 0x00, 12, 0x86, 0xDD},
                              ip("ff02::1:ffab:cdef", "2001:db8:c::1"),
                              {135, 0, 0, 0, 0, 0, 0, 0},
                              Address6Bytes("2001:db8:c::ab:cdef"),
                              {1, 1},
                              MACVector(OwnMAC6)});
  EXPECT_EQ(12, FResolver.Frames[1].VLAN);
  EXPECT_EQ(90u, FResolver.Frames[1].Bytes.size());
  EXPECT_EQ(tagged, ChecksumCleared(FResolver.Frames[1].Bytes, 18));
}

TEST_F(V6RouteResolverTest, SolicitationForOwnAddressIsAnsweredWithAdvertisementBytes)
{
  // The group ff02::1:ff00:1 belongs to the LAN's own address 2001:db8::1. The solicitation names
  // the sender's MAC, and the answer is expected as unicast to that MAC.
  EXPECT_TRUE(Offer(FResolver, 0,
                    ICMPv6Packet("2001:db8::5", "ff02::1:ff00:1", NSMessage("2001:db8::1", &HostMAC6))));
  ASSERT_EQ(1u, FResolver.Frames.size());
  const auto expected = Joined({MACVector(HostMAC6),
                                MACVector(OwnMAC6),
                                {0x86, 0xDD, 0x60, 0, 0, 0, 0, 32, 58, 255},
                                Address6Bytes("2001:db8::1"),
                                Address6Bytes("2001:db8::5"),
                                {136, 0, 0, 0, 0xE0, 0, 0, 0}, // router, solicited, override
                                Address6Bytes("2001:db8::1"),
                                {2, 1},
                                MACVector(OwnMAC6)});
  EXPECT_EQ(expected, ChecksumCleared(FResolver.Frames[0].Bytes, 14));
}

TEST_F(V6RouteResolverTest, DiscoveryMessagesThatAreNotAnswered)
{
  struct TCase
  {
    const char* Name;
    std::vector<uint8_t> Packet;
    // What Offer returns: true when the resolver took the message, even if it sends nothing, and
    // false when the routing core still has to handle it.
    bool Consumed;
  };
  auto badChecksum = ICMPv6Packet("2001:db8::5", "ff02::1:ff00:1", NSMessage("2001:db8::1", &HostMAC6));
  // Byte 43 is the second checksum byte: 40 for the IPv6 header plus 3.
  badChecksum[43] ^= 1;
  auto shortNS = ICMPv6Packet("2001:db8::5", "ff02::1:ff00:1", NSMessage("2001:db8::1", nullptr));
  // A solicitation needs 8 bytes plus a 16-byte target, so 20 bytes cut the target short. The
  // payload length in the IPv6 header is changed as well, to agree with the shorter packet.
  shortNS.resize(40 + 20);
  shortNS[5] = 20;
  const TCase cases[] = {
      {"for another address",
       ICMPv6Packet("2001:db8::5", "ff02::1:ff00:9", NSMessage("2001:db8::9", &HostMAC6)), true},
      {"routed (hop limit 254)",
       ICMPv6Packet("2001:db8::5", "ff02::1:ff00:1", NSMessage("2001:db8::1", &HostMAC6), 254), true},
      {"wrong checksum", badChecksum, true},
      {"truncated solicitation", shortNS, true},
      {"router solicitation without link-layer option",
       ICMPv6Packet("fe80::5", "ff02::2", {133, 0, 0, 0, 0, 0, 0, 0}), true},
      {"echo request", ICMPv6Packet("2001:db8::5", "2001:db8::1", {128, 0, 0, 0, 0, 1, 0, 1}), false},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.Name);
    // Frames are cleared for each case, so a stray answer is reported under the name of the case
    // that caused it.
    FResolver.Frames.clear();
    EXPECT_EQ(c.Consumed, Offer(FResolver, 0, c.Packet));
    EXPECT_TRUE(FResolver.Frames.empty());
  }
  EXPECT_FALSE(
      Offer(FResolver, 7, ICMPv6Packet("2001:db8::5", "ff02::1:ff00:1", NSMessage("2001:db8::1", &HostMAC6))))
      << "a VLAN without interface leaves the message to the routing core";
}

TEST_F(V6RouteResolverTest, DuplicateCheckAndLinkLocalSolicitationsAreAnswered)
{
  // A host checking its tentative address has none: the answer goes to all
  // nodes and is not marked solicited.
  EXPECT_TRUE(Offer(FResolver, 0, ICMPv6Packet("::", "ff02::1:ff00:1", NSMessage("2001:db8::1", nullptr))));
  ASSERT_EQ(1u, FResolver.Frames.size());
  // This refers into the recorded frames and must not be used after they are cleared below. In an
  // untagged frame the IPv6 destination is at 14 + 24 = 38, the ICMPv6 message at 54 and its flags
  // at 58.
  const auto& dad = FResolver.Frames[0].Bytes;
  EXPECT_EQ(Joined({{0x33, 0x33, 0, 0, 0, 1}}), std::vector<uint8_t>(dad.begin(), dad.begin() + 6));
  EXPECT_EQ(Address6Bytes("ff02::1"), std::vector<uint8_t>(dad.begin() + 38, dad.begin() + 54));
  // Router 0x80 plus override 0x20; the solicited bit 0x40 is missing.
  EXPECT_EQ(0xA0, dad[58]);
  EXPECT_TRUE(ICMPv6ChecksumHolds(dad.data() + 14, 32));

  // Hosts that use the advertised router address check it too.
  FResolver.Frames.clear();
  EXPECT_TRUE(Offer(FResolver, 0,
                    ICMPv6Packet("fe80::5", "ff02::1:ff00:1", NSMessage("fe80::5eff:fe00:1", &HostMAC6))));
  ASSERT_EQ(1u, FResolver.Frames.size());
  const auto& ll = FResolver.Frames[0].Bytes;
  // The answer has to come from the address that was asked for, so the link-local address appears
  // both as IPv6 source at 14 + 8 = 22 and as target at 54 + 8 = 62.
  EXPECT_EQ(Address6Bytes("fe80::5eff:fe00:1"), std::vector<uint8_t>(ll.begin() + 22, ll.begin() + 38));
  EXPECT_EQ(Address6Bytes("fe80::5eff:fe00:1"), std::vector<uint8_t>(ll.begin() + 62, ll.begin() + 78));
  EXPECT_TRUE(ICMPv6ChecksumHolds(ll.data() + 14, 32));
}

TEST_F(V6RouteResolverTest, RouterSolicitationGetsUnicastAdvertisementBytes)
{
  // An 8-byte router solicitation followed by the source link-layer option, whose MAC is where the
  // answer is sent. A solicitation lacking this option got no answer in the test above.
  std::vector<uint8_t> rs = {133, 0, 0, 0, 0, 0, 0, 0, 1, 1};
  rs.insert(rs.end(), HostMAC6.Bytes, HostMAC6.Bytes + 6);
  TCaptureLog log;
  EXPECT_TRUE(Offer(FResolver, 0, ICMPv6Packet("fe80::5", "ff02::2", rs)));
  ASSERT_EQ(1u, FResolver.Frames.size());
  // The payload of 64 is 16 bytes of advertisement, 8 of MAC option, 8 of MTU option and 32 of
  // prefix option. The router lifetime 0x0E10 is 3600 seconds, the MTU 0x05DC is 1500, and both
  // prefix lifetimes 0x012C are 300 seconds. The prefix flags 0xC0 mean on-link and usable for
  // address autoconfiguration.
  const auto expected = Joined({MACVector(HostMAC6),
                                MACVector(OwnMAC6),
                                {0x86, 0xDD, 0x60, 0, 0, 0, 0, 64, 58, 255},
                                Address6Bytes("fe80::5eff:fe00:1"),
                                Address6Bytes("fe80::5"),
                                {134, 0, 0, 0, 255, 0, 0x0E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0},
                                {1, 1},
                                MACVector(OwnMAC6),
                                {5, 1, 0, 0, 0, 0, 0x05, 0xDC},
                                {3, 4, 64, 0xC0, 0, 0, 1, 0x2C, 0, 0, 1, 0x2C, 0, 0, 0, 0},
                                Address6Bytes("2001:db8::")});
  EXPECT_EQ(118u, FResolver.Frames[0].Bytes.size());
  EXPECT_EQ(expected, ChecksumCleared(FResolver.Frames[0].Bytes, 14));
  EXPECT_TRUE(log.Contains("Got RouterSolicitationPacket, we might need to send a RouterAdvertisement"));

  // Without an announced on-link route nothing is advertised.
  FResolver.MarkRoutesChanged();
  // The same prefix again, but with the last argument false: the route still exists and is simply
  // not announced. The solicitation is still consumed.
  FResolver.AddRoute(0, Address6("2001:db8::"), Address6("ffff:ffff:ffff:ffff::"), TIPv4orV6Address{}, false);
  FResolver.MarkChanged();
  FResolver.TimerTick();
  FResolver.Frames.clear();
  EXPECT_TRUE(Offer(FResolver, 0, ICMPv6Packet("fe80::5", "ff02::2", rs)));
  EXPECT_TRUE(FResolver.Frames.empty());
}

TEST(V6RouteResolverAdvertising, PeriodicAdvertisementsEvery154Or165Ticks)
{
  // This test has its own clock starting at zero, because it checks the absolute tick of the first
  // advertisement as well as the gaps.
  std::atomic<uint32_t> tick{0};
  TRecordingV6Resolver resolver(&tick, 12345);
  resolver.AddInterface(0, Address6("2001:db8::1"), OwnMAC6);
  resolver.AddRoute(0, Address6("2001:db8::"), Address6("ffff:ffff:ffff:ffff::"), TIPv4orV6Address{}, true);
  resolver.MarkChanged();
  std::vector<uint32_t> sent;
  // The timer is called at multiples of TimerTickEvery, so advertisements can only fall on those
  // ticks. The run covers 40 * 165 = 6600 ticks.
  for (uint32_t t = 0; t < 40 * 165; t += TV6RouteResolver::TimerTickEvery)
  {
    tick = t;
    // Comparing the count before and after the call tells at which tick an advertisement went out.
    const size_t before = resolver.Frames.size();
    resolver.TimerTick();
    if (resolver.Frames.size() != before)
    {
      const auto& f = resolver.Frames.back().Bytes;
      EXPECT_EQ(134, f[54]);
      EXPECT_EQ(Address6Bytes("ff02::1"), std::vector<uint8_t>(f.begin() + 38, f.begin() + 54));
      EXPECT_EQ(Joined({{0x33, 0x33, 0, 0, 0, 1}}), std::vector<uint8_t>(f.begin(), f.begin() + 6));
      sent.push_back(t);
    }
  }
  // Also protects the access to sent[0] below. Gaps of at most 165 ticks leave room for about 40
  // advertisements, so 30 is a loose lower bound.
  ASSERT_GT(sent.size(), 30u);
  EXPECT_TRUE(sent[0] == 55 || sent[0] == 66) << sent[0];
  std::set<uint32_t> gaps;
  for (size_t i = 1; i < sent.size(); ++i)
    gaps.insert(sent[i] - sent[i - 1]);
  // Comparing the whole set demands that both gaps occur and that no other gap does.
  EXPECT_EQ((std::set<uint32_t>{154, 165}), gaps);
}

TEST_F(V6RouteResolverTest, OnLinkAddressIsSolicitedAndOthersFollowTheDefaultRoute)
{
  TMACAddress mac;
  EXPECT_FALSE(FResolver.ResolveIP(0, Address6("2001:db8::99"), mac));
  EXPECT_FALSE(FResolver.ResolveIP(0, Address6("2606:4700::1"), mac));
  ASSERT_EQ(2u, FResolver.Frames.size());
  // Picks the solicited target out of an untagged frame: it begins after 14 + 40 + 8 = 62 bytes
  // and is 16 long.
  const auto target = [&](size_t i)
  {
    return std::vector<uint8_t>(FResolver.Frames[i].Bytes.begin() + 62,
                                FResolver.Frames[i].Bytes.begin() + 78);
  };
  EXPECT_EQ(Address6Bytes("2001:db8::99"), target(0));
  EXPECT_EQ(Address6Bytes("2001:db8::fe"), target(1)) << "an off-link address asks for its router";

  // The router's advertisement fills in the neighbour that the off-link lookup was waiting for.
  // From then on, any address that uses the default route resolves to the router's MAC.
  EXPECT_TRUE(Offer(FResolver, 0,
                    ICMPv6Packet("2001:db8::fe", "2001:db8::1", NAMessage("2001:db8::fe", RouterMAC6))));
  ASSERT_TRUE(FResolver.ResolveIP(0, Address6("2606:4700::1"), mac));
  EXPECT_EQ(RouterMAC6, mac);
  ASSERT_TRUE(FResolver.ResolveIP(0, Address6("2a00:1450::5"), mac)) << "a new off-link address at once";
  EXPECT_EQ(RouterMAC6, mac);
  EXPECT_FALSE(FResolver.ResolveIP(0, Address6("2001:db8::99"), mac)) << "the on-link host has not answered";
  EXPECT_TRUE(FResolver.IsIPRoutable(0, Address6("2001:db8::99")));
  // Preset to a value other than the expected 0, so the check fails if FindInterface does not
  // write its result.
  uint16_t vlan = 99;
  EXPECT_TRUE(FResolver.FindInterface(Address6("2a00:1450::5"), vlan));
  EXPECT_EQ(0, vlan);
}

TEST_F(V6RouteResolverTest, ValidNeighbourIsResolicitedAfterFiveSecondsAndKeepsAnswering)
{
  FResolver.UpdateNeighbour(0, Address6("2001:db8::5"), HostMAC6);
  TMACAddress mac;
  // At 49 ticks the entry answers silently. At 50 it still answers but also sends one
  // solicitation, and asking again at the same tick does not send another.
  FTick += 49;
  ASSERT_TRUE(FResolver.ResolveIP(0, Address6("2001:db8::5"), mac));
  EXPECT_TRUE(FResolver.Frames.empty());
  FTick += 1;
  ASSERT_TRUE(FResolver.ResolveIP(0, Address6("2001:db8::5"), mac));
  EXPECT_EQ(HostMAC6, mac);
  EXPECT_EQ(1u, FResolver.Frames.size()) << "solicited again while still answering";
  EXPECT_TRUE(FResolver.ResolveIP(0, Address6("2001:db8::5"), mac));
  EXPECT_EQ(1u, FResolver.Frames.size());
}

TEST_F(V6RouteResolverTest, RouteSetIsTakenWhenClosedAndForgetsNeighbours)
{
  FResolver.UpdateNeighbour(0, Address6("2001:db8::5"), HostMAC6);
  ASSERT_EQ(1, FResolver.NeighbourCount(0));
  // Opens a set with one route in place of the two from SetUp. The first tick finds it unclosed
  // and leaves both routes and the neighbour alone; the tick after MarkChanged replaces the routes
  // and empties the neighbour table.
  FResolver.MarkRoutesChanged();
  FResolver.AddRoute(0, Address6("2001:db8::"), Address6("ffff:ffff:ffff:ffff::"), TIPv4orV6Address{}, true);
  FResolver.TimerTick();
  EXPECT_EQ(2, FResolver.RouteCount(0)) << "a set still being queued is not taken";
  EXPECT_EQ(1, FResolver.NeighbourCount(0));
  FResolver.MarkChanged();
  FResolver.TimerTick();
  EXPECT_EQ(1, FResolver.RouteCount(0));
  EXPECT_EQ(0, FResolver.NeighbourCount(0)) << "every neighbour is resolved again";
  TMACAddress mac;
  EXPECT_FALSE(FResolver.ResolveIP(0, Address6("2001:db8::5"), mac));
  EXPECT_FALSE(FResolver.ResolveIP(0, Address6("2606:4700::1"), mac)) << "the default route is gone";

  // A route queued later adds to the set.
  FResolver.AddRoute(0, Address6("2001:db8:1::"), Address6("ffff:ffff:ffff:ffff::"), Address6("2001:db8::fe"),
                     false);
  FResolver.TimerTick();
  EXPECT_EQ(2, FResolver.RouteCount(0));
}

TEST_F(V6RouteResolverTest, SecondInterfaceForAVLANKeepsItsRoutesAndNeighbours)
{
  FResolver.UpdateNeighbour(0, Address6("2001:db8::5"), HostMAC6);
  // Queueing the same interface again must not act as a reset, unlike a new route set, which drops
  // the neighbours.
  FResolver.AddInterface(0, Address6("2001:db8::1"), OwnMAC6);
  FResolver.TimerTick();
  EXPECT_EQ(1, FResolver.NeighbourCount(0));
  EXPECT_EQ(2, FResolver.RouteCount(0));

  // The LAN settings gave the LAN a new address: the old one is not
  // answered any more.
  FResolver.AddInterface(0, Address6("2001:db8::2"), OwnMAC6);
  FResolver.TimerTick();
  FResolver.Frames.clear();
  EXPECT_EQ(1, FResolver.NeighbourCount(0));
  EXPECT_EQ(2, FResolver.RouteCount(0));
  Offer(FResolver, 0, ICMPv6Packet("2001:db8::5", "ff02::1:ff00:1", NSMessage("2001:db8::1", &HostMAC6)));
  EXPECT_TRUE(FResolver.Frames.empty());
  Offer(FResolver, 0, ICMPv6Packet("2001:db8::5", "ff02::1:ff00:2", NSMessage("2001:db8::2", &HostMAC6)));
  EXPECT_EQ(1u, FResolver.Frames.size());
}

TEST_F(V6RouteResolverTest, IdleNeighboursGoAfterSixtySeconds)
{
  FResolver.UpdateNeighbour(0, Address6("2001:db8::5"), HostMAC6);
  // Neighbour ::5 is stored at 1000 and ::6 at 1300. At 1599 both remain, at 1600 the first has
  // been idle for 600 ticks and goes, and at 1900 the second follows.
  FTick += 300;
  FResolver.UpdateNeighbour(0, Address6("2001:db8::6"), HostMAC6);
  FTick += 299;
  FResolver.TimerTick();
  EXPECT_EQ(2, FResolver.NeighbourCount(0));
  FTick += 1;
  FResolver.TimerTick();
  EXPECT_EQ(1, FResolver.NeighbourCount(0));
  FTick += 300;
  FResolver.TimerTick();
  EXPECT_EQ(0, FResolver.NeighbourCount(0));
}

TEST_F(V6RouteResolverTest, AddressAnswersAndNeighboursAreBounded)
{
  FResolver.UpdateNeighbour(0, Address6("2001:db8::fe"), RouterMAC6);
  char text[64];
  uint16_t vlan;
  // One address more than the limit, so the last lookup meets a full table and still has to
  // succeed.
  for (int32_t i = 0; i < TV6RouteResolver::MaxAddressAnswers + 1; ++i)
  {
    // Splitting the counter over two groups gives a different address for each value: 0x1234
    // becomes 2a00::1:234.
    snprintf(text, sizeof text, "2a00::%x:%x", i >> 12, i & 0xFFF);
    ASSERT_TRUE(FResolver.FindInterface(Address6(text), vlan));
  }
  // Both tables must end exactly full: more would mean that the bound is not kept, fewer that more
  // was dropped than necessary.
  EXPECT_EQ(TV6RouteResolver::MaxAddressAnswers, FResolver.AddressAnswerCount());
  EXPECT_EQ(TV6RouteResolver::MaxNeighbours, FResolver.NeighbourCount(0));
  // The router, used by every lookup, stays.
  TMACAddress mac;
  EXPECT_TRUE(FResolver.ResolveIP(0, Address6("2001:db8::fe"), mac));
  EXPECT_EQ(RouterMAC6, mac);
}

} // namespace
} // namespace corvalin::test
