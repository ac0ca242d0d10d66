#include "bonding/bulkbondingmanager.h"
#include "bonding/bulksocketreader.h"
#include "bonding/trafficclassrecord.h"
#include "tests/bonding/bulkbondingpeer.h"
#include "tests/support/capturelog.h"
#include "tests/support/manualclock.h"
#include "tests/support/seededrandom.h"

#include <arpa/inet.h>
#include <deque>
#include <gtest/gtest.h>

namespace corvalin
{
namespace
{

uint32_t Word32(const std::vector<uint8_t>& P, size_t At)
{
  return (uint32_t(P[At]) << 24) | (uint32_t(P[At + 1]) << 16) | (uint32_t(P[At + 2]) << 8) | P[At + 3];
}

// What a new connection sent its peer: the client's SYN copy alone.
void ExpectOneSynCopy(test::TBulkPeer& Peer, uint32_t Sequence)
{
  const auto sent = Peer.DrainToTunnel();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][33], tcpSYN);
  EXPECT_EQ(Word32(sent[0], 24), Sequence);
}

struct BulkBonding : ::testing::Test
{
  TManualClock Clock{100000};
  TSeededRandom Random{77};
  test::TBulkPeer Peer{Clock, Random};
  test::TTcpSpec Syn;

  TCustomBulkConnection* ClientSyn()
  {
    EXPECT_TRUE(Peer.Manager->ProcessEndpointPacket(test::MakeTcpPacket(Peer.Pools, Syn), nullptr));
    return Peer.Manager->FindToTunnel(MakeKey(Syn));
  }
  TFlowKey MakeKey(const test::TTcpSpec& S)
  {
    TPacketBuffer* p = test::MakeTcpPacket(Peer.Pools, S);
    const TFlowKey k = p->Hash;
    Peer.Pools.FreePacket(p, 1);
    return k;
  }
  // The peer's stream toward the client of Syn.
  test::TTcpSpec Stream(uint32_t Length, uint8_t Flags = 0)
  {
    PeerStream.Flow = test::Reply(Syn, 0);
    return PeerStream.Next(Length, Flags);
  }
  test::TPeerStream PeerStream;
  // A packet from the peer as the tunnel delivers it.
  void FromPeer(const test::TTcpSpec& S, uint32_t Flags = pfSpareReserve | pfRetransmittable)
  {
    Peer.Manager->ProcessPacketFromTunnel(test::MakeTcpPacket(Peer.Pools, S, Flags));
  }
};

TEST_F(BulkBonding, ClientSynIsCopiedOnceAndARetransmittedSynWaits)
{
  TCustomBulkConnection* c = ClientSyn();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->State(), bsReceiverSentConnect);
  EXPECT_TRUE(Peer.Manager->ProcessEndpointPacket(test::MakeTcpPacket(Peer.Pools, Syn), nullptr));
  const auto sent = Peer.DrainToTunnel();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][33], tcpSYN);
  EXPECT_EQ(Peer.FlagsSeen[0] & (pfSpareReserve | pfRetransmittable), pfSpareReserve | pfRetransmittable);
  EXPECT_EQ(Peer.Directory.FindSocket(c->PortA(), c->PortB()), c);
  EXPECT_EQ(Peer.Directory.FindSocket(c->PortB(), c->PortA()), nullptr);
}

TEST_F(BulkBonding, PeerResetRefusesTheClientAtOnceWithAnAcknowledgingReset)
{
  Syn.Sequence = 0xFFFFFFFF; // the acknowledgement wraps
  TCustomBulkConnection* c = ClientSyn();
  ASSERT_NE(c, nullptr);
  FromPeer(test::Reply(Syn, tcpRST | tcpACK));
  ASSERT_EQ(Peer.Paths.Routed.size(), 1u);
  const auto& rst = Peer.Paths.Routed[0];
  ASSERT_EQ(rst.size(), 40u);
  EXPECT_EQ(rst[33], tcpRST | tcpACK);
  EXPECT_EQ(Word32(rst, 24), 0u);
  EXPECT_EQ(Word32(rst, 28), 0u);
  EXPECT_EQ(Word32(rst, 12), Syn.Destination);
  EXPECT_EQ(Word32(rst, 16), Syn.Source);
  EXPECT_EQ((rst[20] << 8) | rst[21], Syn.DestinationPort);
  EXPECT_EQ((rst[22] << 8) | rst[23], Syn.SourcePort);
  EXPECT_TRUE(c->IsFinished());
}

TEST_F(BulkBonding, PeerSynAckOpensTheListenerAndWritesTheRewrittenSynIntoTun)
{
  TCustomBulkConnection* c = ClientSyn();
  ASSERT_NE(c, nullptr);
  FromPeer(test::Reply(Syn, tcpSYN | tcpACK));
  EXPECT_EQ(c->State(), bsReceiverCreatedListener);
  test::TStubBulkSocket* s = Peer.Sockets.Last;
  EXPECT_EQ(s->ListenBacklog, 10);
  EXPECT_EQ(s->BoundPort, c->PortA());
  ASSERT_EQ(Peer.Paths.TunWrites.size(), 1u);
  const auto& w = Peer.Paths.TunWrites[0];
  EXPECT_EQ(Word32(w, 12), 0xC0A8FE02u);
  EXPECT_EQ(Word32(w, 16), 0xC0A8FE01u);
  uint16_t sp, dp;
  std::memcpy(&sp, &w[20], 2);
  std::memcpy(&dp, &w[22], 2);
  EXPECT_EQ(sp, c->PortB());
  EXPECT_EQ(dp, c->PortA());
  // The kernel's SYN-ACK out of tun1 reaches the client from the server's address.
  test::TTcpSpec k{0xC0A8FE01, 0xC0A8FE02, ntohs(c->PortA()), ntohs(c->PortB()), tcpSYN | tcpACK};
  EXPECT_TRUE(Peer.Manager->ProcessKernelPacket(test::MakeTcpPacket(Peer.Pools, k), c->PortA(), c->PortB()));
  EXPECT_EQ(c->State(), bsReceiverSentSYNACK);
  ASSERT_EQ(Peer.Paths.Routed.size(), 1u);
  EXPECT_EQ(Word32(Peer.Paths.Routed[0], 12), Syn.Destination);
  EXPECT_EQ(Word32(Peer.Paths.Routed[0], 16), Syn.Source);
  // The client's ACK is written into tun1 and the reader takes over.
  test::TTcpSpec ack = Syn;
  ack.Flags = tcpACK;
  Peer.Manager->ProcessEndpointPacket(test::MakeTcpPacket(Peer.Pools, ack), nullptr);
  EXPECT_EQ(c->State(), bsReceiverGotSYNACKACK);
  ASSERT_EQ(Peer.Paths.Readers.size(), 1u);
  ASSERT_TRUE(c->Accept());
  EXPECT_EQ(c->State(), bsReceiverListenerAccepted);
  ASSERT_EQ(Peer.Paths.Writers.size(), 1u);
  const auto sent = Peer.DrainToTunnel();
  ASSERT_EQ(sent.size(), 2u); // the SYN copy, then the ACK copy
  EXPECT_EQ(sent[1][33], tcpACK);
}

