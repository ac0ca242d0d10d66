/*
 * Puts IPv4 fragments back together and splits packets into fragments, using a payload pattern
 * that reveals a wrong position. For reassembly, Whole builds a packet, Piece cuts fragments from
 * it, and the fixture loads them into pool buffers and hands them to the reassembler, which
 * returns null until a packet is complete. Time comes from a manual clock, so expiry can be tested
 * to the millisecond. The fragmenter is a plain function, checked by joining its output again. The
 * last test reads TCP flags from parsed packets.
 */
#include "foundation/internetchecksum.h"
#include "foundation/ipprotocols.h"
#include "routingcore/ipfragmenter.h"
#include "routingcore/ipfragmentreassembler.h"
#include "routingcore/packetparsing.h"
#include "routingcore/packetpools.h"
#include "tests/routingcore/testpackets.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

#include <cstring>

namespace corvalin::test
{

namespace
{

// A UDP packet of Total bytes whose payload bytes count up, so that a
// misplaced piece shows.
std::vector<uint8_t> Whole(uint32_t Total, uint16_t ID = 7, std::vector<uint8_t> Options = {})
{
  // Options must come in multiples of four bytes, as the header length is stored in 4-byte words:
  // 24 bytes give 6.
  const uint32_t hl = 20 + uint32_t(Options.size());
  std::vector<uint8_t> p = IPv4(17, "10.0.0.1", "10.0.0.2", {}, uint16_t(Total));
  p.insert(p.begin() + 20, Options.begin(), Options.end());
  p.resize(Total);
  p[0] = uint8_t(0x40 | hl / 4);
  PutBE16(p, 4, ID);
  // Steps of 7 repeat after 256 bytes, so a piece misplaced by 1480 bytes (1480 mod 256 = 200)
  // cannot match by chance.
  for (uint32_t i = hl; i < Total; ++i)
    p[i] = uint8_t(i * 7);
  PutBE16(p, hl, 1000);
  PutBE16(p, hl + 2, 53);
  PutBE16(p, hl + 4, uint16_t(Total - hl));
  return p;
}

// The fragment of Packet carrying payload bytes [Offset, Offset + Length),
// with the header's first CopyHeader bytes (options dropped when shorter).
std::vector<uint8_t> Piece(const std::vector<uint8_t>& Packet, uint32_t Offset, uint32_t Length, bool More,
                           uint32_t CopyHeader = 0)
{
  const uint32_t hl = uint32_t(Packet[0] & 0xF) * 4;
  const uint32_t h = CopyHeader != 0 ? CopyHeader : hl;
  std::vector<uint8_t> f(Packet.begin(), Packet.begin() + h);
  f[0] = uint8_t(0x40 | h / 4);
  f.insert(f.end(), Packet.begin() + hl + Offset, Packet.begin() + hl + Offset + Length);
  PutBE16(f, 2, uint16_t(f.size()));
  // Offset has to be a multiple of 8, as the field counts units of 8 bytes: 1480 becomes 185. A
  // remainder would be lost without notice.
  PutBE16(f, 6, uint16_t((More ? 0x2000 : 0) | Offset / 8));
  return f;
}

class IPFragments : public ::testing::Test
{
protected:
  void SetUp() override { InitKnownIPProtocols(); }
  void TearDown() override
  {
    // The reassembler goes first, while the pools it works with still exist and before the test's
    // own buffers are handed back.
    FReassembler.reset();
    for (auto* p : FTaken)
      FPools.FreePacket(p, 0);
  }

  TPacketBuffer* Load(const std::vector<uint8_t>& Bytes)
  {
    TPacketBuffer* p = FPools.AllocPacket(uint32_t(Bytes.size()) + 64, 1);
    FTaken.push_back(p);
    // The headroom leaves space for link headers in front of the packet, up to the 18 bytes of an
    // Ethernet header with VLAN tag.
    p->L3 = p->Data() + 28;
    std::memcpy(p->L3, Bytes.data(), Bytes.size());
    p->Size = uint32_t(Bytes.size());
    return p;
  }

  TPacketBuffer* Add(const std::vector<uint8_t>& Bytes)
  {
    // The fragment stays with the fixture, and a completed packet is a separate buffer that the
    // caller has to free. Both end up in FTaken, each once.
    TPacketBuffer* out = FReassembler->AddFragment(Load(Bytes));
    if (out != nullptr)
      FTaken.push_back(out);
    return out;
  }

