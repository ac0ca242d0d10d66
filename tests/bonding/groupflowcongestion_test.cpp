// The tunnel group's services to the flow congestion manager and bulk
// bonding, against fakes of the two managers, and the tunnel setting the
// group copies for the interface notifications.
#include "bonding/connectedtunnelinterfacegroup.h"
#include "bonding/packetflowmanager.h"
#include "routingcore/packetpools.h"
#include "tests/bonding/bulkpacing.h"
#include "tests/bonding/enginepeers.h"
#include "tests/support/seededrandom.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <vector>

namespace corvalin
{
namespace
{

constexpr int32_t OwnTarget = 12;

// The manager's side: a bounded pool of entries and a bounded pending queue
// per registered tunnel.
struct TFakeCongestionManager : TFlowCongestionQueues
{
  void RegisterTunnel(int32_t TargetID, TConnectedTunnelInterfaceGroup* Group) override
  {
    Groups[TargetID] = Group;
    Pending[TargetID] = std::make_unique<TPointerQueue>(2, QueueBound);
  }
  void UnregisterTunnel(int32_t TargetID) override
  {
    Groups.erase(TargetID);
    Pending.erase(TargetID);
    Unregistered.push_back(TargetID);
  }
  TPointerQueue* FindPendingQueue(int32_t TargetID) override
  {
    auto it = Pending.find(TargetID);
    return it == Pending.end() ? nullptr : it->second.get();
  }
  TFlowCongestionEntry* AllocEntry() override
  {
    if (InUse == PoolBound)
      return nullptr;
    ++InUse;
    TFlowCongestionEntry& entry = Blocks.emplace_back();
    std::memset(&entry, 0, sizeof entry);
    return &entry;
  }
  void ReleaseEntry(TFlowCongestionEntry* Entry) override
  {
    --InUse;
    Released.push_back(Entry);
  }