// Port draws follow a script (then a seeded source): two connections can be
// made to draw the same local port.
struct TScriptedPortRandom : TRandomSource
{
  uint32_t NextInRange(uint32_t Low, uint32_t High) const override
  {
    if (Low == BulkBondingPortLow && High == BulkBondingPortHigh && !Ports.empty())
    {
      const uint32_t p = Ports.front();
      Ports.pop_front();
      return p;
    }
    return Seeded.NextInRange(Low, High);
  }
  mutable std::deque<uint32_t> Ports;
  TSeededRandom Seeded{11};
};

TEST(BulkBondingPorts, ClientsInTheirHandshakesAtOnceEachGetAListenerOfTheirOwn)
{
  // Among a burst of parallel clients two often draw the same port A; the
  // second listener must not find the first one's port taken.
  TManualClock clock(100000);
  TScriptedPortRandom random;
  random.Ports = {5000, 6000, 5000, 6001, 5000, 6002, 5003, 6003};
  test::TBulkPeer peer(clock, random);
  test::TCaptureLog log;
  test::TTcpSpec first, second;
  second.SourcePort = 40001;
  std::vector<TCustomBulkConnection*> made;
  std::vector<test::TStubBulkSocket*> sockets;
  for (const test::TTcpSpec& s : {first, second})
  {
    TPacketBuffer* p = test::MakeTcpPacket(peer.Pools, s);
    const TFlowKey key = p->Hash;
    ASSERT_TRUE(peer.Manager->ProcessEndpointPacket(p, nullptr));
    made.push_back(peer.Manager->FindToTunnel(key));
    ASSERT_NE(made.back(), nullptr);
    sockets.push_back(peer.Sockets.Last);
  }
  EXPECT_NE(made[0]->PortA(), made[1]->PortA());
  for (const test::TTcpSpec& s : {first, second})
    peer.Manager->ProcessPacketFromTunnel(
        test::MakeTcpPacket(peer.Pools, test::Reply(s, tcpSYN | tcpACK), pfSpareReserve | pfRetransmittable));
  for (size_t i = 0; i < made.size(); ++i)
  {
    SCOPED_TRACE(i);
    EXPECT_EQ(made[i]->State(), bsReceiverCreatedListener);
    EXPECT_EQ(sockets[i]->BoundPort, made[i]->PortA());
  }
  EXPECT_EQ(peer.Paths.TunWrites.size(), 2u);
  EXPECT_FALSE(log.Contains("Failed to create LocalServerSocket"));
}

TEST_F(BulkBonding, APortHeldByAnotherSocketIsDrawnAgainOnBothSides)
{
  // A listener of the system on every address holds the drawn port.
  TCustomBulkConnection* c = ClientSyn();
  ASSERT_NE(c, nullptr);
  const uint16_t drawnA = c->PortA(), drawnB = c->PortB();
  Peer.Sockets.Last->BindRefusals = 1;
  FromPeer(test::Reply(Syn, tcpSYN | tcpACK));
  EXPECT_EQ(c->State(), bsReceiverCreatedListener);
  EXPECT_NE(c->PortA(), drawnA);
  EXPECT_EQ(Peer.Sockets.Last->BoundPort, c->PortA());
  EXPECT_EQ(Peer.Directory.FindSocket(drawnA, drawnB), nullptr);
  EXPECT_EQ(Peer.Directory.FindSocket(c->PortA(), c->PortB()), c);
  ASSERT_EQ(Peer.Paths.TunWrites.size(), 1u);
  uint16_t dp;
  std::memcpy(&dp, &Peer.Paths.TunWrites[0][22], 2);
  EXPECT_EQ(dp, c->PortA());

  // The sender side; one whose port stays held answers the peer with a reset.
  for (const int32_t refusals : {1, 100})
  {
    SCOPED_TRACE(refusals);
    TManualClock clock(5000);
    TSeededRandom random(3);
    test::TBulkPeer s(clock, random);
    s.Sockets.BindRefusals = refusals;
    s.Manager->ProcessPacketFromTunnel(test::MakeTcpPacket(s.Pools, Syn, pfSpareReserve | pfRetransmittable));
    TCustomBulkConnection* k = s.Manager->FindFromTunnel(MakeKey(Syn));
    ASSERT_NE(k, nullptr);
    const auto sent = s.DrainToTunnel();
    if (refusals == 1)
    {
      EXPECT_EQ(k->State(), bsSenderCreatedConnectingSocket);
      EXPECT_EQ(s.Sockets.Last->BoundPort, k->PortA());
      EXPECT_EQ(s.Directory.FindSocket(k->PortA(), k->PortB()), k);
      EXPECT_EQ(s.Directory.KeyCount(), 1u);
      EXPECT_TRUE(sent.empty());
    }
    else
    {
      EXPECT_TRUE(k->IsClosing());
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0][33], tcpRST);
    }
  }
}

TEST_F(BulkBonding, SenderConnectsOnlyForFlowsOfTheRightOrigin)
{
  struct Case
  {
    bool Known;
    uint8_t Origin;
    bool Consumed;
  };
  for (const Case& k : {Case{true, 3, true}, Case{true, 2, false}, Case{false, 3, false}})
  {
    SCOPED_TRACE(int(k.Origin));
    TManualClock clock(5000);
    TSeededRandom random(3);
    test::TBulkPeer s(clock, random);
    s.Paths.Known = k.Known;
    s.Paths.Origin = k.Origin;
    TPacketBuffer* p = test::MakeTcpPacket(s.Pools, Syn, pfSpareReserve | pfRetransmittable);
    const bool consumed = s.Manager->ProcessPacketFromTunnel(p);
    EXPECT_EQ(consumed, k.Consumed);
    if (!consumed)
    {
      s.Pools.FreePacket(p, 1);
      continue;
    }
    TCustomBulkConnection* c = s.Manager->FindFromTunnel(p == nullptr ? TFlowKey{} : MakeKey(Syn));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->State(), bsSenderCreatedConnectingSocket);
    EXPECT_EQ(s.Paths.Writers.size(), 1u);
    // The server refuses: the reset goes to the peer and into tun1.
    test::TTcpSpec k2{0xC0A8FE01, 0xC0A8FE02, ntohs(c->PortA()), ntohs(c->PortB()), tcpSYN};
    s.Manager->ProcessKernelPacket(test::MakeTcpPacket(s.Pools, k2), c->PortA(), c->PortB());
    EXPECT_EQ(c->State(), bsSenderSentSYN);
    s.Manager->ProcessEndpointPacket(test::MakeTcpPacket(s.Pools, test::Reply(Syn, tcpRST | tcpACK)),
                                     nullptr);
    EXPECT_TRUE(c->HasEvent(beResetFromEndpoint));
    const auto sent = s.DrainToTunnel();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][33], tcpRST | tcpACK);
    EXPECT_EQ(s.Paths.TunWrites.size(), 1u);
  }
}

TEST_F(BulkBonding, DataPacketsCountTheStreamAndEndOfFileSendsOneFin)
{
  TCustomBulkConnection* c = ClientSyn();
  ASSERT_NE(c, nullptr);
  Peer.DrainToTunnel();
  auto* s = static_cast<test::TStubBulkSocket*>(c->Socket());
  s->Incoming = {5000, 1000, -1, 0};
  EXPECT_TRUE(c->ReadFromSocket(32728));
  EXPECT_TRUE(c->ReadFromSocket(32728));
  EXPECT_TRUE(c->ReadFromSocket(32728));
  EXPECT_FALSE(c->Readable.load());
  EXPECT_FALSE(c->ReadFromSocket(32728));
  const auto sent = Peer.DrainToTunnel();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(Word32(sent[1], 24), 6000u);
  EXPECT_EQ((sent[1][2] << 8) | sent[1][3], 1040);
  EXPECT_EQ(sent[2][33], tcpFIN);
  EXPECT_EQ(sent[2].size(), 40u);
  EXPECT_TRUE(c->HasEvent(beSocketEndOfFile));
}

