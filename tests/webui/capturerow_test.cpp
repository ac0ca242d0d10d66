/*
 * Checks how captured packets become grid rows and pcap records, and which packets the address
 * filter lets through. The row tests share one path: the Row helper puts raw bytes in a pooled
 * buffer, reads them into a TCapturedPacket, formats the cells and frees the buffer. A packet that
 * cannot be read yields no cells, while a readable one yields twelve. The filter tests need no
 * buffers and work on flow keys made from address texts.
 */
#include "webui/capturerow.h"

#include "foundation/ipprotocols.h"
#include "routingcore/packetpools.h"
#include "tests/webui/capturepackets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace corvalin
{
namespace
{

using test::IPv4Packet;
using test::IPv6Packet;
using test::PacketOf;
using test::TBytes;

class CaptureRow : public ::testing::Test
{
protected:
  // Runs before each test body, since gtest builds a new fixture per test, so the protocol table
  // is set up before a row is made.
  CaptureRow() { InitKnownIPProtocols(); }

  // The grid row of Bytes, or no cells when the packet cannot be read.
  std::vector<std::string> Row(const TBytes& Bytes, int32_t Snap, uint64_t TimeMs = 0, uint64_t Nr = 0)
  {
    TPacketBuffer* P = PacketOf(Pools, Bytes, TimeMs);
    TCapturedPacket Packet;
    std::vector<std::string> Cells;
    // When reading fails, Cells stays empty and the buffer is still freed below. The cells are
    // strings of their own and outlive the buffer.
    if (ReadCapturedPacket(*P, Packet))
      Cells = CaptureGridRow(Packet, Nr, Snap);
    Pools.FreePacket(P, 1);
    return Cells;
  }

  TPacketMemoryCacheManagers Pools{0, 0};
};

TEST_F(CaptureRow, CellsOfEachProtocol)
{
  // Four bytes more than the 16 of one line, so both payload cells must break once. The first cell
  // is the packet length: 20 bytes of IP header, 20 of TCP header and 20 of payload make 60.
  const std::string Twenty = "ABCDEFGHIJKLMNOPQRST";
  const std::vector<std::string> TCP = Row(IPv4Packet(6, test::TCPSegment(0x18, Twenty)), 1460, 61005, 4);
  ASSERT_EQ(TCP.size(), 12u);
  EXPECT_EQ(TCP, (std::vector<std::string>{"60", "0", "TCP", "10.0.0.1", "51000", "192.168.1.2", "443",
                                           "[PSH, ACK] Seq=1000 Ack=2001 Win=65535 DataLen=20",
                                           "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 \r\n51 52 53 54",
                                           "ABCDEFGHIJKLMNOP\r\nQRST", "4", "61.005"}));

  // The snap length of 2 cuts the hex column to two bytes, while DataLen still reports the four
  // that the datagram carried.
  const std::vector<std::string> UDP = Row(IPv4Packet(17, test::UDPDatagram("abcd")), 2);
  ASSERT_EQ(UDP.size(), 12u);
  EXPECT_EQ(UDP[2], "UDP");
  EXPECT_EQ(UDP[4], "4000");
  EXPECT_EQ(UDP[6], "53");
  EXPECT_EQ(UDP[7], "DataLen=4");
  EXPECT_EQ(UDP[8], "61 62");

  // ICMP has no ports, so those cells stay empty but keep their place. A snap length of 0 empties
  // the payload column without touching DataLen.
  const std::vector<std::string> ICMP = Row(IPv4Packet(1, test::ICMPEcho(8, "ping")), 0);
  ASSERT_EQ(ICMP.size(), 12u);
  EXPECT_EQ(ICMP[7], "DataLen=4");
  EXPECT_EQ(ICMP[4], "");
  EXPECT_EQ(ICMP[8], "");

  // ICMPv6 has no details of its own in the grid.
  const std::vector<std::string> ICMPv6 = Row(IPv6Packet(58, test::ICMPEcho(128, "v6")), 100);
  ASSERT_EQ(ICMPv6.size(), 12u);
  EXPECT_EQ(ICMPv6[3], "2001::1");
  EXPECT_EQ(ICMPv6[5], "2001::2");
  EXPECT_EQ(ICMPv6[7], "");
}

TEST_F(CaptureRow, SnapLengthBoundsThePayloadColumns)
{
  // Longer than the 1460 bytes that a row shows at most, so the snap length of 5000 meets that
  // upper bound. The negative one counts as 0.
  const std::string Long(1480, 'x');
  struct TCase
  {
    int32_t Snap;
    size_t Bytes;
  };
  for (const TCase& Case : {TCase{5000, 1460}, TCase{1460, 1460}, TCase{17, 17}, TCase{0, 0}, TCase{-3, 0}})
  {
    SCOPED_TRACE(Case.Snap);
    const std::vector<std::string> Cells = Row(IPv4Packet(17, test::UDPDatagram(Long)), Case.Snap);
    ASSERT_EQ(Cells.size(), 12u);
    // "78 " per byte and a CR LF after every 16th, trimmed at the end.
    const size_t N = Case.Bytes;
    // For 17 bytes: 51 characters of hex and spaces plus 2 for one line break, less the trailing
    // space, make 52. When N is a multiple of 16 the text would end in a space and a CR LF, so
    // three characters go.
    EXPECT_EQ(Cells[8].size(), N == 0 ? 0 : 3 * N + 2 * (N / 16) - (N % 16 == 0 ? 3 : 1));
    // Counts the letters and not the cell's size, because the ASCII cell contains line breaks too.
    EXPECT_EQ(std::count(Cells[9].begin(), Cells[9].end(), 'x'), long(Case.Bytes));
  }
}

TEST_F(CaptureRow, AsciiShowsDotsForUnprintableBytes)
{
  std::string Hex, ASCII;
  // Takes the values on both sides of the printable range: 31 and 127 become dots, while the space
  // (32) and the tilde (126) stay. The zero byte shows that the length decides, not a terminator.
  const uint8_t Payload[] = {'a', 0, 31, 127, 200, ' ', '~'};
  CapturePayloadTexts(Payload, sizeof(Payload), 100, Hex, ASCII);
  EXPECT_EQ(Hex, "61 00 1F 7F C8 20 7E");
  EXPECT_EQ(ASCII, "a.... ~");
}

TEST_F(CaptureRow, TimeTextAndPcapRecord)
{
  EXPECT_EQ(CaptureTimeText(61005), "61.005");
  EXPECT_EQ(CaptureTimeText(7), "0.007");
  const TBytes Bytes = IPv4Packet(1, test::ICMPEcho(8, "x"));
  TPacketBuffer* P = PacketOf(Pools, Bytes, 61005);
  TCapturedPacket Packet;
  ASSERT_TRUE(ReadCapturedPacket(*P, Packet));
  std::string Record;
  // A wall-clock start of 1,800,000,000.5 s.
  AppendPcapRecord(Record, Packet, 1800000000500000ull);
  Pools.FreePacket(P, 1);
  ASSERT_EQ(Record.size(), 16 + Bytes.size());
  // Reads a little-endian 32-bit word. The step through uint8_t keeps a byte above 127 from being
  // sign-extended where char is signed.
  const auto Word = [&Record](size_t At)
  {
    return uint32_t(uint8_t(Record[At])) | uint32_t(uint8_t(Record[At + 1])) << 8 |
           uint32_t(uint8_t(Record[At + 2])) << 16 | uint32_t(uint8_t(Record[At + 3])) << 24;
  };
  EXPECT_EQ(Word(0), 1800000061u);
  EXPECT_EQ(Word(4), 505000u);
  EXPECT_EQ(Word(8), Bytes.size());
  EXPECT_EQ(Word(12), Bytes.size());
  EXPECT_EQ(Record.substr(16), std::string(Bytes.begin(), Bytes.end()));
  // The lengths are given explicitly because a string made from a bare literal would end at its
  // first zero byte.
  const std::string Header = PcapFileHeader();
  EXPECT_EQ(Header, std::string("\xD4\xC3\xB2\xA1\x02\x00\x04\x00", 8) + std::string(8, '\0') +
                        std::string("\xFF\xFF\x00\x00\x65\x00\x00\x00", 8));
}

TEST_F(CaptureRow, UnreadablePacketsGiveNoRow)
{
  const TBytes TCP = IPv4Packet(6, test::TCPSegment(0x02, ""));
  // Keeps the IP header and 10 of the 20 TCP header bytes, while the IP header still announces 40
  // bytes.
  TBytes Cut(TCP.begin(), TCP.begin() + 30);
  TBytes LyingOffset = TCP;
  LyingOffset[32] = 15 << 4; // a 60-byte TCP header in a 20-byte one
  for (const TBytes& Bytes : {Cut, LyingOffset, TBytes{0x00, 0x01, 0x02}, TBytes(40, 0x50)})
    EXPECT_TRUE(Row(Bytes, 100).empty());
}

TEST(CaptureAddressFilter, NetworkAndOwnAddresses)
{
  // Builds a flow key from two address texts. The family follows the source alone, by whether it
  // contains a colon, so both texts must be of the same family.
  const auto Key = [](const char* Source, const char* Destination)
  {
    TFlowKey K{};
    TIPv4orV6Address A, B;
    StrToAddress(Source, A);
    StrToAddress(Destination, B);
    std::memcpy(K.SourceAddress, A.Bytes, 16);
    std::memcpy(K.DestinationAddress, B.Bytes, 16);
    K.Family = std::string(Source).find(':') == std::string::npos ? 4 : 6;
    return K;
  };
  struct TCase
  {
    const char* Network;
    bool Valid;
    bool Active;
    bool AdmitsInside;  // 10.1.2.3 -> 192.0.2.1
    bool AdmitsOutside; // 172.16.0.1 -> 192.0.2.1
  };
  // An empty text and a prefix length of 0 are valid but switch no filter on. The last three are
  // refused, and a new filter then still admits everything.
  const TCase Cases[] = {
      {"", true, false, true, true},
      {"0.0.0.0/0", true, false, true, true},
      {"::/0", true, false, true, true},
      {"10.0.0.0/8", true, true, true, false},
      {"10.1.2.3/8", true, true, true, false},
      {"10.1.2.3/32", true, true, true, false},
      {"10.0.0.0/33", false, false, true, true},
      {"10.0.0.0", false, false, true, true},
      {"ten/8", false, false, true, true},
  };
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(Case.Network);
    TCaptureAddressFilter Filter;
    EXPECT_EQ(Filter.SetNetwork(Case.Network), Case.Valid);
    EXPECT_EQ(Filter.NetworkActive(), Case.Active);
    EXPECT_EQ(Filter.Admits(Key("10.1.2.3", "192.0.2.1")), Case.AdmitsInside);
    // The same pair the other way round: one end inside the network is enough, whichever it is.
    EXPECT_EQ(Filter.Admits(Key("192.0.2.1", "10.1.2.3")), Case.AdmitsInside);
    EXPECT_EQ(Filter.Admits(Key("172.16.0.1", "192.0.2.1")), Case.AdmitsOutside);
  }
  TCaptureAddressFilter Own;
  TIPv4orV6Address LAN, LAN6;
  StrToAddress("192.168.1.1", LAN);
  StrToAddress("fd00::1", LAN6);
  Own.IgnoreAddresses({LAN, LAN6});
  EXPECT_FALSE(Own.Admits(Key("192.168.1.1", "192.0.2.1")));
  EXPECT_FALSE(Own.Admits(Key("192.0.2.1", "192.168.1.1")));
  EXPECT_TRUE(Own.Admits(Key("192.168.1.2", "192.0.2.1")));
  EXPECT_FALSE(Own.Admits(Key("fd00::1", "2001::2")));
  EXPECT_TRUE(Own.Admits(Key("fd00::2", "2001::2")));
}

} // namespace
} // namespace corvalin
