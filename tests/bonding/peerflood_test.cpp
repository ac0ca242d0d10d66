// A hostile peer on the two-peer harness: side A sends, beside a reliable
// flow of its engine, a flood of hand-made tunnel packets on the same
// channels. Side B must keep its memory within its bounds, count (and log
// only now and then) what it refused, and deliver the established flow
// complete and in order.
#include "routingcore/tunnelheader.h"
#include "tests/bonding/enginepeers.h"
#include "tests/support/capturelog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace corvalin
{
namespace
{

using test::SequencedPacket;
using test::TEnginePeers;

constexpr uint16_t EstablishedPort = 5000;

// The bytes B's packet pools took from the heap.
uint64_t PoolBytes(const TPacketMemoryCacheManagers& Pools)
{
  uint64_t Bytes = 0;
  for (int32_t C = 0; C < PacketClassCount; ++C)
    Bytes += uint64_t(Pools.Pool(C).ChunkCount()) * Pools.Pool(C).ChunkSize();
  return Bytes;
}

class PeerFloodTest : public ::testing::Test
{
protected:
  static TBondingEngineOptions Bounds()
  {
    TBondingEngineOptions Options;
    Options.MaxReceiversPerGroup = 128;
    Options.MaxReceivers = 1024;
    Options.MaxHeldBytesPerReceiver = 64 * 1024;
    return Options;
  }

  // A tunnel packet as the peer's channel would carry it.
  static std::vector<uint8_t> Packet(const TTunnelHeader& Header, const std::vector<uint8_t>& Payload)
  {
    std::vector<uint8_t> Out(TunnelHeaderMaxLength + Payload.size());
    TTunnelHeader H = Header;
    H.PayloadLength = uint32_t(Payload.size());
    const uint32_t Length = WriteTunnelHeader(H, Out.data());
    std::copy(Payload.begin(), Payload.end(), Out.begin() + Length);
    Out.resize(Length + Payload.size());
    return Out;
  }

  // Writes a hand-made packet on one of A's channels, as a hostile peer.
  void Inject(const std::vector<uint8_t>& Bytes)
  {
    const auto& Channels = Peers.A.Side->Channels();
    TChannelConnection* C = Channels[Next++ % Channels.size()].get();
    ASSERT_TRUE(C->WriteTunnelPacket(Bytes.data(), uint32_t(Bytes.size()), 1));
    if (C->Socket()->SendBufferFull())
      Peers.Step();
  }

  // The established flow's next packet from A's LAN.
  void SendEstablished()
  {
    ASSERT_TRUE(Peers.A.Send(SequencedPacket(true, EstablishedPort, Sent, 300)));
    ++Sent;
  }

  // Steps until B has every packet of the established flow (bounded), and
  // a little longer, so that nothing of the flood is left on the way.
  void Settle()
  {
    for (int32_t I = 0; I < 5000 && Peers.B.Sink.Received[EstablishedPort].size() < Sent; ++I)
      Peers.Step();
    for (int32_t I = 0; I < 20; ++I)
      Peers.Step();
  }

  // A few packets of the established flow delivered before the flood; the
  // bytes B's pools hold then.
  uint64_t Establish()
  {
    for (int32_t I = 0; I < 10; ++I)
      SendEstablished();
    Settle();
    return PoolBytes(Peers.B.Pools);
  }

  void ExpectEstablishedComplete()
  {
    const auto& Got = Peers.B.Sink.Received[EstablishedPort];
    ASSERT_EQ(Got.size(), Sent);
    for (uint32_t I = 0; I < Sent; ++I)
      ASSERT_EQ(Got[I], I) << "in order, none lost";
  }

  TEnginePeers Peers{pmNone, 2, 1000000, Bounds()};
  uint32_t Sent = 0;
  uint32_t Next = 0;
};

// Every new flow identifier would make a receiver that holds its first
// packet (sequence 7, never deliverable) for 31 s.
TEST_F(PeerFloodTest, NewFlowIdentifiersStopAtTheReceiverBound)
{
  test::TCaptureLog Log;
  const uint64_t Before = Establish();
  constexpr uint32_t Flood = 5000;
  std::mt19937 Random(38);
  for (uint32_t I = 0; I < Flood; ++I)
  {
    TTunnelHeader H;
    H.HasFlowID = true;
    H.FlowID = 1000000 + I;
    H.HasSequence = true;
    H.Sequence = 7;
    H.Retransmittable = (I & 1) != 0;
    std::vector<uint8_t> Payload(1200);
    for (auto& Byte : Payload)
      Byte = uint8_t(Random());
    Inject(Packet(H, Payload));
    if (I % 50 == 0)
      SendEstablished();
    if (I % 100 == 0)
      Peers.Step();
  }
  Settle();
  ExpectEstablishedComplete();
  TEngineTunnelGroup* Group = Peers.B.Group();
  ASSERT_NE(Group, nullptr);
  EXPECT_LE(Group->Receivers().ReceiverCount(), 128);
  EXPECT_GE(Group->Receivers().RefusedSlices(), Flood - 128);
  EXPECT_EQ(Peers.B.Engine.PeerFaults().ReceiverRefused.Total(), Group->Receivers().RefusedSlices());
  // 128 held packets of 1792-byte blocks and the flow's own, not 5000.
  EXPECT_LT(PoolBytes(Peers.B.Pools) - Before, uint64_t(1) << 20);
  EXPECT_LE(Log.Messages().size(), 5u) << "refusals are logged rate-limited";
}

// Slices and packets a hostile peer gets wrong on purpose: too long, not
// matching their siblings, headers that cannot be restored, payloads that
// do not decompress, and sequence numbers far ahead of the flow.
TEST_F(PeerFloodTest, CorruptSlicesAreCountedNotLoggedOneByOne)
{
  test::TCaptureLog Log;
  const uint64_t Before = Establish();
  std::mt19937 Random(380);
  constexpr int32_t Rounds = 3000;
  // Flows whose packets come in sequence, so that they are handed on and
  // their headers and payloads are restored.
  uint32_t InSequence[5] = {};
  for (int32_t I = 0; I < Rounds; ++I)
  {
    TTunnelHeader H;
    H.HasFlowID = true;
    H.FlowID = 2000000 + uint32_t(Random() % 16);
    H.HasSequence = true;
    H.Sequence = uint32_t(I);
    std::vector<uint8_t> Payload(64 + Random() % 1200);
    for (auto& Byte : Payload)
      Byte = uint8_t(Random());
    switch (I % 5)
    {
    case 0: // a slice longer than any slice may be
      H.HasSliceInfo = true;
      H.SliceCount = 2;
      H.SliceIndex = 0;
      Payload.resize(16388);
      break;
    case 1: // slices of one packet that disagree in length and count
      H.HasSliceInfo = true;
      H.SliceCount = 2 + Random() % 12;
      H.SliceIndex = Random() % 16;
      H.Sequence = uint32_t(I / 10);
      break;
    case 2: // headers said to be compressed, bytes that are not
      H.FlowID = 3000002;
      H.Sequence = InSequence[2]++;
      H.HeaderCompressed = true;
      H.Retransmittable = true;
      break;
    case 3: // a payload said to be compressed, bytes that are not
      H.FlowID = 3000003;
      H.Sequence = InSequence[3]++;
      H.HasCompression = true;
      H.CompressorByte = uint8_t(0x10 + Random() % 0x20);
      H.UncompressedLength = uint16_t(1000 + Random() % 20000);
      break;
    default: // far ahead of the flow
      H.Sequence = 0x40000000u + uint32_t(I);
      H.Retransmittable = true;
      break;
    }
    Inject(Packet(H, Payload));
    if (I % 30 == 0)
      SendEstablished();
    if (I % 50 == 0)
      Peers.Step();
  }
  Settle();
  ExpectEstablishedComplete();
  const TPeerFaultLogs& Faults = Peers.B.Engine.PeerFaults();
  EXPECT_EQ(Faults.OversizedSlice.Total(), uint64_t(Rounds / 5));
  EXPECT_GT(Faults.BrokenPacket.Total() + Faults.Undecodable.Total(), 0u);
  EXPECT_GT(Faults.OutOfWindow.Total(), 0u);
  // About three seconds of flood: a line or two per reason, not thousands.
  EXPECT_LE(Log.Messages().size(), 20u);
  for (const auto& Entry : Log.Entries())
    EXPECT_NE(Entry.first, lsCritical) << Entry.second;
  EXPECT_LT(PoolBytes(Peers.B.Pools) - Before, uint64_t(4) << 20);
}

} // namespace
} // namespace corvalin