  int32_t PoolBound = 8;
  int32_t QueueBound = 2;
  int32_t InUse = 0;
  std::map<int32_t, TConnectedTunnelInterfaceGroup*> Groups;
  std::map<int32_t, std::unique_ptr<TPointerQueue>> Pending;
  std::deque<TFlowCongestionEntry> Blocks;
  std::vector<TFlowCongestionEntry*> Released;
  std::vector<int32_t> Unregistered;
};

struct TFakeBulkConnections : TBulkConnectionLookup
{
  TBulkConnectionPacing* FindByToTunnelKey(const TFlowKey& Key) override
  {
    for (auto& [key, connection] : Connections)
      if (std::memcmp(&key, &Key, FlowKeyBytes) == 0)
        return &connection;
    return nullptr;
  }
  std::vector<std::pair<TFlowKey, test::TRecordingPacing>> Connections;
};

TFlowKey CongestionKey(uint8_t N, uint16_t Segment = 0)
{
  TFlowKey key{};
  key.SourceAddress[15] = N;
  key.DestinationAddress[15] = 200;
  key.Segment = Segment;
  key.Family = 4;
  key.Protocol = 6;
  key.SourcePort = 4000;
  key.DestinationPort = 80;
  return key;
}

struct GroupFlowCongestionTest : ::testing::Test
{
  TPacketMemoryCacheManagers Pools{4, 8};
  TFakeCongestionManager Manager;
  std::unique_ptr<TConnectedTunnelInterfaceGroup> Group =
      std::make_unique<TConnectedTunnelInterfaceGroup>(&Pools, OwnTarget, "hq", 100, 0, nullptr);
};

// Every one of the 56 bytes (key, hint words, tail) goes into a cleared
// entry with the two values, on the group's own tunnel's queue; the group
// leaves the manager when it goes.
TEST_F(GroupFlowCongestionTest, QueuedEntryCarriesTheWholeKeyRecordAndBothValues)
{
  TFlowKeyRecord record;
  auto* bytes = reinterpret_cast<uint8_t*>(&record);
  for (size_t i = 0; i < sizeof record; ++i)
    bytes[i] = uint8_t(i * 3 + 1);

  EXPECT_FALSE(Group->QueueFlowCongestion(record, 5, 6)) << "no manager attached";
  Group->AttachFlowCongestion(&Manager);
  ASSERT_EQ(Manager.Groups.count(OwnTarget), 1u);
  EXPECT_EQ(Manager.Groups[OwnTarget], Group.get());

  ASSERT_TRUE(Group->QueueFlowCongestion(record, 4294967295u, 16384));
  auto* entry = static_cast<TFlowCongestionEntry*>(Manager.Pending[OwnTarget]->Pop());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(std::memcmp(&entry->KeyRecord, &record, PacketKeyRecordBytes), 0);
  EXPECT_EQ(entry->FlowID, 0u);
  EXPECT_EQ(entry->Rate, 4294967295u);
  EXPECT_EQ(entry->Delay, 16384);
  EXPECT_EQ(entry->Spare, 0);

  Group.reset();
  EXPECT_EQ(Manager.Unregistered, std::vector<int32_t>{OwnTarget});
}

// Nothing is taken from the pool for a tunnel the manager does not know; a
// full pool refuses; an entry the bounded queue refuses goes back to the
// pool.
TEST_F(GroupFlowCongestionTest, RefusalsLeaveThePoolWhole)
{
  TFlowKeyRecord record{CongestionKey(1), 0};
  Group->AttachFlowCongestion(&Manager);

  Manager.UnregisterTunnel(OwnTarget);
  EXPECT_FALSE(Group->QueueFlowCongestion(record, 1, 1));
  EXPECT_EQ(Manager.InUse, 0);

  Manager.RegisterTunnel(OwnTarget, Group.get());
  EXPECT_TRUE(Group->QueueFlowCongestion(record, 1, 1));
  EXPECT_TRUE(Group->QueueFlowCongestion(record, 2, 2));
  EXPECT_FALSE(Group->QueueFlowCongestion(record, 3, 3)) << "the queue holds two";
  EXPECT_EQ(Manager.InUse, 2);
  ASSERT_EQ(Manager.Released.size(), 1u);
  EXPECT_EQ(Manager.Released[0]->Rate, 3u);

  Manager.QueueBound = 100;
  Manager.RegisterTunnel(OwnTarget, Group.get());
  Manager.PoolBound = 2;
  Manager.InUse = 2;
  EXPECT_FALSE(Group->QueueFlowCongestion(record, 4, 4));
  EXPECT_TRUE(Manager.Pending[OwnTarget]->IsEmpty());
}

// A connection takes a notice's values only when one of them differs from
// what it has, found by the 40 key bytes whatever the hint words say.
TEST_F(GroupFlowCongestionTest, NoticesReachTheirConnectionOnlyWhenTheyChangeSomething)
{
  TFakeBulkConnections connections;
  connections.Connections.push_back({CongestionKey(1), test::TRecordingPacing(1000, 20)});
  Group->SetBulkConnections(&connections);
  test::TRecordingPacing& connection = connections.Connections[0].second;

  struct TCase
  {
    const char* Name;
    uint8_t Key;
    uint32_t Rate;
    uint16_t Delay;
    int Stores;
    uint32_t RateAfter;
    uint16_t DelayAfter;
  };
  const TCase cases[] = {
      {"both as they are", 1, 1000, 20, 0, 1000, 20}, {"rate differs", 1, 800, 20, 1, 800, 20},
      {"delay differs", 1, 800, 35, 2, 800, 35},      {"both differ", 1, 64, 0, 3, 64, 0},
      {"no such connection", 2, 5, 5, 3, 64, 0},
  };
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.Name);
    TFlowCongestionEntry notice{};
    notice.KeyRecord.Key = CongestionKey(c.Key);
    notice.KeyRecord.Key.FlowHintBucket = 77;
    notice.KeyRecord.Key.FlowHintSize = 1024;
    notice.Rate = c.Rate;
    notice.Delay = c.Delay;
    TFlowCongestionEntry* list[] = {&notice, nullptr};
    Group->ApplyFlowCongestion(list);
    EXPECT_EQ(connection.Stores, c.Stores);
    EXPECT_EQ(connection.Rate, c.RateAfter);
    EXPECT_EQ(connection.Delay, c.DelayAfter);
  }
}

struct GroupFlowLookupTest : GroupFlowCongestionTest
{
  std::atomic<uint32_t> Tick{100};
  TSeededRandom Random;
  TPacketFlowManager Flows{nullptr, &Tick, TPacketFlowManager::DefaultMaxFlows, &Random};

  TPacketFlow* Add(uint8_t N, int32_t Target, uint8_t Origin)
  {
    TPacketFlow* flow = Flows.AllocFlowRecord();
    flow->Key = CongestionKey(N);
    flow->ReverseFlow = nullptr;
    flow->Group = nullptr;
    flow->Target = Target;
    flow->Direction = Origin;
    EXPECT_FALSE(Flows.AddFlow(flow));
    return flow;
  }
};

