#include "bonding/bondingsweep.h"
#include "bonding/connectedtunnelinterface.h"
#include "bonding/connectedtunnelinterfacegroup.h"
#include "routingcore/packetpools.h"

#include "bonding/packetflow.h"
#include "tests/bonding/classsource.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <vector>

namespace corvalin
{
namespace
{

class BondingSweepTest : public ::testing::Test
{
protected:
  TTrafficClassRecord& AddClass(int32_t ID, const TTrafficClassSettings& Settings)
  {
    Classes.Items.push_back(Settings);
    Classes.Items.back().ClassID = ID;
    Classes.Items.back().Name = "C" + std::to_string(ID);
    if (!Group)
      Group = std::make_unique<TConnectedTunnelInterfaceGroup>(&Pools, 1, "T", 0, 0, &Classes);
    Group->SyncTrafficClasses();
    return *Group->FindClass(ID);
  }
  TConnectedTunnelInterface& AddChannel(int32_t KBit)
  {
    if (!Group)
      Group = std::make_unique<TConnectedTunnelInterfaceGroup>(&Pools, 1, "T", 0, 0, &Classes);
    States.emplace_back();
    TTunnelChannelState& S = States.back();
    S.CreditedBandwidthToWAN = KBit;
    S.CarriesData = true;
    S.LatestLatency = S.AverageLatency = 20;
    Channels.emplace_back(&S, nullptr);
    Channels.back().Active = true;
    Group->AddChannel(&Channels.back());
    return Channels.back();
  }
  void Sweep(uint32_t Elapsed = 1, int32_t Times = 1)
  {
    for (int32_t I = 0; I < Times; ++I)
    {
      while (Group->ReadyClasses().Pop() != nullptr)
      {
      }
      Sweeper.SweepGroup(*Group, Elapsed);
    }
  }
  // The queue room one sweep gives a lone channel over Socket.
  uint32_t SweptQueueRoom(int32_t KBit, bool Paced, TChannelSocket& Socket)
  {
    States.emplace_back();
    TTunnelChannelState& S = States.back();
    S.CreditedBandwidthToWAN = KBit;
    S.CarriesData = true;
    S.Paced = Paced;
    TConnectedTunnelInterface& CH = Channels.emplace_back(&S, &Socket);
    CH.Active = true;
    if (!Group)
      Group = std::make_unique<TConnectedTunnelInterfaceGroup>(&Pools, 1, "T", 0, 0, &Classes);
    Group->AddChannel(&CH);
    Sweep();
    const uint32_t Room = CH.QueueRoom;
    Group->RemoveChannel(&CH, 0);
    return Room;
  }
  void Queue(TTrafficClassRecord& C)
  {
    TPacketBuffer* P = Pools.AllocPacket(100, 1);
    P->Size = 100;
    C.Bulk.PushPacket(P);
  }

