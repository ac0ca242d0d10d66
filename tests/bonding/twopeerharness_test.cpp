// Two bonding peers joined by fake channels with rate, delay, loss,
// reordering and duplication on an injected clock and fixed seeds. Each peer
// sends a reliable and an unreliable flow per parity mode to the other; the
// reliable flows must arrive complete and in order, the unreliable ones in
// order, and every retransmission must end acknowledged. The flow senders
// are driven directly, and, for every record of the parity mode table,
// through the tunnel group's class queues, the bonding sweep, the egress
// scheduler and the retransmission and acknowledgement sending.
#include "bonding/bondingsweep.h"
#include "bonding/receivingflowidmanager.h"
#include "bonding/retransmissionsending.h"
#include "bonding/sendingflowidmanager.h"
#include "foundation/dictionarymemorycachemanagers.h"
#include "tests/bonding/egressfixture.h"
#include "tests/bonding/flowpackets.h"
#include "tests/routingcore/testpackets.h"
#include "tests/support/manualclock.h"
#include "tests/support/seededrandom.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <vector>

namespace corvalin
{
namespace
{

using TBytes = std::vector<uint8_t>;

struct TLinkSettings
{
  uint32_t DelayMs = 20;
  uint32_t BytesPerMs = 4000;
  double Loss = 0.01;
  double Reorder = 0.30; // share of pieces held back 1 .. 40 ms more
  double Duplicate = 0.01;
};

// One direction of one channel.
class TFakeChannel
{
public:
  TFakeChannel(const TLinkSettings& Settings, uint32_t Seed) : FSettings(Settings), FRandom(Seed) {}

  void Send(const uint8_t* Data, uint32_t Length, uint64_t Now)
  {
    FBusyUntil = std::max(FBusyUntil, Now) + Length / FSettings.BytesPerMs;
    std::uniform_real_distribution<double> U(0, 1);
    if (U(FRandom) < FSettings.Loss)
      return;
    const int32_t Copies = U(FRandom) < FSettings.Duplicate ? 2 : 1;
    for (int32_t I = 0; I < Copies; ++I)
    {
      uint64_t At = FBusyUntil + FSettings.DelayMs;
      if (U(FRandom) < FSettings.Reorder)
        At += 1 + FRandom() % 40;
      FInFlight.emplace(At, TBytes(Data, Data + Length));
    }
  }
  // Pieces that have arrived by Now, in arrival order.
  template <typename TDeliver>
  void Arrive(uint64_t Now, TDeliver&& Deliver)
  {
    while (!FInFlight.empty() && FInFlight.begin()->first <= Now)
    {
      TBytes Piece = std::move(FInFlight.begin()->second);
      FInFlight.erase(FInFlight.begin());
      Deliver(Piece);
    }
  }
  bool Idle() const { return FInFlight.empty(); }

private:
  TLinkSettings FSettings;
  std::mt19937 FRandom;
  std::multimap<uint64_t, TBytes> FInFlight;
  uint64_t FBusyUntil = 0;
};

struct TFlowPlan
{
  uint16_t Port;
  bool Reliable;
  uint32_t Slices;
  uint32_t Parity;
  uint32_t Algorithm;
};

class TPeer
{
public:
  TPeer(const TClockSource& Clock, std::atomic<uint32_t>* Tick, uint32_t FirstFlowID)
      : Sending(&Pools, &Dictionaries, &Codecs, Clock, Tick),
        Receiving(0, &Pools, &Fragments, &Dictionaries, Clock, Tick, AckRandom)
  {
    Sending.SetCounters(FirstFlowID, 0);
  }
  // Every flow's sequence numbers cross their wrap after Before packets.
  void StartSequencesBeforeTheWrap(uint32_t Before)
  {
    Sending.SetFirstSequence(0u - Before);
    SequenceBase = 0u - Before;
  }

