/*
 * Exercises source address translation on raw IPv4 packets: a rule picks the public address, a
 * port or ICMP identifier that is free towards the server is taken, and a record of the flow lets
 * replies and ICMP errors find their way back. The fixture's Out and In translate a packet
 * together with its flow key and check that its checksums still hold. Tests that need other rules,
 * limits or port ranges build a processor of their own. Packets are byte vectors read by offset:
 * source address at 12, destination at 16, ports at 20 and 22, echo identifier at 24.
 */
#include "routingcore/sourcenat.h"

#include "routingcore/ipportmanager.h"
#include "routingcore/natpacket.h"
#include "tests/routingcore/natpackets.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

namespace corvalin::test
{
namespace
{

const char* const PublicIP = "198.51.100.1";

// Segment 0 makes a rule fit packets of any segment; another value fits only packets of that
// segment.
TSourceNATRule Rule(const char* Network, const char* Mask, const char* MaskIP, uint32_t Segment = 0)
{
  return {Addr(Network), Addr(Mask), Addr(MaskIP), Segment};
}

// The processor compares RuleChangeCount to see whether the rules moved, and Builds shows how
// often it really fetched them. Builds is mutable because BuildRules is const.
class TFakeRuleSource : public TSourceNATRuleSource
{
public:
  int32_t RuleChangeCount() const override { return Count; }
  void BuildRules(std::vector<TSourceNATRule>& Out) const override
  {
    Out = Rules;
    ++Builds;
  }
  int32_t Count = 0;
  std::vector<TSourceNATRule> Rules;
  mutable int Builds = 0;
};

struct SourceNAT : ::testing::Test
{
  TManualClock Clock;
  // The processor is built on the port manager, so Ports must be declared first. The wide range
  // lets a flow keep its own port whenever that is free. With a null rule source, rules come from
  // AddRule alone.
  TIPPortManager Ports{TIPPortManager::MakeRange(1, 65534)};
  TSourceNATProcessor NAT{Ports, nullptr, Clock};

  void SetUp() override { NAT.AddRule(Rule("10.0.0.0", "255.0.0.0", PublicIP)); }

