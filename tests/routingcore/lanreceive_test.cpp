/*
 * Feeds hand-built Ethernet and tun frames to a TLANReceive stage and checks where each one ends
 * up: with the LAN ingress, with a tun-side target, or under a drop counter. One hooks object
 * stands in for both of the stage's collaborators; it answers from fields a test can set and
 * records as text what the stage learns. The fixture's Outcome compares drop counters and received
 * packets before and after a callback, which turns each frame into a single number for the case
 * tables. Packets that are handed on stay in the hooks until TearDown frees them, so a test can
 * still look at their layout and keys.
 */
#include "routingcore/lanreceive.h"

#include "foundation/ipprotocols.h"
#include "routingcore/ipfragmentreassembler.h"
#include "routingcore/packetpools.h"
#include "routingcore/packetreceivering.h"
#include "tests/routingcore/testpackets.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <set>
#include <string>

namespace corvalin::test
{
namespace
{

// Negative, so that neither can be mistaken for a drop reason, which Outcome numbers from 0 up.
constexpr int32_t Ingress = -1; // handed to the LAN ingress
constexpr int32_t Taken = -2;   // taken by a tun-side target

// Gives the address in the textual form inet_ntop writes, so the strings in Routable and Own must
// be spelled that way: "fd00::5" matches, a longer spelling of the same address would not. The 64
// bytes hold the longest IPv6 text.
std::string IPText(const uint8_t* Address, int Family)
{
  char text[64];
  inet_ntop(Family, Address, text, sizeof(text));
  return text;
}

// Records what the stage learns and hands on; answers from its settings.
class TRecordingHooks : public TLANLearning, public TLANReceiveTargets
{
public:
  bool HasLANNetwork(int32_t VLAN) override { return Networks.count(VLAN) != 0; }
  void LearnFromARPReply(int32_t VLAN, const uint8_t* IP, const uint8_t* MAC) override
  {
    // Only the last MAC byte is recorded; Ethernet() and ARP() both set it to 9, hence the 9 at
    // the end of the expected strings.
    Learnt.push_back("arp " + std::to_string(VLAN) + " " + IPText(IP, AF_INET) + " " +
                     std::to_string(MAC[5]));
  }
  void AnswerARPRequest(int32_t VLAN, const uint8_t* ARP, uint32_t Size) override
  {
    // The sender's IPv4 address starts at byte 14 of an ARP message: 8 bytes of fixed fields, then
    // the 6-byte sender MAC. Size is recorded to show that the stage passes the 28 bytes of the
    // message without the link header.
    Learnt.push_back("ask " + std::to_string(VLAN) + " " + IPText(ARP + 14, AF_INET) + " " +
                     std::to_string(Size));
  }
  bool RouteFilterOn() override { return Filter; }
  bool IsIPv4Routable(int32_t, const uint8_t* Source) override
  {
    // The VLAN is ignored: an address in Routable counts as routable in every segment.
    return Routable.count(IPText(Source, AF_INET));
  }
  void LearnIPv4MAC(int32_t VLAN, const uint8_t* Source, const uint8_t* MAC) override
  {
    Learnt.push_back("v4 " + std::to_string(VLAN) + " " + IPText(Source, AF_INET) + " " +
                     std::to_string(MAC[5]));
  }
  bool IsIPv6Routable(int32_t, const uint8_t* Source) override
  {
    return Routable.count(IPText(Source, AF_INET6));
  }
  void UpdateIPv6Neighbour(int32_t VLAN, const uint8_t* Source, const uint8_t* MAC) override
  {
    Learnt.push_back("v6 " + std::to_string(VLAN) + " " + IPText(Source, AF_INET6) + " " +
                     std::to_string(MAC[5]));
  }
  bool IsRouterOwnIPv4(const uint8_t* A) override { return Own.count(IPText(A, AF_INET)); }
  bool IsRouterOwnIPv6(const uint8_t* A) override { return Own.count(IPText(A, AF_INET6)); }

