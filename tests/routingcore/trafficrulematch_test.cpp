// The walk of compiled QoS rules for the first packet of a flow: each field's
// test, first match wins, and packets too short to read match nothing.
#include "foundation/ipprotocols.h"
#include "routingcore/packetparsing.h"
#include "routingcore/packetpools.h"
#include "routingcore/trafficrulematch.h"
#include "tests/routingcore/testpackets.h"
#include "tunnels/qosenums.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace corvalin::test
{

namespace
{

// An entry that matches every packet until a test sets its fields.
TRuleMatchRecord AnyEntry(int32_t ClassID = 5)
{
  TRuleMatchRecord E;
  // Zero in a field means that field is not tested, so a test sets just the fields it is about and
  // the rest let the packet through.
  std::memset(&E, 0, sizeof(E));
  E.ResultID = ClassID;
  return E;
}

void SetNetwork(TRuleMatchRecord& E, TClassifyIPAddress Kind, const char* Network, const char* Mask)
{
  E.IPAddressKind = Kind;
  StrToAddress(Network, E.NetworkAddress);
  StrToAddress(Mask, E.NetworkMask);
  E.AddressFamily = IsIPv4Address(E.NetworkAddress) ? 4 : 6;
}

// Owns the packet pool and remembers each packet taken from it, so tests can hold plain references
// to packets until TearDown gives them back.
class TrafficRuleMatch : public ::testing::Test
{
protected:
  void SetUp() override { InitKnownIPProtocols(); }
  void TearDown() override
  {
    for (auto* p : FTaken)
      FPools.FreePacket(p, 0);
  }
  TPacketBuffer* Load(const std::vector<uint8_t>& Bytes, bool Parse = true)
  {
    // The 64 extra bytes cover the 28 left free in front of L3 and leave 36 behind the packet, so
    // the copy below stays inside the block.
    TPacketBuffer* p = FPools.AllocPacket(uint32_t(Bytes.size()) + 64, 1);
    FTaken.push_back(p);
    p->L3 = p->Data() + 28;
    p->L4 = nullptr;
    std::memcpy(p->L3, Bytes.data(), Bytes.size());
    p->Size = uint32_t(Bytes.size());
    if (Parse)
    {
      // Parsing fills in L4, which the port tests need. With Parse false L4 stays null, and the
      // tests of unreadable packets rely on that.
      EXPECT_TRUE(ParsePacketHeaders(p, false, 1));
    }
    return p;
  }
  int32_t Match(const TRuleMatchRecord& Entry, const TPacketBuffer& Packet, uint32_t Segment = 0)
  {
    // 99 is neither of the two values expected below, so a call that forgets to write the index is
    // noticed on a match and on a miss alike.
    int32_t Index = 99;
    const int32_t Result = MatchTrafficRule(&Entry, 1, Segment, Packet, Index);
    EXPECT_EQ(Index, Result < 0 ? -1 : 0);
    return Result;
  }

  TPacketMemoryCacheManagers FPools{0, 0};
  std::vector<TPacketBuffer*> FTaken;
};

} // namespace

// Runs one-entry tables against four packets. Each case changes an otherwise open entry, so a
// failure, printed with the case's name, points at one field.
TEST_F(TrafficRuleMatch, EachFieldDecides)
{
  // TOS byte 0xB8 is DSCP 46.
  auto Sip = IPv4(17, "192.168.7.10", "10.9.0.1", UDP(40000, 5060));
  // Has to come before Load, which copies the bytes. The entry compares the upper six bits: 0xB8
  // >> 2 is 46.
  Sip[1] = 0xB8;
  const TPacketBuffer& V4 = *Load(Sip);
  const TPacketBuffer& Lan = *Load(IPv4(17, "192.168.7.10", "192.168.7.20", UDP(1, 2)));
  const TPacketBuffer& Ping = *Load(IPv4(1, "192.168.7.10", "10.9.0.1", ICMP(8, 0, 1)));
  const TPacketBuffer& V6 = *Load(IPv6(6, "2001:db8::1", "2001:db8:1::2", TCP(50000, 443)));

  struct TCase
  {
    const char* Name;
    std::function<void(TRuleMatchRecord&)> Set;
    const TPacketBuffer* Packet;
    bool Matches;
    // Handed to the matcher next to the packet and compared with the entry's VLANId; it is not
    // read from the packet's bytes.
    uint32_t Segment;
  };
  const TCase Cases[] = {
      {"every field ignored", [](TRuleMatchRecord&) {}, &V4, true, 0},
      {"negative class", [](TRuleMatchRecord& E) { E.ResultID = -1; }, &V4, false, 0},
      {"family 6 vs IPv4", [](TRuleMatchRecord& E) { E.AddressFamily = 6; }, &V4, false, 0},
      {"family 4 vs IPv6", [](TRuleMatchRecord& E) { E.AddressFamily = 4; }, &V6, false, 0},
      {"source in network",
       [](TRuleMatchRecord& E) { SetNetwork(E, caSource, "192.168.7.0", "255.255.255.0"); }, &V4, true, 0},
      {"source outside network",
       [](TRuleMatchRecord& E) { SetNetwork(E, caSource, "192.168.8.0", "255.255.255.0"); }, &V4, false, 0},
      {"destination", [](TRuleMatchRecord& E) { SetNetwork(E, caDestination, "10.9.0.0", "255.255.0.0"); },
       &V4, true, 0},
      {"source or destination",
       [](TRuleMatchRecord& E) { SetNetwork(E, caSourceOrDestination, "10.9.0.0", "255.255.0.0"); }, &V4,
       true, 0},
      {"source and destination, one inside",
       [](TRuleMatchRecord& E) { SetNetwork(E, caSourceAndDestination, "10.9.0.0", "255.255.0.0"); }, &V4,
       false, 0},
      {"source and destination, both inside",
       [](TRuleMatchRecord& E) { SetNetwork(E, caSourceAndDestination, "192.168.7.0", "255.255.255.0"); },
       &Lan, true, 0},
      {"zero network never matches",
       [](TRuleMatchRecord& E) { SetNetwork(E, caSource, "0.0.0.0", "0.0.0.0"); }, &V4, false, 0},
      {"IPv6 source network",
       [](TRuleMatchRecord& E) { SetNetwork(E, caSource, "2001:db8::", "ffff:ffff::"); }, &V6, true, 0},
      {"IPv6 destination outside",
       [](TRuleMatchRecord& E) { SetNetwork(E, caDestination, "2001:db9::", "ffff:ffff::"); }, &V6, false, 0},
      {"protocol UDP", [](TRuleMatchRecord& E) { E.IPProtocolKind = cpUDP; }, &V4, true, 0},
      {"protocol TCP vs UDP", [](TRuleMatchRecord& E) { E.IPProtocolKind = cpTCP; }, &V4, false, 0},
      {"protocol TCP over IPv6", [](TRuleMatchRecord& E) { E.IPProtocolKind = cpTCP; }, &V6, true, 0},
      {"protocol ICMP", [](TRuleMatchRecord& E) { E.IPProtocolKind = cpICMP; }, &Ping, true, 0},
      {"destination port in range",
       [](TRuleMatchRecord& E)
       {
         E.TCPUDPPortKind = coDestination;
         // The packet's destination port 5060 is the first port of the range, so the lower bound
         // counts as inside.
         E.FirstPort = 5060;
         E.LastPort = 5061;
       },
       &V4, true, 0},
      {"source port outside range",
       [](TRuleMatchRecord& E)
       {
         E.TCPUDPPortKind = coSource;
         // The destination port 5060 would fit this range, but the source port is 40000: a source
         // rule must not look at the other port.
         E.FirstPort = 5060;
         E.LastPort = 5061;
       },
       &V4, false, 0},
      {"either port",
       [](TRuleMatchRecord& E)
       {
         E.TCPUDPPortKind = coSourceOrDestination;
         // A range of a single port. Source port 40000 fits and destination port 5060 does not,
         // and one of the two is enough.
         E.FirstPort = 40000;
         E.LastPort = 40000;
       },
       &V4, true, 0},
      {"both ports",
       [](TRuleMatchRecord& E)
       {
         E.TCPUDPPortKind = coSourceAndDestination;
         // The packet's ports 40000 and 5060 are the two ends of this range, so the case also
         // shows that both bounds are inclusive.
         E.FirstPort = 5060;
         E.LastPort = 40000;
       },
       &V4, true, 0},
      {"port rule never matches ICMP",
       [](TRuleMatchRecord& E)
       {
         E.TCPUDPPortKind = coSourceOrDestination;
         // The widest possible range still fails, because an ICMP packet has no ports to compare;
         // the refusal comes from the protocol, not from the numbers.
         E.FirstPort = 0;
         E.LastPort = 65535;
       },
       &Ping, false, 0},
      {"DSCP equal",
       [](TRuleMatchRecord& E)
       {
         E.TOSKind = ctEqual;
         // The entry holds the DSCP value 46, not the whole TOS byte 0xB8 (184).
         E.TOS = 46;
       },
       &V4, true, 0},
      {"DSCP equal, other value",
       [](TRuleMatchRecord& E)
       {
         E.TOSKind = ctEqual;
         E.TOS = 10;
       },
       &V4, false, 0},
      {"DSCP not equal",
       [](TRuleMatchRecord& E)
       {
         E.TOSKind = ctNotEqual;
         E.TOS = 46;
       },
       &V4, false, 0},
      {"DSCP byte 200 never equals",
       [](TRuleMatchRecord& E)
       {
         E.TOSKind = ctEqual;
         // DSCP has six bits and ends at 63, so 200 can equal no packet's value.
         E.TOS = 200;
       },
       &V4, false, 0},
      {"TOS test skipped for IPv6",
       [](TRuleMatchRecord& E)
       {
         E.TOSKind = ctEqual;
         // The IPv6 packet is built with traffic class 0, so a comparison with 63 would fail; the
         // expected match shows that none is made.
         E.TOS = 63;
       },
       &V6, true, 0},
      {"VLAN any", [](TRuleMatchRecord& E) { E.VLANId = 0; }, &V4, true, 7},
      {"VLAN equal", [](TRuleMatchRecord& E) { E.VLANId = 7; }, &V4, true, 7},
      {"VLAN other", [](TRuleMatchRecord& E) { E.VLANId = 8; }, &V4, false, 7},
      {"size greater",
       [](TRuleMatchRecord& E)
       {
         E.SizeKind = 1;
         // The entry's value is on the left of the comparison: kind 1 matches because 1000 is
         // greater than the packet's 28 bytes.
         E.SizeValue = 1000;
       },
       &V4, true, 0},
      {"size equal",
       [](TRuleMatchRecord& E)
       {
         E.SizeKind = 2;
         // 20 bytes of IPv4 header and 8 of UDP header without payload make 28.
         E.SizeValue = 28;
       },
       &V4, true, 0},
      {"size less",
       [](TRuleMatchRecord& E)
       {
         E.SizeKind = 3;
         // The packet has exactly 28 bytes, and 28 is not less than 28: the comparison is strict.
         E.SizeValue = 28;
       },
       &V4, false, 0},
      {"unknown size kind", [](TRuleMatchRecord& E) { E.SizeKind = 9; }, &V4, true, 0},
  };
  for (const TCase& Case : Cases)
  {
    // A fresh entry for each case, so no field set by an earlier case leaks into the next.
    TRuleMatchRecord E = AnyEntry();
    Case.Set(E);
    EXPECT_EQ(Match(E, *Case.Packet, Case.Segment), Case.Matches ? E.ResultID : -1) << Case.Name;
  }
}

// The UDP entry fails on the TCP packet and the port 22 entry matches. The third entry would match
// as well, but the walk has stopped by then.
TEST_F(TrafficRuleMatch, FirstMatchingEntryWins)
{
  const TPacketBuffer& Packet = *Load(IPv4(6, "10.0.0.1", "10.0.0.2", TCP(1234, 22)));
  TRuleMatchRecord Table[3] = {AnyEntry(3), AnyEntry(4), AnyEntry(5)};
  Table[0].IPProtocolKind = cpUDP;
  Table[1].TCPUDPPortKind = coDestination;
  Table[1].FirstPort = Table[1].LastPort = 22;
  int32_t Index = -5;
  EXPECT_EQ(MatchTrafficRule(Table, 3, 0, Packet, Index), 4);
  EXPECT_EQ(Index, 1);
  // With a count of 1 the walk ends at the UDP entry. Index still holds 1 from the call before, so
  // a miss has to write -1 itself.
  EXPECT_EQ(MatchTrafficRule(Table, 1, 0, Packet, Index), -1);
  EXPECT_EQ(Index, -1);
  EXPECT_EQ(MatchTrafficRule(Table, 0, 0, Packet, Index), -1);
  EXPECT_EQ(MatchTrafficRule(nullptr, 3, 0, Packet, Index), -1);
}

TEST_F(TrafficRuleMatch, UnreadablePacketsMatchNothing)
{
  TRuleMatchRecord E = AnyEntry();
  TPacketBuffer* NoL3 = Load(IPv4(6, "10.0.0.1", "10.0.0.2", TCP(1, 2)), false);
  NoL3->L3 = nullptr;
  EXPECT_EQ(Match(E, *NoL3), -1);
  // L3 so close to the block end that no IPv6 header fits.
  TPacketBuffer* Short = Load(IPv6(6, "::1", "::2", {}), false);
  // Leaves 20 bytes up to the block end: room for a bare IPv4 header, but not for the 40 bytes of
  // an IPv6 one.
  Short->L3 = Short->Data() + (Short->BlockSize - sizeof(TPacketBuffer)) - 20;
  // The copied packet lies elsewhere in the block, so the version 6 has to be written at the new
  // position for the IPv6 length check to apply.
  Short->L3[0] = 0x60;
  EXPECT_EQ(Match(E, *Short), -1);
  // A TCP packet whose L4 is missing fails port rules only.
  TPacketBuffer* NoL4 = Load(IPv4(6, "10.0.0.1", "10.0.0.2", TCP(1, 2)), false);
  // An entry without a port test never needs L4, so a null one does not stop the match.
  EXPECT_EQ(Match(E, *NoL4), 5);
  E.TCPUDPPortKind = coSource;
  E.FirstPort = 0;
  E.LastPort = 65535;
  EXPECT_EQ(Match(E, *NoL4), -1);
}

} // namespace corvalin::test
