// The walk of a tunnel's compiled QoS rules for the first packet of a flow:
// the first entry whose every test passes names the flow's class. Reads the
// packet only inside its block; a packet too short for its IP header matches
// nothing.
#pragma once

#include "routingcore/packetbuffer.h"
#include "tunnels/rulematchrecord.h"

#include <cstdint>

namespace corvalin
{

// The result ID (class ID) of the first matching entry of Table[0..Count-1]
// and its index in RuleIndex; -1 and -1 when none matches. Segment is the
// flow's VLAN segment. Needs L3 set; L4 (from the header parser) for ports.
int32_t MatchTrafficRule(const TRuleMatchRecord* Table, int32_t Count, uint32_t Segment,
                         const TPacketBuffer& Packet, int32_t& RuleIndex);

} // namespace corvalin