  TPacketMemoryCacheManagers Pools{0, 0};
  TFragmentedPacketMemoryCacheManagers Fragments;
  TDictionaryMemoryCacheManagers Dictionaries;
  TPayloadCodecs Codecs;
  // The receivers' own draws (the spread of their first acknowledgements):
  // the process's generator would make the result hang on what other tests
  // drew before.
  TSeededRandom AckRandom{7};
  TSendingFlowIDManager Sending;
  TReceivingFlowIDManager Receiving;
  // The send side of a tunnel group, when the peer sends through one.
  std::unique_ptr<struct TGroupSide> Group;
  std::map<uint16_t, std::vector<uint32_t>> Delivered; // by source port
  uint32_t SequenceBase = 0;                           // wire sequence number of packet 0 sent by this peer
  uint32_t ReceivedBase = 0;                           // the same of the other peer
  uint64_t Resent = 0;
  uint64_t BadPackets = 0;
};

// A fake channel as a channel socket: every write goes on the link.
class TLinkSocket : public TChannelSocket
{
public:
  TLinkSocket(TFakeChannel& Link, const TClockSource& Clock, uint64_t& Resent)
      : FLink(Link), FClock(Clock), FResent(Resent)
  {
  }
  uint32_t GetSendBufferFree() override { return 1 << 20; }
  bool QueuePacket(const void* Buffer, uint32_t Length, uint32_t Flags) override
  {
    const auto* Bytes = static_cast<const uint8_t*>(Buffer);
    TTunnelHeader H;
    ReadTunnelHeader(Bytes, H);
    if (Flags == TRetransmissionSending::WriteKind && !H.IsControlCommand)
      ++FResent;
    FLink.Send(Bytes, Length, uint64_t(FClock.Milliseconds()));
    return true;
  }

private:
  TFakeChannel& FLink;
  const TClockSource& FClock;
  uint64_t& FResent;
};

// The send side of a tunnel group over the peer's outgoing links: a reliable
// (compressed) and an unreliable class in one parity mode, the flow table,
// the sweep, the egress scheduler and the acknowledgement and
// retransmission sending.
struct TGroupSide
{
  static constexpr int32_t ReliableClass = 10;
  static constexpr int32_t UnreliableClass = 11;

  TGroupSide(TPacketMemoryCacheManagers& Pools, std::atomic<uint32_t>* Tick, TParityMode Mode,
             std::vector<TFakeChannel>& Links, const TClockSource& Clock, uint64_t& Resent)
      : Flows(nullptr, Tick, TPacketFlowManager::DefaultMaxFlows, &Random), Egress(Flows, Pools),
        Resend(Flows)
  {
    for (int32_t ID : {ReliableClass, UnreliableClass})
    {
      TTrafficClassSettings S;
      S.ClassID = ID;
      S.Name = ID == ReliableClass ? "reliable" : "unreliable";
      S.FECLevel = Mode;
      S.GuaranteedDelivery = ID == ReliableClass;
      S.DataCompression = ID == ReliableClass;
      S.MaxBandwidthPercent = 100;
      Classes.Items.push_back(S);
    }
    Group = std::make_unique<TConnectedTunnelInterfaceGroup>(&Pools, 1, "T", 0, 0, &Classes, Random);
    Group->SyncTrafficClasses();
    for (TFakeChannel& Link : Links)
    {
      Sockets.emplace_back(Link, Clock, Resent);
      States.emplace_back();
      States.back().CarriesData = true;
      States.back().CreditedBandwidthToWAN = 30000;
      States.back().LinkStability = 100;
      Channels.emplace_back(&States.back(), &Sockets.back());
      Channels.back().Active = true;
      Group->AddChannel(&Channels.back());
    }
  }
  ~TGroupSide()
  {
    for (TConnectedTunnelInterface& C : Channels)
      Group->RemoveChannel(&C, 0);
  }
  bool Idle() const
  {
    for (int32_t I = 0; I < Group->ClassCount(); ++I)
      if (!Group->ClassAt(I)->Lan.IsEmpty() || !Group->ClassAt(I)->Bulk.IsEmpty())
        return false;
    return true;
  }

