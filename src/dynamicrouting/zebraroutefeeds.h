// The routes the appliance's own configuration puts into the exchange table
// "Corvalin": the LAN settings' networks (addresses, aliases, additional
// routes, the VPN client network) and the routing rules on destination
// networks. Both are routes of type CORVALIN on eth0 without ViaTunnel:
// they never enter the kernel; those marked for distribution go to the
// tunnels that push routes.
#pragma once

#include "appliance/lanrecord.h"
#include "dynamicrouting/zebrakernelinterfaces.h"
#include "dynamicrouting/zebraroute.h"
#include "tunnels/rulematchrecord.h"

namespace corvalin
{

// The route of a LAN network record; false for the kinds that give none
// (an address by zero configuration, unknown kinds) and for masks that are
// no prefix of the family.
bool ZebraRouteOfLANRecord(const TLANRecord& Record, const TZebraLocalInterface& Eth0, int32_t LANTargetID,
                           TZebraRoute& Route);
// The route of a routing rule record; false unless the rule matches on a
// destination network alone (a source or port criterion is no route).
bool ZebraRouteOfRoutingRule(const TRuleMatchRecord& Record, const TZebraLocalInterface& Eth0,
                             TZebraRoute& Route);
// The interface a LAN record's address belongs to: a VPN client network
// lives on the base interface whatever its VLAN.
int32_t ZebraInterfaceVLANOfLANRecord(const TLANRecord& Record);

} // namespace corvalin
