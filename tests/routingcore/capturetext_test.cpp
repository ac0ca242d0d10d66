// The texts the capture tool shows of a captured packet, and its filter.
#include "routingcore/capturetext.h"

#include "foundation/ipprotocols.h"
#include "tests/routingcore/testpackets.h"

#include <gtest/gtest.h>

namespace corvalin::test
{
namespace
{

// Builds the key the way the tests need it, straight from packet bytes. The transport header is
// found from the version: 40 bytes on for IPv6, and for IPv4 the header length field times four,
// so a first byte of 0x45 gives 20.
TFlowKey KeyOf(const std::vector<uint8_t>& Packet, uint16_t Segment = 0)
{
  TFlowKey key{};
  const uint32_t header = (Packet[0] >> 4) == 6 ? 40 : uint32_t(Packet[0] & 0x0F) * 4;
  BuildFlowKey(Packet.data(), Packet.data() + header, key, Segment, uint32_t(Packet.size()));
  return key;
}

TEST(CaptureText, PacketTextsByProtocol)
{
  // Has to run before the table below, whose expected texts call IPProtocolName.
  InitKnownIPProtocols();
  struct TCase
  {
    const char* Name;
    std::vector<uint8_t> Packet;
    uint16_t Segment;
    TCapturedPacketText Expected;
  };
  const TCase cases[] = {
      {"ICMP echo",
       IPv4(1, "192.168.1.5", "8.8.8.8", ICMP(8, 0, 0x0102)),
       0,
       {"kept", "0", IPProtocolName(1), "192.168.1.5", "", "8.8.8.8", "", "Type 8 Code 0 ID 258"}},
      {"UDP in a VLAN",
       IPv4(17, "10.12.0.9", "10.20.0.7", UDP(4000, 53)),
       12,
       {"kept", "12", IPProtocolName(17), "10.12.0.9", "4000", "10.20.0.7", "53", ""}},
      {"TCP",
       IPv4(6, "10.20.0.7", "192.168.1.5", TCP(443, 51000, 0x12)),
       0,
       {"kept", "0", IPProtocolName(6), "10.20.0.7", "443", "192.168.1.5", "51000", ""}},
      {"GRE",
       IPv4(47, "10.20.0.7", "192.168.1.5", {}),
       0,
       {"kept", "0", IPProtocolName(47), "10.20.0.7", "", "192.168.1.5", "", ""}},
      {"ICMPv6",
       IPv6(58, "fd00::5", "fd00::1", ICMP(128, 0, 9)),
       0,
       {"kept", "0", IPProtocolName(58), "FD00::5", "", "FD00::1", "", "Type 128 Code 0 ID 9"}},
  };
  for (const auto& c : cases)
  {
    // The first text belongs to the caller and must survive. The other seven start as x, so a
    // field that does not apply, such as the ports of GRE, has to be cleared and not merely left
    // alone.
    TCapturedPacketText texts{"kept", "x", "x", "x", "x", "x", "x", "x"};
    FormatCapturedPacket(KeyOf(c.Packet, c.Segment), texts);
    EXPECT_EQ(c.Expected, texts) << c.Name;
  }
  // A tunnel message's key: only the segment is set.
  TFlowKey message{};
  // A family that is neither 4 nor 6 makes the formatter stop after the segment: every other text
  // keeps the value it came with.
  message.Family = 200;
  message.Segment = 5;
  TCapturedPacketText texts{"a", "b", "c", "d", "e", "f", "g", "h"};
  FormatCapturedPacket(message, texts);
  EXPECT_EQ((TCapturedPacketText{"a", "5", "c", "d", "e", "f", "g", "h"}), texts);
}

TEST(CaptureText, TCPFlagsAndDetails)
{
  // 0x12 is SYN (0x02) and ACK (0x10). The names come out in the order of their bits, from the
  // lowest up.
  EXPECT_EQ("[SYN, ACK]", FormatTCPFlags(0x12));
  EXPECT_EQ("", FormatTCPFlags(0));
  EXPECT_EQ("[FIN, SYN, RST, PSH, ACK, URG]", FormatTCPFlags(0xFF)) << "ECN bits are not named";

  std::vector<uint8_t> synAck = TCP(80, 51000, 0x12);
  // Sequence and acknowledgement numbers are 32 bits wide and set here in two halves, high half
  // first: 0 and 1000 make 1000, 0 and 2001 make 2001.
  PutBE16(synAck, 4, 0);
  PutBE16(synAck, 6, 1000);
  PutBE16(synAck, 8, 0);
  PutBE16(synAck, 10, 2001);
  PutBE16(synAck, 14, 65535);
  EXPECT_EQ("[SYN, ACK] Seq=1000 Ack=2001 Win=65535", FormatTCPDetails(synAck.data(), 20));

  std::vector<uint8_t> syn = synAck;
  syn[13] = 0x02;
  // The sequence number becomes 0xFF0003E8, which is 4278190080 + 1000 = 4278191080. Read as a
  // signed number it would be shown as negative.
  syn[4] = 0xFF; // a sequence number above 2^31 stays unsigned
  EXPECT_EQ("[SYN] Seq=4278191080 Win=65535", FormatTCPDetails(syn.data(), 20)) << "no Ack without ACK";
  // A TCP header has at least 20 bytes. With 19, or with no data at all, the text is empty rather
  // than partly filled.
  EXPECT_EQ("", FormatTCPDetails(syn.data(), 19)) << "a cut header is not read";
  EXPECT_EQ("", FormatTCPDetails(nullptr, 40));
}

TEST(CaptureText, FilterMatchesEitherEnd)
{
  const TFlowKey dns = KeyOf(IPv4(17, "192.168.1.5", "8.8.8.8", UDP(4000, 53)));
  const TFlowKey reply = KeyOf(IPv4(17, "8.8.8.8", "192.168.1.5", UDP(53, 4000)));
  // The identifier is 53 on purpose, the same number as the port filter below, so a match would
  // show that it had been taken for a port.
  const TFlowKey ping = KeyOf(IPv4(1, "192.168.1.5", "8.8.8.8", ICMP(8, 0, 53)));
  const TFlowKey v6 = KeyOf(IPv6(17, "fd00::5", "fd00::1", UDP(4000, 53)));

  // Starts from default settings and applies one change. A field left at zero does not restrict
  // anything, as the case with nothing set shows.
  auto with = [](auto Change)
  {
    TCaptureSettings s{};
    Change(s);
    return s;
  };
  const TCaptureSettings any{};
  const TCaptureSettings port53 = with([](TCaptureSettings& s) { s.FilterPort = 53; });
  const TCaptureSettings udp4 = with(
      [](TCaptureSettings& s)
      {
        s.FilterProtocol = 17;
        s.FilterFamily = 4;
      });
  const TCaptureSettings host =
      with([&](TCaptureSettings& s) { std::memcpy(s.FilterAddress, dns.DestinationAddress, 16); });

  struct TCase
  {
    const char* Name;
    const TCaptureSettings& Settings;
    const TFlowKey& Key;
    bool Match;
  };
  const TCase cases[] = {
      {"nothing set", any, ping, true},         {"port as destination", port53, dns, true},
      {"port as source", port53, reply, true},  {"an ICMP identifier is no port", port53, ping, false},
      {"protocol and family", udp4, dns, true}, {"other family", udp4, v6, false},
      {"other protocol", udp4, ping, false},    {"address as destination", host, dns, true},
      {"address as source", host, reply, true}, {"other addresses", host, v6, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.Match, CaptureFilterMatches(c.Settings, c.Key)) << c.Name;
}

} // namespace
} // namespace corvalin::test