  bool CaptureActive() override { return Capture; }
  void CapturePacket(const TPacketBuffer*, int32_t Target) override { Captured.push_back(Target); }
  void OfferLinkLocalICMPv6(TPacketBuffer& Packet, int32_t VLAN) override
  {
    // The first byte of an ICMPv6 header is its type, so a neighbour solicitation is recorded as
    // 135.
    Learnt.push_back("nd " + std::to_string(VLAN) + " " + std::to_string(Packet.L4[0]));
  }
  // The test frees what it kept when it ends.
  void ProcessLANPacket(TOwnedPacket Packet) override { Received.push_back(Packet.Detach()); }
  bool TranslateTunPacket(TPacketBuffer*) override { return Translate; }
  TTunRouteResult RouteTunPacket(TOwnedPacket& Packet) override
  {
    // Ownership moves only on trSent. For the other results the packet stays in the caller's
    // TOwnedPacket and nothing is added to Received, which is how Outcome tells a drop from a
    // delivery.
    if (Route == trSent)
      Received.push_back(Packet.Detach());
    return Route;
  }
  bool TakeBulkBondingPacket(uint16_t Source, uint16_t Destination, TOwnedPacket& Packet) override
  {
    // A match on either port is enough; when neither is BulkPort the packet is left with the
    // caller.
    if (Source != BulkPort && Destination != BulkPort)
      return false;
    Received.push_back(Packet.Detach());
    return true;
  }

  // VLANs with a LAN network; 0 stands for untagged frames. The cases use 5, 8 and 9 as VLANs
  // without one.
  std::set<int32_t> Networks{0, 7};
  bool Filter = false;
  std::set<std::string> Routable{"192.168.1.5", "fd00::5"};
  std::set<std::string> Own{"192.168.1.1", "fd00::1"};
  bool Capture = true;
  bool Translate = true;
  TTunRouteResult Route = trSent;
  uint16_t BulkPort = 8443;
  std::vector<std::string> Learnt;
  std::vector<int32_t> Captured;
  std::vector<TPacketBuffer*> Received;
};

std::vector<uint8_t> Ethernet(uint16_t Type, const std::vector<uint8_t>& Payload, int32_t VLAN = -1)
{
  std::vector<uint8_t> f = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 9};
  if (VLAN >= 0)
    f.insert(f.end(), {0x81, 0x00, uint8_t(0x20 | VLAN >> 8), uint8_t(VLAN)});
  f.insert(f.end(), {uint8_t(Type >> 8), uint8_t(Type)});
  f.insert(f.end(), Payload.begin(), Payload.end());
  return f;
}

// Builds a 28-byte Ethernet/IPv4 ARP message with operation 1 for a request or 2 for a reply; the
// target fields stay zero. A HardwareLength other than 6 changes only the length field, not the
// layout, which gives a message of the right size that contradicts itself.
std::vector<uint8_t> ARP(uint16_t Op, const char* Sender, uint8_t HardwareLength = 6)
{
  std::vector<uint8_t> a(28);
  PutBE16(a, 0, 1);
  PutBE16(a, 2, 0x0800);
  a[4] = HardwareLength;
  a[5] = 4;
  PutBE16(a, 6, Op);
  a[13] = 9;
  inet_pton(AF_INET, Sender, &a[14]);
  return a;
}

// The packet is 40 bytes long: 20 of IPv4 header, 8 of UDP header and 12 of payload.
std::vector<uint8_t> V4(const char* Src, const char* Dst = "10.1.1.1")
{
  return IPv4(17, Src, Dst, UDP(1000, 53, 12));
}

std::vector<uint8_t> V6(const char* Src, const char* Dst = "2001:db8::1")
{
  return IPv6(17, Src, Dst, UDP(1000, 53, 12));
}

// Runs one frame at a time through a real stage with real pools and a real reassembler. FPools is
// declared first because the reassembler and the stage are built on it and members are destroyed
// in reverse order, so it outlives both. TearDown returns the kept packets while the pools still
// exist.
class LANReceive : public ::testing::Test
{
protected:
  void SetUp() override { InitKnownIPProtocols(); }
  void TearDown() override
  {
    for (auto* p : FHooks.Received)
      FPools.FreePacket(p, 0);
  }

