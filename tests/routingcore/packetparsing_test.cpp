/*
 * Puts raw IP bytes into pool blocks and checks what parsing, unpadding and copying make of them.
 * The tests load a packet, call the function under test, then read the buffer's sizes and pointers
 * or the captured log. The fixture owns the pools and a list of taken blocks, which go back when
 * the test ends. The reserve test uses pools of its own, because it counts the blocks that return.
 */
#include "routingcore/packetparsing.h"

#include "foundation/ipprotocols.h"
#include "routingcore/packetpools.h"
#include "tests/routingcore/testpackets.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

namespace corvalin::test
{
namespace
{

class PacketParsing : public ::testing::Test
{
protected:
  void SetUp() override { InitKnownIPProtocols(); }
  void TearDown() override
  {
    // A test that allocates from FPools itself must either free the block or add it to FTaken, not
    // both, or it would be freed twice. TearDown runs before the members are destroyed, so the
    // pools still exist here.
    for (auto* p : FTaken)
      FPools.FreePacket(p, 0);
  }

  // The packet at data offset 28, as read from a tun device.
  TPacketBuffer* Load(const std::vector<uint8_t>& Bytes, uint32_t Offset = 28)
  {
    TPacketBuffer* p = FPools.AllocPacket(uint32_t(Bytes.size()) + 64, 1);
    FTaken.push_back(p);
    p->L3 = p->Data() + Offset;
    std::memcpy(p->L3, Bytes.data(), Bytes.size());
    p->Size = uint32_t(Bytes.size());
    return p;
  }