TEST_F(BulkBonding, WriterResumesAShortWriteAtItsOffset)
{
  TCustomBulkConnection* c = ClientSyn();
  ASSERT_NE(c, nullptr);
  auto* s = static_cast<test::TStubBulkSocket*>(c->Socket());
  FromPeer(Stream(3000));
  FromPeer(Stream(3000));
  s->SendRoom = 4000;
  EXPECT_TRUE(c->WriteStep());
  EXPECT_EQ(s->Sent.size(), 4000u);
  EXPECT_FALSE(c->Writable.load());
  EXPECT_TRUE(c->HasPendingData());
  s->SendRoom = 100000;
  EXPECT_TRUE(c->WriteStep());
  EXPECT_EQ(s->Sent.size(), 6000u);
  EXPECT_FALSE(c->HasPendingData());
}

TEST(BulkStreamOrder, SequenceNumbersCountTheStreamAcrossTheWrap)
{
  EXPECT_EQ(BulkStreamOrder(0, 1000, 1000), soNext);
  EXPECT_EQ(BulkStreamOrder(0xFFFFFF00u, 0x100, 0x200), soNext);
  EXPECT_EQ(BulkStreamOrder(0x100, 0xFFFFFFF0u, 0x10), soDuplicate);
  EXPECT_EQ(BulkStreamOrder(0x100, 0x100, 0x200), soDuplicate);
  EXPECT_EQ(BulkStreamOrder(0x100, 0x180, 0x100), soGap) << "overlaps partly";
  EXPECT_EQ(BulkStreamOrder(0xFFFFFF00u, 0x200, 0x200), soGap);
  EXPECT_EQ(BulkStreamOrder(0x100, 0x80, 0), soGap) << "a FIN before the stream's end";
}

// The tunnel delivers the peer's stream whole and in order: a packet that
// carries only bytes already taken is dropped and counted, and one past a
// hole breaks the stream, so the connection is reset on both peers rather
// than hand the end host a stream with bytes missing.
TEST_F(BulkBonding, APeersStreamPacketOutOfOrderIsDroppedOrResetsTheConnection)
{
  struct TPiece
  {
    uint32_t End;
    uint32_t Length;
    uint8_t Flags;
  };
  struct TCase
  {
    const char* Name;
    std::vector<TPiece> Pieces;
    uint64_t Duplicates;
    bool Reset;
    size_t Written;
  };
  const TCase cases[] = {
      {"in order", {{1000, 1000, 0}, {3000, 2000, 0}, {3000, 0, tcpFIN}}, 0, false, 3000},
      {"a duplicate", {{1000, 1000, 0}, {3000, 2000, 0}, {1000, 1000, 0}, {3000, 2000, 0}}, 2, false, 3000},
      {"a gap", {{1000, 1000, 0}, {4000, 2000, 0}, {6000, 2000, 0}}, 0, true, 1000},
      {"a partial overlap", {{1000, 1000, 0}, {1500, 1000, 0}}, 0, true, 1000},
      {"a FIN before the end", {{1000, 1000, 0}, {500, 0, tcpFIN}}, 0, true, 1000},
      {"a FIN past the end", {{1000, 1000, 0}, {1200, 0, tcpFIN}}, 0, true, 1000},
      // An older peer's copy of the client's ACK carried the bytes the
      // stream carries too.
      {"a handshake copy's payload", {{1000, 1000, 0}, {777, 500, tcpACK}, {2000, 1000, 0}}, 0, false, 2000},
  };
  for (const TCase& k : cases)
  {
    SCOPED_TRACE(k.Name);
    TManualClock clock(100000);
    TSeededRandom random(9);
    test::TBulkPeer peer(clock, random);
    ASSERT_TRUE(peer.Manager->ProcessEndpointPacket(test::MakeTcpPacket(peer.Pools, Syn), nullptr));
    TCustomBulkConnection* c = peer.Manager->FindToTunnel(MakeKey(Syn));
    ASSERT_NE(c, nullptr);
    peer.DrainToTunnel();
    for (const TPiece& piece : k.Pieces)
    {
      test::TTcpSpec spec = test::Reply(Syn, piece.Flags);
      spec.Sequence = piece.End;
      spec.Payload = piece.Length;
      EXPECT_TRUE(peer.Manager->ProcessPacketFromTunnel(
          test::MakeTcpPacket(peer.Pools, spec, pfSpareReserve | pfRetransmittable)));
      c->WriteStep();
    }
    auto* s = static_cast<test::TStubBulkSocket*>(c->Socket());
    EXPECT_EQ(s->Sent.size(), k.Written);
    EXPECT_EQ(peer.Manager->Counters().StreamDuplicate, k.Duplicates);
    EXPECT_EQ(peer.Manager->Counters().StreamGap, k.Reset ? 1u : 0u);
    EXPECT_EQ(c->IsClosing(), k.Reset);
    const auto sent = peer.DrainToTunnel();
    EXPECT_EQ(!sent.empty() && sent.back()[33] == tcpRST, k.Reset);
  }
}

