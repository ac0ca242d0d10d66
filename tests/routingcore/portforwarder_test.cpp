/*
 * Checks how TPortForwarder picks a rule for a packet, rewrites its destination and undoes that
 * for the replies. A test builds a forwarder, adds rules and sends a packet through
 * TranslateForward, which records the flow; the answer then goes to TranslateReverse, which looks
 * for that record. Packet bytes and flow key are translated together, so the tests look at both.
 * The forward pass has to come first, because a reply without a recorded flow is left as it is.
 */
#include "routingcore/portforwarder.h"

#include "routingcore/ipportmanager.h"
#include "routingcore/natpacket.h"
#include "tests/routingcore/natpackets.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace corvalin::test
{
namespace
{

const char* const Forwarded = "203.0.113.5";
const char* const Client = "192.0.2.77";

TPortForwardingRule Forward(const char* Destination, uint8_t Proto, uint16_t Port, const char* NewIP,
                            uint16_t NewPort = 0, uint32_t Segment = 0)
{
  // Ports are given in host order and stored in network order. Zero serves as a wildcard or a
  // default: protocol 0 takes any protocol, destination port 0 any port, and new port 0 keeps the
  // port the packet already has.
  TPortForwardingRule r{};
  r.DestinationAddress = Addr(Destination);
  r.DestinationPort = htons(Port);
  r.Protocol = Proto;
  r.NewAddress = Addr(NewIP);
  r.NewPort = htons(NewPort);
  r.ProtocolCopy = Proto;
  r.SegmentationID = Segment;
  return r;
}

class TFakeForwardSource : public TPortForwardingRuleSource
{
public:
  // The counter and the rules are set separately, so a test that changes Rules must move Count as
  // well to announce the change.
  int32_t RuleChangeCount() const override { return Count; }
  void BuildRules(std::vector<TPortForwardingRule>& Out) const override { Out = Rules; }
  int32_t Count = 0;
  std::vector<TPortForwardingRule> Rules;
};

struct PortForwarding : ::testing::Test
{
  TManualClock Clock;
  TIPPortManager Ports{TIPPortManager::MakeRange(1, 65534)};

  // Forwards P (arriving in Segment) through F; the key follows.
  static TFlowKey In(TPortForwarder& F, std::vector<uint8_t>& P, uint16_t Segment = 0, bool Expect = true)
  {
    // The key is taken before the packet is rewritten and then translated along with it, so the
    // caller gets the key of the forwarded packet. A test that needs the original key must take it
    // before calling this.
    TFlowKey k = KeyOf(P, Segment);
    EXPECT_EQ(F.TranslateForward(P.data(), k, true, uint32_t(P.size())), Expect);
    EXPECT_TRUE(PacketValid(P));
    return k;
  }
  static bool Back(TPortForwarder& F, std::vector<uint8_t>& P, TFlowKey& K, uint16_t Segment)
  {
    // Unlike In, this returns the result instead of checking it, since some tests expect no record
    // to be found. K is overwritten with the reply's key in any case.
    K = KeyOf(P, Segment);
    const bool done = F.TranslateReverse(P.data(), K, true, uint32_t(P.size()));
    EXPECT_TRUE(PacketValid(P));
    return done;
  }
};

// The more exact rule wins, whatever the order in which the rules were added: a rule for TCP port
// 2222 beats the earlier TCP rule for port 0, and one for TCP port 80 beats the any-protocol rule.
// Order counts only between rules that match equally. A port in a GRE rule keeps it from matching,
// because GRE has no ports to compare.
TEST_F(PortForwarding, RuleChoice)
{
  struct TCase
  {
    const char* What;
    std::vector<TPortForwardingRule> Rules;
    std::vector<uint8_t> Packet;
    const char* NewIP; // null: not forwarded
    // Expected destination port in host order; it is compared only for forwarded TCP and UDP
    // packets.
    uint16_t NewPort;
  } cases[] = {
      {"TCP port 80 takes the port rule",
       {Forward(Forwarded, 0, 0, "10.0.0.1"), Forward(Forwarded, 6, 80, "10.0.0.2")},
       IPv4(6, Client, Forwarded, TCP(40000, 80)),
       "10.0.0.2",
       80},
      {"UDP takes the any-protocol rule",
       {Forward(Forwarded, 0, 0, "10.0.0.1"), Forward(Forwarded, 6, 80, "10.0.0.2")},
       IPv4(17, Client, Forwarded, UDP(40000, 80)),
       "10.0.0.1",
       80},
      {"TCP to another port takes the any-protocol rule",
       {Forward(Forwarded, 0, 0, "10.0.0.1"), Forward(Forwarded, 6, 80, "10.0.0.2")},
       IPv4(6, Client, Forwarded, TCP(40000, 81)),
       "10.0.0.1",
       81},
      {"another destination address matches nothing",
       {Forward(Forwarded, 0, 0, "10.0.0.1")},
       IPv4(6, Client, "203.0.113.6", TCP(40000, 80)),
       nullptr,
       0},
      {"a GRE rule with port 0 matches GRE",
       {Forward(Forwarded, 47, 0, "10.0.0.3")},
       IPv4(47, Client, Forwarded, {0, 0, 8, 0}),
       "10.0.0.3",
       0},
      {"a GRE rule with a port never matches",
       {Forward(Forwarded, 47, 5, "10.0.0.3")},
       IPv4(47, Client, Forwarded, {0, 0, 8, 0}),
       nullptr,
       0},
      {"a TCP rule for port 0 matches every TCP port",
       {Forward(Forwarded, 6, 0, "10.0.0.4")},
       IPv4(6, Client, Forwarded, TCP(40000, 2222)),
       "10.0.0.4",
       2222},
      {"the port rule beats the TCP port-0 rule",
       {Forward(Forwarded, 6, 0, "10.0.0.4"), Forward(Forwarded, 6, 2222, "10.0.0.5")},
       IPv4(6, Client, Forwarded, TCP(40000, 2222)),
       "10.0.0.5",
       2222},
      {"a new port replaces the port",
       {Forward(Forwarded, 6, 8080, "10.0.0.6", 80)},
       IPv4(6, Client, Forwarded, TCP(40000, 8080)),
       "10.0.0.6",
       80},
      {"destination 0 matches every address",
       {Forward("0.0.0.0", 17, 53, "10.0.0.7")},
       IPv4(17, Client, "198.51.100.200", UDP(40000, 53)),
       "10.0.0.7",
       53},
      {"the first of equal rules wins",
       {Forward(Forwarded, 6, 80, "10.0.0.8"), Forward(Forwarded, 6, 80, "10.0.0.9", 81)},
       IPv4(6, Client, Forwarded, TCP(40000, 80)),
       "10.0.0.8",
       80},
      {"a UDP rule does not take TCP",
       {Forward(Forwarded, 17, 80, "10.0.0.1")},
       IPv4(6, Client, Forwarded, TCP(40000, 80)),
       nullptr,
       0},
  };
  for (TCase& c : cases)
  {
    // A new forwarder for each case keeps the rules and flows of one case out of the next. The
    // null source means that rules come only from AddRule.
    TPortForwarder f(Ports, nullptr, true, Clock);
    for (const auto& r : c.Rules)
      f.AddRule(r);
    auto p = Checked(c.Packet);
    const auto before = p;
    TFlowKey k = KeyOf(p);
    EXPECT_EQ(f.TranslateForward(p.data(), k, true, uint32_t(p.size())), c.NewIP != nullptr) << c.What;
    EXPECT_TRUE(PacketValid(p)) << c.What;
    if (c.NewIP == nullptr)
    {
      EXPECT_EQ(p, before) << c.What;
      continue;
    }
    EXPECT_EQ(AddrText(&p[16]), c.NewIP) << c.What;
    EXPECT_EQ(AddrText(&p[12]), Client) << c.What;
    // With a 20-byte IP header, byte 22 holds the destination port of TCP and UDP. In a GRE packet
    // the same bytes mean something else.
    if (p[9] == 6 || p[9] == 17)
    {
      EXPECT_EQ(Get16(p, 22), c.NewPort) << c.What;
    }
  }
  EXPECT_EQ(Ports.Count(), 0u); // forwarding never takes ports
}

// The client's packet arrives in segment 0 and is moved to the rule's segment, 12. Where its reply
// is looked for depends on the forwarder's third argument: with true only segment 12 finds the
// record, with false only segment 0. A reply that is found goes from port 8443 back to 443, and
// its key returns to segment 0.
TEST_F(PortForwarding, TheSegmentFollowsTheConnectionAndItsReplies)
{
  struct TCase
  {
    const char* What;
    bool ReplyKeepsSegment;
    uint16_t ReplySegment;
    bool Found;
  } cases[] = {
      {"settings-fed: reply in the rule's segment", true, 12, true},
      {"settings-fed: reply in segment 0", true, 0, false},
      {"dynamic: reply in segment 0", false, 0, true},
      {"dynamic: reply in the rule's segment", false, 12, false},
  };
  for (const TCase& c : cases)
  {
    TPortForwarder f(Ports, nullptr, c.ReplyKeepsSegment, Clock);
    f.AddRule(Forward(Forwarded, 6, 443, "10.8.0.2", 8443, 12));
    auto p = Checked(IPv4(6, Client, Forwarded, TCP(40000, 443, 0x02)));
    const TFlowKey k = In(f, p);
    EXPECT_EQ(k.Segment, 12) << c.What;
    auto reply = Checked(IPv4(6, "10.8.0.2", Client, TCP(8443, 40000, 0x12)));
    TFlowKey rk;
    EXPECT_EQ(Back(f, reply, rk, c.ReplySegment), c.Found) << c.What;
    if (!c.Found)
      continue;
    // The reply leaves with the address and port the client connected to.
    EXPECT_EQ(AddrText(&reply[12]), Forwarded) << c.What;
    EXPECT_EQ(Get16(reply, 20), 443) << c.What;
    // The key holds an IPv4 address 12 bytes into its address field.
    EXPECT_EQ(AddrText(rk.SourceAddress + 12), Forwarded) << c.What;
    EXPECT_EQ(ntohs(rk.SourcePort), 443) << c.What;
    EXPECT_EQ(rk.Segment, 0) << c.What; // routed by the client's original segment
  }
}

// Both clients use source port 40000 and reach the same inside host and port, so only the client's
// address tells the two flows, and later their replies, apart.
TEST_F(PortForwarding, TwoClientsOfOneForwardedPortHaveTheirOwnRecords)
{
  TPortForwarder f(Ports, nullptr, true, Clock);
  f.AddRule(Forward(Forwarded, 6, 80, "10.8.0.2"));
  auto a = Checked(IPv4(6, "192.0.2.1", Forwarded, TCP(40000, 80)));
  auto b = Checked(IPv4(6, "192.0.2.2", Forwarded, TCP(40000, 80)));
  In(f, a);
  In(f, b);
  EXPECT_EQ(f.FlowCount(), 2u);
  auto ra = Checked(IPv4(6, "10.8.0.2", "192.0.2.1", TCP(80, 40000)));
  auto rb = Checked(IPv4(6, "10.8.0.2", "192.0.2.2", TCP(80, 40000)));
  TFlowKey k;
  EXPECT_TRUE(Back(f, ra, k, 0));
  EXPECT_TRUE(Back(f, rb, k, 0));
  EXPECT_EQ(AddrText(&ra[16]), "192.0.2.1");
  EXPECT_EQ(AddrText(&rb[16]), "192.0.2.2");
}

TEST_F(PortForwarding, ICMPErrorsAreRestoredBothWays)
{
  TPortForwarder f(Ports, nullptr, true, Clock);
  f.AddRule(Forward(Forwarded, 17, 5353, "10.8.0.2", 53, 4));
  auto fromClient = Checked(IPv4(17, Client, Forwarded, UDPWithPayload(40000, 5353, "question")));
  // The untouched original is kept, because the error's quote must be restored to exactly these
  // bytes.
  auto delivered = fromClient;
  In(f, delivered);

  // The inside host reports an error about what it got: the client sees its
  // own datagram quoted, from the address it sent it to.
  auto hostError = ICMPErrorAbout(3, 3, "10.8.0.2", Client, delivered, delivered.size());
  TFlowKey k = KeyOf(hostError, 4);
  ASSERT_TRUE(f.TranslateReverse(hostError.data(), k, true, uint32_t(hostError.size())));
  EXPECT_TRUE(PacketValid(hostError));
  EXPECT_EQ(AddrText(&hostError[12]), Forwarded);
  // The quoted datagram begins at byte 28, after 20 bytes of IP header and 8 of ICMP. Comparing it
  // whole means that the quoted addresses, ports and checksums must all be back to what the client
  // sent.
  EXPECT_EQ(std::vector<uint8_t>(hostError.begin() + 28, hostError.end()), fromClient);
  EXPECT_EQ(AddrText(k.SourceAddress + 12), Forwarded);

  // The client reports an error about a reply: the inside host sees its own
  // reply quoted.
  auto hostReply = Checked(IPv4(17, "10.8.0.2", Client, UDPWithPayload(53, 40000, "answer")));
  auto toClient = hostReply;
  ASSERT_TRUE(Back(f, toClient, k, 4));
  // The client quotes the reply as it received it, with the forwarded address as its source, so
  // the forward pass must translate both the outer destination and the quoted source back to the
  // inside host.
  auto clientError = ICMPErrorAbout(3, 3, Client, Forwarded, toClient, toClient.size());
  k = KeyOf(clientError);
  ASSERT_TRUE(f.TranslateForward(clientError.data(), k, true, uint32_t(clientError.size())));
  EXPECT_TRUE(PacketValid(clientError));
  EXPECT_EQ(AddrText(&clientError[16]), "10.8.0.2");
  EXPECT_EQ(std::vector<uint8_t>(clientError.begin() + 28, clientError.end()), hostReply);
  EXPECT_EQ(AddrText(k.DestinationAddress + 12), "10.8.0.2");

  // An error about something never forwarded stays as it is.
  auto stranger =
      ICMPErrorAbout(3, 3, "10.8.0.9", Client, Checked(IPv4(17, "10.8.0.9", Client, UDP(53, 40000))), 28);
  const auto before = stranger;
  k = KeyOf(stranger, 4);
  EXPECT_FALSE(f.TranslateReverse(stranger.data(), k, true, uint32_t(stranger.size())));
  EXPECT_EQ(stranger, before);
}

TEST_F(PortForwarding, EchoRequestsKeepTheirIdentifier)
{
  TPortForwarder f(Ports, nullptr, true, Clock);
  f.AddRule(Forward(Forwarded, 1, 0, "10.8.0.2"));
  auto echo = Checked(IPv4(1, Client, Forwarded, ICMPEcho(8, 99, 1)));
  In(f, echo);
  EXPECT_EQ(AddrText(&echo[16]), "10.8.0.2");
  // The identifier is at byte 24, four bytes into the ICMP header. It has to stay 99 because the
  // inside host repeats it in its reply, which is then matched to the flow.
  EXPECT_EQ(Get16(echo, 24), 99);
  auto reply = Checked(IPv4(1, "10.8.0.2", Client, ICMPEcho(0, 99, 1)));
  TFlowKey k;
  ASSERT_TRUE(Back(f, reply, k, 0));
  EXPECT_EQ(AddrText(&reply[12]), Forwarded);
}

TEST_F(PortForwarding, RemoveFlowByEitherKey)
{
  for (bool byTranslated : {false, true})
  {
    TPortForwarder f(Ports, nullptr, true, Clock);
    f.AddRule(Forward(Forwarded, 6, 80, "10.8.0.2", 0, 3));
    auto p = Checked(IPv4(6, Client, Forwarded, TCP(40000, 80)));
    // This must come before In, which rewrites p. The two keys differ in destination address and
    // in segment, 9 before and 3 after translation, yet either one must remove the whole flow, so
    // that the reply finds nothing.
    const TFlowKey untranslated = KeyOf(p, 9);
    const TFlowKey translated = In(f, p, 9);
    f.RemoveFlow(byTranslated ? translated : untranslated);
    EXPECT_EQ(f.FlowCount(), 0u);
    auto reply = Checked(IPv4(6, "10.8.0.2", Client, TCP(80, 40000)));
    TFlowKey k;
    EXPECT_FALSE(Back(f, reply, k, 3));
  }
}

TEST_F(PortForwarding, SettingsFedRulesAreRebuiltWhenTheCounterMoves)
{
  TCaptureLog log;
  TFakeForwardSource source;
  TPortForwarder f(Ports, &source, true, Clock);
  source.Rules = {Forward(Forwarded, 6, 80, "10.8.0.2")};
  source.Count = 5;
  f.ReloadRules();
  EXPECT_TRUE(log.Contains("Fetched 1 port forwarding rules"));
  EXPECT_EQ(f.Rules().size(), 1u);
  // This rule differs from the fetched one only in its segment, which the comparison does not
  // cover, so it counts as a duplicate and is refused.
  EXPECT_FALSE(f.AddRule(Forward(Forwarded, 6, 80, "10.8.0.2", 0, 7))); // same first 16 bytes
  f.RemoveRule(Forward(Forwarded, 6, 80, "10.8.0.2"));
  EXPECT_TRUE(f.Rules().empty());
}

} // namespace
} // namespace corvalin::test