  TSeededRandom Random;
  TPacketFlowManager Flows;
  test::TListedClasses Classes;
  std::unique_ptr<TConnectedTunnelInterfaceGroup> Group;
  std::deque<TLinkSocket> Sockets;
  std::deque<TTunnelChannelState> States;
  std::deque<TConnectedTunnelInterface> Channels;
  TBondingSweep Sweep;
  TEgressScheduler Egress;
  TRetransmissionSending Resend;
  uint64_t Refused = 0;
};

TBytes FlowPacket(uint16_t Port, uint32_t Seq)
{
  const size_t Payload = 40 + (Seq * 37) % 1200;
  TBytes P = test::IPv4(17, "10.0.0.1", "10.0.0.2", test::UDP(Port, 9, Payload));
  P[6] = 0x40;
  for (size_t I = 28; I < P.size(); ++I)
    P[I] = uint8_t("abcdefgh"[(I + Seq) % 8]);
  std::memcpy(P.data() + 28, &Seq, 4);
  return P;
}

class TwoPeerHarness
{
public:
  TwoPeerHarness(const TLinkSettings& Link, uint32_t Seed, uint32_t Channels)
      : FA(FClock, &FTick, 0xFFFFFFFEu), FB(FClock, &FTick, 0x7FFFFFFEu)
  {
    for (uint32_t I = 0; I < Channels; ++I)
    {
      FAToB.emplace_back(Link, Seed + 2 * I);
      FBToA.emplace_back(Link, Seed + 2 * I + 1);
    }
  }

  void Run(const std::vector<TFlowPlan>& Plans, uint32_t PacketsPerFlow, uint32_t PacketsPerMs)
  {
    std::vector<uint32_t> Next(Plans.size(), 0);
    bool Sending = true;
    for (uint64_t Step = 0; Step < 600000 && (Sending || !Quiet()); ++Step)
    {
      FClock.Advance(1);
      FTick = uint32_t(Now() / 100);
      Sending = false;
      for (size_t F = 0; F < Plans.size(); ++F)
        for (uint32_t K = 0; K < PacketsPerMs && Next[F] < PacketsPerFlow; ++K)
        {
          SendPacket(FA, FAToB, Plans[F], Next[F]);
          SendPacket(FB, FBToA, Plans[F], Next[F]);
          ++Next[F];
          Sending = true;
        }
      for (auto [Peer, Out] : {std::pair{&FA, &FAToB}, std::pair{&FB, &FBToA}})
      {
        if (Peer->Group)
        {
          GroupPass(*Peer);
          continue;
        }
        Retransmit(*Peer, *Out);
        uint8_t Message[32768];
        if (const uint32_t Length = Peer->Receiving.BuildAckMessage(Message, sizeof Message))
          PickChannel(*Out).Send(Message, Length, Now());
      }
      for (auto [Peer, In] : {std::pair{&FA, &FBToA}, std::pair{&FB, &FAToB}})
      {
        for (TFakeChannel& C : *In)
          C.Arrive(Now(), [&](const TBytes& Piece) { Receive(*Peer, Piece); });
        uint32_t FlowID;
        while (Peer->Receiving.PopExpiredReceiver(FlowID))
          Drain(*Peer, FlowID);
      }
    }
  }