  // Outbound translation with the key following; the packet must stay valid.
  TFlowKey Out(std::vector<uint8_t>& P, uint16_t Segment = 0, bool Expect = true)
  {
    // The key is read before the translation and rewritten along with the packet, so the caller
    // gets the translated key.
    TFlowKey k = KeyOf(P, Segment);
    EXPECT_EQ(NAT.TranslateForward(P.data(), k, true, uint32_t(P.size())), Expect);
    EXPECT_TRUE(PacketValid(P));
    return k;
  }
  bool In(std::vector<uint8_t>& P, TFlowKey& K)
  {
    K = KeyOf(P);
    const bool done = NAT.TranslateReverse(P.data(), K, true, uint32_t(P.size()));
    EXPECT_TRUE(PacketValid(P));
    return done;
  }
};

TEST_F(SourceNAT, UDPFlowsShareThePublicAddressAndGetPortsPerServer)
{
  // Both a and b want port 5000 towards .53: the first keeps it and the second gets 5001. c goes
  // to .54, where 5000 is still free, so three flows need only two public port numbers.
  auto a = Checked(IPv4(17, "10.1.1.1", "198.51.100.53", UDPWithPayload(5000, 53, "query-a")));
  auto b = Checked(IPv4(17, "10.2.2.2", "198.51.100.53", UDPWithPayload(5000, 53, "query-b")));
  auto c = Checked(IPv4(17, "10.3.3.3", "198.51.100.54", UDPWithPayload(5000, 53, "query-c")));
  Out(a);
  Out(b);
  const TFlowKey kc = Out(c);
  EXPECT_EQ(AddrText(&a[12]), PublicIP);
  EXPECT_EQ(Get16(a, 20), 5000);
  EXPECT_EQ(AddrText(&b[12]), PublicIP);
  EXPECT_EQ(Get16(b, 20), 5001);
  EXPECT_EQ(Get16(c, 20), 5000);
  EXPECT_EQ(KeyAddress(kc, true), Addr(PublicIP));
  EXPECT_EQ(NAT.FlowCount(), 3u);

  // The second host's reply comes back to it, port and all.
  auto reply = Checked(IPv4(17, "198.51.100.53", PublicIP, UDPWithPayload(53, 5001, "answer")));
  TFlowKey key;
  ASSERT_TRUE(In(reply, key));
  EXPECT_EQ(AddrText(&reply[16]), "10.2.2.2");
  EXPECT_EQ(Get16(reply, 22), 5000);
  EXPECT_EQ(AddrText(key.DestinationAddress + 12), "10.2.2.2");
  EXPECT_EQ(ntohs(key.DestinationPort), 5000);

  // A later packet of the first flow reuses its record.
  auto again = Checked(IPv4(17, "10.2.2.2", "198.51.100.53", UDPWithPayload(5000, 53, "again")));
  Out(again);
  EXPECT_EQ(Get16(again, 20), 5001);
  EXPECT_EQ(NAT.FlowCount(), 3u);
}

TEST_F(SourceNAT, RuleChoice)
{
  struct TCase
  {
    const char* What;
    std::vector<TSourceNATRule> Rules;
    const char* Source;
    uint16_t Segment;
    const char* Expected; // public address, or null for untranslated
  } cases[] = {
      {"the longer mask wins",
       {Rule("10.0.0.0", "255.0.0.0", "192.0.2.8"), Rule("10.1.0.0", "255.255.0.0", "192.0.2.16")},
       "10.1.2.3",
       0,
       "192.0.2.16"},
      {"whatever the order",
       {Rule("10.1.0.0", "255.255.0.0", "192.0.2.16"), Rule("10.0.0.0", "255.0.0.0", "192.0.2.8")},
       "10.1.2.3",
       0,
       "192.0.2.16"},
      {"the first of equal rules wins",
       {Rule("10.1.0.0", "255.255.0.0", "192.0.2.1"), Rule("10.1.0.0", "255.255.0.0", "192.0.2.2")},
       "10.1.2.3",
       0,
       "192.0.2.1"},
      {"zero masks in segment 0 carry the segment bonus: the first wins",
       {Rule("0.0.0.0", "0.0.0.0", "192.0.2.1"), Rule("0.0.0.0", "0.0.0.0", "192.0.2.2")},
       "10.1.2.3",
       0,
       "192.0.2.1"},
      {"zero masks without any bonus: the last wins",
       {Rule("0.0.0.0", "0.0.0.0", "192.0.2.1"), Rule("0.0.0.0", "0.0.0.0", "192.0.2.2")},
       "10.1.2.3",
       7,
       "192.0.2.2"},
      {"no matching network", {Rule("10.1.0.0", "255.255.0.0", "192.0.2.1")}, "172.16.0.1", 0, nullptr},
      {"segment 5 rule and segment 0 packet",
       {Rule("10.0.0.0", "255.0.0.0", "192.0.2.5", 5)},
       "10.1.2.3",
       0,
       nullptr},
      {"segment 5 rule and segment 7 packet",
       {Rule("10.0.0.0", "255.0.0.0", "192.0.2.5", 5)},
       "10.1.2.3",
       7,
       nullptr},
      {"segment 5 rule beats an equal any-segment rule",
       {Rule("10.0.0.0", "255.0.0.0", "192.0.2.1"), Rule("10.0.0.0", "255.0.0.0", "192.0.2.5", 5)},
       "10.1.2.3",
       5,
       "192.0.2.5"},
      {"a matching segment even beats a longer mask",
       {Rule("10.1.2.0", "255.255.255.0", "192.0.2.1"), Rule("10.0.0.0", "255.0.0.0", "192.0.2.5", 5)},
       "10.1.2.3",
       5,
       "192.0.2.5"},
      {"an any-segment rule serves segment 7",
       {Rule("10.0.0.0", "255.0.0.0", "192.0.2.1")},
       "10.1.2.3",
       7,
       "192.0.2.1"},
  };
  for (const TCase& c : cases)
  {
    TIPPortManager ports(TIPPortManager::MakeRange(1, 65534));
    TSourceNATProcessor nat(ports, nullptr, Clock);
    for (const TSourceNATRule& r : c.Rules)
      nat.AddRule(r);
    auto p = Checked(IPv4(6, c.Source, "203.0.113.80", TCP(40000, 80)));
    const auto before = p;
    TFlowKey k = KeyOf(p, c.Segment);
    const bool done = nat.TranslateForward(p.data(), k, true, uint32_t(p.size()));
    EXPECT_EQ(done, c.Expected != nullptr) << c.What;
    if (c.Expected != nullptr)
    {
      EXPECT_EQ(AddrText(&p[12]), c.Expected) << c.What;
    }
    else
      EXPECT_EQ(p, before) << c.What;
    EXPECT_TRUE(PacketValid(p)) << c.What;
  }
}

TEST_F(SourceNAT, ICMPEchoGetsAFreeIdentifierAndItsReplyTheOldOne)
{
  // The identifier plays the part of the port. Both hosts use 77 towards one server, so the second
  // is moved to 78, and the reply carrying 78 must come back as 77.
  auto first = Checked(IPv4(1, "10.1.1.1", "203.0.113.9", ICMPEcho(8, 77, 1)));
  auto second = Checked(IPv4(1, "10.2.2.2", "203.0.113.9", ICMPEcho(8, 77, 1)));
  Out(first);
  Out(second);
  EXPECT_EQ(Get16(first, 24), 77);
  EXPECT_EQ(Get16(second, 24), 78);

  auto reply = Checked(IPv4(1, "203.0.113.9", PublicIP, ICMPEcho(0, 78, 1)));
  TFlowKey key;
  ASSERT_TRUE(In(reply, key));
  EXPECT_EQ(AddrText(&reply[16]), "10.2.2.2");
  EXPECT_EQ(Get16(reply, 24), 77);
  EXPECT_EQ(reply[20], 0); // still a reply
}

TEST_F(SourceNAT, GREChangesOnlyTheSourceAddressAndTakesNoPort)
{
  auto gre = Checked(IPv4(47, "10.1.1.1", "203.0.113.9", {0, 0, 0x08, 0, 1, 2, 3, 4}));
  auto payload = std::vector<uint8_t>(gre.begin() + 20, gre.end());
  const TFlowKey k = Out(gre);
  EXPECT_EQ(AddrText(&gre[12]), PublicIP);
  EXPECT_EQ(std::vector<uint8_t>(gre.begin() + 20, gre.end()), payload);
  // GRE has no ports, so the flow gets a record but claims nothing from the port manager. Removing
  // it must cope with a record that has no port to give back.
  EXPECT_EQ(Ports.Count(), 0u);
  NAT.RemoveFlow(k);
  EXPECT_EQ(NAT.FlowCount(), 0u);
}

TEST_F(SourceNAT, AFlowWithoutPortNeverReleasesAnotherFlowsPort)
{
  // An echo request takes identifier 300 towards the server; then a
  // non-query ICMP message whose identifier word happens to be 300 comes and
  // goes. The echo's identifier must stay taken.
  auto echo = Checked(IPv4(1, "10.1.1.1", "203.0.113.9", ICMPEcho(8, 300, 1)));
  Out(echo);
  auto other = Checked(IPv4(1, "10.2.2.2", "203.0.113.9", ICMP(9, 0, 300)));
  const TFlowKey k = Out(other);
  NAT.RemoveFlow(k);
  EXPECT_EQ(Ports.Count(), 1u);
  auto echo2 = Checked(IPv4(1, "10.3.3.3", "203.0.113.9", ICMPEcho(8, 300, 1)));
  Out(echo2);
  // 301 proves that 300 is still held by the first echo. Had removing the other flow freed it,
  // this echo would have kept 300.
  EXPECT_EQ(Get16(echo2, 24), 301);
}

TEST_F(SourceNAT, ATruncatedPacketIsTranslatedButKeepsItsChecksums)
{
  auto p = Checked(IPv4(6, "10.1.1.1", "203.0.113.80", Cat({TCP(40000, 80), std::vector<uint8_t>(100, 7)})));
  auto q = Checked(IPv4(6, "10.2.2.2", "203.0.113.80", TCP(40000, 80)));
  Out(q); // takes 40000, so the truncated one gets a new port
  const uint16_t ipSum = Get16(p, 10);
  const uint16_t tcpSum = Get16(p, 36);
  TFlowKey k = KeyOf(p);
  // Only 60 bytes are declared as held, while the payload alone has 100. Address and port are
  // still rewritten, but the IP checksum at 10 and the TCP checksum at 36 must stay as they came.
  // Out cannot be used here because it demands a valid packet.
  ASSERT_TRUE(NAT.TranslateForward(p.data(), k, true, 60));
  EXPECT_EQ(AddrText(&p[12]), PublicIP);
  EXPECT_EQ(Get16(p, 20), 40001);
  EXPECT_EQ(Get16(p, 10), ipSum);
  EXPECT_EQ(Get16(p, 36), tcpSum);
}

TEST_F(SourceNAT, ChecksumsFollowIncrementally)
{
  // A bad checksum stays bad: the rewrite must not launder corruption.
  auto bad = Checked(IPv4(6, "10.1.1.1", "203.0.113.80", Cat({TCP(40000, 80), std::vector<uint8_t>(33, 9)})));
  bad[40] ^= 0x55; // payload damaged after the checksum was made
  TFlowKey k = KeyOf(bad);
  // The checksum is adjusted by the difference between old and new fields, not computed afresh
  // from the payload. A fresh sum would cover the damaged byte and make the packet look intact to
  // the receiver.
  ASSERT_TRUE(NAT.TranslateForward(bad.data(), k, true, uint32_t(bad.size())));
  EXPECT_TRUE(HeaderValid(bad.data()));
  EXPECT_FALSE(TransportValid(bad.data(), bad.size()));

  // A UDP datagram without checksum stays without one.
  auto none = IPv4(17, "10.1.1.2", "203.0.113.53", UDPWithPayload(7000, 53, "x"));
  FillChecksums(none.data(), none.size());
  // In UDP over IPv4 a checksum of zero means that none was sent. The rewrite has to leave the
  // zero alone, since any other value would be verified by the receiver and fail.
  none[26] = none[27] = 0;
  k = KeyOf(none);
  ASSERT_TRUE(NAT.TranslateForward(none.data(), k, true, uint32_t(none.size())));
  EXPECT_EQ(Get16(none, 26), 0);
  EXPECT_TRUE(HeaderValid(none.data()));

  // Many addresses and ports: every rewrite leaves valid checksums both ways.
  for (int i = 1; i < 200; ++i)
  {
    const std::string src = "10.9." + std::to_string(i) + "." + std::to_string(255 - i);
    auto p = Checked(IPv4(i % 2 ? 6 : 17, src.c_str(), "203.0.113.80",
                          i % 2 ? Cat({TCP(uint16_t(1000 + i * 37), 443), std::vector<uint8_t>(size_t(i), 1)})
                                : UDPWithPayload(uint16_t(65535 - i), 443, "payload")));
    Out(p);
  }
}

TEST_F(SourceNAT, PortUnreachableFromOutsideReachesTheInsideHost)
{
  // Takes port 5000 first, so that the flow under test is moved to 5001 and the restored port
  // differs from the translated one.
  auto first = Checked(IPv4(17, "10.9.9.9", "198.51.100.53", UDPWithPayload(5000, 53, "taken")));
  Out(first);
  auto original = Checked(IPv4(17, "10.1.1.1", "198.51.100.53", UDPWithPayload(5000, 53, "query")));
  auto sent = original;
  Out(sent);
  ASSERT_EQ(Get16(sent, 20), 5001);

  for (size_t quote : {sent.size(), size_t(28)})
  {
    // The error is addressed to the public address and quotes the packet as translated, so the
    // quoted source, port 5001, leads back to 10.1.1.1. The quote starts at byte 28, after 20
    // bytes of IP and 8 of ICMP; the shorter one holds just the IP and UDP headers.
    auto error = ICMPErrorAbout(3, 3, "198.51.100.53", PublicIP, sent, quote);
    TFlowKey key;
    ASSERT_TRUE(In(error, key)) << quote;
    EXPECT_EQ(AddrText(&error[16]), "10.1.1.1");
    // The quoted packet is again the one the inside host sent, checksums too.
    EXPECT_EQ(std::vector<uint8_t>(error.begin() + 28, error.end()),
              std::vector<uint8_t>(original.begin(), original.begin() + long(quote)));
    EXPECT_EQ(AddrText(key.DestinationAddress + 12), "10.1.1.1");
  }
}

TEST_F(SourceNAT, ErrorQuotingOnlyEightTCPBytesStillRestoresThePort)
{
  auto taken = Checked(IPv4(6, "10.9.9.9", "203.0.113.80", TCP(40000, 80)));
  Out(taken);
  auto original = Checked(IPv4(6, "10.1.1.1", "203.0.113.80", TCP(40000, 80, 0x02)));
  auto sent = original;
  Out(sent);
  // 28 quoted bytes are the IP header and the first 8 of TCP: ports and sequence number, but not
  // the checksum, which lies beyond the end and must not be touched. The sender is a hop on the
  // way and not the server, so the flow can only be found from the quote.
  auto error = ICMPErrorAbout(11, 0, "192.0.2.254", PublicIP, sent, 28);
  TFlowKey key;
  ASSERT_TRUE(In(error, key));
  EXPECT_EQ(std::vector<uint8_t>(error.begin() + 28, error.end()),
            std::vector<uint8_t>(original.begin(), original.begin() + 28));
}

TEST_F(SourceNAT, ErrorsThatDoNotFitOrMatchAreLeftAlone)
{
  auto sent = Checked(IPv4(17, "10.1.1.1", "198.51.100.53", UDPWithPayload(5000, 53, "query")));
  Out(sent);
  // A Length of 0 stands for the whole packet. In the second case 40 held bytes leave 12 of the
  // quote, less than an IPv4 header. In the third the address is right but no flow holds port
  // 6000.
  struct TCase
  {
    const char* What;
    std::vector<uint8_t> Packet;
    uint32_t Length;
  } cases[] = {
      {"quote shorter than an IPv4 header", ICMPErrorAbout(3, 3, "198.51.100.53", PublicIP, sent, 19), 0},
      {"held bytes cut before the quote", ICMPErrorAbout(3, 3, "198.51.100.53", PublicIP, sent, 28), 40},
      {"unknown flow",
       ICMPErrorAbout(3, 3, "198.51.100.53", PublicIP,
                      Checked(IPv4(17, PublicIP, "198.51.100.53", UDPWithPayload(6000, 53, "x"))), 28),
       0},
  };
  for (TCase& c : cases)
  {
    const auto before = c.Packet;
    TFlowKey key = KeyOf(c.Packet);
    const uint32_t length = c.Length != 0 ? c.Length : uint32_t(c.Packet.size());
    EXPECT_FALSE(NAT.TranslateReverse(c.Packet.data(), key, true, length)) << c.What;
    EXPECT_EQ(c.Packet, before) << c.What;
  }
}

TEST_F(SourceNAT, ErrorFromTheInsideAboutAReplyGoesOutInPublicForm)
{
  auto sent = Checked(IPv4(17, "10.9.9.9", "198.51.100.53", UDPWithPayload(5000, 53, "x")));
  Out(sent);
  auto request = Checked(IPv4(17, "10.1.1.1", "198.51.100.53", UDPWithPayload(5000, 53, "query")));
  Out(request);
  auto publicReply = Checked(IPv4(17, "198.51.100.53", PublicIP, UDPWithPayload(53, 5001, "answer")));
  auto delivered = publicReply;
  TFlowKey key;
  ASSERT_TRUE(In(delivered, key));
  auto error = ICMPErrorAbout(3, 3, "10.1.1.1", "198.51.100.53", delivered, delivered.size());
  key = KeyOf(error);
  ASSERT_TRUE(NAT.TranslateForward(error.data(), key, true, uint32_t(error.size())));
  EXPECT_TRUE(PacketValid(error));
  EXPECT_EQ(AddrText(&error[12]), PublicIP);
  EXPECT_EQ(std::vector<uint8_t>(error.begin() + 28, error.end()), publicReply);
}

TEST_F(SourceNAT, RemovingAFlowByEitherKeyFreesItsPort)
{
  struct TCase
  {
    const char* What;
    std::vector<uint8_t> Packet;
    bool ByTranslatedKey;
  } cases[] = {
      {"UDP, untranslated key", IPv4(17, "10.1.1.1", "203.0.113.53", UDP(5000, 53)), false},
      {"UDP, translated key", IPv4(17, "10.1.1.1", "203.0.113.53", UDP(5000, 53)), true},
      {"TCP, translated key", IPv4(6, "10.1.1.1", "203.0.113.80", TCP(5000, 80)), true},
      {"ICMP, untranslated key", IPv4(1, "10.1.1.1", "203.0.113.53", ICMPEcho(8, 5000, 1)), false},
      {"ICMP, translated key", IPv4(1, "10.1.1.1", "203.0.113.53", ICMPEcho(8, 5000, 1)), true},
  };
  for (TCase& c : cases)
  {
    TIPPortManager ports(TIPPortManager::MakeRange(1, 65534));
    TSourceNATProcessor nat(ports, nullptr, Clock);
    nat.AddRule(Rule("10.0.0.0", "255.0.0.0", PublicIP));
    auto translate = [&](std::vector<uint8_t>& P)
    {
      TFlowKey k = KeyOf(P);
      EXPECT_TRUE(nat.TranslateForward(P.data(), k, true, uint32_t(P.size())));
      return k;
    };
    const size_t portAt = c.Packet[9] == 1 ? 24 : 20;
    auto blocker = Checked(c.Packet);
    blocker[15] = 99; // 10.1.1.99 holds port 5000
    translate(blocker);
    auto p = Checked(c.Packet);
    const TFlowKey untranslated = KeyOf(p);
    const TFlowKey translated = translate(p);
    EXPECT_EQ(Get16(p, portAt), 5001) << c.What;
    EXPECT_EQ(ports.Count(), 2u) << c.What;
    nat.RemoveFlow(c.ByTranslatedKey ? translated : untranslated);
    EXPECT_EQ(nat.FlowCount(), 1u) << c.What;
    EXPECT_EQ(ports.Count(), 1u) << c.What;
    auto q = Checked(c.Packet);
    q[15] = 7;
    translate(q);
    EXPECT_EQ(Get16(q, portAt), 5001) << c.What << ": port free again";
  }
}

TEST_F(SourceNAT, RecordLimitLeavesNewFlowsUntranslatedWithALogLine)
{
  TCaptureLog log;
  // The last argument caps the records at one, so the second host's flow is refused although ports
  // are plentiful.
  TSourceNATProcessor nat(Ports, nullptr, Clock, 1);
  nat.AddRule(Rule("10.0.0.0", "255.0.0.0", PublicIP));
  auto a = Checked(IPv4(17, "10.1.1.1", "203.0.113.53", UDP(5000, 53)));
  auto b = Checked(IPv4(17, "10.1.1.2", "203.0.113.53", UDP(5000, 53)));
  TFlowKey ka = KeyOf(a);
  TFlowKey kb = KeyOf(b);
  EXPECT_TRUE(nat.TranslateForward(a.data(), ka, true, uint32_t(a.size())));
  const auto before = b;
  EXPECT_FALSE(nat.TranslateForward(b.data(), kb, true, uint32_t(b.size())));
  EXPECT_EQ(b, before);
  EXPECT_EQ(nat.RefusedFlows(), 1u);
  EXPECT_TRUE(log.Contains("[NAT] The limit of 1 translated flows is reached"));
}

TEST_F(SourceNAT, PortExhaustionLeavesThePacketUntranslated)
{
  TIPPortManager tiny(TIPPortManager::MakeRange(5000, 5000));
  TSourceNATProcessor nat(tiny, nullptr, Clock);
  nat.AddRule(Rule("10.0.0.0", "255.0.0.0", PublicIP));
  auto a = Checked(IPv4(17, "10.1.1.1", "203.0.113.53", UDP(5000, 53)));
  auto b = Checked(IPv4(17, "10.1.1.2", "203.0.113.53", UDP(5000, 53)));
  TFlowKey ka = KeyOf(a);
  TFlowKey kb = KeyOf(b);
  EXPECT_TRUE(nat.TranslateForward(a.data(), ka, true, uint32_t(a.size())));
  TCaptureLog log;
  const auto before = b;
  EXPECT_FALSE(nat.TranslateForward(b.data(), kb, true, uint32_t(b.size())));
  EXPECT_EQ(b, before);
  EXPECT_EQ(nat.FlowCount(), 1u);
  EXPECT_EQ(nat.PortExhaustions(), 1u);
  EXPECT_TRUE(log.Contains("[NAT] No free public port on 198.51.100.1 towards 203.0.113.53:53 (protocol 17), "
                           "flow left untranslated"));
}

TEST_F(SourceNAT, RulesAreAddedOnceAndRemovedByValue)
{
  // SetUp already added this very rule, so it is turned down. The segment is part of a rule's
  // identity: the same networks with segment 3 count as another rule, and the later removal of the
  // segment 0 rule leaves it in place.
  EXPECT_FALSE(NAT.AddRule(Rule("10.0.0.0", "255.0.0.0", PublicIP)));
  EXPECT_TRUE(NAT.AddRule(Rule("10.0.0.0", "255.0.0.0", PublicIP, 3)));
  NAT.RemoveRule(Rule("172.16.0.0", "255.240.0.0", PublicIP));
  EXPECT_EQ(NAT.Rules().size(), 2u);
  NAT.RemoveRule(Rule("10.0.0.0", "255.0.0.0", PublicIP));
  ASSERT_EQ(NAT.Rules().size(), 1u);
  EXPECT_EQ(NAT.Rules()[0].SegmentationID, 3u);
}

TEST_F(SourceNAT, SettingsFedRulesAreRebuiltWhenTheCounterMoves)
{
  TCaptureLog log;
  TFakeRuleSource source;
  TSourceNATProcessor nat(Ports, &source, Clock);
  source.Rules = {Rule("10.0.0.0", "255.0.0.0", PublicIP), Rule("10.1.0.0", "255.255.0.0", "192.0.2.1")};
  nat.ReloadRules(); // counter still 0: nothing fetched yet
  EXPECT_EQ(source.Builds, 0);
  source.Count = 1;
  nat.ReloadRules();
  nat.ReloadRules();
  EXPECT_EQ(source.Builds, 1);
  EXPECT_EQ(nat.Rules().size(), 2u);
  EXPECT_TRUE(log.Contains("Fetched 2 NAT rules"));

  // An existing flow keeps its translation after the rules change.
  auto p = Checked(IPv4(17, "10.1.2.3", "203.0.113.53", UDP(5000, 53)));
  TFlowKey k = KeyOf(p);
  ASSERT_TRUE(nat.TranslateForward(p.data(), k, false, uint32_t(p.size())));
  EXPECT_EQ(AddrText(&p[12]), "192.0.2.1");
  // With no rules left a new flow would go out untranslated, so the success below can only come
  // from the flow's record.
  source.Rules = {};
  source.Count = 2;
  nat.ReloadRules();
  EXPECT_TRUE(log.Contains("Fetched 0 NAT rules"));
  auto again = Checked(IPv4(17, "10.1.2.3", "203.0.113.53", UDP(5000, 53)));
  k = KeyOf(again);
  ASSERT_TRUE(nat.TranslateForward(again.data(), k, false, uint32_t(again.size())));
  EXPECT_EQ(AddrText(&again[12]), "192.0.2.1");
}

TEST_F(SourceNAT, NonIPv4AndBrokenHeadersAreRefused)
{
  struct TCase
  {
    const char* What;
    std::vector<uint8_t> Packet;
    uint32_t Length;
  } cases[] = {
      {"IPv6", IPv6(17, "fd00::1", "fd00::2", UDP(1, 2)), 48},
      {"IHL below 5",
       []
       {
         auto p = IPv4(17, "10.1.1.1", "203.0.113.53", UDP(5000, 53));
         // Version 4 with a header length of 4 words, 16 bytes, which is below the 20-byte
         // minimum.
         p[0] = 0x44;
         return p;
       }(),
       28},
      {"header longer than held",
       []
       {
         auto p = IPv4(17, "10.1.1.1", "203.0.113.53", UDP(5000, 53));
         // A header length of 15 words claims 60 bytes while only 28 are held; trusting it would
         // read the ports from beyond the packet.
         p[0] = 0x4F;
         return p;
       }(),
       28},
      {"fewer than 20 bytes", IPv4(17, "10.1.1.1", "203.0.113.53", UDP(5000, 53)), 19},
  };
  for (TCase& c : cases)
  {
    const auto before = c.Packet;
    TFlowKey k = KeyOf(c.Packet);
    EXPECT_FALSE(NAT.TranslateForward(c.Packet.data(), k, true, c.Length)) << c.What;
    EXPECT_FALSE(NAT.TranslateReverse(c.Packet.data(), k, true, c.Length)) << c.What;
    EXPECT_EQ(c.Packet, before) << c.What;
  }
}

} // namespace
} // namespace corvalin::test