  TPacketMemoryCacheManagers Pools{0, 0};
  test::TListedClasses Classes;
  std::deque<TTunnelChannelState> States;
  std::deque<TConnectedTunnelInterface> Channels;
  std::unique_ptr<TConnectedTunnelInterfaceGroup> Group;
  TBondingSweep Sweeper;
};

TEST_F(BondingSweepTest, ChannelCreditFromBandwidth)
{
  struct TCase
  {
    int32_t KBit, Receiving, Sending;
    uint32_t Elapsed, Credit, Cap;
  };
  const TCase Cases[] = {
      {8000, 0, 0, 1, 1000, 250000},      // 1000 bytes per ms
      {8000, 0, 0, 1000, 250000, 250000}, // never above the cap
      {1000, 0, 0, 1000, 49221, 49221},   // the cap's floor, not 31250
      {8000, 5000, 0, 1, 987, 246875},    // 100 KBit/s held back for received traffic
      {8000, 0, 9000, 1, 950, 250000},    // busier than its bandwidth: 95 %
  };
  for (const TCase& C : Cases)
  {
    TConnectedTunnelInterface& CH = AddChannel(C.KBit);
    States.back().ReceivingBandwidth = C.Receiving;
    States.back().SendingBandwidth = C.Sending;
    Sweep(C.Elapsed);
    EXPECT_EQ(CH.Credit, C.Credit) << C.KBit << " " << C.Receiving;
    EXPECT_EQ(CH.CreditCap, C.Cap);
    Group->RemoveChannel(&CH, 0);
    CH.Credit = 0;
  }
  // Channels that are not connected earn nothing.
  TConnectedTunnelInterface& Off = AddChannel(8000);
  States.back().CarriesData = false;
  Sweep();
  EXPECT_EQ(Off.Credit, 0u);
}

// A socket whose unsent backlog the test sets.
class TBacklogSocket : public TChannelSocket
{
public:
  uint32_t GetSendBufferFree() override { return 1 << 20; }
  bool QueuePacket(const void*, uint32_t, uint32_t) override { return true; }
  uint32_t UnsentBytes() override { return Unsent; }
  uint32_t UnacknowledgedBytes() override { return Unacknowledged; }
  bool ReadLinkPipe(uint32_t /*Below*/, uint32_t& Flight, uint32_t& RoundTripUs,
                    uint32_t& DeliveryKBit) override
  {
    Flight = InFlight;
    RoundTripUs = MinimumRoundTripUs;
    DeliveryKBit = Delivery;
    return HasPipe;
  }
  uint32_t Unsent = 0;
  uint32_t Unacknowledged = 0;
  bool HasPipe = false;
  uint32_t InFlight = 0;
  uint32_t MinimumRoundTripUs = 0;
  uint32_t Delivery = 0;
};

// The bulk readers bound what they read ahead by what the channels still
// hold; a class that never carried bulk packets costs the kernel no question.
TEST_F(BondingSweepTest, AClassWithBulkPacketsGetsTheChannelsUnacknowledgedBytes)
{
  TTrafficClassRecord& Bulk = AddClass(10, {});
  TTrafficClassRecord& Plain = AddClass(11, {});
  TTrafficClassStatistics BulkStatistics, PlainStatistics;
  Bulk.Statistics = &BulkStatistics;
  Plain.Statistics = &PlainStatistics;
  TBacklogSocket First, Second;
  First.Unacknowledged = 300000;
  Second.Unacknowledged = 45000;
  for (TBacklogSocket* Socket : {&First, &Second})
  {
    States.emplace_back();
    States.back().CreditedBandwidthToWAN = 20000;
    States.back().CarriesData = true;
    Channels.emplace_back(&States.back(), Socket);
    Channels.back().Active = true;
    Group->AddChannel(&Channels.back());
  }
  Sweep();
  EXPECT_EQ(BulkStatistics.LinkBacklog, 0);
  Queue(Bulk);
  Sweep();
  EXPECT_EQ(BulkStatistics.LinkBacklog, 345000);
  EXPECT_EQ(PlainStatistics.LinkBacklog, 0);
  Second.Unacknowledged = 0;
  while (TPacketBuffer* P = Bulk.Bulk.Pop())
    Pools.FreePacket(P, 0);
  Sweep();
  EXPECT_EQ(BulkStatistics.LinkBacklog, 300000);
  for (TConnectedTunnelInterface& CH : Channels)
    Group->RemoveChannel(&CH, 0);
}

// The queue room is what the backlog leaves of the channel's share: 4 ms of
// its bandwidth, 8 ms when the kernel paces the socket, never below 8 KB.
TEST_F(BondingSweepTest, QueueRoomIsLongerForPacedSockets)
{
  struct TCase
  {
    int32_t KBit;
    bool Paced;
    uint32_t Unsent, Room;
  };
  const TCase Cases[] = {
      {50000, false, 0, 25000}, {50000, true, 0, 50000},    {50000, true, 30000, 20000},
      {50000, false, 30000, 0}, {50000, true, 60000, 0},    {2000, true, 0, 8192},
      {2000, false, 0, 8192},   {20000, true, 1000, 19000},
  };
  TBacklogSocket Socket;
  for (const TCase& C : Cases)
  {
    Socket.Unsent = C.Unsent;
    EXPECT_EQ(SweptQueueRoom(C.KBit, C.Paced, Socket), C.Room)
        << C.KBit << " KBit/s, paced " << C.Paced << ", unsent " << C.Unsent;
  }
}

// What an unpaced channel's link holds queued beyond one send queue's worth
// counts as unsent: a channel whose TCP piled saved-up credit into a slow
// link takes nothing more until that queue drained. The link carries its rate (the
// channel's bandwidth or the measured delivery, the higher) over the lowest
// round trip with nothing queued.
TEST_F(BondingSweepTest, QueueRoomCountsTheLinksStandingQueue)
{
  struct TCase
  {
    int32_t KBit;
    bool HasPipe;
    uint32_t InFlight, RoundTripUs, Delivery, Unsent, Room;
    bool Paced = false;
  };
  const TCase Cases[] = {
      // 5 Mbit/s, 40 ms: the link carries 25,000 bytes; the send queue is 8 KB,
      // the link's own queue two segments (4 ms would be 2,500 bytes).
      {5000, false, 125000, 40000, 5000, 0, 8192},  // no answer: no bound
      {5000, true, 25000, 40000, 5000, 0, 8192},    // nothing queued in the link
      {5000, true, 27896, 40000, 5000, 0, 8192},    // two segments queued
      {5000, true, 31896, 40000, 5000, 0, 4192},    // 4,000 bytes more
      {5000, true, 31896, 40000, 5000, 2000, 2192}, // and the kernel's unsent
      {5000, true, 33192, 40000, 5000, 0, 2896},    // one send queue's worth queued: 13 ms
      {5000, true, 37192, 40000, 5000, 0, 0},
      {5000, true, 125000, 40000, 5000, 0, 0}, // 160 ms queued
      // 10 Mbit/s, 40 ms: 4 ms of the link is 5,000 bytes.
      {10000, true, 55000, 40000, 10000, 0, 8192},
      {10000, true, 57000, 40000, 10000, 0, 6192},
      {5000, true, 125000, 0, 5000, 0, 8192},         // no round trip yet
      {5000, true, 50000, 40000, 10000, 0, 8192},     // delivered faster than credited
      {2000, true, 50000, 40000, 1000, 0, 0},         // the bandwidth when delivery is lower
      {100000, true, 180000, 10000, 90000, 0, 45000}, // 100 Mbit/s, 10 ms
      {100000, true, 170000, 10000, 90000, 0, 50000},
      {5000, true, 125000, 40000, 5000, 0, 8192, true}, // paced: the pacer holds the backlog
  };
  TBacklogSocket Socket;
  for (const TCase& C : Cases)
  {
    Socket.Unsent = C.Unsent;
    Socket.HasPipe = C.HasPipe;
    Socket.InFlight = C.InFlight;
    Socket.MinimumRoundTripUs = C.RoundTripUs;
    Socket.Delivery = C.Delivery;
    EXPECT_EQ(SweptQueueRoom(C.KBit, C.Paced, Socket), C.Room)
        << C.KBit << " KBit/s, in flight " << C.InFlight << ", round trip " << C.RoundTripUs
        << " us, delivered " << C.Delivery << " KBit/s, unsent " << C.Unsent;
  }
}

TEST_F(BondingSweepTest, ClassesGoDormantAndWakeUpWithAPacket)
{
  TTrafficClassSettings S;
  TTrafficClassRecord& C = AddClass(10, S);
  TConnectedTunnelInterface& CH = AddChannel(80000);
  Sweep(1, 99);
  EXPECT_EQ(C.IdleCount, 99);
  EXPECT_TRUE(C.Heap.Contains(&CH));
  Sweep();
  EXPECT_EQ(C.IdleCount, 100);
  EXPECT_FALSE(C.Heap.Contains(&CH)); // dormant: no heap
  const uint32_t Credit = C.Credit;
  Sweep(1, 10);
  EXPECT_EQ(C.Credit, Credit); // nor budget
  Queue(C);
  Sweep();
  EXPECT_EQ(C.IdleCount, 0);
  EXPECT_TRUE(C.Heap.Contains(&CH));
  EXPECT_EQ(C.UsableChannels, 1u);
  while (TPacketBuffer* P = C.Bulk.Pop())
    Pools.FreePacket(P, 0);
}

TEST_F(BondingSweepTest, MinimumBandwidthComesFirst)
{
  TTrafficClassSettings Min;
  Min.MinBandwidthKBit = 8000;
  TTrafficClassSettings Greedy;
  Greedy.MinBandwidthKBit = 800;
  Greedy.MaxBandwidthKBit = 800000;
  TTrafficClassRecord& A = AddClass(10, Min);
  TTrafficClassRecord& B = AddClass(11, Greedy);
  AddChannel(80000); // about 9900 bytes of budget per ms
  Sweep(1, 100);     // every class dormant
  const uint32_t MetaCredit = Group->FindClass(MetaPriorityClass)->Credit;
  A.Credit = B.Credit = 0;
  Queue(A);
  Queue(B);
  Sweep();
  EXPECT_EQ(A.MinRate, 1000u);
  EXPECT_EQ(A.CreditGranted, 1000u);
  EXPECT_GT(B.CreditGranted, 100u); // its minimum, then toward its maximum
  EXPECT_LE(A.CreditGranted + B.CreditGranted + Group->LeftoverCredit, 9900u);
  // The dormant meta classes got nothing.
  EXPECT_EQ(Group->FindClass(MetaPriorityClass)->Credit, MetaCredit);
  for (TTrafficClassRecord* C : {&A, &B})
    while (TPacketBuffer* P = C->Bulk.Pop())
      Pools.FreePacket(P, 0);
}

TEST_F(BondingSweepTest, FallbackTakesEveryActiveChannelWithCredit)
{
  TTrafficClassSettings S;
  S.MaxCost = 1;
  S.MaxBandwidthPercent = 50;
  S.WhenNoCompliantChannelsAvailable = ncSendOnAnyChannel;
  TTrafficClassRecord& C = AddClass(10, S);
  TConnectedTunnelInterface& Rich = AddChannel(80000);
  TConnectedTunnelInterface& Poor = AddChannel(8000);
  States[0].Cost = States[1].Cost = 5;
  Sweep(); // Poor earns 1000 bytes, below a full packet's 1546
  EXPECT_TRUE(C.Fallback);
  EXPECT_TRUE(C.Heap.Contains(&Rich));
  EXPECT_FALSE(C.Heap.Contains(&Poor));
  EXPECT_EQ(C.UsableActiveChannels, 2u);
  EXPECT_EQ(C.MaxRate, 0u); // percentages read the compliant sums only
  Sweep();
  EXPECT_TRUE(C.Heap.Contains(&Poor));
  // A class that drops instead keeps an empty heap.
  C.Settings.WhenNoCompliantChannelsAvailable = ncDropPackets;
  Sweep();
  EXPECT_FALSE(C.Fallback);
  EXPECT_EQ(C.Heap.GetCount(), 0);
}

TEST_F(BondingSweepTest, GroupListIsFollowedByItsChangeCounter)
{
  AddChannel(8000);
  std::vector<TConnectedTunnelInterfaceGroup*> Groups{Group.get()};
  Sweeper.SweepTunnelGroups(1, Groups, 1);
  EXPECT_EQ(Channels[0].Credit, 1000u);
  Sweeper.SweepTunnelGroups(1, {}, 1); // same counter: the kept array
  EXPECT_EQ(Channels[0].Credit, 2000u);
  Sweeper.SweepTunnelGroups(1, {}, 2);
  EXPECT_EQ(Channels[0].Credit, 2000u);
  // Through the routing core's hook.
  struct TList : TTunnelGroupList
  {
    std::vector<TConnectedTunnelInterfaceGroup*> Items;
    const std::vector<TConnectedTunnelInterfaceGroup*>& Groups() const override { return Items; }
    uint32_t ChangeCounter() const override { return 7; }
  } List;
  List.Items.push_back(Group.get());
  TBondingSweep Hooked(&List);
  TBondingSweepHook& Hook = Hooked;
  Hook.SweepTunnelGroups(2);
  EXPECT_EQ(Channels[0].Credit, 4000u);
  Hook.SweepTunnelGroups(0);
  EXPECT_EQ(Channels[0].Credit, 4000u);
}

// A backlog socket that knows, as the routing core's connection does, when
// a sweep would find nothing unsent and no standing queue without asking.
class TKnownSocket : public TBacklogSocket
{
public:
  bool QueueKnownEmpty(uint32_t LinkBelow) override
  {
    return Unsent == 0 && (LinkBelow == 0 || !HasPipe || InFlight < LinkBelow);
  }
};

// One tunnel's bonding state as a hub holds it: its classes metered on the
// test's clock, two connected channels (over sockets with WithSockets).
struct TSweptTunnel
{
  TSweptTunnel(TPacketMemoryCacheManagers& Pools, const TTrafficClassSettings& Settings, TManualClock& Clock,
               bool WithSockets = false)
  {
    Classes.Items.push_back(Settings);
    Classes.Items.back().ClassID = 10;
    Group = std::make_unique<TConnectedTunnelInterfaceGroup>(&Pools, 1, "T", 0, 0, &Classes);
    for (int32_t I = 0; I < Group->ClassCount(); ++I)
    {
      Group->ClassAt(I)->Lan.SetClock(&Clock);
      Group->ClassAt(I)->Bulk.SetClock(&Clock);
    }
    for (int32_t KBit : {80000, 8000})
    {
      TTunnelChannelState& S = States.emplace_back();
      S.CreditedBandwidthToWAN = KBit;
      S.CarriesData = true;
      S.Cost = 5;
      S.LatestLatency = S.AverageLatency = 20;
      Channels.emplace_back(&S, WithSockets ? &Sockets.emplace_back() : nullptr).Active = true;
      Group->AddChannel(&Channels.back());
    }
  }
  // One packet of 1,200 bytes for class 10; false when refused.
  bool QueuePacket(TPacketMemoryCacheManagers& Pools)
  {
    TPacketFlow Flow{};
    Flow.TrafficClassID = 10;
    TPacketBuffer* P = Pools.AllocPacket(1200, 1);
    P->Size = 1200;
    return Group->EnqueuePacket(&Flow, P);
  }
  // The egress takes what waits.
  void TakeAll(TPacketMemoryCacheManagers& Pools)
  {
    for (int32_t I = 0; I < Group->ClassCount(); ++I)
      while (TPacketBuffer* P = Group->ClassAt(I)->Lan.Pop())
        Pools.FreePacket(P, 0);
  }
  bool AllDormant() const
  {
    for (int32_t I = 0; I < Group->ClassCount(); ++I)
      if (Group->ClassAt(I)->IdleCount < TBondingSweep::DormantIdleCount)
        return false;
    return true;
  }