  TPacketMemoryCacheManagers FPools{0, 0};
  std::vector<TPacketBuffer*> FTaken;
};

TEST_F(PacketParsing, HeaderCases)
{
  auto laterFragment = IPv4(6, "10.0.0.1", "10.0.0.2", std::vector<uint8_t>(8));
  // Bytes 6 and 7 of an IPv4 header hold the fragment flags and offset, the offset in units of 8
  // bytes. A value of 4 puts this data 32 bytes into the datagram, so no TCP header is present and
  // L4 must be null.
  PutBE16(laterFragment, 6, 0x0004);
  struct TCase
  {
    const char* Name;
    std::vector<uint8_t> Packet;
    uint32_t Flags;
    bool Ok;
    uint32_t L3L4;
    int32_t L4Offset; // -1: null
    uint32_t PayloadOffset;
    uint8_t Proto;
  };
  // L3L4 adds up the headers. The TCP row is 20 + 20 + 4 option bytes = 44; the hop-by-hop row
  // needs 40 + 8 = 48 to reach L4 and 8 more for UDP = 56. In a failing row only Ok is compared.
  const TCase cases[] = {
      {"control command", std::vector<uint8_t>(8), pfControlCommand, true, 0, 0, 0, 0},
      {"udp 28", IPv4(17, "10.0.0.1", "10.0.0.2", UDP(1, 2)), 0, true, 28, 20, 28, 17},
      {"tcp options", IPv4(6, "10.0.0.1", "10.0.0.2", TCP(1, 2, 0x10, {1, 1, 1, 1})), 0, true, 44, 20, 44, 6},
      {"later fragment", laterFragment, 0, true, 20, -1, 20, 6},
      {"icmpv6", IPv6(58, "::1", "::2", ICMP(128, 0, 1)), 0, true, 44, 40, 44, 58},
      {"hop-by-hop then udp", IPv6(0, "::1", "::2", Cat({Ext8(17), UDP(1, 2)})), 0, true, 56, 48, 56, 17},
      {"gre", IPv4(47, "10.0.0.1", "10.0.0.2", std::vector<uint8_t>(8)), 0, true, 20, -1, 20, 47},
      {"tcp offset 4", IPv4(6, "10.0.0.1", "10.0.0.2", TCP(1, 2, 0x10, {}, 4), 200), 0, false, 0, 0, 0, 6},
      {"udp cut", IPv4(17, "10.0.0.1", "10.0.0.2", std::vector<uint8_t>(4)), 0, false, 0, 0, 0, 17},
      {"version 5", std::vector<uint8_t>(40, 0x50), 0, false, 0, 0, 0, 0},
  };
  for (const auto& c : cases)
  {
    TPacketBuffer* p = Load(c.Packet);
    p->Flags = c.Flags;
    const uint32_t sizeBefore = p->Size;
    ASSERT_EQ(ParsePacketHeaders(p, false, 7), c.Ok) << c.Name;
    if (!c.Ok)
      continue;
    EXPECT_EQ(p->Size, sizeBefore) << c.Name;
    EXPECT_EQ(p->L3L4HeaderSize, c.L3L4) << c.Name;
    EXPECT_EQ(p->L4, c.L4Offset < 0 ? nullptr : p->L3 + c.L4Offset) << c.Name;
    EXPECT_EQ(p->Payload, p->L3 + c.PayloadOffset) << c.Name;
    EXPECT_EQ(p->Proto, c.Proto) << c.Name;
  }
}

// A TCP data offset of 4 means 4 * 4 = 16 header bytes, below the minimum of 20. The cut UDP
// packet has 20 + 4 = 24 bytes where 20 + 8 = 28 are needed.
TEST_F(PacketParsing, FailureMessages)
{
  TCaptureLog log;
  ParsePacketHeaders(Load(IPv4(6, "10.0.0.1", "10.0.0.2", TCP(1, 2, 0x10, {}, 4), 200)), false, 3);
  EXPECT_TRUE(log.Contains("ID 3 Dropped truncated TCP packet - actual size 200 claimed L4 size 16"));
  ParsePacketHeaders(Load(IPv4(17, "10.0.0.1", "10.0.0.2", std::vector<uint8_t>(4))), false, 4);
  EXPECT_TRUE(log.Contains("ID 4 Dropped truncated UDP packet - actual size 24 claimed L3+L4 size 28"));
  TPacketBuffer* v5 = Load(std::vector<uint8_t>(40, 0x50));
  ParsePacketHeaders(v5, false, 5);
  EXPECT_TRUE(log.Contains("AF2323287ABAFF02"));
  EXPECT_TRUE(log.Contains("5 0 " + std::to_string(v5->BlockSize) + " 40"));
}

TEST_F(PacketParsing, GrowOnlyWhenAllowedAndInsideTheBlock)
{
  TPacketBuffer* p = Load(IPv4(6, "10.0.0.1", "10.0.0.2", TCP(1, 2)));
  // Size drops to 24 but all 40 bytes are still in the block, so growing only has to raise Size to
  // 20 + 20.
  p->Size = 24;
  EXPECT_TRUE(ParsePacketHeaders(p, true, 1));
  EXPECT_EQ(p->Size, 40u);
  TPacketBuffer* q = Load(IPv4(6, "10.0.0.1", "10.0.0.2", TCP(1, 2)));
  q->Size = 24;
  EXPECT_FALSE(ParsePacketHeaders(q, false, 1));
  // A TCP header that would end past the block is refused even with AllowGrow.
  TPacketBuffer* r = Load(IPv4(6, "10.0.0.1", "10.0.0.2", TCP(1, 2)), 0);
  // 30 bytes remain up to the block's end; the IP header takes 20 and leaves 10 for a TCP header
  // of 20.
  r->L3 = r->BlockEnd() - 30;
  std::memcpy(r->L3, IPv4(6, "10.0.0.1", "10.0.0.2", {}).data(), 20);
  r->Size = 20;
  EXPECT_FALSE(ParsePacketHeaders(r, true, 1));
}

TEST_F(PacketParsing, Unpad)
{
  TCaptureLog log;
  auto p46 = IPv4(17, "10.0.0.1", "10.0.0.2", UDP(1, 2, 18));
  auto padded = p46;
  padded.resize(64);
  TPacketBuffer* p = Load(padded);
  EXPECT_TRUE(UnpadPacket(p, 1));
  EXPECT_EQ(p->Size, 46u);

  // The header claims 60 bytes and 40 are there. Missing data cannot be restored, so the packet is
  // emptied (Size 0) and dumped to the log.
  auto claims60 = IPv4(17, "10.0.0.1", "10.0.0.2", UDP(1, 2), 60);
  claims60.resize(40);
  TPacketBuffer* q = Load(claims60);
  EXPECT_FALSE(UnpadPacket(q, 9));
  EXPECT_EQ(q->Size, 0u);
  EXPECT_TRUE(log.Contains("UnpadPacket failed ID 9 " + std::to_string(q->BlockSize) + " 40 60"));
  EXPECT_TRUE(log.Contains("------------- Packet Dump End   ------------"));

  // A total length below the header length is refused, not cut to.
  TPacketBuffer* r = Load(IPv4(17, "10.0.0.1", "10.0.0.2", UDP(1, 2), 12));
  EXPECT_FALSE(UnpadPacket(r, 2));
  EXPECT_EQ(r->Size, 0u);

  // The IPv6 length field leaves out the 40-byte header, so the cut is at 40 + 8 = 48.
  auto v6 = IPv6(17, "::1", "::2", UDP(1, 2));
  v6.resize(52);
  TPacketBuffer* s = Load(v6);
  EXPECT_TRUE(UnpadPacket(s, 3));
  EXPECT_EQ(s->Size, 48u);
}

TEST_F(PacketParsing, CopyRebasesEveryPointerIntoTheCopy)
{
  TPacketBuffer* src = Load(IPv4(6, "10.0.0.1", "10.0.0.2", TCP(1, 2)), 32);
  src->VLANEthernetHeader = src->L3 - 18;
  src->Ethernet = src->L3 - 14;
  ASSERT_TRUE(ParsePacketHeaders(src, false, 1));
  src->Seq = 77;
  TPacketBuffer* dst = FPools.AllocPacket(10000, 1);
  FTaken.push_back(dst);
  ASSERT_TRUE(CopyPacket(src, dst));
  // The source lies in a 1792-byte block. The copy must keep the destination's own BlockSize,
  // since that decides where the block goes when it is freed.
  EXPECT_EQ(dst->BlockSize, 16896u);
  EXPECT_EQ(dst->Seq, 77u);
  const auto off = [](TPacketBuffer* b, uint8_t* p) { return p - reinterpret_cast<uint8_t*>(b); };
  for (auto part : {&TPacketBuffer::Ethernet, &TPacketBuffer::VLANEthernetHeader, &TPacketBuffer::L3,
                    &TPacketBuffer::L4, &TPacketBuffer::Payload})
    EXPECT_EQ(off(dst, dst->*part), off(src, src->*part));
  EXPECT_EQ(std::memcmp(dst->L3, src->L3, src->Size), 0);

  TPacketBuffer* small = FPools.AllocPacket(0, 1); // 288-byte block
  FTaken.push_back(small);
  small->Seq = 5;
  TPacketBuffer* big = Load(std::vector<uint8_t>(100, 0x45));
  EXPECT_FALSE(CopyPacket(big, small));
  EXPECT_EQ(small->Seq, 5u);
}

// The bulk-bonding flag travels with a copy; the block each side returns to
// does not.
TEST_F(PacketParsing, ACopyKeepsTheFlagsButNotTheReserveOfItsSource)
{
  // One spare packet per class: taking it leaves the reserve at 0, so a block that returns to the
  // wrong place shows in the counts.
  TPacketMemoryCacheManagers pools(1, 1);
  TPacketBuffer* spare = pools.WaitForEmptyPacket(100, 0);
  ASSERT_NE(spare, nullptr);
  spare->L3 = spare->Data() + 28;
  spare->Size = 20;
  spare->Flags = pfSpareReserve | pfRetransmittable;
  TPacketBuffer* copy = pools.AllocPacket(100, 1);
  ASSERT_TRUE(CopyPacket(spare, copy));
  EXPECT_EQ(copy->Flags, pfSpareReserve | pfRetransmittable);
  EXPECT_FALSE(TPacketMemoryCacheManagers::IsReservePacket(*copy));
  const uint32_t poolFree = pools.Pool(1).FreeCount();
  pools.FreePacket(copy, 1);
  EXPECT_EQ(pools.Pool(1).FreeCount(), poolFree + 1);
  EXPECT_EQ(pools.ReserveCount(1), 0);

  // The other way round: a reserve packet that takes a class packet's copy
  // stays a reserve packet.
  TPacketBuffer* plain = pools.AllocPacket(100, 1);
  plain->L3 = plain->Data() + 28;
  plain->Size = 20;
  ASSERT_TRUE(CopyPacket(plain, spare));
  EXPECT_TRUE(TPacketMemoryCacheManagers::IsReservePacket(*spare));
  pools.FreePacket(spare, 2);
  EXPECT_EQ(pools.ReserveCount(1), 1);
  pools.FreePacket(plain, 3);
}

// The answer comes from Flags, not from the bytes: 20 zero bytes carry no IP version and still
// count as an IP packet.
TEST_F(PacketParsing, IsIPPacket)
{
  TPacketBuffer* p = Load(std::vector<uint8_t>(20));
  EXPECT_TRUE(IsIPPacket(p));
  p->Flags = pfTunnelMessage;
  EXPECT_FALSE(IsIPPacket(p));
  p->Flags = pfControlCommand;
  EXPECT_FALSE(IsIPPacket(p));
}

} // namespace
} // namespace corvalin::test