  // Both directions cross the sequence numbers' wrap: A after BeforeA
  // packets of each flow, B after BeforeB.
  void StartSequencesBeforeTheWrap(uint32_t BeforeA, uint32_t BeforeB)
  {
    FA.StartSequencesBeforeTheWrap(BeforeA);
    FB.StartSequencesBeforeTheWrap(BeforeB);
    FB.Receiving.SetFirstSequence(FA.SequenceBase);
    FB.ReceivedBase = FA.SequenceBase;
    FA.Receiving.SetFirstSequence(FB.SequenceBase);
    FA.ReceivedBase = FB.SequenceBase;
  }
  // Both peers send through a tunnel group whose classes use Mode.
  void UseGroups(TParityMode Mode)
  {
    FA.Group = std::make_unique<TGroupSide>(FA.Pools, &FTick, Mode, FAToB, FClock, FA.Resent);
    FB.Group = std::make_unique<TGroupSide>(FB.Pools, &FTick, Mode, FBToA, FClock, FB.Resent);
  }
  TPeer& A() { return FA; }
  TPeer& B() { return FB; }
  uint64_t Now() const { return uint64_t(FClock.Milliseconds()); }

private:
  TFakeChannel& PickChannel(std::vector<TFakeChannel>& Channels)
  {
    return Channels[FRound++ % Channels.size()];
  }

  // One millisecond of a group's send work, in the routing core's order.
  void GroupPass(TPeer& Peer)
  {
    TGroupSide& G = *Peer.Group;
    G.Sweep.SweepGroup(*G.Group, 1);
    Peer.Sending.CollectDueRetransmissions();
    G.Resend.SendAcknowledgements(*G.Group, Peer.Receiving, TGroupSide::ReliableClass);
    G.Resend.SendDueRetransmissions(*G.Group, Peer.Sending);
    G.Egress.RunEgressScheduler(*G.Group, Peer.Sending);
  }

  bool Quiet()
  {
    for (auto* Set : {&FAToB, &FBToA})
      for (const TFakeChannel& C : *Set)
        if (!C.Idle())
          return false;
    for (TPeer* P : {&FA, &FB})
    {
      P->Sending.CollectDueRetransmissions();
      if (P->Sending.GetDueRetransmissionCount() != 0 || P->Receiving.AckQueueCount() != 0 ||
          (P->Group && !P->Group->Idle()))
        return false;
    }
    return Now() > 30000; // past every reorder timeout and resend
  }

  void SendPacket(TPeer& Peer, std::vector<TFakeChannel>& Out, const TFlowPlan& Plan, uint32_t Seq)
  {
    TPacketBuffer* P = test::MakeFlowPacket(Peer.Pools, FlowPacket(Plan.Port, Seq));
    if (Peer.Group)
    {
      TGroupSide& G = *Peer.Group;
      TPacketFlow* F = G.Flows.GetFlow(P->Hash, false);
      if (F == nullptr)
        F = test::AddEgressFlow(G.Flows, P->Hash,
                                Plan.Reliable ? TGroupSide::ReliableClass : TGroupSide::UnreliableClass);
      if (!G.Group->EnqueuePacket(F, P))
      {
        ++G.Refused;
        Peer.Pools.FreePacket(P, 0);
      }
      return;
    }
    TBondingFlowSender* S;
    bool IsNew;
    ASSERT_TRUE(Peer.Sending.GetOrCreateSender(P, Plan.Reliable, 0, S, IsNew));
    uint32_t Slices = CanSlicePacket(*P) ? Plan.Slices : 1;
    const uint32_t Parity = Slices > 1 ? Plan.Parity : 0;
    uint32_t PieceLength = 0;
    ASSERT_TRUE(S->EncodePacket(P, Slices, Parity, Plan.Reliable, Plan.Algorithm, FOutput.data(),
                                uint32_t(FOutput.size()), PieceLength));
    Peer.Pools.FreePacket(P, 0);
    for (uint32_t I = 0; I < Slices + Parity; ++I)
      PickChannel(Out).Send(FOutput.data() + I * PieceLength, PieceLength, Now());
  }

  void Retransmit(TPeer& Peer, std::vector<TFakeChannel>& Out)
  {
    Peer.Sending.CollectDueRetransmissions();
    const uint8_t* Data;
    uint32_t Length;
    const TFlowKeyRecord* Key;
    for (int32_t Budget = 64; Budget > 0 && Peer.Sending.PeekDueRetransmission(Data, Length, Key); --Budget)
    {
      PickChannel(Out).Send(Data, Length, Now());
      Peer.Sending.CommitRetransmission();
      ++Peer.Resent;
    }
  }