// A client may send its first bytes on the ACK that completes its handshake.
// They reach the local socket with that ACK and go to the server through
// the stream; the copy of the ACK that completes the server side's
// handshake must not carry them a second time.
TEST_F(BulkBonding, BytesOnTheClientsHandshakeAckReachTheServerOnce)
{
  const uint32_t peerFlags = pfSpareReserve | pfRetransmittable;
  TManualClock serverClock(5000);
  TSeededRandom serverRandom(3);
  test::TBulkPeer server(serverClock, serverRandom);
  auto toServer = [&]
  {
    for (const auto& bytes : Peer.DrainToTunnel())
      server.Manager->ProcessPacketFromTunnel(test::PacketFromBytes(server.Pools, bytes, peerFlags));
  };
  auto toClient = [&]
  {
    for (const auto& bytes : server.DrainToTunnel())
      Peer.Manager->ProcessPacketFromTunnel(test::PacketFromBytes(Peer.Pools, bytes, peerFlags));
  };
  TCustomBulkConnection* c = ClientSyn();
  ASSERT_NE(c, nullptr);
  toServer();
  TCustomBulkConnection* k = server.Manager->FindFromTunnel(MakeKey(Syn));
  ASSERT_NE(k, nullptr);
  test::TStubBulkSocket* serverSocket = server.Sockets.Last;
  test::TTcpSpec kernelSyn{0xC0A8FE01, 0xC0A8FE02, ntohs(k->PortA()), ntohs(k->PortB()), tcpSYN};
  server.Manager->ProcessKernelPacket(test::MakeTcpPacket(server.Pools, kernelSyn), k->PortA(), k->PortB());
  server.Manager->ProcessEndpointPacket(test::MakeTcpPacket(server.Pools, test::Reply(Syn, tcpSYN | tcpACK)),
                                        nullptr);
  ASSERT_EQ(k->State(), bsSenderSentConnectSuccess);
  toClient();
  ASSERT_EQ(c->State(), bsReceiverCreatedListener);
  test::TTcpSpec kernelSynAck{0xC0A8FE01, 0xC0A8FE02, ntohs(c->PortA()), ntohs(c->PortB()), tcpSYN | tcpACK};
  Peer.Manager->ProcessKernelPacket(test::MakeTcpPacket(Peer.Pools, kernelSynAck), c->PortA(), c->PortB());
  ASSERT_EQ(c->State(), bsReceiverSentSYNACK);

  test::TTcpSpec ack = Syn;
  ack.Flags = tcpACK | 0x08; // with PSH, as a client's first bytes go
  ack.Sequence = Syn.Sequence + 1;
  ack.Payload = 300;
  TPacketBuffer* ackPacket = test::MakeTcpPacket(Peer.Pools, ack);
  std::vector<uint8_t> clientBytes(ack.Payload);
  for (size_t i = 0; i < clientBytes.size(); ++i)
    ackPacket->Payload[i] = clientBytes[i] = uint8_t(i * 13 + 1);
  UpdatePacketChecksums(ackPacket->L3, true, true);
  Peer.Manager->ProcessEndpointPacket(ackPacket, nullptr);
  ASSERT_EQ(c->State(), bsReceiverGotSYNACKACK);
  // The local socket's kernel takes the bytes with the ACK.
  ASSERT_FALSE(Peer.Paths.TunWrites.empty());
  const auto& written = Peer.Paths.TunWrites.back();
  ASSERT_EQ(written.size(), 40u + ack.Payload);
  ASSERT_TRUE(c->Accept());
  const auto ackCopy = Peer.DrainToTunnel();
  ASSERT_EQ(ackCopy.size(), 1u);
  EXPECT_EQ(ackCopy[0].size(), 40u) << "the copy needs only the flags";
  server.Manager->ProcessPacketFromTunnel(test::PacketFromBytes(server.Pools, ackCopy[0], peerFlags));
  auto* accepted = static_cast<test::TStubBulkSocket*>(c->Socket());
  accepted->IncomingBytes.assign(written.begin() + 40, written.end());
  accepted->Incoming = {int64_t(ack.Payload)};
  ASSERT_TRUE(c->ReadFromSocket(BulkReadBytesPerPacket));
  toServer();
  EXPECT_EQ(k->State(), bsSenderSentSYNACK);
  ASSERT_TRUE(k->WriteStep());
  EXPECT_EQ(serverSocket->Sent, clientBytes);
  EXPECT_EQ(k->ReceivedStreamBytes(), ack.Payload);
  EXPECT_EQ(server.Manager->Counters().StreamDuplicate + server.Manager->Counters().StreamGap, 0u);
}

TEST_F(BulkBonding, UntrustedTunnelPacketsAreDroppedWithoutChangingTheConnection)
{
  TCustomBulkConnection* c = ClientSyn();
  ASSERT_NE(c, nullptr);
  const uint8_t events = c->Events();
  struct Case
  {
    const char* Name;
    uint32_t Flags;
    void (*Spoil)(TPacketBuffer*);
  };
  const Case cases[] = {
      {"without the bulk flag", pfRetransmittable, [](TPacketBuffer*) {}},
      {"length past the packet", pfSpareReserve, [](TPacketBuffer* p) { WriteBE16(p->L3 + 2, 2000); }},
      {"TCP header past the packet", pfSpareReserve, [](TPacketBuffer* p) { p->L4[12] = 0xF0; }},
      {"short IP header", pfSpareReserve, [](TPacketBuffer* p) { p->L3[0] = 0x44; }},
      {"later fragment", pfSpareReserve, [](TPacketBuffer* p) { WriteBE16(p->L3 + 6, 4); }},
      {"size below headers", pfSpareReserve, [](TPacketBuffer* p) { p->Size = 30; }},
  };
  for (const Case& k : cases)
  {
    SCOPED_TRACE(k.Name);
    test::TTcpSpec spec = test::Reply(Syn, tcpRST | tcpACK);
    spec.Payload = 20; // a 60-byte TCP header would end past it
    TPacketBuffer* p = test::MakeTcpPacket(Peer.Pools, spec, k.Flags);
    k.Spoil(p);
    EXPECT_TRUE(Peer.Manager->ProcessPacketFromTunnel(p));
    EXPECT_EQ(c->State(), bsReceiverSentConnect);
    EXPECT_EQ(c->Events(), events);
    EXPECT_FALSE(c->HasPendingData());
  }
  EXPECT_TRUE(Peer.Paths.Routed.empty());
}

TEST_F(BulkBonding, SignalsAStateDoesNotExpectAreLoggedAtALimitedRate)
{
  test::TCaptureLog log;
  FromPeer(Syn);
  TCustomBulkConnection* c = Peer.Manager->FindFromTunnel(MakeKey(Syn));
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->State(), bsSenderCreatedConnectingSocket);
  // The peer decides how many come while the connect is pending.
  test::TTcpSpec ack = Syn;
  ack.Flags = tcpACK;
  for (int i = 0; i < 200; ++i)
    FromPeer(ack);
  EXPECT_EQ(c->State(), bsSenderCreatedConnectingSocket);
  auto unexpected = [&]
  {
    int n = 0;
    for (const std::string& m : log.Messages())
      n += m.find("ProcessFromTunnelPacket unexpected meta packet") != std::string::npos;
    return n;
  };
  EXPECT_GE(unexpected(), 1);
  EXPECT_LE(unexpected(), 5);
  // The next window reports what was held back.
  Clock.Advance(2000);
  FromPeer(ack);
  bool summary = false;
  for (const std::string& m : log.Messages())
    summary = summary || m.find("similar lines were suppressed") != std::string::npos;
  EXPECT_TRUE(summary);
}

TEST_F(BulkBonding, APeerThatOutrunsTheSocketIsResetNotBuffered)
{
  TCustomBulkConnection* c = ClientSyn();
  ASSERT_NE(c, nullptr);
  Peer.DrainToTunnel();
  for (int i = 0; i < 400 && !c->IsClosing(); ++i)
    FromPeer(Stream(32000));
  EXPECT_TRUE(c->IsClosing());
  EXPECT_LE(c->FromTunnelQueue().QueuedBytes(), BulkMaxFromTunnelBytes);
  const auto sent = Peer.DrainToTunnel();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()[33], tcpRST);
}