  // Feeds the frame and tells where it went: a drop reason, Ingress or Taken.
  int32_t Outcome(void (TLANReceive::*Callback)(const uint8_t*, uint32_t, uint32_t, uint32_t),
                  const std::vector<uint8_t>& Frame, uint32_t TagControl = 0)
  {
    const size_t before = FHooks.Received.size();
    // A snapshot of the drop counters. The range has to cover each ld value: a reason of 10000 or
    // more would look like no change at all.
    int64_t counts[10000];
    for (int32_t r = 0; r < 10000; ++r)
      counts[r] = FStage.DropCount(r);
    (FStage.*Callback)(Frame.data(), uint32_t(Frame.size()), TagControl, 77);
    // Stays -3 when no counter moved, a value that is neither a reason nor Ingress nor Taken.
    int32_t found = -3;
    int32_t changes = 0;
    for (int32_t r = 0; r < 10000; ++r)
      if (FStage.DropCount(r) != counts[r])
      {
        found = r;
        ++changes;
      }
    if (FHooks.Received.size() != before)
    {
      // A delivered packet must leave the drop counters alone, with one exception: the fragment
      // that completes a packet is itself counted as ldFragmentTaken while the whole packet is
      // handed on.
      EXPECT_EQ(changes, found == ldFragmentTaken ? 1 : 0);
      // The 77 given to the callback as its last argument has to travel with the packet, also
      // through reassembly.
      EXPECT_EQ(FHooks.Received.back()->RxHash, 77u);
      return Callback == &TLANReceive::OnLANFrame ? Ingress : Taken;
    }
    // A frame that was not handed on must be counted under exactly one reason; a silent loss or a
    // double count fails here.
    EXPECT_EQ(changes, 1);
    return found;
  }

