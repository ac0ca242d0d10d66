// Classification of new flows into the configured QoS classes of their tunnel
// group: configured classes and compiled rules feeding the group, the default
// class, the bulk-bonding decision, the flow log line and reclassification
// once a class is gone.
#include "bonding/configuredtrafficclasses.h"
#include "bonding/connectedtunnelinterface.h"
#include "bonding/flowclassification.h"
#include "routingcore/packetpools.h"
#include "tests/support/capturelog.h"
#include "tunnels/trafficclasses.h"
#include "tunnels/trafficrules.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvalin::test
{

namespace
{

// Checks how a new flow gets its class and its bulk state. The tests change the configured classes
// and rules, let the group copy the classes with SyncTrafficClasses, compile the rules with
// RefreshTrafficRules, and then hand ClassifyFlow a flow and a packet. The outcome is read from
// the returned class record, from TrafficClassID and BulkState in the flow, and from the rule
// number. A changed class setting reaches the group only through a sync, so each test syncs after
// its last change.
struct FlowClassification : ::testing::Test
{
  FlowClassification()
  {
    // The order of adding matters: the tests expect ID 2 for Default and ID 3 for voice.
    Classes.AddNewItem("Default", true);
    Classes.AddNewItem("voice", true);
    auto* Sip = static_cast<TTrafficRuleCollectionItem*>(Rules.AddNewItem("sip", true));
    // The rule looks at the protocol alone, so a UDP packet matches whatever its ports are, and
    // TCP falls through to the default class.
    Sip->SetIPProtocolKind(cpUDP);
    Sip->GetTargetClass()->SetText("voice");
  }
  ~FlowClassification() override
  {
    // Runs before the members are destroyed, so Pools is still there to take the packets back.
    for (auto* p : Taken)
      Pools.FreePacket(p, 0);
  }
  // Precondition: voice is still configured, as the result of FindItem is dereferenced unchecked.
  TTunnelTrafficClassCollectionItem& Voice()
  {
    return *static_cast<TTunnelTrafficClassCollectionItem*>(Classes.FindItem("voice"));
  }
  // An IPv4 (or IPv6) packet of Protocol with ports 40000 -> 5060; a TCP
  // one carries TCPFlags (a client's first SYN unless told).
  TPacketBuffer* Packet(uint8_t Protocol, bool IPv6 = false, uint8_t TCPFlags = 0x02)
  {
    TPacketBuffer* p = Pools.AllocPacket(200, 1);
    Taken.push_back(p);
    // 160 bytes cover the longest packet built here, 28 in front of L3 plus 40 of IPv6 header plus
    // 20 of L4, which makes 88. Fields not set below therefore read as zero.
    std::memset(p->Data(), 0, 160);
    p->L3 = p->Data() + 28;
    const uint32_t Header = IPv6 ? 40 : 20;
    if (IPv6)
    {
      // Version 6, then the next header, then the last byte of each address: ::1 to ::2.
      p->L3[0] = 0x60;
      p->L3[6] = Protocol;
      p->L3[23] = 1;
      p->L3[39] = 2;
    }
    else
    {
      p->L3[0] = 0x45;
      p->L3[9] = Protocol;
      p->L3[12] = 10;
      p->L3[15] = 1;
      p->L3[16] = 10;
      p->L3[19] = 2;
    }
    p->L4 = p->L3 + Header;
    // Ports go in network byte order: 40000 is 0x9C40, so 0x9C comes first, then 0x40.
    p->L4[0] = 40000 >> 8;
    p->L4[1] = 40000 & 0xFF;
    p->L4[2] = 5060 >> 8;
    p->L4[3] = 5060 & 0xFF;
    if (Protocol == 6)
    {
      // Data offset of five words: a 20-byte TCP header without options.
      p->L4[12] = 0x50;
      p->L4[13] = TCPFlags;
    }
    // Counted from L3, so 40 for IPv4 and 60 for IPv6. UDP gets the same 20 bytes, its 8-byte
    // header and 12 zero bytes of payload.
    p->Size = Header + 20;
    return p;
  }
  TPacketFlow NewFlow(uint8_t Protocol, bool IPv6 = false)
  {
    TPacketFlow Flow;
    // Leaves BulkState at 0, which means undecided, and ReverseFlow null.
    std::memset(static_cast<void*>(&Flow), 0, sizeof(Flow));
    Flow.Key.Family = IPv6 ? 6 : 4;
    Flow.Key.Protocol = Protocol;
    // -1 stands for no class yet; the zero from the memset would read as an ID.
    Flow.TrafficClassID = -1;
    Flow.Group = &Group;
    Flow.SourceHost = Hosts.GetHostStats(TIPv4orV6Address{}, 100, hrSource, IPv6, 0);
    return Flow;
  }

  // Declaration order counts from here: Rules and Source refer to Classes, and Group to Pools and
  // Source, so each must be built after what it uses and destroyed before it.
  TTunnelTrafficClassCollection Classes{nullptr};
  TTrafficRuleCollection Rules{Classes};
  TConfiguredTrafficClasses Source{Classes};
  TPacketMemoryCacheManagers Pools{4, 8};
  TConnectedTunnelInterfaceGroup Group{&Pools, 3, "branch", 20, 0, &Source};
  THostStatistics Hosts{1024, 0};
  std::vector<TPacketBuffer*> Taken;
};

} // namespace

TEST_F(FlowClassification, ConfiguredClassesAndRulesSortNewFlows)
{
  Voice().SetMaxCost(7);
  Voice().SetMinBandwidth("25%");
  Group.SyncTrafficClasses();
  ASSERT_TRUE(RefreshTrafficRules(Group, Rules));
  EXPECT_EQ(Group.TrafficRules.Count, 1);
  EXPECT_EQ(Group.TrafficRules.DefaultClassID, 2);
  ASSERT_NE(Group.FindClass(3), nullptr);
  EXPECT_EQ(Group.FindClass(3)->Settings.Name, "voice");
  EXPECT_EQ(Group.FindClass(3)->Settings.MaxCost, 7);
  EXPECT_EQ(Group.FindClass(3)->Settings.MinBandwidthPercent, 25u);

  TPacketFlow Udp = NewFlow(17);
  // 99 is no result of the walk, so it shows whether ClassifyFlow wrote the number at all: 0 is
  // the index of the matching rule, -1 means the default class was taken.
  int32_t RuleNo = 99;
  EXPECT_EQ(ClassifyFlow(Udp, *Packet(17), Hosts, 1, &RuleNo), Group.FindClass(3));
  EXPECT_EQ(Udp.TrafficClassID, 3);
  EXPECT_EQ(RuleNo, 0);
  TPacketFlow Tcp = NewFlow(6);
  EXPECT_EQ(ClassifyFlow(Tcp, *Packet(6), Hosts, 1, &RuleNo), Group.FindClass(2));
  EXPECT_EQ(RuleNo, -1);
  // A classified flow keeps its class without a new walk.
  RuleNo = 99;
  // The packet is TCP on purpose: a new walk would miss the UDP rule and give class 2, so getting
  // class 3 proves the stored ID was used.
  EXPECT_EQ(ClassifyFlow(Udp, *Packet(6), Hosts, 2, &RuleNo), Group.FindClass(3));
  EXPECT_EQ(RuleNo, 99);
  // No group: no class.
  TPacketFlow Lost = NewFlow(17);
  Lost.Group = nullptr;
  EXPECT_EQ(ClassifyFlow(Lost, *Packet(17), Hosts, 1), nullptr);
}

TEST_F(FlowClassification, FlowsOfARemovedClassPickAClassAgain)
{
  Group.SyncTrafficClasses();
  RefreshTrafficRules(Group, Rules);
  TPacketFlow Udp = NewFlow(17);
  ASSERT_EQ(ClassifyFlow(Udp, *Packet(17), Hosts, 1)->ClassID, 3);
  // The rule sip stays configured but loses its target, so the next compilation reports it and
  // leaves it out, and the count drops to 0.
  Classes.DeleteItem("voice", true);
  Group.SyncTrafficClasses();
  {
    TCaptureLog Log;
    ASSERT_TRUE(RefreshTrafficRules(Group, Rules));
    EXPECT_TRUE(Log.Contains("The QoS rule with the name sip does not have a target QoS class set"));
  }
  EXPECT_EQ(Group.FindClass(3), nullptr);
  EXPECT_EQ(Group.TrafficRules.Count, 0);
  // The flow still carries ID 3, which the group no longer knows. With no rule left, the new walk
  // ends at the default class.
  EXPECT_EQ(ClassifyFlow(Udp, *Packet(17), Hosts, 2)->ClassID, 2);
  EXPECT_EQ(Udp.TrafficClassID, 2);
  // Nothing changed since: no recompilation.
  TCaptureLog Quiet;
  // The result is true even when there was nothing to do, so the missing log line is what shows
  // that sip was not compiled again.
  EXPECT_TRUE(RefreshTrafficRules(Group, Rules));
  EXPECT_TRUE(Quiet.Entries().empty());
}

TEST_F(FlowClassification, WithoutAnyClassTheFlowHasNone)
{
  TTunnelTrafficClassCollection NoClasses(nullptr);
  TTrafficRuleCollection NoRules(NoClasses);
  TConfiguredTrafficClasses Empty(NoClasses);
  TConnectedTunnelInterfaceGroup Bare(&Pools, 4, "bare", 20, 0, &Empty);
  RefreshTrafficRules(Bare, NoRules);
  EXPECT_EQ(Bare.TrafficRules.DefaultClassID, -1);
  TPacketFlow Flow = NewFlow(17);
  Flow.Group = &Bare;
  TCaptureLog Log;
  EXPECT_EQ(ClassifyFlow(Flow, *Packet(17), Hosts, 1), nullptr);
  EXPECT_TRUE(Log.Contains("DefaultTraffiClassID is -1"));
  EXPECT_EQ(Flow.TrafficClassID, -1);
}

TEST_F(FlowClassification, BulkBondingOnlyForIPv4TCPToCapablePeers)
{
  struct TCase
  {
    const char* Name;
    TWANOptimizer Optimizer;
    uint8_t Protocol;
    bool IPv6;
    int32_t PeerVersion;
    bool HasReverse;
    int32_t CreditLimit;
    // 1 lets the flow be split, 2 refuses it for good, and 0 leaves it undecided.
    uint8_t Expected;
    uint8_t TCPFlags = 0x02;
  };
  // Every later row differs from the first in one field, so a wrong result points at that
  // condition. The flags 0x12 show that a set SYN bit is not enough: with ACK beside it the flow
  // is refused.
  const TCase Cases[] = {
      {"IPv4 TCP", woTCPOptimization, 6, false, 6, false, 10, 1},
      {"no optimiser", woNone, 6, false, 6, false, 10, 2},
      {"UDP", woTCPOptimization, 17, false, 6, false, 10, 2},
      {"IPv6 TCP", woTCPOptimization, 6, true, 6, false, 10, 2},
      {"peer version 5", woTCPOptimization, 6, false, 5, false, 10, 2},
      {"host refused", woTCPOptimization, 6, false, 6, false, 0, 2},
      {"reverse flow", woTCPOptimization, 6, false, 6, true, 10, 0},
      // A connection met after its start: no split socket knows its
      // sequence numbers.
      {"TCP met midway", woTCPOptimization, 6, false, 6, false, 10, 2, 0x10},
      {"SYN-ACK first", woTCPOptimization, 6, false, 6, false, 10, 2, 0x12},
      {"reset first", woTCPOptimization, 6, false, 6, false, 10, 2, 0x04},
  };
  // Without this rule the TCP rows would land in Default, whose optimiser the loop does not set.
  auto* Rule = static_cast<TTrafficRuleCollectionItem*>(Rules.AddNewItem("tcp", true));
  Rule->SetIPProtocolKind(cpTCP);
  Rule->GetTargetClass()->SetText("voice");
  for (const TCase& Case : Cases)
  {
    // The group and host records live on through all rows, so each pass sets the optimiser, peer
    // version and credit limit again.
    Voice().SetWANOptimization(Case.Optimizer);
    Group.SyncTrafficClasses();
    RefreshTrafficRules(Group, Rules);
    Group.PeerProtocolVersion = Case.PeerVersion;
    Hosts.SetWANOptimizerCreditLimit(Case.CreditLimit);
    TPacketFlow Flow = NewFlow(Case.Protocol, Case.IPv6);
    // Declared outside the condition so that it outlives the pointer Flow may hold to it.
    TPacketFlow Other = NewFlow(Case.Protocol, Case.IPv6);
    if (Case.HasReverse)
      Flow.ReverseFlow = &Other;
    ASSERT_NE(ClassifyFlow(Flow, *Packet(Case.Protocol, Case.IPv6, Case.TCPFlags), Hosts, 1), nullptr)
        << Case.Name;
    EXPECT_EQ(Flow.BulkState, Case.Expected) << Case.Name;
  }
}

TEST_F(FlowClassification, AFlowWhoseFirstSYNFoundNoClassIsSplitFromTheNextSYN)
{
  // No rule matches TCP in this test, so Default is the class that has to ask for splitting.
  static_cast<TTunnelTrafficClassCollectionItem*>(Classes.FindItem("Default"))
      ->SetWANOptimization(woTCPOptimization);
  // Another thread holds the classes while the group is made, so the group
  // starts without them (it never waits for that lock).
  std::mutex M;
  std::condition_variable Changed;
  bool Held = false, Done = false;
  std::thread Holder(
      [&]
      {
        Classes.GetLock().Acquire();
        {
          std::unique_lock<std::mutex> Lock(M);
          // Set only after the class lock is taken, so whoever sees Held knows the lock is in use.
          Held = true;
          Changed.notify_all();
          // Waiting gives up M but keeps the class lock, which lets the main thread go on while
          // the classes stay locked.
          Changed.wait(Lock, [&] { return Done; });
        }
        Classes.GetLock().Release();
      });
  std::unique_ptr<TConnectedTunnelInterfaceGroup> Late;
  {
    std::unique_lock<std::mutex> Lock(M);
    Changed.wait(Lock, [&] { return Held; });
    // Built while M is held too: a constructor that waited for the class lock would hang here, as
    // Holder needs M to wake up and release it.
    Late = std::make_unique<TConnectedTunnelInterfaceGroup>(&Pools, 5, "late", 20, 0, &Source);
    Done = true;
    Changed.notify_all();
  }
  // After the join the class lock is free again for the calls below.
  Holder.join();
  ASSERT_TRUE(RefreshTrafficRules(*Late, Rules));
  ASSERT_EQ(Late->FindClass(Late->TrafficRules.DefaultClassID), nullptr);

  TPacketFlow Flow = NewFlow(6);
  Flow.Group = Late.get();
  {
    TCaptureLog Log;
    EXPECT_EQ(ClassifyFlow(Flow, *Packet(6), Hosts, 1), nullptr);
  }
  // Without a class nothing is decided, which keeps the choice open for the next SYN.
  EXPECT_EQ(Flow.BulkState, 0);
  // The group's next tick takes the classes; the client's SYN comes again.
  Late->SyncTrafficClasses();
  TTrafficClassRecord* Class = ClassifyFlow(Flow, *Packet(6), Hosts, 2);
  ASSERT_NE(Class, nullptr);
  EXPECT_EQ(Class->Settings.WANOptimization, woTCPOptimization);
  EXPECT_EQ(Flow.BulkState, 1);
  // Decided once: later packets change nothing.
  ClassifyFlow(Flow, *Packet(6, false, 0x10), Hosts, 3);
  EXPECT_EQ(Flow.BulkState, 1);

  // A flow that finds its class only with a packet past the handshake goes
  // through unsplit.
  TPacketFlow Midway = NewFlow(6);
  Midway.Group = Late.get();
  // Has a class ID but no bulk decision yet, so the decision must also be made for a flow that
  // skips the rule walk. The flags 0x18, PSH and ACK, then refuse it.
  Midway.TrafficClassID = Late->TrafficRules.DefaultClassID;
  ClassifyFlow(Midway, *Packet(6, false, 0x18), Hosts, 4);
  EXPECT_EQ(Midway.BulkState, 2);
}

TEST_F(FlowClassification, ClassesWithFlowLoggingLogEveryNewFlow)
{
  Voice().SetLogNewConnections(true);
  Group.SyncTrafficClasses();
  RefreshTrafficRules(Group, Rules);
  TPacketFlow Flow = NewFlow(17);
  TCaptureLog Log;
  ClassifyFlow(Flow, *Packet(17), Hosts, 1);
  ASSERT_EQ(Log.Entries().size(), 1u);
  EXPECT_EQ(Log.Entries()[0].first, lsInformational);
  // The rule number is logged although the caller passed no pointer for it.
  EXPECT_EQ(Log.Entries()[0].second, "[VPN] [branch] New QoS flow: " + FormatFlowKey(Flow.Key) +
                                         " RuleNo 0 Class voice NoOfSourceHostFlows 1 WANOpt Disabled");
}

TEST_F(FlowClassification, ExcludedChannelsResolveThroughTheLookup)
{
  TTunnelChannelState Lte;
  Lte.Name = "lte";
  TTunnelTrafficClassCollection Owned(nullptr);
  auto* Class = static_cast<TTunnelTrafficClassCollectionItem*>(Owned.AddNewItem("c", true));
  TConfigurableCollectionOf<TConfigurableCollectionItem> Channels;
  Channels.AddNewItem("lte", true);
  Channels.AddNewItem("dsl", true);
  Class->BindExcludedChannels(&Channels);
  Class->GetExcludedChannels()->Add("lte");
  Class->GetExcludedChannels()->Add("dsl");
  // The lookup knows lte but not dsl. The unknown name is left out instead of being stored as a
  // null, hence one entry below.
  TConfiguredTrafficClasses Configured(Owned, [&](const std::string& Name)
                                       { return Name == "lte" ? &Lte : nullptr; });
  // Count and Item are read between this lock and Unlock.
  ASSERT_TRUE(Configured.TryLockFirst());
  ASSERT_EQ(Configured.Count(), 1);
  EXPECT_EQ(Configured.Item(0).ClassID, 2);
  ASSERT_EQ(Configured.Item(0).ExcludedChannels.size(), 1u);
  // The list holds the lookup's own pointer, so Lte must outlive its use.
  EXPECT_EQ(Configured.Item(0).ExcludedChannels[0], &Lte);
  Configured.Unlock();
}

} // namespace corvalin::test