TEST_F(BulkBonding, AHoldGoesTheMomentTheQueueReachesItsLevelAndAPeerThatObeysItIsNotReset)
{
  TCustomBulkConnection* c = ClientSyn();
  ASSERT_NE(c, nullptr);
  auto* s = static_cast<test::TStubBulkSocket*>(c->Socket());
  // The client reads for a while, then stops.
  for (int i = 0; i < 40; ++i)
  {
    FromPeer(Stream(32000));
    ASSERT_TRUE(c->WriteStep());
    Clock.Advance(10);
  }
  s->SendRoom = 0;
  Clock.Advance(101);
  FromPeer(Stream(32000));
  ASSERT_LT(Peer.Paths.LastDelay, BulkPeerHoldDelay);
  // All of this arrives within one millisecond: a hold that waited for the
  // next periodic report would let the peer read on for another 100 ms at
  // the rate it was last given.
  while (c->FromTunnelQueue().QueuedBytes() < BulkHoldBytes)
  {
    ASSERT_LT(Peer.Paths.LastDelay, BulkPeerHoldDelay) << c->FromTunnelQueue().QueuedBytes();
    FromPeer(Stream(32000));
  }
  EXPECT_EQ(Peer.Paths.LastDelay, BulkPeerHoldDelay);

  // What the peer had read and queued when the hold reached it, and what it
  // read while the hold was late, still arrives: none of it is a reason to
  // reset the client's download.
  while (c->FromTunnelQueue().QueuedBytes() < BulkHoldBytes + BulkReadAheadBytes + (int64_t(3) << 20))
    FromPeer(Stream(32000));
  EXPECT_FALSE(c->IsClosing());
  EXPECT_EQ(Peer.Paths.LastDelay, BulkPeerHoldDelay);
  const size_t written = s->Sent.size();
  s->SendRoom = 1u << 30;
  ASSERT_TRUE(c->WriteStep());
  EXPECT_FALSE(c->HasPendingData());
  EXPECT_GT(s->Sent.size(), written + size_t(BulkHoldBytes + BulkReadAheadBytes));
  Clock.Advance(200);
  Peer.Manager->Maintain();
  EXPECT_EQ(Peer.Paths.LastDelay, 0);
  EXPECT_FALSE(c->IsClosing());
}

TEST_F(BulkBonding, APeerIsResetOnlyPastWhatItsStreamHadOnItsWayWhenTheHoldWent)
{
  // The stream arrives at its rate while the client reads, then the client
  // stops: the peer goes on at that rate for AfterHold bytes (what it had on
  // its way and read while the hold travelled) and, where given, sends
  // Late more bytes after a silence while still held.
  struct TCase
  {
    const char* Name;
    uint32_t PacketBytes;
    int32_t PacketsPer10Ms;
    int64_t AfterHold;
    int64_t Late;
    bool Reset;
  };
  const TCase cases[] = {
      {"20 MB/s, 16 MiB on its way: past the least level, within a second", 25000, 8, int64_t(16) << 20, 0,
       false},
      {"20 MB/s, the hold ignored", 25000, 8, int64_t(40) << 20, 0, true},
      {"20 MB/s, late bytes after a silence while held", 25000, 8, int64_t(12) << 20, 25000, false},
      {"1 MB/s, 6 MiB on its way: within the least level", 10000, 1, int64_t(6) << 20, 0, false},
      {"1 MB/s, the hold ignored", 10000, 1, int64_t(12) << 20, 0, true},
  };
  uint16_t port = 41000;
  for (const TCase& k : cases)
  {
    SCOPED_TRACE(k.Name);
    Syn.SourcePort = port++;
    PeerStream = test::TPeerStream{};
    TCustomBulkConnection* c = ClientSyn();
    ASSERT_NE(c, nullptr);
    auto* s = static_cast<test::TStubBulkSocket*>(c->Socket());
    auto send10Ms = [&]
    {
      for (int32_t i = 0; i < k.PacketsPer10Ms; ++i)
        FromPeer(Stream(k.PacketBytes));
      Clock.Advance(10);
    };
    for (int32_t step = 0; step < 30; ++step)
    {
      send10Ms();
      ASSERT_TRUE(c->WriteStep());
      s->Sent.clear();
    }
    s->SendRoom = 0;
    const uint32_t taken = c->ReceivedStreamBytes();
    while (int64_t(c->ReceivedStreamBytes() - taken) < k.AfterHold && !c->IsClosing())
      send10Ms();
    EXPECT_EQ(Peer.Paths.LastDelay, BulkPeerHoldDelay);
    if (!c->IsClosing() && k.Late != 0)
    {
      // The tick frees the connections of earlier cases meanwhile.
      Clock.Advance(2000);
      Peer.Manager->Maintain();
      FromPeer(Stream(uint32_t(k.Late)));
    }
    EXPECT_EQ(c->IsClosing(), k.Reset) << c->FromTunnelQueue().QueuedBytes();
    EXPECT_LE(c->FromTunnelQueue().QueuedBytes(), BulkFromTunnelCeilingBytes);
    if (k.Reset)
    {
      const auto sent = Peer.DrainToTunnel();
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent.back()[33], tcpRST);
      continue;
    }
    // Everything the peer sent reaches the client once it reads again.
    const uint32_t written = c->ReceivedStreamBytes() - taken;
    s->SendRoom = 1u << 30;
    ASSERT_TRUE(c->WriteStep());
    EXPECT_FALSE(c->HasPendingData());
    EXPECT_GE(s->Sent.size(), size_t(written));
    c->MarkClosing();
    Peer.DrainToTunnel();
  }
}

TEST(BulkFromTunnelLimit, ASecondOfTheArrivalRateAboveTheHoldWithinTheLeastLevelAndTheCeiling)
{
  const struct
  {
    int64_t Peak;
    int64_t Limit;
  } cases[] = {
      {-5, BulkMaxFromTunnelBytes},         {0, BulkMaxFromTunnelBytes},
      {1000000, BulkMaxFromTunnelBytes},    {20000000, BulkHoldBytes + 20000000},
      {60000000, BulkHoldBytes + 60000000}, {125000000, BulkFromTunnelCeilingBytes},
  };
  for (const auto& k : cases)
    EXPECT_EQ(BulkFromTunnelLimit(k.Peak), k.Limit) << k.Peak;
}

TEST(BulkArrivalMeter, KeepsTheHighestRecentWindowAndFadesItPerWindowPassed)
{
  TBulkArrivalMeter m;
  m.WindowStart = 1000;
  UpdateBulkArrival(m, 1050, 500000); // within the window: nothing yet
  EXPECT_EQ(m.PeakBytesPerSecond, 0);
  UpdateBulkArrival(m, 1100, 2000000);
  EXPECT_EQ(m.PeakBytesPerSecond, 20000000);
  // A slower window keeps the faded peak.
  UpdateBulkArrival(m, 1200, 2100000);
  EXPECT_EQ(m.PeakBytesPerSecond, 15000000);
  // A faster one replaces it.
  UpdateBulkArrival(m, 1300, 5100000);
  EXPECT_EQ(m.PeakBytesPerSecond, 30000000);
  // Silence fades it window by window, and a long one leaves almost nothing.
  UpdateBulkArrival(m, 1500, 5100000);
  EXPECT_EQ(m.PeakBytesPerSecond, 16875000);
  UpdateBulkArrival(m, 60000, 5100000);
  EXPECT_LT(m.PeakBytesPerSecond, 16875000 / 100);
  // The stream's count wraps.
  m = TBulkArrivalMeter{0, 0xFFFFFF00u, 0};
  UpdateBulkArrival(m, 100, 0x100u);
  EXPECT_EQ(m.PeakBytesPerSecond, 5120);
}

TEST_F(BulkBonding, ReadAheadCountsTheTunnelsQueueTheClassBacklogAndTheChannels)
{
  EXPECT_EQ(Peer.Manager->ReadAhead(nullptr), 0);
  test::TTcpSpec data = test::Reply(Syn, tcpACK);
  data.Payload = 960;
  Peer.ToTunnel.PushPacket(test::MakeTcpPacket(Peer.Pools, data));
  EXPECT_EQ(Peer.Manager->ReadAhead(nullptr), 1000);
  TTrafficClassStatistics statistics;
  statistics.Backlog = 20000;
  statistics.LinkBacklog = 300000;
  EXPECT_EQ(Peer.Manager->ReadAhead(&statistics), 321000);
  statistics.Backlog = -5;
  EXPECT_EQ(Peer.Manager->ReadAhead(&statistics), 301000);
}