  void Receive(TPeer& Peer, const TBytes& Piece)
  {
    if (Piece.size() < 4 || Piece.size() < GetTunnelHeaderLength(Piece.data()))
      return;
    TTunnelHeader H;
    const uint32_t HL = ReadTunnelHeader(Piece.data(), H);
    if (H.IsControlCommand)
    {
      Peer.Sending.ProcessAckRecords(Piece.data(), uint32_t(Piece.size()));
      return;
    }
    Peer.Receiving.ReceiveSlice(H, Piece.data() + HL, uint32_t(Piece.size()) - HL);
    Drain(Peer, H.FlowID);
  }

  void Drain(TPeer& Peer, uint32_t FlowID)
  {
    while (TPacketBuffer* P = Peer.Receiving.PopDeliverablePacket(FlowID))
    {
      if ((P->CompressorConfig[0] & 0xF0) != 0)
        UncompressPacket(P, Peer.Codecs);
      uint32_t Seq = 0;
      const uint32_t Index = P->Seq - Peer.ReceivedBase;
      const TBytes Expected = FlowPacket(ntohs(P->Hash.SourcePort), Index);
      if (P->Size < 32 || (std::memcpy(&Seq, P->L3 + 28, 4), Seq != Index) ||
          TBytes(P->L3 + 28, P->L3 + std::min<size_t>(P->Size, Expected.size())) !=
              TBytes(Expected.begin() + 28, Expected.end()))
        ++Peer.BadPackets;
      Peer.Delivered[ntohs(P->Hash.SourcePort)].push_back(Index);
      Peer.Pools.FreePacket(P, 0);
    }
  }