  TPacketMemoryCacheManagers FPools{0, 0};
  TIPFragmentReassembler FReassembler{FPools};
  TRecordingHooks FHooks;
  // The hooks are passed twice, once as TLANLearning and once as TLANReceiveTargets. The 3 is the
  // target number that CapturePacket receives later.
  TLANReceive FStage{FPools, FReassembler, FHooks, FHooks, 3};
};

TEST_F(LANReceive, LANFrames)
{
  auto truncated = V4("192.168.1.5");
  // Cuts the 40-byte packet to 24 bytes, so its header promises more than the frame holds.
  truncated.resize(24);
  auto badTCP = IPv4(6, "192.168.1.5", "10.1.1.1", TCP(1, 2, 0x10, {}, 4)); // data offset below 5
  auto v6InV4 = V6("fd00::5");
  std::vector<uint8_t> v4BadVersion = V4("192.168.1.5");
  // Version 6 with a header length of 5 words, inside a frame whose EtherType says IPv4.
  v4BadVersion[0] = 0x65;
  struct TCase
  {
    const char* Name;
    std::vector<uint8_t> Frame;
    bool Filter;
    int32_t Expected;
    std::vector<std::string> Learnt;
    // The ring's tag word, separate from a tag inside the frame.
    uint32_t TagControl = 0;
  };
  // The expected lists also pin the order of the steps. Frames that fail the check or the parse
  // teach nothing; the route filter drops before learning, while a router-own source is learnt
  // first and dropped after. A tag in the frame beats the ring's (7 against 0x0003), and 0x2005
  // from the ring means VLAN 5 once the priority bits are gone. ARP frames end under
  // ldARPOrUnpadIPv4 whether or not something was learnt, and a tagged request is passed on even
  // for VLAN 5, which has no LAN network.
  const TCase cases[] = {
      {"ipv4 learns and goes in",
       Ethernet(0x0800, V4("192.168.1.5")),
       false,
       Ingress,
       {"v4 0 192.168.1.5 9"}},
      {"ipv4 tag from the frame",
       Ethernet(0x0800, V4("192.168.1.5"), 7),
       false,
       Ingress,
       {"v4 7 192.168.1.5 9"},
       0x0003},
      {"ipv4 without a LAN network learns nothing",
       Ethernet(0x0800, V4("192.168.1.5"), 8),
       true,
       Ingress,
       {}},
      {"ipv6 learns and goes in", Ethernet(0x86DD, V6("fd00::5")), false, Ingress, {"v6 0 fd00::5 9"}},
      {"arp reply",
       Ethernet(0x0806, ARP(2, "192.168.1.7")),
       false,
       ldARPOrUnpadIPv4,
       {"arp 0 192.168.1.7 9"}},
      {"tagged arp reply",
       Ethernet(0x0806, ARP(2, "192.168.1.7"), 7),
       false,
       ldARPOrUnpadIPv4,
       {"arp 7 192.168.1.7 9"}},
      // Untagged requests are the kernel's to answer.
      {"arp request", Ethernet(0x0806, ARP(1, "192.168.1.7")), false, ldARPOrUnpadIPv4, {}},
      {"tagged arp request",
       Ethernet(0x0806, ARP(1, "192.168.1.7"), 7),
       false,
       ldARPOrUnpadIPv4,
       {"ask 7 192.168.1.7 28"}},
      {"arp request with the ring's tag",
       Ethernet(0x0806, ARP(1, "192.168.1.7")),
       false,
       ldARPOrUnpadIPv4,
       {"ask 5 192.168.1.7 28"},
       0x2005},
      {"tagged arp request with odd lengths",
       Ethernet(0x0806, ARP(1, "192.168.1.7", 8), 7),
       false,
       ldARPOrUnpadIPv4,
       {}},
      {"arp reply without network", Ethernet(0x0806, ARP(2, "192.168.1.7"), 9), false, ldARPOrUnpadIPv4, {}},
      {"arp reply with odd lengths", Ethernet(0x0806, ARP(2, "192.168.1.7", 8)), false, ldARPOrUnpadIPv4, {}},
      {"short arp", Ethernet(0x0806, std::vector<uint8_t>(20)), false, ldARPOrUnpadIPv4, {}},
      {"router-own ipv4 source",
       Ethernet(0x0800, V4("192.168.1.1")),
       false,
       ldRouterOwnIPv4,
       {"v4 0 192.168.1.1 9"}},
      {"route filter v4", Ethernet(0x0800, V4("192.168.9.9")), true, ldRouteFilter, {}},
      {"route filter v6", Ethernet(0x86DD, V6("fd00::9")), true, ldRouteFilter, {}},
      {"route filter passes", Ethernet(0x0800, V4("192.168.1.5")), true, Ingress, {"v4 0 192.168.1.5 9"}},
      {"router-own ipv6 source", Ethernet(0x86DD, V6("fd00::1")), false, ldRouterOwnIPv6, {"v6 0 fd00::1 9"}},
      {"ipv6 ff02 destination",
       Ethernet(0x86DD, V6("fd00::5", "ff02::1:ff00:5")),
       false,
       ldIPv6LinkLocalMulticast,
       {"v6 0 fd00::5 9"}},
      {"other ethertype", Ethernet(0x88CC, std::vector<uint8_t>(40)), false, ldOtherEtherType, {}},
      {"tagged other ethertype", Ethernet(0x88CC, std::vector<uint8_t>(40), 7), false, ldOtherEtherType, {}},
      {"double tag", Ethernet(0x8100, std::vector<uint8_t>(40), 7), false, ldOtherEtherType, {}},
      {"runt", std::vector<uint8_t>(13, 0x08), false, ldOtherEtherType, {}},
      {"tag cut short", {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 9, 0x81, 0, 0}, false, ldOtherEtherType, {}},
      {"untagged check fails", Ethernet(0x0800, truncated), false, ldUntaggedCheckFailed, {}},
      {"untagged empty", Ethernet(0x0800, {}), false, ldUntaggedCheckFailed, {}},
      {"ipv6 in an ipv4 frame", Ethernet(0x0800, v6InV4), false, ldUntaggedCheckFailed, {}},
      {"ipv4 in an ipv6 frame", Ethernet(0x86DD, V4("192.168.1.5")), false, ldUntaggedCheckFailed, {}},
      {"tagged check fails", Ethernet(0x0800, truncated, 7), false, ldTaggedCheckFailed, {}},
      {"bad version", Ethernet(0x0800, v4BadVersion), false, ldUntaggedCheckFailed, {}},
      {"untagged parse fails", Ethernet(0x0800, badTCP), false, ldUntaggedParseFailed, {}},
      {"tagged parse fails", Ethernet(0x0800, badTCP, 7), false, ldTaggedParseFailed, {}},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.Name);
    // The hooks are shared by all cases, so what the previous one learnt must go; Received keeps
    // growing, and Outcome compares only its size.
    FHooks.Learnt.clear();
    FHooks.Filter = c.Filter;
    EXPECT_EQ(Outcome(&TLANReceive::OnLANFrame, c.Frame, c.TagControl), c.Expected);
    EXPECT_EQ(FHooks.Learnt, c.Learnt);
  }
}