TEST_F(BulkBonding, AReportThatLetsThePeerSendAgainIsRepeatedUntilItGoesThrough)
{
  // The peer paces the flow by the last report it got. Once the socket has
  // drained what waited, nothing more arrives to make a new report: the one
  // that lets the peer send again must go even if a link lost it or the
  // report queue refused it.
  TCustomBulkConnection* c = ClientSyn();
  ASSERT_NE(c, nullptr);
  auto* s = static_cast<test::TStubBulkSocket*>(c->Socket());
  s->SendRoom = 0;
  for (int i = 0; i < 12; ++i)
    FromPeer(Stream(3000));
  Clock.Advance(200);
  FromPeer(Stream(3000));
  ASSERT_GT(Peer.Paths.LastDelay, 0);
  s->SendRoom = 1u << 30;
  ASSERT_TRUE(c->WriteStep());
  ASSERT_FALSE(c->HasPendingData());

  // Refused: tried again at the next tick.
  Peer.Paths.RefuseReports = true;
  Clock.Advance(200);
  Peer.Manager->Maintain();
  EXPECT_GT(Peer.Paths.LastDelay, 0);
  Peer.Paths.RefuseReports = false;
  Clock.Advance(100);
  const int32_t before = Peer.Paths.Reports;
  Peer.Manager->Maintain();
  EXPECT_EQ(Peer.Paths.Reports, before + 1);
  EXPECT_EQ(Peer.Paths.LastDelay, 0);

  // Taken, and perhaps lost: it goes again each second for a while, then
  // the flow runs free and nothing more is sent.
  int32_t repeats = 0;
  for (int tick = 0; tick < 100; ++tick)
  {
    const int32_t reports = Peer.Paths.Reports;
    Clock.Advance(100);
    Peer.Manager->Maintain();
    if (Peer.Paths.Reports != reports)
    {
      ++repeats;
      EXPECT_EQ(Peer.Paths.LastDelay, 0);
    }
  }
  EXPECT_GE(repeats, 2);
  EXPECT_LE(repeats, 12);
  const int32_t settled = Peer.Paths.Reports;
  for (int tick = 0; tick < 30; ++tick)
  {
    Clock.Advance(100);
    Peer.Manager->Maintain();
  }
  EXPECT_EQ(Peer.Paths.Reports, settled);
}

TEST_F(BulkBonding, ClosedFlowsAreFreedForSixtySecondsThenForgotten)
{
  TCustomBulkConnection* c = ClientSyn();
  ASSERT_NE(c, nullptr);
  const TFlowKey toTunnel = c->ToTunnelKey().Key;
  c->MarkClosing();
  Clock.Advance(10000);
  Peer.Manager->Maintain();
  EXPECT_EQ(Peer.Manager->ConnectionCount(), 0);
  EXPECT_TRUE(Peer.Manager->OwnsFlow(toTunnel));
  test::TTcpSpec data = test::Reply(Syn, tcpACK);
  data.Payload = 10;
  FromPeer(data);
  EXPECT_EQ(Peer.Manager->Counters().RecentlyClosed, 1u);
  Clock.Advance(60000);
  Peer.Manager->Maintain();
  EXPECT_FALSE(Peer.Manager->OwnsFlow(toTunnel));
  FromPeer(data);
  EXPECT_EQ(Peer.Manager->Counters().UnknownFlow, 1u);
  EXPECT_TRUE(Peer.Manager->OwnsFlow(MakeKey(data)));
}

TEST_F(BulkBonding, AManagerIsIdleOnlyWhileItsTickHasNothingToDo)
{
  // The tick passes an idle manager by: a connection, a closed entry that
  // must still be forgotten, or an object still to be freed keeps it in.
  EXPECT_TRUE(Peer.Manager->Idle());
  TCustomBulkConnection* c = ClientSyn();
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(Peer.Manager->Idle());
  c->MarkClosing();
  Clock.Advance(10000);
  Peer.Manager->Maintain();
  ASSERT_EQ(Peer.Manager->ConnectionCount(), 0);
  EXPECT_GT(Peer.Manager->RecentlyClosedCount(), 0);
  EXPECT_FALSE(Peer.Manager->Idle());
  for (int tick = 0; tick < 601 && !Peer.Manager->Idle(); ++tick)
  {
    Clock.Advance(100);
    Peer.Manager->Maintain();
  }
  EXPECT_EQ(Peer.Manager->RecentlyClosedCount(), 0);
  EXPECT_EQ(Peer.Manager->ObjectCount(), 0u);
  EXPECT_TRUE(Peer.Manager->Idle());
}

TEST_F(BulkBonding, AClientReusingItsPortWithinTheClosedTimeOpensANewConnection)
{
  // A connection ended by a reset leaves the client no TIME-WAIT: its next
  // connection may take the same port while the flow counts as recently
  // closed here. Its stragglers stay dropped; its new SYN is a new start.
  TCustomBulkConnection* c = ClientSyn();
  ASSERT_NE(c, nullptr);
  c->MarkClosing();
  Clock.Advance(10000);
  Peer.Manager->Maintain();
  ASSERT_EQ(Peer.Manager->ConnectionCount(), 0);
  Peer.DrainToTunnel();
  test::TTcpSpec straggler = Syn;
  straggler.Flags = tcpACK;
  EXPECT_TRUE(Peer.Manager->ProcessEndpointPacket(test::MakeTcpPacket(Peer.Pools, straggler), nullptr));
  EXPECT_EQ(Peer.Manager->ConnectionCount(), 0);
  EXPECT_EQ(Peer.Manager->Counters().RecentlyClosed, 1u);

  Syn.Sequence = 777000;
  TCustomBulkConnection* again = ClientSyn();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->State(), bsReceiverSentConnect);
  ExpectOneSynCopy(Peer, 777000);
  EXPECT_EQ(Peer.Manager->Counters().Reopened, 1u);

  // The server's side: the peer's SYN copy for a flow it closed lately.
  TManualClock clock(5000);
  TSeededRandom random(3);
  test::TBulkPeer s(clock, random);
  s.Manager->ProcessPacketFromTunnel(test::MakeTcpPacket(s.Pools, Syn, pfSpareReserve | pfRetransmittable));
  TCustomBulkConnection* k = s.Manager->FindFromTunnel(MakeKey(Syn));
  ASSERT_NE(k, nullptr);
  k->MarkClosing();
  clock.Advance(10000);
  s.Manager->Maintain();
  ASSERT_EQ(s.Manager->ConnectionCount(), 0);
  EXPECT_TRUE(s.Manager->ProcessPacketFromTunnel(
      test::MakeTcpPacket(s.Pools, Syn, pfSpareReserve | pfRetransmittable)));
  k = s.Manager->FindFromTunnel(MakeKey(Syn));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->State(), bsSenderCreatedConnectingSocket);
  // The server's SYN-ACK to the new connection's SYN is no straggler.
  test::TTcpSpec kernelSyn{0xC0A8FE01, 0xC0A8FE02, ntohs(k->PortA()), ntohs(k->PortB()), tcpSYN};
  s.Manager->ProcessKernelPacket(test::MakeTcpPacket(s.Pools, kernelSyn), k->PortA(), k->PortB());
  ASSERT_EQ(k->State(), bsSenderSentSYN);
  s.DrainToTunnel();
  EXPECT_TRUE(s.Manager->ProcessEndpointPacket(
      test::MakeTcpPacket(s.Pools, test::Reply(Syn, tcpSYN | tcpACK)), nullptr));
  EXPECT_EQ(k->State(), bsSenderSentConnectSuccess);
  const auto copied = s.DrainToTunnel();
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0][33], tcpSYN | tcpACK);
  // And the client's side takes the peer's SYN-ACK copy.
  FromPeer(test::Reply(Syn, tcpSYN | tcpACK));
  EXPECT_EQ(again->State(), bsReceiverCreatedListener);
}