  TManualClock FClock;
  std::atomic<uint32_t> FTick{0};
  TPeer FA, FB;
  std::vector<TFakeChannel> FAToB, FBToA;
  uint32_t FRound = 0;
  TBytes FOutput = TBytes(65536);
};

uint32_t PacketsPerFlow()
{
  // CI keeps a few seconds; CORVALIN_HARNESS_PACKETS scales a local run up.
  const char* Text = std::getenv("CORVALIN_HARNESS_PACKETS");
  return Text != nullptr ? uint32_t(std::strtoul(Text, nullptr, 10)) : 2000;
}

struct THarnessCase
{
  const char* Name;
  uint32_t Slices;
  uint32_t Parity;
};

// What ctest's listing shows of a case: its name, not its bytes.
void PrintTo(const THarnessCase& Case, std::ostream* Out)
{
  *Out << Case.Name;
}

class TwoPeerHarnessTest : public ::testing::TestWithParam<THarnessCase>
{
};

TEST_P(TwoPeerHarnessTest, FlowsArriveAsTheirClassPromises)
{
  const THarnessCase& C = GetParam();
  const uint32_t N = PacketsPerFlow();
  TwoPeerHarness Harness(TLinkSettings{}, 4711, 3);
  const std::vector<TFlowPlan> Plans = {
      {1001, true, C.Slices, C.Parity, 0},
      {1002, true, C.Slices, C.Parity, 1}, // compressed payloads
      {2001, false, C.Slices, C.Parity, 0},
  };
  Harness.StartSequencesBeforeTheWrap(N / 2, N / 3);
  Harness.Run(Plans, N, 2);
  for (TPeer* Peer : {&Harness.A(), &Harness.B()})
  {
    EXPECT_EQ(Peer->BadPackets, 0u);
    for (const TFlowPlan& Plan : Plans)
    {
      const std::vector<uint32_t>& Got = Peer->Delivered[Plan.Port];
      if (Plan.Reliable)
      {
        ASSERT_EQ(Got.size(), N) << Plan.Port;
        for (uint32_t I = 0; I < N; ++I)
          ASSERT_EQ(Got[I], I) << Plan.Port;
      }
      else
      {
        for (size_t I = 1; I < Got.size(); ++I)
          ASSERT_LT(Got[I - 1], Got[I]) << Plan.Port;
        EXPECT_GT(Got.size(), N * 9 / 10) << Plan.Port;
      }
    }
    // Every copy acknowledged: nothing is kept or due any more.
    Peer->Sending.CollectDueRetransmissions();
    EXPECT_EQ(Peer->Sending.GetDueRetransmissionCount(), 0);
    for (uint32_t Offset = 0; Offset < 3; ++Offset)
    {
      TBondingFlowSender* S;
      const uint32_t First = Peer == &Harness.A() ? 0xFFFFFFFEu : 0x7FFFFFFEu;
      ASSERT_TRUE(Peer->Sending.FindSender(First + Offset, S));
      if (S->Retransmissions() != nullptr)
      {
        EXPECT_FALSE(S->Retransmissions()->HasDueCandidate());
        EXPECT_EQ(S->Retransmissions()->CopyCount(), 0) << Offset;
      }
    }
    EXPECT_GT(Peer->Resent, 0u); // the loss was repaired by resending
  }
}

struct TModeCase
{
  const char* Name;
  TParityMode Mode;
};

void PrintTo(const TModeCase& Case, std::ostream* Out)
{
  *Out << Case.Name;
}

class TwoPeerEgressTest : public ::testing::TestWithParam<TModeCase>
{
};

// Every record of the parity mode table, through class queues and egress.
TEST_P(TwoPeerEgressTest, FlowsArriveThroughTheEgressScheduler)
{
  const uint32_t N = std::max<uint32_t>(PacketsPerFlow() / 8, 100);
  TwoPeerHarness Harness(TLinkSettings{}, 815, 4);
  Harness.UseGroups(GetParam().Mode);
  const std::vector<TFlowPlan> Plans = {{1001, true, 0, 0, 0}, {2001, false, 0, 0, 0}};
  Harness.StartSequencesBeforeTheWrap(N / 2, N / 3);
  Harness.Run(Plans, N, 1);
  for (TPeer* Peer : {&Harness.A(), &Harness.B()})
  {
    EXPECT_EQ(Peer->BadPackets, 0u);
    EXPECT_EQ(Peer->Group->Refused, 0u);
    const std::vector<uint32_t>& Reliable = Peer->Delivered[1001];
    ASSERT_EQ(Reliable.size(), N);
    for (uint32_t I = 0; I < N; ++I)
      ASSERT_EQ(Reliable[I], I);
    const std::vector<uint32_t>& Unreliable = Peer->Delivered[2001];
    for (size_t I = 1; I < Unreliable.size(); ++I)
      ASSERT_LT(Unreliable[I - 1], Unreliable[I]);
    // Without copies a lost or late piece of an unreliable flow is a gap.
    EXPECT_GT(Unreliable.size(), N * 8 / 10);
    Peer->Sending.CollectDueRetransmissions();
    EXPECT_EQ(Peer->Sending.GetDueRetransmissionCount(), 0);
    // Whole copies and parity mostly repair the loss before a resend.
    if (GetParam().Mode == pmNone)
    {
      EXPECT_GT(Peer->Resent, 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    ParityModeTable, TwoPeerEgressTest,
    ::testing::Values(TModeCase{"None", pmNone}, TModeCase{"SingleParity", pmSingleParity},
                      TModeCase{"DoubleParity", pmDoubleParity}, TModeCase{"Duplicate", pmDuplicate},
                      TModeCase{"Triplicate", pmTriplicate}, TModeCase{"Quadruplicate", pmQuadruplicate}),
    [](const auto& Info) { return std::string(Info.param.Name); });

INSTANTIATE_TEST_SUITE_P(ParityModes, TwoPeerHarnessTest,
                         ::testing::Values(THarnessCase{"None", 1, 0}, THarnessCase{"XOR", 3, 1},
                                           THarnessCase{"PQ", 3, 2}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

} // namespace
} // namespace corvalin