  test::TListedClasses Classes;
  std::deque<TKnownSocket> Sockets;
  std::deque<TTunnelChannelState> States;
  std::deque<TConnectedTunnelInterface> Channels;
  std::unique_ptr<TConnectedTunnelInterfaceGroup> Group;
};

// A class's credit cap is ten times what it sends, from either queue: one
// whose traffic bulk bonding carries sends it all from its packet queue, and
// a cap from the WRED queue alone kept it at the least, 64 KB a sweep.
TEST(BondingSweepClassCap, CapFollowsWhatBothQueuesSend)
{
  struct TCase
  {
    const char* Name;
    int64_t LanBytes, BulkBytes; // every 100 ms
    uint32_t Least, Most;
  };
  // 1,024,000 bytes per 100 ms are 80,000 KBit/s: a cap of 800,000 bytes.
  const TCase Cases[] = {
      {"idle", 0, 0, TBondingSweep::MinClassCreditCap, TBondingSweep::MinClassCreditCap},
      {"WRED queue only", 1024000, 0, 790000, 800000},
      {"packet queue only", 0, 1024000, 790000, 800000},
      {"both queues", 512000, 1024000, 1185000, 1200000},
      {"slow packet queue", 0, 51200, TBondingSweep::MinClassCreditCap, TBondingSweep::MinClassCreditCap},
  };
  for (const TCase& Case : Cases)
  {
    TPacketMemoryCacheManagers Pools{0, 0};
    TManualClock Clock(1000);
    TSweptTunnel T(Pools, TTrafficClassSettings{}, Clock);
    TTrafficClassRecord& C = *T.Group->FindClass(10);
    for (int32_t Interval = 0; Interval < 30; ++Interval)
    {
      Clock.Advance(100);
      C.Lan.AddEnqueuedBytes(Case.LanBytes);
      C.Lan.AddDequeuedBytes(Case.LanBytes);
      C.Bulk.AddEnqueuedBytes(Case.BulkBytes);
      C.Bulk.AddDequeuedBytes(Case.BulkBytes);
    }
    TBondingSweep Sweeper;
    Sweeper.SweepGroup(*T.Group, 1);
    EXPECT_GE(C.CreditCap, Case.Least) << Case.Name;
    EXPECT_LE(C.CreditCap, Case.Most) << Case.Name;
  }
}

// What the egress scheduler and the statistics read of a group after a sweep.
// With Woken, only the class of that ID must be in the same phase: an idle
// class's counters, heap and rates are rebuilt by the sweep that finds its
// packet, so only its credit and statistics must agree meanwhile.
void ExpectSameSweepResult(const TSweptTunnel& A, const TSweptTunnel& B, int32_t Woken = -1)
{
  EXPECT_EQ(A.Group->LeftoverCredit, B.Group->LeftoverCredit);
  for (size_t I = 0; I < A.Channels.size(); ++I)
  {
    SCOPED_TRACE("channel " + std::to_string(I));
    EXPECT_EQ(A.Channels[I].Credit, B.Channels[I].Credit);
    EXPECT_EQ(A.Channels[I].CreditCap, B.Channels[I].CreditCap);
    EXPECT_EQ(A.Channels[I].QueueRoom, B.Channels[I].QueueRoom);
  }
  ASSERT_EQ(A.Group->ClassCount(), B.Group->ClassCount());
  for (int32_t I = 0; I < A.Group->ClassCount(); ++I)
  {
    const TTrafficClassRecord& CA = *A.Group->ClassAt(I);
    const TTrafficClassRecord& CB = *B.Group->ClassAt(I);
    SCOPED_TRACE("class " + std::to_string(CA.ClassID));
    EXPECT_EQ(CA.Credit, CB.Credit);
    EXPECT_EQ(CA.CreditCap, CB.CreditCap);
    if (CA.Statistics != nullptr && CB.Statistics != nullptr)
    {
      EXPECT_EQ(CA.Statistics->Backlog, CB.Statistics->Backlog);
      EXPECT_EQ(CA.Statistics->QueueingDelay, CB.Statistics->QueueingDelay);
      EXPECT_EQ(CA.Statistics->Credit, CB.Statistics->Credit);
    }
    if (Woken >= 0 && CA.ClassID != Woken)
      continue;
    EXPECT_EQ(CA.CreditGranted, CB.CreditGranted);
    EXPECT_EQ(CA.MaxRate, CB.MaxRate);
    EXPECT_EQ(CA.MinRate, CB.MinRate);
    EXPECT_EQ(CA.UsableChannels, CB.UsableChannels);
    EXPECT_EQ(CA.UsableActiveChannels, CB.UsableActiveChannels);
    EXPECT_EQ(CA.UsableActiveBandwidth, CB.UsableActiveBandwidth);
    EXPECT_EQ(CA.Fallback, CB.Fallback);
    EXPECT_EQ(CA.IdleCount < TBondingSweep::DormantIdleCount, CB.IdleCount < TBondingSweep::DormantIdleCount);
    EXPECT_EQ(CA.Heap.GetCount(), CB.Heap.GetCount());
    for (size_t J = 0; J < A.Channels.size(); ++J)
      EXPECT_EQ(CA.Heap.Contains(&A.Channels[J]), CB.Heap.Contains(&B.Channels[J]));
    EXPECT_EQ(A.Group->ReadyClasses().Contains(const_cast<TTrafficClassRecord*>(&CA)),
              B.Group->ReadyClasses().Contains(const_cast<TTrafficClassRecord*>(&CB)));
  }
}

// An idle group goes quiet and is skipped until something wakes it; the one
// sweep it then gets, with every millisecond it missed, leaves it as a group
// swept every millisecond all along: the credits saturated meanwhile.
TEST(BondingSweepQuietGroups, ASkippedGroupEndsAsOneSweptEveryMillisecond)
{
  TTrafficClassSettings Plain;
  TTrafficClassSettings Minimum;
  Minimum.MinBandwidthKBit = 8000;
  Minimum.MaxBandwidthKBit = 40000;
  TTrafficClassSettings Share;
  Share.MaxBandwidthPercent = 50;
  TTrafficClassSettings Fallback; // no compliant channel: sends on any
  Fallback.MaxCost = 1;
  Fallback.WhenNoCompliantChannelsAvailable = ncSendOnAnyChannel;
  // Ready: the class has the packet's credit after the sweep (a class with
  // neither a rate nor a share earns none).
  const struct
  {
    const char* Name;
    const TTrafficClassSettings& Settings;
    bool Ready;
  } Cases[] = {{"plain", Plain, false},
               {"minimum", Minimum, true},
               {"share", Share, true},
               {"fallback", Fallback, false}};
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TPacketMemoryCacheManagers Pools{0, 0};
    TManualClock Clock(1000);
    TSweptTunnel Skipped(Pools, Case.Settings, Clock);
    TSweptTunnel Swept(Pools, Case.Settings, Clock);
    TBondingSweep Sweeper;
    const std::vector<TConnectedTunnelInterfaceGroup*> List{Skipped.Group.get()};
    auto Step = [&](uint32_t Ms)
    {
      Clock.Advance(Ms);
      for (TSweptTunnel* T : {&Skipped, &Swept})
        while (T->Group->ReadyClasses().Pop() != nullptr)
        {
        }
      Sweeper.SweepTunnelGroups(Ms, List, 1);
      Sweeper.SweepGroup(*Swept.Group, Ms);
    };
    // Idle long enough for every meter to freeze, and on until the group
    // swept every millisecond has every class dormant, as the skipped one has.
    for (int32_t Ms = 0; Ms < 2000 || !Swept.AllDormant(); ++Ms)
      Step(1);
    EXPECT_TRUE(Skipped.Group->SweepQuiet);
    EXPECT_GT(Sweeper.MissedMs(*Skipped.Group), 500u);
    EXPECT_FALSE(Swept.Group->SweepQuiet); // never through the list
    ExpectSameSweepResult(Skipped, Swept);

    // A wake without a packet (the tick): one sweep, quiet again.
    Skipped.Group->WakeSweep();
    Step(1);
    EXPECT_TRUE(Skipped.Group->SweepQuiet);
    EXPECT_EQ(Sweeper.MissedMs(*Skipped.Group), 0u);
    Step(7);
    EXPECT_EQ(Sweeper.MissedMs(*Skipped.Group), 7u);

    // A packet wakes it: both send it alike, and go on alike.
    TPacketFlow Flow{};
    Flow.TrafficClassID = 10;
    for (TSweptTunnel* T : {&Skipped, &Swept})
    {
      TPacketBuffer* P = Pools.AllocPacket(1200, 1);
      P->Size = 1200;
      ASSERT_TRUE(T->Group->EnqueuePacket(&Flow, P));
    }
    EXPECT_FALSE(Skipped.Group->SweepQuiet);
    Step(1);
    EXPECT_EQ(Sweeper.MissedMs(*Skipped.Group), 0u);
    EXPECT_FALSE(Skipped.Group->SweepQuiet); // a packet waits
    ExpectSameSweepResult(Skipped, Swept);
    EXPECT_EQ(Skipped.Group->ReadyClasses().Contains(Skipped.Group->FindClass(10)), Case.Ready);
    for (TSweptTunnel* T : {&Skipped, &Swept})
      while (TPacketBuffer* P = T->Group->FindClass(10)->Lan.Pop())
        Pools.FreePacket(P, 0);
    for (int32_t Ms = 0; Ms < 5; ++Ms)
      Step(1);
    ExpectSameSweepResult(Skipped, Swept);
  }
}

// The kinds of class the quiet-group cases run: no rate, a minimum and a
// maximum, a share of the channels, and one that sends on any channel when
// none complies.
struct TClassKinds
{
  TClassKinds()
  {
    Minimum.MinBandwidthKBit = 8000;
    Minimum.MaxBandwidthKBit = 40000;
    Share.MaxBandwidthPercent = 50;
    Fallback.MaxCost = 1;
    Fallback.WhenNoCompliantChannelsAvailable = ncSendOnAnyChannel;
  }
  TTrafficClassSettings Plain, Minimum, Share, Fallback;
};

// A hub's idle group is woken once a tick (every 100 ms) and swept once; its
// idle classes count towards their dormancy, and wrap their count, with
// those sweeps only. Every class wraps its count now and then and is idle,
// not dormant, for a while after: that must not keep the group sweeping
// every millisecond (it used to, for 100 ms, and so the routing core of a
// hub with a hundred idle tunnels never slept). Whatever phase its classes
// are in, a packet finds the group as it finds one swept every millisecond.
TEST(BondingSweepQuietGroups, IdleClassesLetTheGroupRestBetweenTicks)
{
  const TClassKinds Kinds;
  const auto& [Plain, Minimum, Share, Fallback] = Kinds;
  const struct
  {
    const char* Name;
    const TTrafficClassSettings& Settings;
  } Cases[] = {{"plain", Plain}, {"minimum", Minimum}, {"share", Share}, {"fallback", Fallback}};
  constexpr int32_t TickMs = 100;
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TPacketMemoryCacheManagers Pools{0, 0};
    TManualClock Clock(1000);
    TSweptTunnel Ticked(Pools, Case.Settings, Clock);
    TSweptTunnel Swept(Pools, Case.Settings, Clock);
    TBondingSweep Sweeper;
    const std::vector<TConnectedTunnelInterfaceGroup*> List{Ticked.Group.get()};
    int64_t Ms = 0;
    auto Step = [&]
    {
      ++Ms;
      Clock.Advance(1);
      for (TSweptTunnel* T : {&Ticked, &Swept})
        while (T->Group->ReadyClasses().Pop() != nullptr)
        {
        }
      if (Ms % TickMs == 0)
        Ticked.Group->WakeSweep();
      Sweeper.SweepTunnelGroups(1, List, 1);
      Sweeper.SweepGroup(*Swept.Group, 1);
    };
    while (Ms < 2000 || !Ticked.Group->SweepQuiet || !Ticked.AllDormant())
    {
      ASSERT_LT(Ms, 60000);
      Step();
    }
    // Two wraps of every class's count, then into the idle phase after the
    // next one.
    const int64_t Rest = Ms;
    int64_t Awake = 0;
    int32_t Wraps = 0;
    std::vector<int32_t> Last(size_t(Ticked.Group->ClassCount()));
    auto Follow = [&]
    {
      Step();
      Awake += Ticked.Group->SweepQuiet ? 0 : 1;
      for (int32_t I = 0; I < Ticked.Group->ClassCount(); ++I)
      {
        const int32_t Count = Ticked.Group->ClassAt(I)->IdleCount;
        Wraps += Count < Last[size_t(I)] ? 1 : 0;
        Last[size_t(I)] = Count;
      }
    };
    const int32_t Classes = Ticked.Group->ClassCount();
    while (Wraps < 2 * Classes)
    {
      ASSERT_LT(Ms - Rest, 200000);
      Follow();
    }
    while (Ticked.AllDormant() || Ticked.Group->ClassAt(0)->IdleCount < 10)
      Follow();
    // A tick's sweep leaves the group quiet at once; only the sweep that
    // wraps a count comes a millisecond after the one before it.
    EXPECT_LE(Awake, Wraps);
    EXPECT_TRUE(Ticked.Group->SweepQuiet);
    EXPECT_FALSE(Ticked.AllDormant());

    TPacketFlow Flow{};
    Flow.TrafficClassID = 10;
    for (TSweptTunnel* T : {&Ticked, &Swept})
    {
      TPacketBuffer* P = Pools.AllocPacket(1200, 1);
      P->Size = 1200;
      ASSERT_TRUE(T->Group->EnqueuePacket(&Flow, P));
    }
    Step();
    ExpectSameSweepResult(Ticked, Swept, 10);
    for (TSweptTunnel* T : {&Ticked, &Swept})
      while (TPacketBuffer* P = T->Group->FindClass(10)->Lan.Pop())
        Pools.FreePacket(P, 0);
    for (int32_t I = 0; I < 5; ++I)
      Step();
    ExpectSameSweepResult(Ticked, Swept, 10);
  }
}

