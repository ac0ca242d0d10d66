#include "bonding/flowclassification.h"

#include "bonding/bulkconnection.h"
#include "foundation/log.h"
#include "routingcore/flowkey.h"
#include "routingcore/trafficrulematch.h"
#include "tunnels/trafficclasses.h"
#include "tunnels/trafficrules.h"

namespace corvalin
{

namespace
{

const char* BulkStateWord(uint8_t State)
{
  switch (State)
  {
  case 1:
    return "Enabled";
  case 2:
    return "Disabled";
  default:
    return "Unknown";
  }
}

// A connection is split from its first SYN on: one met later (its flow
// record expired, or the packet that made it found no class yet) has
// sequence numbers no split socket knows, and goes through as it is.
bool IsOpeningSYN(const TPacketBuffer& Packet)
{
  if (Packet.L3 == nullptr || Packet.L4 == nullptr || Packet.L4 < Packet.L3 ||
      uint32_t(Packet.L4 - Packet.L3) + 14 > Packet.Size)
    return false;
  return (Packet.L4[13] & (tcpSYN | tcpACK | tcpRST | tcpFIN)) == tcpSYN;
}

void DecideBulkBonding(TPacketFlow& Flow, const TPacketBuffer& Packet, const TTrafficClassRecord& Class,
                       int32_t PeerVersion, THostStatistics& Hosts, uint32_t NowTick)
{
  if (Flow.BulkState != 0 || Flow.ReverseFlow != nullptr)
    return;
  if (Class.Settings.WANOptimization != woTCPOptimization || PeerVersion < 6 || Flow.Key.Protocol != 6 ||
      Flow.Key.Family != 4 || !IsOpeningSYN(Packet))
  {
    Flow.BulkState = 2;
    return;
  }
  auto* Host = static_cast<THostStats*>(Flow.SourceHost);
  Flow.BulkState = Host != nullptr && Hosts.AdmitWANOptimizedFlow(*Host, NowTick) ? 1 : 2;
}

} // namespace

TTrafficClassRecord* ClassifyFlow(TPacketFlow& Flow, const TPacketBuffer& Packet, THostStatistics& Hosts,
                                  uint32_t NowTick, int32_t* RuleNo)
{
  TConnectedTunnelInterfaceGroup* Group = Flow.Group;
  if (Group == nullptr)
    return nullptr;
  if (Flow.TrafficClassID >= 0)
  {
    if (TTrafficClassRecord* Known = Group->FindClass(Flow.TrafficClassID))
    {
      // Undecided when the flow's first packet found its class missing (the
      // group had not taken its classes yet): the client's next SYN decides.
      DecideBulkBonding(Flow, Packet, *Known, Group->PeerProtocolVersion, Hosts, NowTick);
      return Known;
    }
    Flow.TrafficClassID = -1;
  }
  int32_t Index = -1;
  const TCompiledTrafficRules& Rules = Group->TrafficRules;
  int32_t ClassID = MatchTrafficRule(Rules.Entries.get(), Rules.Count, Flow.Key.Segment, Packet, Index);
  if (RuleNo != nullptr)
    *RuleNo = Index;
  if (ClassID == -1)
    ClassID = Rules.DefaultClassID;
  Flow.TrafficClassID = ClassID;
  if (ClassID < 0)
  {
    LogInternalErrorFmt("A23FF223223111A2", "DefaultTraffiClassID is ", ClassID);
    return nullptr;
  }
  try
  {
    TTrafficClassRecord* Class = Group->FindClass(ClassID);
    if (Class == nullptr)
    {
      LogInternalErrorFmt("FA232BA231899012", "TrafficClass ", ClassID, " not found");
      return nullptr;
    }
    DecideBulkBonding(Flow, Packet, *Class, Group->PeerProtocolVersion, Hosts, NowTick);
    if (Class->Settings.LogNewConnections)
    {
      const auto* Source = static_cast<const THostStats*>(Flow.SourceHost);
      LogFmt(lsInformational, "[VPN] [", Group->TunnelName(), "] New QoS flow: ", FormatFlowKey(Flow.Key),
             " RuleNo ", Index, " Class ", Class->Settings.Name, " NoOfSourceHostFlows ",
             Source != nullptr ? Source->Flows : 0, " WANOpt ", BulkStateWord(Flow.BulkState));
    }
    return Class;
  }
  catch (const std::exception& E)
  {
    // Only the flow log line allocates; the packet then finds no class.
    LogInternalException("A23FF223223111A1", E);
    return nullptr;
  }
}

bool RefreshTrafficRules(TConnectedTunnelInterfaceGroup& Group, const TTrafficRuleCollection& Rules)
{
  const uint64_t Source =
      uint64_t(uint32_t(Rules.GetChangeCount())) << 32 | uint32_t(Rules.Classes().GetChangeCount());
  if (Source == Group.TrafficRulesSource)
    return true;
  if (Rules.CompileRules(Group.TrafficRules) < 0)
    return false;
  Group.TrafficRulesSource = Source;
  return true;
}

} // namespace corvalin