TEST_F(BulkBonding, ANewSynOnAnEndingConnectionReplacesItAtOnce)
{
  // The client reuses its port while the old connection still lives here
  // (it goes only 10 s after its last packet): the new SYN must start a new
  // connection rather than be swallowed by the old one's shutdown, while a
  // late copy of the old connection's own SYN changes nothing.
  for (const uint8_t end : {uint8_t(tcpRST | tcpACK), uint8_t(tcpFIN | tcpACK)})
  {
    SCOPED_TRACE(int(end));
    TManualClock clock(100000);
    TSeededRandom random(5);
    test::TBulkPeer peer(clock, random);
    auto endpoint = [&](const test::TTcpSpec& S)
    { EXPECT_TRUE(peer.Manager->ProcessEndpointPacket(test::MakeTcpPacket(peer.Pools, S), nullptr)); };
    test::TTcpSpec syn;
    endpoint(syn);
    TCustomBulkConnection* c = peer.Manager->FindToTunnel(MakeKey(syn));
    ASSERT_NE(c, nullptr);
    peer.Manager->ProcessPacketFromTunnel(test::MakeTcpPacket(peer.Pools, test::Reply(syn, tcpSYN | tcpACK),
                                                              pfSpareReserve | pfRetransmittable));
    test::TTcpSpec k{0xC0A8FE01, 0xC0A8FE02, ntohs(c->PortA()), ntohs(c->PortB()), tcpSYN | tcpACK};
    peer.Manager->ProcessKernelPacket(test::MakeTcpPacket(peer.Pools, k), c->PortA(), c->PortB());
    test::TTcpSpec ack = syn;
    ack.Flags = tcpACK;
    endpoint(ack);
    ASSERT_TRUE(c->Accept());
    ack.Flags = end;
    endpoint(ack);
    ASSERT_EQ(c->State(), bsReceiverEstablishedShutdown);
    peer.DrainToTunnel();
    clock.Advance(1000);

    endpoint(syn);
    EXPECT_EQ(peer.Manager->FindToTunnel(MakeKey(syn)), c);
    EXPECT_FALSE(c->IsClosing());
    EXPECT_TRUE(peer.DrainToTunnel().empty());

    syn.Sequence = 777000;
    endpoint(syn);
    EXPECT_EQ(peer.Manager->ConnectionCount(), 1);
    EXPECT_EQ(peer.Manager->Counters().Reopened, 1u);
    TCustomBulkConnection* again = peer.Manager->FindToTunnel(MakeKey(syn));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->State(), bsReceiverSentConnect);
    ExpectOneSynCopy(peer, 777000);
    // The new connection's handshake goes on as any other.
    peer.Manager->ProcessPacketFromTunnel(test::MakeTcpPacket(peer.Pools, test::Reply(syn, tcpSYN | tcpACK),
                                                              pfSpareReserve | pfRetransmittable));
    EXPECT_EQ(again->State(), bsReceiverCreatedListener);
  }

  // The server's side: the peer's copy of the new SYN reaches a sender
  // connection that a reset ended.
  TManualClock clock(5000);
  TSeededRandom random(3);
  test::TBulkPeer s(clock, random);
  auto fromPeer = [&](const test::TTcpSpec& S)
  {
    return s.Manager->ProcessPacketFromTunnel(
        test::MakeTcpPacket(s.Pools, S, pfSpareReserve | pfRetransmittable));
  };
  ASSERT_TRUE(fromPeer(Syn));
  TCustomBulkConnection* k = s.Manager->FindFromTunnel(MakeKey(Syn));
  ASSERT_NE(k, nullptr);
  test::TTcpSpec rst = Syn;
  rst.Flags = tcpRST;
  ASSERT_TRUE(fromPeer(rst));
  ASSERT_TRUE(k->SawReset());
  ASSERT_TRUE(fromPeer(Syn));
  EXPECT_EQ(s.Manager->FindFromTunnel(MakeKey(Syn)), k);
  EXPECT_EQ(s.Paths.Writers.size(), 1u);
  Syn.Sequence = 888000;
  ASSERT_TRUE(fromPeer(Syn));
  TCustomBulkConnection* fresh = s.Manager->FindFromTunnel(MakeKey(Syn));
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->State(), bsSenderCreatedConnectingSocket);
  EXPECT_EQ(s.Manager->ConnectionCount(), 1);
  EXPECT_EQ(s.Paths.Writers.size(), 2u);
}

TEST_F(BulkBonding, ASynFloodStaysAtTheDirectoryLimit)
{
  uint32_t refused = 0;
  for (uint32_t i = 0; i < 20000; ++i)
  {
    test::TTcpSpec s = Syn;
    s.Source = 0x0A000000 + i;
    TPacketBuffer* p = test::MakeTcpPacket(Peer.Pools, s);
    if (!Peer.Manager->ProcessEndpointPacket(p, nullptr))
    {
      Peer.Pools.FreePacket(p, 1);
      ++refused;
    }
    if (i % 1000 == 0)
      Peer.DrainToTunnel();
  }
  EXPECT_LE(Peer.Directory.KeyCount(), BulkBondingKeyLimit + 1);
  EXPECT_EQ(Peer.Manager->ConnectionCount(), int32_t(Peer.Directory.KeyCount()));
  EXPECT_EQ(refused, 20000 - Peer.Directory.KeyCount());
  EXPECT_EQ(Peer.Manager->Counters().OverLimit, refused);
  // Stalled handshakes go after their idle time and free the room.
  Clock.Advance(11000);
  for (int i = 0; i < 3; ++i)
    Peer.Manager->Maintain();
  EXPECT_EQ(Peer.Manager->ConnectionCount(), 0);
  EXPECT_EQ(Peer.Directory.KeyCount(), 0u);
}

