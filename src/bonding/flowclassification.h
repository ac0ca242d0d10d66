// QoS classification of a new flow into a class of its tunnel group: once,
// for the first packet after the routing decision. The group's compiled rules
// pick the class (the default class takes what no rule matches); at the same
// moment the flow is admitted to bulk bonding or kept out of it when its
// class asks for it. Every later packet only looks its class up again, so a
// flow whose class was removed is classified afresh. Routing core thread
// only: no exceptions, no heap, nothing that waits.
#pragma once

#include "bonding/connectedtunnelinterfacegroup.h"
#include "bonding/packetflow.h"
#include "routingcore/hoststatistics.h"

#include <cstdint>

namespace corvalin
{

class TTrafficRuleCollection;

// The flow's class record in its group, or none (no group, or no class to be
// had: the sender then refuses the packet). A new classification sets the
// flow's TrafficClass and BulkBondingState; RuleNo receives the matching
// rule's index (-1: the default class) or, for a flow classified before,
// stays untouched.
TTrafficClassRecord* ClassifyFlow(TPacketFlow& Flow, const TPacketBuffer& Packet, THostStatistics& Hosts,
                                  uint32_t NowTick, int32_t* RuleNo = nullptr);

// Recompiles the group's rules when the rule collection or its classes
// changed since the last compilation. False while the configuration is
// locked elsewhere (the old rules stay; the next call tries again).
bool RefreshTrafficRules(TConnectedTunnelInterfaceGroup& Group, const TTrafficRuleCollection& Rules);

} // namespace corvalin