  TPacketMemoryCacheManagers FPools{0, 0};
  // Time starts away from zero, as on a running machine.
  struct TStartedClock : TManualClock
  {
    TStartedClock() { Advance(5000); }
  } FClock;
  std::unique_ptr<TIPFragmentReassembler> FReassembler =
      std::make_unique<TIPFragmentReassembler>(FPools, FClock, 4);
  std::vector<TPacketBuffer*> FTaken;
};

void ExpectWhole(const TPacketBuffer* Out, const std::vector<uint8_t>& Packet)
{
  ASSERT_NE(Out, nullptr);
  ASSERT_EQ(Out->Size, Packet.size());
  EXPECT_EQ(Out->L3[2] << 8 | Out->L3[3], int(Packet.size()));
  EXPECT_EQ(Out->L3[6], 0);
  EXPECT_EQ(Out->L3[7], 0);
  EXPECT_EQ(Out->IPChecksumPending, 1);
  EXPECT_EQ(Out->L4ChecksumPending, 0);
  EXPECT_EQ(Out->Proto, 17);
  EXPECT_EQ(Out->Ethernet, Out->L3 - 14);
  EXPECT_EQ(Out->VLANEthernetHeader, Out->L3 - 18);
  EXPECT_GE(Out->L3 - Out->Data(), 28);
  EXPECT_EQ(std::memcmp(Out->L3 + 8, Packet.data() + 8, Packet.size() - 8), 0);
}

TEST_F(IPFragments, OrdersOfArrival)
{
  const auto packet = Whole(3000);
  const auto first = Piece(packet, 0, 1480, true);
  const auto second = Piece(packet, 1480, 1500, false);
  struct TCase
  {
    const char* Name;
    std::vector<std::vector<uint8_t>> Fragments; // the last one completes
  };
  // A duplicate must not count as progress: the last fragment twice is 3000 payload bytes, more
  // than the 2980 needed, with the first 1480 still missing. The cases share one ID and one
  // reassembler, so each must leave nothing pending for the next.
  const TCase cases[] = {
      {"in order", {first, second}},
      {"reversed", {second, first}},
      {"duplicate first", {first, first, second}},
      {"duplicate last", {second, second, first}},
      {"overlapping", {Piece(packet, 0, 1480, true), Piece(packet, 1000, 1000, true), second}},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.Name);
    for (size_t i = 0; i + 1 < c.Fragments.size(); ++i)
      EXPECT_EQ(Add(c.Fragments[i]), nullptr);
    ExpectWhole(Add(c.Fragments.back()), packet);
    EXPECT_EQ(FReassembler->PendingCount(), 0);
  }
}

TEST_F(IPFragments, LaterFragmentsWithoutOptionsLandAfterTheFirstHeader)
{
  // Options without the copy flag appear only in the first fragment.
  const auto packet = Whole(1224, 9, {7, 3, 4, 0}); // record route, header 24
  // The comma operator adds the later piece first. Its own header has 20 bytes but the packet's
  // has 24, so its data belongs at 24 + 600 = 624, not at 620.
  ExpectWhole((Add(Piece(packet, 600, 600, false, 20)), Add(Piece(packet, 0, 600, true))), packet);
}

TEST_F(IPFragments, OversizedIsLoggedAndExpires)
{
  TCaptureLog log;
  const auto packet = Whole(3000, 11);
  auto beyond = Piece(packet, 0, 1480, true);
  // 32760 + 1480 + 20 = 34260 bytes. This fragment is dropped, while the packet begun by the valid
  // one stays pending until it expires.
  PutBE16(beyond, 6, uint16_t(0x2000 | 32760 / 8));
  EXPECT_EQ(Add(Piece(packet, 0, 1480, true)), nullptr);
  EXPECT_EQ(Add(beyond), nullptr);
  EXPECT_TRUE(log.Contains(" Dropped an oversized fragmented IP packet of size 34260, max supported is 32k"));
  EXPECT_EQ(FReassembler->PendingCount(), 1);
  FClock.Advance(1001);
  EXPECT_EQ(Add(Piece(Whole(3000, 12), 0, 1480, true)), nullptr); // any fragment runs the expiry
  EXPECT_EQ(FReassembler->Stats().Expired, 1);
}

TEST_F(IPFragments, ShortFragmentsAreReportedAndUsed)
{
  TCaptureLog log;
  const auto packet = Whole(620, 13);
  // The first logged size includes the header, 20 + 296 = 316. For the second piece the offset
  // counts the header, but the 280 bytes are payload alone.
  EXPECT_EQ(Add(Piece(packet, 0, 296, true)), nullptr);
  EXPECT_EQ(Add(Piece(packet, 296, 280, true)), nullptr);
  ExpectWhole(Add(Piece(packet, 576, 24, false)), packet);
  EXPECT_TRUE(log.Contains(" First fragment is too short: 316 bytes, min is 400"));
  EXPECT_TRUE(log.Contains(" Fragment at offset 316 is too short: 280 bytes, min is 400"));
}

TEST_F(IPFragments, IncompletePacketsGoAfterOneIdleSecond)
{
  const auto packet = Whole(3000, 14);
  EXPECT_EQ(Add(Piece(packet, 1480, 1500, false)), nullptr); // last alone completes nothing
  FClock.Advance(1000);
  EXPECT_EQ(Add(Piece(Whole(3000, 15), 0, 1480, true)), nullptr);
  EXPECT_EQ(FReassembler->PendingCount(), 2) << "exactly 1000 ms is not beyond the limit";
  FClock.Advance(1);
  // Packet 14 is now 1001 ms old and goes; packet 15 is 1 ms old and stays.
  EXPECT_EQ(Add(Piece(Whole(3000, 16), 0, 1480, true)), nullptr);
  EXPECT_EQ(FReassembler->Stats().Expired, 1);
  EXPECT_EQ(Add(Piece(packet, 0, 1480, true)), nullptr) << "the second half was dropped";
}

TEST_F(IPFragments, PendingPacketsAreBounded)
{
  // The limit is 4, set by the fixture. From the fifth packet on each newcomer pushes one out, 6
  // of 10.
  for (uint16_t id = 0; id < 10; ++id)
    EXPECT_EQ(Add(Piece(Whole(3000, id), 0, 1480, true)), nullptr);
  EXPECT_EQ(FReassembler->PendingCount(), 4);
  EXPECT_EQ(FReassembler->Stats().Evicted, 6);
  // The newest survive.
  ExpectWhole(Add(Piece(Whole(3000, 9), 1480, 1500, false)), Whole(3000, 9));
}

TEST_F(IPFragments, MalformedFragmentsAreRefused)
{
  auto lying = Piece(Whole(3000), 0, 1480, true);
  // Set before the copies are made, so the next two carry the false length as well; 1500 bytes are
  // really there.
  PutBE16(lying, 2, 1600); // claims more than it holds
  auto shortHeader = lying;
  shortHeader[0] = 0x44;
  auto v6 = lying;
  v6[0] = 0x65;
  for (const auto& bytes : {lying, shortHeader, v6, std::vector<uint8_t>(12, 0x45)})
    EXPECT_EQ(Add(bytes), nullptr);
  EXPECT_EQ(FReassembler->Stats().Malformed, 4);
  EXPECT_EQ(FReassembler->PendingCount(), 0);
}

TEST(IPFragmenter, Examples)
{
  const auto packet = Whole(3000);
  struct TCase
  {
    uint32_t MTU;
    uint32_t LinkHeader;
    bool Split;
    std::vector<uint32_t> Lengths; // IP lengths
    std::vector<uint32_t> Offsets; // in 8-byte units
  };
  // The MTU covers the IP packet without its link header. With 1006, 986 bytes remain beside the
  // IP header, rounded down to 984 = 123 x 8. Three of these leave 2980 - 2952 = 28 bytes, a last
  // fragment of 48.
  const TCase cases[] = {
      {1500, 0, true, {1500, 1500, 40}, {0, 1480 / 8, 2960 / 8}},
      {1500, 14, true, {1500, 1500, 40}, {0, 1480 / 8, 2960 / 8}},
      {1006, 18, true, {1004, 1004, 1004, 48}, {0, 123, 246, 369}},
      {3000, 14, false, {}, {}},
      {27, 0, false, {}, {}}, // no 8-byte unit beside the header
  };
  const uint8_t link[18] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.MTU);
    std::vector<uint8_t> buffer(8000);
    uint32_t offsets[FragmentMaxCount];
    uint32_t lengths[FragmentMaxCount];
    TFragmentOutput out{buffer.data(), uint32_t(buffer.size()), offsets, lengths, FragmentMaxCount};
    ASSERT_EQ(FragmentIPv4Packet(packet.data(), uint32_t(packet.size()), c.MTU, c.LinkHeader ? link : nullptr,
                                 c.LinkHeader, out),
              c.Split);
    ASSERT_EQ(out.Count, int32_t(c.Lengths.size()));
    std::vector<uint8_t> payload;
    // The first start puts the IP header on a multiple of 4: with 14 link bytes it is 2, and 2 +
    // 14 = 16.
    uint32_t expectedStart = (4 - c.LinkHeader % 4) % 4;
    for (int32_t i = 0; i < out.Count; ++i)
    {
      EXPECT_EQ(offsets[i], expectedStart);
      EXPECT_EQ(lengths[i], c.LinkHeader + c.Lengths[i]);
      const uint8_t* l = buffer.data() + offsets[i];
      EXPECT_EQ(std::memcmp(l, link, c.LinkHeader), 0);
      const uint8_t* ip = l + c.LinkHeader;
      EXPECT_EQ(uint32_t(ip[2] << 8 | ip[3]), c.Lengths[i]);
      const bool last = i + 1 == out.Count;
      EXPECT_EQ(uint32_t(ip[6] << 8 | ip[7]), (last ? 0 : 0x2000) | c.Offsets[i]);
      EXPECT_EQ(InternetChecksum(ip, 20, 0), 0) << "header checksum";
      payload.insert(payload.end(), ip + 20, ip + c.Lengths[i]);
      // Later fragments start at the next multiple of 4: 2 + 1514 = 1516, then 1516 + 1514 = 3030
      // becomes 3032.
      expectedStart = (expectedStart + lengths[i] + 3) & ~3u;
    }
    if (c.Split)
    {
      ASSERT_EQ(payload.size(), packet.size() - 20);
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), packet.begin() + 20));
    }
  }
}