// The daemon holds one directory for all tunnels. A peer that floods its
// tunnel with SYN copies and stray packets gets no more than its tunnel's
// share of the directory; the rest is counted and left to go its ordinary
// way unsplit. A connection another tunnel already holds keeps its state
// and its stream, and that tunnel still splits its new connections.
TEST_F(BulkBonding, APeersSynFloodStaysWithinItsTunnelsShareAndLeavesOtherTunnelsTheirSplits)
{
  TThreadPacketQueue toOther(1000, 100, 64);
  test::TRecordingBulkPaths otherPaths(Peer.Pools);
  TBulkBondingManager::TSetup setup;
  setup.Pools = &Peer.Pools;
  setup.Directory = &Peer.Directory;
  setup.ToTunnel = &toOther;
  setup.Paths = &otherPaths;
  setup.Threads = &otherPaths;
  setup.Sockets = &Peer.Sockets;
  setup.Clock = &Clock;
  setup.Random = &Random;
  setup.TunAddressA = htonl(0xC0A8FE01);
  setup.TunAddressB = htonl(0xC0A8FE02);
  setup.TunnelName = "other";
  auto other = std::make_unique<TBulkBondingManager>(setup);
  const uint32_t peerFlags = pfSpareReserve | pfRetransmittable;
  test::TTcpSpec kept = Syn;
  kept.Source = 0x0B000001;
  ASSERT_TRUE(other->ProcessPacketFromTunnel(test::MakeTcpPacket(Peer.Pools, kept, peerFlags)));
  TCustomBulkConnection* keptConnection = other->FindFromTunnel(MakeKey(kept));
  ASSERT_NE(keptConnection, nullptr);
  ASSERT_EQ(keptConnection->State(), bsSenderCreatedConnectingSocket);

  // Stray packets: a data packet of no connection, and one whose length
  // runs past its packet.
  test::TTcpSpec stray = Syn;
  stray.Source = 0x0C000001;
  stray.Flags = tcpACK;
  stray.Payload = 500;
  EXPECT_TRUE(Peer.Manager->ProcessPacketFromTunnel(test::MakeTcpPacket(Peer.Pools, stray, peerFlags)));
  stray.Source = 0x0C000002;
  TPacketBuffer* spoiled = test::MakeTcpPacket(Peer.Pools, stray, peerFlags);
  WriteBE16(spoiled->L3 + 2, 4000);
  EXPECT_TRUE(Peer.Manager->ProcessPacketFromTunnel(spoiled));
  EXPECT_EQ(Peer.Manager->Counters().UnknownFlow, 1u);
  EXPECT_EQ(Peer.Manager->Counters().NotTCP, 1u);
  EXPECT_EQ(Peer.Manager->ConnectionCount(), 0);

  uint32_t refused = 0;
  for (uint32_t i = 0; i < 20000; ++i)
  {
    test::TTcpSpec flood = Syn;
    flood.Source = 0x0A000000 + i;
    TPacketBuffer* p = test::MakeTcpPacket(Peer.Pools, flood, peerFlags);
    if (!Peer.Manager->ProcessPacketFromTunnel(p))
    {
      Peer.Pools.FreePacket(p, 1);
      ++refused;
    }
  }
  ASSERT_EQ(Peer.Directory.TunnelCount(), 2u);
  EXPECT_EQ(Peer.Directory.ShareLimit(), BulkBondingKeyLimit / 2);
  EXPECT_EQ(Peer.Manager->Share().Keys, Peer.Directory.ShareLimit() + 1);
  EXPECT_EQ(uint32_t(Peer.Manager->ConnectionCount()), Peer.Manager->Share().Keys);
  EXPECT_EQ(uint32_t(Peer.Manager->ConnectionCount()) + 1, Peer.Directory.KeyCount());
  EXPECT_EQ(refused, 20000u - uint32_t(Peer.Manager->ConnectionCount()));
  EXPECT_EQ(Peer.Manager->Counters().OverLimit, refused);
  EXPECT_TRUE(Peer.DrainToTunnel().empty()) << "a sender's SYN copy waits for its server";

  // The other tunnel's connection still takes its peer's stream and its
  // signals as before.
  test::TPeerStream stream{kept};
  ASSERT_TRUE(other->ProcessPacketFromTunnel(test::MakeTcpPacket(Peer.Pools, stream.Next(1000), peerFlags)));
  EXPECT_EQ(other->FindFromTunnel(MakeKey(kept)), keptConnection);
  EXPECT_GE(keptConnection->FromTunnelQueue().QueuedBytes(), 1000);
  EXPECT_FALSE(keptConnection->IsClosing());
  EXPECT_EQ(keptConnection->Events(), 0);
  EXPECT_EQ(other->Counters().UnknownFlow + other->Counters().NotTCP + other->Counters().RecentlyClosed, 0u);
  // Its new connections are split as before, the flood going on.
  for (uint16_t port = 40001; port <= 40100; ++port)
  {
    test::TTcpSpec late = kept;
    late.SourcePort = port;
    ASSERT_TRUE(other->ProcessPacketFromTunnel(test::MakeTcpPacket(Peer.Pools, late, peerFlags))) << port;
    test::TTcpSpec more = Syn;
    more.SourcePort = port;
    TPacketBuffer* flood = test::MakeTcpPacket(Peer.Pools, more, peerFlags);
    if (!Peer.Manager->ProcessPacketFromTunnel(flood))
      Peer.Pools.FreePacket(flood, 1);
  }
  EXPECT_EQ(other->ConnectionCount(), 101);
  EXPECT_EQ(other->Share().Keys, 101u);
  EXPECT_EQ(other->Counters().OverLimit, 0u);
  EXPECT_EQ(Peer.Manager->Share().Keys, Peer.Directory.ShareLimit() + 1);
  // Once the other tunnel is gone, the whole directory is the flooding
  // tunnel's again.
  other.reset();
  EXPECT_EQ(Peer.Directory.TunnelCount(), 1u);
  EXPECT_TRUE(Peer.Directory.HasRoomForConnection(&Peer.Manager->Share()));
  while (TPacketBuffer* p = toOther.PopPacket())
    Peer.Pools.FreePacket(p, 1);
}

// The socket threads free what a connection keeps: whatever road a packet
// came by, it must go back through the locked reserve, flag or no flag.
TEST_F(BulkBonding, PacketsAConnectionTakesGoBackThroughTheReserve)
{
  TPacketBuffer* syn = test::MakeTcpPacket(Peer.Pools, Syn);
  ASSERT_FALSE(TPacketMemoryCacheManagers::IsReservePacket(*syn));
  ASSERT_TRUE(Peer.Manager->ProcessEndpointPacket(syn, nullptr));
  EXPECT_TRUE(TPacketMemoryCacheManagers::IsReservePacket(*syn)) << "the stored SYN";
  Peer.DrainToTunnel();

  TManualClock clock(5000);
  TSeededRandom random(3);
  test::TBulkPeer s(clock, random);
  TPacketBuffer* fromTunnel = test::MakeTcpPacket(s.Pools, Syn, pfSpareReserve | pfRetransmittable);
  ASSERT_TRUE(s.Manager->ProcessPacketFromTunnel(fromTunnel));
  EXPECT_TRUE(TPacketMemoryCacheManagers::IsReservePacket(*fromTunnel)) << "the peer's SYN";
  TCustomBulkConnection* c = s.Manager->FindFromTunnel(MakeKey(Syn));
  ASSERT_NE(c, nullptr);
  test::TTcpSpec k{0xC0A8FE01, 0xC0A8FE02, ntohs(c->PortA()), ntohs(c->PortB()), tcpSYN};
  TPacketBuffer* fromKernel = test::MakeTcpPacket(s.Pools, k);
  ASSERT_TRUE(s.Manager->ProcessKernelPacket(fromKernel, c->PortA(), c->PortB()));
  EXPECT_TRUE(TPacketMemoryCacheManagers::IsReservePacket(*fromKernel)) << "the kernel's SYN";
  s.DrainToTunnel();
}

} // namespace
} // namespace corvalin
