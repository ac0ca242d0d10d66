// Tunnel messages of the appliance's services on their way into a tunnel:
// each message key (protocol id, target id) gets a flow of its own, kept in
// the flow table like any other (half an hour idle, never bulk bonded,
// accounted to the all-zero host), pointed at the target's group as it is
// now, and the message joins the group's class queues: class 0 for
// protocols registered with the flag, class 1 for the others.
#include "bonding/bondingengine.h"
#include "foundation/log.h"
#include "routingcore/hoststatistics.h"

namespace corvalin
{

namespace
{

// The host record of the all-zero address in Role; null (logged) when the
// table has none or the host is blocked.
THostStats* MessageHost(THostStatistics& Hosts, const TPacketBuffer& Message, THostRole Role, uint32_t Now)
{
  const bool source = Role == hrSource;
  THostStats* host = Hosts.GetHostStats(TIPv4orV6Address{}, Message.Size, Role, false, Now);
  const char* what = source ? "SourceHostStats failed, Size " : "DestinationHostStats failed, Size ";
  if (host == nullptr)
  {
    LogInternalErrorFmt(source ? "C237AFEB66FBEA3" : "C237AFEB66FBEA5", what, Message.Size);
    return nullptr;
  }
  if (host->Blocked)
  {
    LogInternalErrorFmt(source ? "C237AFEB66FBEA2" : "C237AFEB66FBEA4", what, Message.Size, " FlowCount ",
                        host->Flows);
    return nullptr;
  }
  return host;
}

} // namespace

bool TBondingEngine::SendTunnelMessage(TTunnelMessageProtocol& Protocol, TPacketBuffer* Message)
{
  const int32_t target = FlowKeyTargetID(Message->Hash);
  TPacketFlow* flow = Flows().GetFlow(Message->Hash, false);
  if (flow == nullptr)
  {
    THostStats* source = FHosts != nullptr ? MessageHost(*FHosts, *Message, hrSource, Now()) : nullptr;
    THostStats* destination =
        source != nullptr ? MessageHost(*FHosts, *Message, hrDestination, Now()) : nullptr;
    if (source != nullptr && destination == nullptr)
      FHosts->ReleaseHostFlow(source, Now());
    TRoutedFlow* record = destination != nullptr ? FFlowTable.AllocFlowRecord() : nullptr;
    if (record == nullptr)
    {
      if (destination != nullptr)
      {
        FHosts->ReleaseHostFlow(source, Now());
        FHosts->ReleaseHostFlow(destination, Now());
      }
      Release(Message, drMessageNotSent);
      return false;
    }
    flow = &TEngineFlowTable::Of(*record);
    flow->Key = Message->Hash;
    flow->Key.FlowHintBucket = flow->Key.FlowHintSize = flow->Key.Spare = 0;
    flow->SourceHost = source;
    flow->DestinationHost = destination;
    flow->SourceTarget = FRouterServicesTargetID;
    flow->SenderState = 1;
    flow->LastDecisionTick = Now();
    // Never carried by bulk bonding.
    flow->BulkState = 2;
    FFlowTable.AddFlow(flow);
    FFlowTable.MoveFlowToList(flow, ilHalfHour);
  }
  // A tunnel that reconnected meanwhile is found under its new group.
  TEngineTunnelGroup* group = FindEngineGroup(target);
  flow->TargetGroup = group;
  flow->Group = group != nullptr ? &group->Bonding() : nullptr;
  flow->Target = group != nullptr ? target : -1;
  flow->TrafficClassID = Protocol.TrafficClass();
  if (group == nullptr)
  {
    flow->Direction = 0;
    Release(Message, drMessageNotSent);
    return false;
  }
  if (!Enqueue(*group, *flow, Message))
  {
    LogInternalError("23BDD8954611EDF", "Failed sending TunnelMessage");
    Release(Message, drMessageNotSent);
    return false;
  }
  return true;
}

} // namespace corvalin