// A group whose every class is dormant is swept without the per-class
// channel walk, rates and budget share: random runs of idle stretches,
// packets that wake a class, changing channel bandwidths and states, and
// sweeps of any length must leave it as the full sweep leaves its twin.
TEST(BondingSweepQuietGroups, ADormantGroupsShortSweepEndsAsTheFullOne)
{
  const TClassKinds Kinds;
  const auto& [Plain, Minimum, Share, Fallback] = Kinds;
  const struct
  {
    const char* Name;
    const TTrafficClassSettings& Settings;
    uint32_t Seed;
    uint32_t MaxStepMs;
  } Cases[] = {{"plain", Plain, 1, 3},
               {"minimum", Minimum, 2, 100},
               {"share", Share, 3, 20},
               {"fallback", Fallback, 4, 1},
               {"minimum, ticks", Minimum, 5, 1000}};
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TPacketMemoryCacheManagers Pools{0, 0};
    TManualClock Clock(1000);
    TSweptTunnel Full(Pools, Case.Settings, Clock);
    TSweptTunnel Short(Pools, Case.Settings, Clock);
    TBondingSweep FullSweeper;
    FullSweeper.SetSkipDormantClasses(false);
    TBondingSweep ShortSweeper;
    std::mt19937 Random(Case.Seed);
    int32_t DormantSweeps = 0;
    int32_t Queued = 0;
    for (int32_t Step = 0; Step < 4000; ++Step)
    {
      const uint32_t Ms = 1 + Random() % Case.MaxStepMs;
      Clock.Advance(Ms);
      const uint32_t Event = Random() % 1000;
      for (TSweptTunnel* T : {&Full, &Short})
      {
        while (T->Group->ReadyClasses().Pop() != nullptr)
        {
        }
        if (Event < 3)
          ASSERT_TRUE(T->QueuePacket(Pools));
        else if (Event < 30)
          T->TakeAll(Pools);
        else if (Event < 34)
          T->States[Event % 2].CreditedBandwidthToWAN = int32_t(1000 + Event * 997);
        else if (Event < 36)
          T->States[Event % 2].CarriesData = !T->States[Event % 2].CarriesData;
        else if (Event < 38)
          T->Channels[Event % 2].Active = !T->Channels[Event % 2].Active;
      }
      Queued += Event < 3 ? 1 : 0;
      DormantSweeps += Short.AllDormant() ? 1 : 0;
      FullSweeper.SweepGroup(*Full.Group, Ms);
      ShortSweeper.SweepGroup(*Short.Group, Ms);
      SCOPED_TRACE("step " + std::to_string(Step));
      ExpectSameSweepResult(Full, Short);
      for (int32_t I = 0; I < Full.Group->ClassCount(); ++I)
        ASSERT_EQ(Full.Group->ClassAt(I)->IdleCount, Short.Group->ClassAt(I)->IdleCount);
      ASSERT_FALSE(HasFailure());
    }
    for (TSweptTunnel* T : {&Full, &Short})
      for (int32_t I = 0; I < T->Group->ClassCount(); ++I)
        while (TPacketBuffer* P = T->Group->ClassAt(I)->Lan.Pop())
          Pools.FreePacket(P, 0);
    EXPECT_GT(DormantSweeps, 1000) << "the run hardly met a dormant group";
    EXPECT_GT(Queued, 0);
  }
}

