// Every piece a group sends reaches the peer once, unless it is resent or
// goes beside its packet's data for the peer to have the packet without a
// resend (a parity slice, a whole copy after the first): the peer's
// duplicates are exactly those two. The stream of a bulk-bonded connection
// and the flow congestion reports that pace it (two message flows in the
// meta class, whose single parity becomes two whole copies on two channels)
// cross two engines joined by socket pairs.
#include "tests/bonding/enginepeers.h"

#include <gtest/gtest.h>

#include <numeric>

namespace corvalin::test
{
namespace
{

constexpr uint16_t StreamPort = 3001;

TFlowKey KeyOfPacket(TPacketMemoryCacheManagers& Pools, const std::vector<uint8_t>& Bytes)
{
  TPacketBuffer* P = MakeFlowPacket(Pools, Bytes);
  const TFlowKey Key = P->Hash;
  Pools.FreePacket(P, 0);
  return Key;
}

// The stream's packets as the bulk connection's reader hands them to the
// group: flagged as bulk bonding's own, through the group's thread queue.
void QueueStream(TEnginePeers& Peers, uint32_t From, uint32_t Count)
{
  for (uint32_t Seq = From; Seq < From + Count; ++Seq)
  {
    TPacketBuffer* P = MakeFlowPacket(Peers.A.Pools, SequencedPacket(true, StreamPort, Seq, 4000));
    P->Flags |= pfSpareReserve;
    Peers.A.Group()->Bonding().BulkPackets().PushPacket(P);
  }
}

void Report(TEnginePeers& Peers, const TFlowKeyRecord& Flow, uint32_t Rate)
{
  ASSERT_TRUE(Peers.A.Group()->Bonding().QueueFlowCongestion(Flow, Rate, 10));
  Peers.A.Engine.FlowCongestion()->ProcessNow();
}

TEST(DuplicatePieces, ThePeersDuplicatesAreTheResendsAndThePiecesBesideThePacketsData)
{
  struct TCase
  {
    int32_t Channels;
    bool CutAWhile; // wan1 reads nothing for 1.5 s: its pieces are resent
  };
  const TCase Cases[] = {{1, false}, {2, false}, {3, false}, {2, true}, {3, true}};
  for (const TCase& Case : Cases)
  {
    SCOPED_TRACE(::testing::Message() << Case.Channels << " channels" << (Case.CutAWhile ? ", cut" : ""));
    TEnginePeers Peers(pmNone, Case.Channels);
    // The stream's flow, decided as the routing core decides it.
    const std::vector<uint8_t> First = SequencedPacket(true, StreamPort, 0, 4000);
    TPacketBuffer* Decided = MakeFlowPacket(Peers.A.Pools, First);
    ASSERT_NE(Peers.A.Decide(*Decided), nullptr);
    Peers.A.Pools.FreePacket(Decided, 0);
    const TFlowKeyRecord Flow{KeyOfPacket(Peers.A.Pools, First), 0};

    constexpr uint32_t Packets = 400;
    constexpr uint32_t Reports = 20;
    QueueStream(Peers, 0, 20);
    for (int I = 0; I < 20; ++I)
      Peers.Step();
    if (Case.CutAWhile)
      Peers.Cut = {FindChannel(Peers.A, "wan1"), FindChannel(Peers.B, "wan1")};
    for (uint32_t R = 0; R < Reports; ++R)
    {
      QueueStream(Peers, 20 + R * (Packets - 20) / Reports, (Packets - 20) / Reports);
      Report(Peers, Flow, 1000 + R);
      for (int I = 0; I < 20; ++I)
        Peers.Step();
    }
    for (int I = 0; I < 1500; ++I)
      Peers.Step();
    Peers.Cut.clear();
    for (int I = 0; I < 3000; ++I)
      Peers.Step();

    Peers.B.Engine.FlowCongestion()->ProcessNow();
    std::vector<uint32_t> All(Packets);
    std::iota(All.begin(), All.end(), 0u);
    EXPECT_EQ(Peers.B.Sink.Received[StreamPort], All);
    EXPECT_EQ(Peers.B.Engine.FlowCongestion()->ReportsApplied(), Reports);
    const TReorderStatistics& Sent = Peers.A.Group()->Bonding().Statistics;
    const TReorderStatistics& Got = Peers.B.Group()->Bonding().Statistics;
    if (Case.CutAWhile)
      EXPECT_GT(Sent.Resends, 0u);
    else
      EXPECT_EQ(Sent.Resends, 0u);
    // One channel: no parity slice, no second copy. Two: each report (on
    // each of its two flows) goes whole twice; three: two data slices and
    // their parity slice.
    EXPECT_EQ(Sent.Redundant, Case.Channels > 1 ? 2 * Reports : 0u);
    EXPECT_EQ(Got.Duplicates, Sent.Resends + Sent.Redundant);
  }
}

} // namespace
} // namespace corvalin::test