TEST(IPFragmenter, RefusesWhatDoesNotFit)
{
  // Its three fragments take 1500 + 1500 + 40 = 3040 bytes and three slots. Running out of slots
  // leaves Count at 0, so no partial set is reported. The last call passes 2000 bytes of a packet
  // whose header states 3000.
  const auto packet = Whole(3000);
  std::vector<uint8_t> buffer(2000);
  uint32_t offsets[2];
  uint32_t lengths[2];
  TFragmentOutput small{buffer.data(), uint32_t(buffer.size()), offsets, lengths, 2};
  EXPECT_FALSE(FragmentIPv4Packet(packet.data(), 3000, 1500, nullptr, 0, small)) << "buffer";
  std::vector<uint8_t> big(8000);
  TFragmentOutput fewSlots{big.data(), uint32_t(big.size()), offsets, lengths, 2};
  EXPECT_FALSE(FragmentIPv4Packet(packet.data(), 3000, 1500, nullptr, 0, fewSlots)) << "slots";
  EXPECT_EQ(fewSlots.Count, 0);
  uint32_t manyOffsets[FragmentMaxCount];
  uint32_t manyLengths[FragmentMaxCount];
  TFragmentOutput room{big.data(), uint32_t(big.size()), manyOffsets, manyLengths, FragmentMaxCount};
  EXPECT_FALSE(FragmentIPv4Packet(packet.data(), 2000, 1500, nullptr, 0, room)) << "shorter than stated";
}

TEST_F(IPFragments, TCPFlags)
{
  bool syn = false, ack = false, fin = false, rst = false;
  TPacketBuffer* udp = Load(IPv4(17, "10.0.0.1", "10.0.0.2", UDP(1, 2)));
  ASSERT_TRUE(ParsePacketHeaders(udp, false, 1));
  EXPECT_FALSE(GetTCPFlags(udp, syn, ack, fin, rst));
  // 0x12 is SYN (0x02) with ACK (0x10). The headers are parsed before the flags are read.
  TPacketBuffer* synAck = Load(IPv4(6, "10.0.0.1", "10.0.0.2", TCP(1, 2, 0x12)));
  ASSERT_TRUE(ParsePacketHeaders(synAck, false, 1));
  ASSERT_TRUE(GetTCPFlags(synAck, syn, ack, fin, rst));
  EXPECT_TRUE(syn && ack);
  EXPECT_FALSE(fin || rst);
}

} // namespace
} // namespace corvalin::test