TEST_F(LANReceive, DiscoveryToLinkLocalGroupsReachesTheResolverButIsNotRouted)
{
  // A solicitation for the router's address goes to its solicited-node group.
  std::vector<uint8_t> ns = {135, 0, 0, 0, 0, 0, 0, 0};
  // 8 bytes of ICMPv6 header and fixed fields plus the 16-byte target address, left zero.
  ns.resize(24);
  auto packet = IPv6(58, "fd00::5", "ff02::1:ff00:1", ns);
  // Byte 7 of the IPv6 header is the hop limit; neighbour discovery is valid only with 255.
  packet[7] = 255;
  EXPECT_EQ(Outcome(&TLANReceive::OnLANFrame, Ethernet(0x86DD, packet, 7), 0x0007), ldIPv6LinkLocalMulticast);
  // The sender is learnt first, then the message is offered to the resolver, and the frame still
  // counts as dropped.
  EXPECT_EQ(FHooks.Learnt, (std::vector<std::string>{"v6 7 fd00::5 9", "nd 7 135"}));
}

TEST_F(LANReceive, IngressPacketsAreParsedAndKeyed)
{
  EXPECT_EQ(Outcome(&TLANReceive::OnLANFrame, Ethernet(0x0800, V4("192.168.1.5"), 7), 0x0002), Ingress);
  TPacketBuffer* p = FHooks.Received.back();
  // A tagged frame's 18-byte header starts at offset 14, so the IP header lands at 32. Ethernet
  // points 14 bytes before L3 and VLANEthernetHeader 18 bytes before it, which leaves room to
  // write either kind of header in front of the packet.
  EXPECT_EQ(p->L3 - p->Data(), 32);
  EXPECT_EQ(p->Ethernet - p->Data(), 18);
  EXPECT_EQ(p->VLANEthernetHeader - p->Data(), 14);
  EXPECT_EQ(p->Size, 40u);
  EXPECT_EQ(p->Proto, 17);
  // The frame's own tag, not the 2 given by the ring.
  EXPECT_EQ(p->Hash.Segment, 7);
  EXPECT_EQ(FHooks.Captured, std::vector<int32_t>{3});

  EXPECT_EQ(p->L4ChecksumPending, 0);

  // A sender on this machine left its TCP checksum to the hardware: the
  // packet is marked so that it leaves with a complete one.
  auto partial = IPv4(6, "192.168.1.5", "10.1.1.1", TCP(1, 2));
  // The flag arrives in the same word as the ring's VLAN tag, so it has to be taken out before the
  // segment is read.
  EXPECT_EQ(Outcome(&TLANReceive::OnLANFrame, Ethernet(0x0800, partial), RingChecksumNotReady), Ingress);
  EXPECT_EQ(FHooks.Received.back()->L4ChecksumPending, 1);
  EXPECT_EQ(FHooks.Received.back()->Hash.Segment, 0) << "the mark is no VLAN";

  // Ethernet padding of a short packet is cut off.
  auto padded = Ethernet(0x0800, IPv4(17, "192.168.1.5", "10.1.1.1", UDP(1, 2)));
  // The frame has 14 + 28 = 42 bytes, so 18 bytes of padding follow the packet; Size must come
  // from the IP length, not the frame's.
  padded.resize(60);
  EXPECT_EQ(Outcome(&TLANReceive::OnLANFrame, padded), Ingress);
  EXPECT_EQ(FHooks.Received.back()->Size, 28u);
  EXPECT_EQ(FHooks.Received.back()->L3 - FHooks.Received.back()->Data(), 28);
}

TEST_F(LANReceive, FragmentsDisappearUntilTheLastCompletesThePacket)
{
  // 20 + 8 + 2972 = 3000 bytes, cut after the first 1500: the first fragment carries payload bytes
  // 0 to 1479, the second the remaining 1500 behind a copy of the IP header.
  auto packet = IPv4(17, "192.168.1.5", "10.1.1.1", UDP(1000, 53, 2972));
  std::vector<uint8_t> first(packet.begin(), packet.begin() + 1500);
  PutBE16(first, 2, 1500);
  // More Fragments is set and the offset is 0.
  PutBE16(first, 6, 0x2000);
  std::vector<uint8_t> second(packet.begin(), packet.begin() + 20);
  second.insert(second.end(), packet.begin() + 1500, packet.end());
  PutBE16(second, 2, uint16_t(second.size()));
  // The offset counts units of 8 bytes, so 1480 becomes 185; with More Fragments clear this is the
  // last piece.
  PutBE16(second, 6, 1480 / 8);
  // The tail goes in first, so the reassembler has to hold it until the head arrives.
  EXPECT_EQ(Outcome(&TLANReceive::OnLANFrame, Ethernet(0x0800, second, 7)), ldFragmentTaken);
  EXPECT_EQ(Outcome(&TLANReceive::OnLANFrame, Ethernet(0x0800, first, 7)), Ingress);
  TPacketBuffer* whole = FHooks.Received.back();
  EXPECT_EQ(whole->Size, 3000u);
  EXPECT_EQ(whole->Hash.Segment, 7);
  // Both fragments are counted, including the one that completed the packet.
  EXPECT_EQ(FStage.DropCount(ldFragmentTaken), 2);
}