TEST_F(GroupFlowLookupTest, FlowInfoOfKnownFlowsAndRefusals)
{
  Add(1, 31, 3);
  Add(2, -1, 2);
  struct TCase
  {
    const char* Name;
    TFlowKey Key;
    bool Found;
    int32_t Target;
    uint8_t Origin;
  };
  const TCase cases[] = {
      {"local flow", CongestionKey(1), true, 31, 3},
      {"a VLAN key finds the flow of segment 0", CongestionKey(1, 9), true, 31, 3},
      {"routed nowhere", CongestionKey(2), false, -1, 2},
      {"unknown flow", CongestionKey(3), false, 0, 0},
  };
  {
    TFlowKey key = CongestionKey(1);
    int32_t target = 0;
    uint8_t origin = 0;
    EXPECT_FALSE(Group->LookupFlowInfo(key, target, origin)) << "no flow table";
  }
  Group->SetFlowTable(&Flows);
  for (const TCase& c : cases)
  {
    SCOPED_TRACE(c.Name);
    TFlowKey key = c.Key;
    int32_t target = 0;
    uint8_t origin = 0;
    EXPECT_EQ(Group->LookupFlowInfo(key, target, origin), c.Found);
    EXPECT_EQ(target, c.Target);
    EXPECT_EQ(origin, c.Origin);
  }
}

// The lookup is a touch: a flow looked up keeps its place in the recent
// cache where one left alone moves on to the table.
TEST_F(GroupFlowLookupTest, LookupKeepsTheFlowFresh)
{
  TPacketFlow* looked = Add(1, 31, 3);
  TPacketFlow* left = Add(2, 31, 3);
  Group->SetFlowTable(&Flows);
  Tick += 8;
  TFlowKey key = CongestionKey(1);
  int32_t target = 0;
  uint8_t origin = 0;
  ASSERT_TRUE(Group->LookupFlowInfo(key, target, origin));
  Tick += TPacketFlowManager::RecentTicks - 8;
  Flows.ExpireFlows();
  EXPECT_TRUE(Flows.InRecent(looked));
  EXPECT_FALSE(Flows.InRecent(left));
}

// The route flags byte (master, push and accept routes) is what the group
// copies; a change shows at the next synchronisation and only there.
TEST(GroupTunnelSetting, RouteFlagsAreCopiedAtEachSynchronisation)
{
  test::TTunnelFixture fixture;
  TTunnel& tunnel = fixture.AddTunnel("hq");
  TPacketMemoryCacheManagers pools{4, 8};
  TConnectedTunnelInterfaceGroup group(&pools, 1, "hq", 100, 0, nullptr);
  EXPECT_FALSE(group.SyncTunnelSetting()) << "no tunnel";
  group.SetTunnel(&tunnel);
  group.SyncTunnelSetting();
  EXPECT_EQ(group.NotificationFlags(), tunnel.GetRouteFlags());
  tunnel.SetPushRoutes(true);
  EXPECT_NE(group.NotificationFlags(), tunnel.GetRouteFlags());
  EXPECT_TRUE(group.SyncTunnelSetting());
  EXPECT_EQ(group.NotificationFlags() & 0xC0, 0x80);
  EXPECT_FALSE(group.SyncTunnelSetting());
  tunnel.SetAcceptRoutes(true);
  tunnel.SetPushRoutes(false);
  EXPECT_TRUE(group.SyncTunnelSetting());
  EXPECT_EQ(group.NotificationFlags() & 0xC0, 0x40);
}

// The engine hands the flags to the routing core's group when the group is
// made and when its target comes up again.
TEST(GroupTunnelSetting, TheEngineHandsTheFlagsOnWhenTheTargetComesUp)
{
  test::TEnginePeers peers(pmNone, 1);
  TEngineTunnelGroup* group = peers.A.Group();
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->Joined().NotificationFlags, peers.HubTunnel.GetRouteFlags());
  peers.HubTunnel.SetPushRoutes(true);
  peers.HubTunnel.SetAcceptRoutes(true);
  peers.A.Engine.TargetUp(group->Joined());
  EXPECT_EQ(group->Joined().NotificationFlags & 0xC0, 0xC0);
  EXPECT_EQ(group->Bonding().NotificationFlags(), group->Joined().NotificationFlags);
}

} // namespace
} // namespace corvalin
