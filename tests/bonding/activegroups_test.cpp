// The bonding engine visits only its groups with work (the list of
// activegroups.h) in the pass and the millisecond step. Every road that
// gives a resting group work lists it: after every step of every case, each
// group that is not resting is on the list; and the engines that walk the
// list end every step exactly as engines that walk every group.
#include "bonding/activegroups.h"
#include "routingcore/channelsilence.h"
#include "routingcore/loopwake.h"
#include "tests/bonding/enginepeers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace corvalin::test
{
namespace
{

constexpr uint16_t ListedReliablePort = 1001;
constexpr uint16_t ListedFastPort = 2001;

// What a side shows after a step: the packets its routing core got, and the
// state of its group that the pass and the millisecond step move.
std::string GroupSnapshot(TEngineSide& Side)
{
  std::string Line;
  for (uint16_t Port : {ListedReliablePort, ListedFastPort})
  {
    const auto& Got = Side.Sink.Received[Port];
    Line += std::to_string(Got.size()) + ":" + (Got.empty() ? "-" : std::to_string(Got.back())) + " ";
  }
  TEngineTunnelGroup* Group = Side.Group();
  if (Group == nullptr)
    return Line + "no group";
  TConnectedTunnelInterfaceGroup& Bonding = Group->Bonding();
  Line += "copies " + std::to_string(Group->Senders().PendingCount()) + " waits " +
          std::to_string(Group->Receivers().TimeoutQueueCount()) + " acks " +
          std::to_string(Group->Receivers().AckQueueCount()) + (Bonding.SweepQuiet ? " quiet" : " swept") +
          " channels";
  for (const TConnectedTunnelInterface* CH : Bonding.Channels())
    Line += " " + std::to_string(CH->Credit) + (CH->Active ? "" : "-");
  Line += " classes";
  for (int32_t I = 0; I < Bonding.ClassCount(); ++I)
  {
    const TTrafficClassRecord& C = *Bonding.ClassAt(I);
    Line += " " + std::to_string(C.Credit) + "/" + std::to_string(C.IdleCount);
  }
  return Line;
}

struct TGroupRoad
{
  const char* Name;
  // Called before each millisecond of the case (Ms from 0).
  std::function<void(TEnginePeers&, int32_t Ms)> Act;
};

void SendBurst(TEngineSide& Side, bool Tcp, uint32_t From, uint32_t Count)
{
  for (uint32_t Seq = From; Seq < From + Count; ++Seq)
    EXPECT_TRUE(
        Side.Send(SequencedPacket(Tcp, Tcp ? ListedReliablePort : ListedFastPort, Seq, 200 + Seq % 700)));
}

const TGroupRoad GroupRoads[] = {
    {"nothing", [](TEnginePeers&, int32_t) {}},
    {"reliable packets",
     [](TEnginePeers& P, int32_t Ms)
     {
       if (Ms < 20)
         SendBurst(P.A, true, uint32_t(Ms) * 3, 3);
     }},
    {"unreliable packets both ways",
     [](TEnginePeers& P, int32_t Ms)
     {
       if (Ms == 5)
       {
         SendBurst(P.A, false, 0, 20);
         SendBurst(P.B, false, 0, 20);
       }
     }},
    {"a channel of a resting group falls silent",
     [](TEnginePeers& P, int32_t Ms)
     {
       if (Ms == 7)
         BeginChannelSilence(*FindChannel(P.A, "wan1"), 80);
     }},
    {"a channel falls silent under traffic",
     [](TEnginePeers& P, int32_t Ms)
     {
       TChannelConnection* Wan1 = FindChannel(P.A, "wan1");
       ASSERT_NE(Wan1, nullptr);
       if (Ms == 0)
         P.Cut = {Wan1, FindChannel(P.B, "wan1")};
       if (Ms < 10)
         SendBurst(P.A, true, uint32_t(Ms) * 4, 4);
       if (Ms == 30)
         BeginChannelSilence(*Wan1, 40);
     }},
    {"a channel leaves",
     [](TEnginePeers& P, int32_t Ms)
     {
       if (Ms == 7)
         P.A.Side->DropChannel(*FindChannel(P.A, "wan2"));
     }},
    {"a channel joins",
     [](TEnginePeers& P, int32_t Ms)
     {
       if (Ms != 7)
         return;
       for (TTunnel* T : {&P.HubTunnel, &P.NodeTunnel})
       {
         P.Channel(*T, "wan4").SetStatus(csConnected);
         P.Channel(*T, "wan4").SetMaxBandwidthToWAN(30000);
       }
       P.Connect("wan4");
       for (TEngineSide* S : {&P.A, &P.B})
         S->Join.AcceptNewChannels(*S->Side);
     }},
    {"a class is added",
     [](TEnginePeers& P, int32_t Ms)
     {
       if (Ms == 7)
         P.HubTunnel.GetTrafficClasses()->AddNewItem("Extra", true);
     }},
    {"bulk packets from another thread",
     [](TEnginePeers& P, int32_t Ms)
     {
       if (Ms != 7)
         return;
       TPacketBuffer* Packet = MakeFlowPacket(P.A.Pools, SequencedPacket(true, ListedReliablePort, 0, 400));
       ASSERT_NE(P.A.Decide(*Packet), nullptr);
       std::thread Other([&] { P.A.Group()->Bonding().BulkPackets().PushPacket(Packet); });
       Other.join();
     }},
};

// One case through engines that walk their list (or every group): the
// snapshots of both sides after each millisecond, from the first quiet one.
std::vector<std::string> RunRoad(const TGroupRoad& Road, bool VisitAll)
{
  TBondingEngineOptions Options;
  Options.VisitRestingGroups = VisitAll;
  // Meters on the machine's time would let the two runs differ by how long
  // each took.
  Options.MetersOnEngineClock = true;
  TEnginePeers Peers(pmSingleParity, 3, 50000, Options);
  TLoopWake Waker;
  for (TEngineSide* S : {&Peers.A, &Peers.B})
    S->Engine.SetWaker(&Waker);
  const auto Listed = [&] { return Peers.A.Group()->Listed || Peers.B.Group()->Listed; };
  // The groups come to rest and leave the list: the walk has less to do.
  for (int32_t Ms = 0; Ms < 5000 && Listed(); ++Ms)
    Peers.Step();
  EXPECT_FALSE(Listed()) << "the idle groups stay listed";
  std::vector<std::string> Lines;
  for (int32_t Ms = 0; Ms < 450; ++Ms)
  {
    Road.Act(Peers, Ms);
    Peers.Step();
    for (TEngineSide* S : {&Peers.A, &Peers.B})
      EXPECT_TRUE(S->Engine.EveryBusyGroupListed()) << "millisecond " << Ms;
    Lines.push_back(GroupSnapshot(Peers.A) + " | " + GroupSnapshot(Peers.B));
  }
  return Lines;
}

TEST(ActiveGroups, EveryRoadListsTheGroupAndTheListWalkEndsAsTheFullOne)
{
  for (const TGroupRoad& Road : GroupRoads)
  {
    SCOPED_TRACE(Road.Name);
    const std::vector<std::string> Every = RunRoad(Road, true);
    const std::vector<std::string> Listed = RunRoad(Road, false);
    ASSERT_EQ(Every.size(), Listed.size());
    for (size_t I = 0; I < Every.size(); ++I)
      ASSERT_EQ(Every[I], Listed[I]) << "millisecond " << I;
  }
}

} // namespace
} // namespace corvalin::test