// A class that has just sent and earned its credit back is idle with
// nothing to earn, but its meter has yet to count the bytes that left: the
// group stays swept until it has (the next interval starts the estimate
// again), or a quiet group would leave the meter where it was until the
// next tick.
TEST(BondingSweepQuietGroups, AClassThatJustSentKeepsItsGroupSweptUntilItsMeterCountedIt)
{
  TTrafficClassSettings Minimum;
  Minimum.MinBandwidthKBit = 8000;
  Minimum.MaxBandwidthKBit = 40000;
  TPacketMemoryCacheManagers Pools{0, 0};
  TManualClock Clock(1000);
  TSweptTunnel T(Pools, Minimum, Clock);
  TBondingSweep Sweeper;
  const std::vector<TConnectedTunnelInterfaceGroup*> List{T.Group.get()};
  auto Step = [&]
  {
    Clock.Advance(1);
    Sweeper.SweepTunnelGroups(1, List, 1);
  };
  for (int32_t Ms = 0; Ms < 2000 || !T.Group->SweepQuiet; ++Ms)
  {
    ASSERT_LT(Ms, 60000);
    Step();
  }
  TTrafficClassRecord& C = *T.Group->FindClass(10);
  TPacketFlow Flow{};
  Flow.TrafficClassID = 10;
  TPacketBuffer* P = Pools.AllocPacket(1200, 1);
  P->Size = 1200;
  ASSERT_TRUE(T.Group->EnqueuePacket(&Flow, P));
  Step();
  ASSERT_EQ(T.Group->ReadyClasses().Pop(), &C);
  // Sent as the egress scheduler sends: out of the queue, credit spent.
  TPacketBuffer* Sent = C.Lan.Pop();
  ASSERT_EQ(Sent, P);
  Pools.FreePacket(Sent, 0);
  C.Credit -= 1200;
  C.IdleCount = 0;
  int32_t Ms = 0;
  for (; Ms < 150 && C.Lan.IdleCount() != 0; ++Ms)
  {
    Step();
    EXPECT_FALSE(T.Group->SweepQuiet) << "millisecond " << Ms;
  }
  EXPECT_EQ(C.Lan.IdleCount(), 0) << "the meter never counted the packet";
  EXPECT_GT(C.Lan.LastRate(), 0);
  EXPECT_EQ(C.Credit, C.CreditCap);
}