TEST_F(LANReceive, TunFrames)
{
  auto truncatedTCP = IPv4(6, "10.0.0.1", "10.1.1.1", {}, 24);
  // Leaves 4 bytes behind the IP header, fewer than the 20 a TCP header needs.
  truncatedTCP.resize(24);
  struct TCase
  {
    const char* Name;
    bool Bulk;
    std::vector<uint8_t> Packet;
    bool Translate;
    TTunRouteResult Route;
    int32_t Expected;
  };
  // The tun callbacks take bare IP packets without a link header. trNotSent and trNoFlow share the
  // counter ldTunNotSent, and a bulk packet that is not TCP is counted like one whose ports match
  // no socket.
  const TCase cases[] = {
      {"routed", false, V4("10.0.0.1"), true, trSent, Taken},
      {"ipv6", false, V6("fd00::5"), true, trSent, ldTunIPv6},
      {"not translated", false, V4("10.0.0.1"), false, trSent, ldTunNotTranslated},
      {"no route", false, V4("10.0.0.1"), true, trNoRoute, ldTunNoRoute},
      {"not sent", false, V4("10.0.0.1"), true, trNotSent, ldTunNotSent},
      {"no flow", false, V4("10.0.0.1"), true, trNoFlow, ldTunNotSent},
      {"unparsable", false, truncatedTCP, true, trSent, ldTunParseFailed},
      {"empty", false, {}, true, trSent, ldTunParseFailed},
      {"bulk socket", true, IPv4(6, "10.0.0.1", "10.1.1.1", TCP(40000, 8443)), true, trSent, Taken},
      {"bulk no socket", true, IPv4(6, "10.0.0.1", "10.1.1.1", TCP(40000, 443)), true, trSent,
       ldBulkNoSocket},
      {"bulk not tcp", true, V4("10.0.0.1"), true, trSent, ldBulkNoSocket},
      {"bulk unparsable", true, truncatedTCP, true, trSent, ldBulkParseFailed},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.Name);
    TCaptureLog log;
    FHooks.Translate = c.Translate;
    FHooks.Route = c.Route;
    EXPECT_EQ(Outcome(c.Bulk ? &TLANReceive::OnBulkBondingTunFrame : &TLANReceive::OnTunFrame, c.Packet),
              c.Expected);
    // The log line is what sets trNoFlow apart from trNotSent. Routing is reached only after
    // translation succeeds, hence the second condition.
    EXPECT_EQ(log.Contains("Internal error 3 - PacketFlow not assigned"), c.Route == trNoFlow && c.Translate);
  }
  // The first packet kept is the one from the "routed" case. Although it came without a link
  // header, its IP header sits at 28 as for an untagged LAN frame, with the same 14 and 18 bytes
  // before it for a header.
  TPacketBuffer* p = FHooks.Received.front();
  EXPECT_EQ(p->L3 - p->Data(), 28);
  EXPECT_EQ(p->Ethernet - p->Data(), 14);
  EXPECT_EQ(p->VLANEthernetHeader - p->Data(), 10);
}

TEST_F(LANReceive, OversizedFramesAreIgnored)
{
  // One byte over the limit. Each callback refuses it and adds one to Ignored, which gives 2 for
  // the pair.
  std::vector<uint8_t> huge(PacketMaxDataSize + 1);
  FStage.OnLANFrame(huge.data(), uint32_t(huge.size()), 0, 0);
  FStage.OnTunFrame(huge.data(), uint32_t(huge.size()), 0, 0);
  EXPECT_EQ(FStage.Ignored(), 2);
}

} // namespace
} // namespace corvalin::test
