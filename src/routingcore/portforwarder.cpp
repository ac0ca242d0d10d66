/*
 * Picks the forwarding rule for a new flow and records where its destination moves. NewTranslation
 * starts a flow record only if ChooseRule finds a match, then overwrites the destination address,
 * the segment and, where the rule names one, the port. Without a rule or a record it returns null.
 */
#include "routingcore/portforwarder.h"

#include "foundation/log.h"
#include "routingcore/natpacket.h"

#include <algorithm>
#include <cstring>

namespace corvalin
{

TPortForwarder::TPortForwarder(TIPPortManager& Ports, const TPortForwardingRuleSource* Rules,
                               bool ReplyKeepsSegment, const TClockSource& Clock, uint32_t MaxFlows)
    : TRuledNATProcessor(Ports, Rules, "port forwarding rules", Clock, MaxFlows,
                         {false, 0, NATKeepSegment, ReplyKeepsSegment ? NATKeepSegment : 0, NATKeepSegment})
{
}

const TPortForwardingRule* TPortForwarder::ChooseRule(const TFlowKey& Key) const
{
  const uint32_t destination = KeyAddress(Key, false);
  const bool ports = Key.Protocol == 6 || Key.Protocol == 17;
  const TPortForwardingRule* best = nullptr;
  uint32_t bestPriority = 0;
  for (const TPortForwardingRule& rule : FRules.Items())
  {
    if (rule.DestinationAddress != 0 && rule.DestinationAddress != destination)
      continue;
    // Ranks how closely the rule fits: 1 for any protocol, 2 for the protocol alone, 3 for
    // protocol and port, 0 for no match.
    uint32_t priority = 0;
    if (rule.Protocol == 0)
      priority = 1;
    else if (rule.Protocol == Key.Protocol && rule.DestinationPort == 0)
      priority = 2;
    else if (rule.Protocol == Key.Protocol && ports && rule.DestinationPort == Key.DestinationPort)
      priority = 3;
    if (priority == 0)
      continue;
    // The flow's own segment outweighs closeness: a rank of 1 becomes 0x10000001 and beats a 3
    // from another segment, whose rules still stay eligible.
    if (Key.Segment == rule.SegmentationID)
      priority += 0x10000000;
    // Strictly greater, so the first of equally ranked rules wins.
    if (priority > bestPriority)
    {
      best = &rule;
      bestPriority = priority;
    }
  }
  return best;
}

TNATFlowRecord* TPortForwarder::NewTranslation(const TFlowKey& Key)
{
  const TPortForwardingRule* rule = ChooseRule(Key);
  if (rule == nullptr)
    return nullptr;
  TNATFlowRecord* record = StartRecord(Key);
  if (record == nullptr)
    return nullptr;
  SetKeyAddress(record->Translated, false, rule->NewAddress);
  record->Translated.Segment = uint16_t(rule->SegmentationID);
  if ((Key.Protocol == 6 || Key.Protocol == 17) && rule->NewPort != 0)
    SetKeyPort(record->Translated, false, rule->NewPort);
  return record;
}

} // namespace corvalin