// Whatever ends the quiet wakes the group (a packet does, above): a channel
// that joins or leaves, classes that change.
TEST(BondingSweepQuietGroups, ChangesWakeAQuietGroup)
{
  TPacketMemoryCacheManagers Pools{0, 0};
  TManualClock Clock(1000);
  TSweptTunnel T(Pools, TTrafficClassSettings{}, Clock);
  TBondingSweep Sweeper;
  const std::vector<TConnectedTunnelInterfaceGroup*> List{T.Group.get()};
  auto Quiet = [&]
  {
    for (int32_t Ms = 0; Ms < 3000 && !T.Group->SweepQuiet; ++Ms)
    {
      Clock.Advance(1);
      Sweeper.SweepTunnelGroups(1, List, 1);
    }
    return T.Group->SweepQuiet;
  };
  ASSERT_TRUE(Quiet());
  T.Group->RemoveChannel(&T.Channels.back(), 0);
  EXPECT_FALSE(T.Group->SweepQuiet);
  ASSERT_TRUE(Quiet());
  T.Channels.back().Credit = 0;
  T.Group->AddChannel(&T.Channels.back());
  EXPECT_FALSE(T.Group->SweepQuiet);
  // The new channel earns its credit before the group rests again.
  Clock.Advance(1);
  Sweeper.SweepTunnelGroups(1, List, 1);
  EXPECT_FALSE(T.Group->SweepQuiet);
  EXPECT_GT(T.Channels.back().Credit, 0u);
  ASSERT_TRUE(Quiet());
  EXPECT_EQ(T.Channels.back().Credit, T.Channels.back().CreditCap);
  T.Classes.Items.push_back(TTrafficClassSettings{});
  T.Classes.Items.back().ClassID = 11;
  T.Group->SyncTrafficClasses();
  EXPECT_FALSE(T.Group->SweepQuiet);
  T.Group->FindClass(11)->Lan.SetClock(&Clock);
  T.Group->FindClass(11)->Bulk.SetClock(&Clock);
  ASSERT_TRUE(Quiet());
  // A quiet group's channel credit is never below its cap.
  for (const TConnectedTunnelInterface& CH : T.Channels)
  {
    if (CH.Group == nullptr)
      continue;
    EXPECT_EQ(CH.Credit, CH.CreditCap);
  }
}

