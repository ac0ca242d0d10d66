#include "bonding/connectedtunnelinterface.h"
#include "bonding/connectedtunnelinterfacegroup.h"
#include "bonding/packetflow.h"
#include "routingcore/packetbuffer.h"
#include "routingcore/packetpools.h"

#include "foundation/randomgenerator.h"
#include "tests/support/manualclock.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace corvalin
{
namespace
{

struct TFakeClasses : TTrafficClassSource
{
  std::vector<TTrafficClassSettings> Items;
  uint32_t Counter = 1;
  bool Busy = false;
  bool TryLockFirst() override { return !Busy; }
  void Unlock() override {}
  uint32_t ChangeCounter() const override { return Counter; }
  int32_t Count() const override { return static_cast<int32_t>(Items.size()); }
  const TTrafficClassSettings& Item(int32_t Index) const override
  {
    return Items[static_cast<size_t>(Index)];
  }
  TTrafficClassSettings& Add(int32_t ID, bool Moderate = false)
  {
    Items.emplace_back();
    Items.back().ClassID = ID;
    Items.back().Name = "Class" + std::to_string(ID);
    Items.back().ModerateQueue = Moderate;
    ++Counter;
    return Items.back();
  }
};

struct TCounter : TTrafficCounter
{
  std::vector<int64_t> Calls;
  void CountTraffic(int32_t Source, int32_t Destination, int64_t WithOverhead, int64_t Bytes,
                    int64_t Packets) override
  {
    Calls.insert(Calls.end(), {Source, Destination, WithOverhead, Bytes, Packets});
  }
};

struct TBulkTaker : TBulkBondingOffer
{
  int Taken = 0;
  bool OfferPacket(TPacketFlow*, TPacketBuffer*, TTrafficClassStatistics* Statistics) override
  {
    ++Taken;
    return Statistics != nullptr;
  }
};

struct TrafficClassTest : ::testing::Test
{
  TPacketMemoryCacheManagers Pools{4, 8};
  TFakeClasses Classes;
  std::deque<TPacketFlow> Flows;

  TPacketFlow* Flow(int32_t ClassID)
  {
    Flows.emplace_back();
    TPacketFlow& f = Flows.back();
    f = TPacketFlow{};
    f.TrafficClassID = ClassID;
    f.Direction = 1;
    f.AccountingSource = 7;
    f.AccountingDestination = 9;
    return &f;
  }
  TPacketBuffer* Packet(uint32_t Size)
  {
    TPacketBuffer* p = Pools.AllocPacket(Size, 0);
    p->Size = Size;
    return p;
  }
};

TEST(WREDDropLevel, SharesAndLevels)
{
  struct TCase
  {
    int32_t Fill, Min, Range;
    uint64_t FlowBytes;
    uint32_t Flows, Queued, Size;
    int32_t Level;
  };
  const TCase cases[] = {
      {45, 40, 60, 1500, 1, 50000, 1500, 8},       // alone: 5 x 100 / 60 = 8
      {99, 40, 60, 1500, 1, 50000, 1500, 98},      // top of the range
      {40, 40, 60, 1500, 1, 50000, 1500, 0},       // at the threshold nothing drops
      {70, 40, 60, 1000, 2, 1000, 1000, 50},       // equal share: c = 100
      {70, 40, 60, 500, 2, 1000, 500, 25},         // half the other flow's bytes: c = 50
      {70, 40, 60, 1, 2, 100000, 1, 0},            // a tiny share is weighed at least 1: 50 x 1 / 100
      {70, 40, 60, 100000, 2, 1000, 100000, 5000}, // a hundred times the others: c = 10000
      {70, 40, 60, 2000, 3, 1000, 1000, 5000},     // no other bytes queued: c = 10000
  };
  for (const auto& c : cases)
    EXPECT_EQ(WREDDropLevel(c.Fill, c.Min, c.Range, c.FlowBytes, c.Flows, c.Queued, c.Size), c.Level)
        << c.Fill << " " << c.FlowBytes;
}

TEST_F(TrafficClassTest, MetaClassesAndConfiguredClassesFollowTheConfiguration)
{
  Classes.Add(10, true).MaxCost = 7;
  Classes.Add(11);
  TConnectedTunnelInterfaceGroup group(&Pools, 3, "T", 20, 0, &Classes);
  ASSERT_EQ(group.ClassCount(), 4);
  TTrafficClassRecord* meta = group.FindClass(MetaNormalClass);
  EXPECT_EQ(meta->Settings.Name, "MetaNormal");
  EXPECT_EQ(meta->Settings.MinBandwidthPercent, 33u);
  EXPECT_EQ(meta->Lan.MaxBytes(), 32768000u);
  EXPECT_EQ(meta->Lan.MinThreshold(), 100);
  EXPECT_EQ(meta->Statistics, nullptr);
  EXPECT_EQ(meta->Heap.Criteria[0], opCost);
  TTrafficClassRecord* c10 = group.FindClass(10);
  EXPECT_EQ(c10->Lan.MinThreshold(), 40);
  EXPECT_EQ(c10->Lan.MaxBytes(), 42949672u);
  EXPECT_EQ(c10->Settings.MaxCost, 7);
  EXPECT_EQ(c10->Lan.EstimatedRate(), 2000); // 20 Mbit/s x 1000 / 10
  ASSERT_NE(c10->Statistics, nullptr);
  // Unchanged counter: nothing happens, even to a changed item.
  Classes.Items[0].MaxCost = 50;
  group.SyncTrafficClasses();
  EXPECT_EQ(c10->Settings.MaxCost, 7);
  // A busy configuration defers the synchronisation to the next call.
  ++Classes.Counter;
  Classes.Busy = true;
  group.SyncTrafficClasses();
  EXPECT_EQ(c10->Settings.MaxCost, 7);
  Classes.Busy = false;
  group.SyncTrafficClasses();
  EXPECT_EQ(c10->Settings.MaxCost, 50);
}

TEST_F(TrafficClassTest, DeletedClassStaysWhileItHoldsPackets)
{
  Classes.Add(10);
  TConnectedTunnelInterfaceGroup group(&Pools, 3, "T", 20, 0, &Classes);
  ASSERT_TRUE(group.EnqueuePacket(Flow(10), Packet(100)));
  Classes.Items.clear();
  ++Classes.Counter;
  group.SyncTrafficClasses();
  ASSERT_NE(group.FindClass(10), nullptr);
  EXPECT_TRUE(group.FindClass(10)->Stale);
  group.SyncTrafficClasses(); // same counter: no new look
  TPacketBuffer* p = group.FindClass(10)->Lan.Pop();
  Pools.FreePacket(p, 0);
  ++Classes.Counter;
  group.SyncTrafficClasses();
  EXPECT_EQ(group.FindClass(10), nullptr);
  EXPECT_EQ(group.ClassCount(), 2);
  EXPECT_NE(group.FindStatistics(10), nullptr); // kept with the group
  EXPECT_EQ(group.ReadyClasses().Count(), 0);
}

TEST_F(TrafficClassTest, AdmissionWithoutModerateQueueStopsAtAFullQueue)
{
  TManualClock clock;
  Classes.Add(10, false);
  TCounter counter;
  TConnectedTunnelInterfaceGroup group(&Pools, 3, "T", 0, 0, &Classes);
  group.SetTrafficCounter(&counter);
  group.FindClass(10)->Lan.SetClock(&clock);
  TPacketFlow* f = Flow(10);
  int admitted = 0;
  for (int i = 0; i < 400; ++i)
  {
    clock.Advance(10);
    TPacketBuffer* p = Packet(1000);
    if (group.EnqueuePacket(f, p))
      ++admitted;
    else
    {
      Pools.FreePacket(p, 0);
      break;
    }
  }
  // Every packet went in until the averaged fill of the 164070-byte limit
  // reached 100 %; then the first refusal.
  EXPECT_GE(admitted, 164);
  EXPECT_LT(admitted, 400);
  EXPECT_GE(group.FindClass(10)->Lan.AveragedFill(), 100);
  EXPECT_EQ(group.FindClass(10)->Lan.FlowBytes(f), uint64_t(admitted) * 1000);
  ASSERT_GE(counter.Calls.size(), 5u);
  EXPECT_EQ(counter.Calls[0], 7);
  EXPECT_EQ(counter.Calls[2], 1040);
  EXPECT_EQ(counter.Calls[3], 1000);
  EXPECT_EQ(counter.Calls[4], 1);
}

// A queue that stands above its limit (its output fell with a channel's
// capacity) refuses a flow one packet, then takes the flow's packets until it
// could have sent what it held; a burst of losses would cost a TCP sender its
// timeout. Another flow is not spared by the first one's loss.
TEST_F(TrafficClassTest, AFullQueueRefusesAFlowOnePacketPerDrainTime)
{
  TManualClock clock;
  Classes.Add(10, false);
  TConnectedTunnelInterfaceGroup group(&Pools, 3, "T", 0, 0, &Classes);
  TTrafficClassRecord& c = *group.FindClass(10);
  c.Lan.SetClock(&clock);
  const auto offer = [&](TPacketFlow* F)
  {
    TPacketBuffer* p = Packet(1000);
    if (group.EnqueuePacket(F, p))
      return true;
    Pools.FreePacket(p, 0);
    return false;
  };
  TPacketFlow* f = Flow(10);
  TPacketFlow* g = Flow(10);
  for (int i = 0; offer(f); ++i)
  {
    ASSERT_LT(i, 400);
    clock.Advance(10);
  }
  // Nothing leaves the queue: its drain time is past the upper bound.
  EXPECT_EQ(RefusalSpacingMs(c.Lan), MaxRefusalSpacingMs);
  EXPECT_FALSE(offer(g));
  std::vector<int64_t> refusedAt;
  for (int64_t t = 10; t <= 2500; t += 10)
  {
    clock.Advance(10);
    if (!offer(f))
      refusedAt.push_back(t);
  }
  EXPECT_EQ(refusedAt, (std::vector<int64_t>{1000, 2000}));
  EXPECT_GE(c.Lan.AveragedFill(), 100);
}

TEST(RefusalSpacing, FollowsTheQueuesDrainTime)
{
  struct TCase
  {
    int32_t RateKBit;
    uint32_t QueuedBytes;
    int64_t Spacing;
  };
  // 8000 KBit/s: 1000 bytes per ms.
  const TCase cases[] = {
      {8000, 200000, 200},   // the drain time
      {8000, 10000, 25},     // not below the lower bound
      {8000, 5000000, 1000}, // nor above the upper one
      {0, 200000, 1000},     // a queue that sends nothing
  };
  for (const auto& k : cases)
  {
    TDynamicWREDPacketQueue q(k.RateKBit, 100, 100, 42949672, 250);
    q.AddEnqueuedBytes(k.QueuedBytes);
    EXPECT_EQ(RefusalSpacingMs(q), k.Spacing) << k.RateKBit << " " << k.QueuedBytes;
  }
}

TEST_F(TrafficClassTest, UnknownClassIsRefusedAndBulkBondingTakesItsFlows)
{
  Classes.Add(10);
  TConnectedTunnelInterfaceGroup group(&Pools, 3, "T", 20, 0, &Classes);
  TPacketBuffer* p = Packet(100);
  EXPECT_FALSE(group.EnqueuePacket(Flow(99), p));
  TBulkTaker bulk;
  group.SetBulkBonding(&bulk);
  TPacketFlow* f = Flow(10);
  f->BulkState = 1;
  EXPECT_TRUE(group.EnqueuePacket(f, p)); // taken: the class queue stays empty
  EXPECT_TRUE(group.FindClass(10)->Lan.IsEmpty());
  f->Direction = 2; // never for origin 2
  EXPECT_TRUE(group.EnqueuePacket(f, p));
  EXPECT_EQ(bulk.Taken, 1);
  EXPECT_FALSE(group.FindClass(10)->Lan.IsEmpty());
}

TEST_F(TrafficClassTest, ClassBecomesReadyWhenItsCreditCoversTheHeadPacket)
{
  Classes.Add(10);
  TConnectedTunnelInterfaceGroup group(&Pools, 3, "T", 20, 0, &Classes);
  TTrafficClassRecord* c = group.FindClass(10);
  c->Credit = 999;
  ASSERT_TRUE(group.EnqueuePacket(Flow(10), Packet(1000)));
  EXPECT_EQ(group.ReadyClasses().Count(), 0);
  c->Credit = 1000;
  ASSERT_TRUE(group.EnqueuePacket(Flow(10), Packet(1000)));
  ASSERT_TRUE(group.EnqueuePacket(Flow(10), Packet(1000)));
  EXPECT_EQ(group.ReadyClasses().Count(), 1); // once
  EXPECT_EQ(group.ReadyClasses().Pop(), c);
}

TEST_F(TrafficClassTest, ChannelTestsAndTheFallbackCreditBoundary)
{
  Classes.Add(10).MaxCost = 5;
  TConnectedTunnelInterfaceGroup group(&Pools, 3, "T", 20, 0, &Classes);
  TTunnelChannelState state;
  state.Cost = 9;
  state.CreditedBandwidthToWAN = 1000;
  state.AverageLatency = 30;
  state.LatestLatency = 30;
  state.LinkStability = 5;
  TConnectedTunnelInterface channel(&state, nullptr);
  channel.Active = true;
  group.AddChannel(&channel);
  TTrafficClassRecord& c = *group.FindClass(10);
  EXPECT_FALSE(channel.IsUsableForTrafficClass(c)); // cost 9 above 5
  c.Fallback = true;
  channel.Credit = 1546;
  EXPECT_TRUE(channel.AcceptsTrafficClass(c));
  channel.Credit = 1545;
  EXPECT_FALSE(channel.AcceptsTrafficClass(c));
  // The other tests one at a time.
  c.Fallback = false;
  c.Settings.MaxCost = 9;
  EXPECT_TRUE(channel.IsUsableForTrafficClass(c));
  c.Settings.RequiredLinkStability = 6;
  EXPECT_FALSE(channel.IsUsableForTrafficClass(c));
  c.Settings.RequiredLinkStability = 5;
  c.Settings.MaxBondingLatency = -1; // 30 > smallest active latency 30 - 1
  EXPECT_FALSE(channel.IsUsableForTrafficClass(c));
  c.Settings.MaxBondingLatency = 0;
  EXPECT_TRUE(channel.IsUsableForTrafficClass(c));
  c.Settings.ExcludedChannels.push_back(&state);
  EXPECT_FALSE(channel.IsUsableForTrafficClass(c));
  // A channel that goes leaves every heap and is marked dropped.
  c.Settings.ExcludedChannels.clear();
  c.Heap.PushChannel(&channel);
  group.RemoveChannel(&channel, 42);
  EXPECT_FALSE(c.Heap.Contains(&channel));
  EXPECT_TRUE(channel.Dropped);
  EXPECT_EQ(channel.DropTick, 42);
  EXPECT_EQ(group.Totals().SmallestActiveLatency, 50000);
}

// At a fill of 45 % with the threshold at 40 % a lone flow's drop level is 8:
// a draw of 8 drops the packet, a draw of 9 admits it.
TEST(WREDDropLevel, TheDrawDecidesAtTheLevel)
{
  auto draw = [](uint32_t State)
  {
    SetRandomState(State);
    return NextRandomInRange(1, 100);
  };
  uint32_t eight = 0, nine = 0;
  for (uint32_t s = 1; (eight == 0 || nine == 0) && s < 10000000; ++s)
  {
    const uint32_t r = draw(s);
    if (r == 8 && eight == 0)
      eight = s;
    if (r == 9 && nine == 0)
      nine = s;
  }
  ASSERT_NE(eight, 0u);
  ASSERT_NE(nine, 0u);
  const int32_t level = WREDDropLevel(45, 40, 60, 1500, 1, 1500, 1500);
  EXPECT_FALSE(int32_t(draw(eight)) > level);
  EXPECT_TRUE(int32_t(draw(nine)) > level);
  SetRandomState(InitialRandomState);
}

} // namespace
} // namespace corvalin
