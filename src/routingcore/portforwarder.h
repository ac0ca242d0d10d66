// Destination NAT: connections that come in on the LAN port for a
// configured address (protocol, port) go to a host behind a tunnel, perhaps
// to another port and into a tunnel segment; that host's replies, and ICMP
// errors either way, get the address and port the connection was made to.
// Never takes ports. The destination end of the manipulation core
// (natprocessor.h). Tables: untranslated key with segment 0, translated key
// as stored (segment = the rule's segmentation ID), reply key with segment 0
// unless replies keep their segment.
#pragma once

#include "routingcore/natprocessor.h"

namespace corvalin
{

// Rules are told apart by their first 16 bytes.
class TPortForwarder : public TRuledNATProcessor<TPortForwardingRule, 16>
{
public:
  // Rules: null for a forwarder whose rules the routing core adds itself.
  TPortForwarder(TIPPortManager& Ports, const TPortForwardingRuleSource* Rules, bool ReplyKeepsSegment,
                 const TClockSource& Clock, uint32_t MaxFlows = DefaultMaxFlows);

protected:
  TNATFlowRecord* NewTranslation(const TFlowKey& Key) override;

private:
  const TPortForwardingRule* ChooseRule(const TFlowKey& Key) const;
};

} // namespace corvalin