// The sweep a tick owes each group: a quiet group whose channels stand where
// its last sweep left them gets only the class part of it. Random runs of
// long idle stretches (dormancy, wrapping counts), packets, channel changes
// and sockets that fill and empty behind the sweep's back must leave it as
// the group that is woken and swept whole at every tick.
TEST(BondingSweepQuietGroups, ATicksSweepOfASettledGroupEndsAsTheWholeOne)
{
  const TClassKinds Kinds;
  const auto& [Plain, Minimum, Share, Fallback] = Kinds;
  const struct
  {
    const char* Name;
    const TTrafficClassSettings& Settings;
    bool Sockets;
    uint32_t Seed;
    uint32_t MaxStepMs;
  } Cases[] = {{"plain, sockets", Plain, true, 11, 30},
               {"minimum, sockets", Minimum, true, 12, 60},
               {"share, no sockets", Share, false, 13, 40},
               {"fallback, sockets", Fallback, true, 14, 25},
               {"plain, no sockets", Plain, false, 15, 100}};
  constexpr uint64_t TickMs = 100;
  for (const auto& Case : Cases)
  {
    SCOPED_TRACE(Case.Name);
    TPacketMemoryCacheManagers Pools{0, 0};
    TManualClock Clock(1000);
    TSweptTunnel Whole(Pools, Case.Settings, Clock, Case.Sockets);
    TSweptTunnel Cut(Pools, Case.Settings, Clock, Case.Sockets);
    TBondingSweep WholeSweeper;
    TBondingSweep CutSweeper;
    std::mt19937 Random(Case.Seed);
    int32_t Settled = 0, Owed = 0, Wraps = 0;
    uint64_t Ms = 0;
    for (int32_t Step = 0; Step < 12000; ++Step)
    {
      const uint32_t Elapsed = 1 + Random() % Case.MaxStepMs;
      const bool Tick = (Ms + Elapsed) / TickMs != Ms / TickMs;
      Ms += Elapsed;
      Clock.Advance(Elapsed);
      const uint32_t Event = Random() % 4000;
      const uint32_t Value = Random();
      const uint32_t More = Random();
      for (TSweptTunnel* T : {&Whole, &Cut})
      {
        while (T->Group->ReadyClasses().Pop() != nullptr)
        {
        }
        const size_t I = Value % 2;
        if (Event < 2)
          ASSERT_TRUE(T->QueuePacket(Pools));
        else if (Event < 40)
          T->TakeAll(Pools);
        else if (Event < 44)
          T->States[I].CreditedBandwidthToWAN = int32_t(Value % 3 == 0 ? 0 : 1000 + Value % 90000);
        else if (Event < 48)
          T->States[I].ReceivingBandwidth = int32_t(Value % 2 == 0 ? 0 : Value % 400000);
        else if (Event < 50)
          T->States[I].CarriesData = !T->States[I].CarriesData;
        else if (Event < 52)
          T->Channels[I].Active = !T->Channels[I].Active;
        else if (Event < 54)
          T->States[I].Paced = !T->States[I].Paced;
        else if (!T->Sockets.empty() && Event < 80)
        {
          // Probes and answers written, sent, acknowledged: nothing wakes
          // the group.
          TKnownSocket& S = T->Sockets[I];
          S.Unsent = Value % 3 == 0 ? Value % 20000 : 0;
          S.HasPipe = More % 5 != 0;
          // Now and then a standing queue in the link: more in flight than
          // the link carries.
          S.InFlight = More % 3 == 0 ? 20000 + More % 400000 : More % 1500;
          S.MinimumRoundTripUs = 100 + More % 5000;
          S.Delivery = More % 4 == 0 ? More % 20000 : 0;
        }
      }
      for (TSweptTunnel* T : {&Whole, &Cut})
      {
        TBondingSweep& Sweeper = T == &Whole ? WholeSweeper : CutSweeper;
        Sweeper.Advance(Elapsed);
        if (Tick && T == &Whole)
          T->Group->WakeSweep();
        if (Tick && T == &Cut && T->Group->SweepQuiet)
        {
          ++Owed;
          if (Sweeper.SweepSettledGroup(*T->Group))
            ++Settled;
          else
            T->Group->WakeSweep();
        }
        Sweeper.Visit(*T->Group, Elapsed);
      }
      SCOPED_TRACE("step " + std::to_string(Step));
      ExpectSameSweepResult(Whole, Cut);
      ASSERT_EQ(Whole.Group->SweepQuiet, Cut.Group->SweepQuiet);
      ASSERT_EQ(WholeSweeper.MissedMs(*Whole.Group), CutSweeper.MissedMs(*Cut.Group));
      for (int32_t C = 0; C < Whole.Group->ClassCount(); ++C)
      {
        ASSERT_EQ(Whole.Group->ClassAt(C)->IdleCount, Cut.Group->ClassAt(C)->IdleCount);
        Wraps += Whole.Group->ClassAt(C)->IdleCount == 0 ? 1 : 0;
      }
      ASSERT_FALSE(HasFailure());
    }
    for (TSweptTunnel* T : {&Whole, &Cut})
      T->TakeAll(Pools);
    // The run must have met both ways often.
    EXPECT_GT(Settled, 200) << Owed;
    EXPECT_GT(Owed - Settled, 50) << Owed;
    EXPECT_GT(Wraps, 0);
  }
}

} // namespace
} // namespace corvalin
