/*
 * Creates the translation for a new outgoing flow. NewTranslation asks ChooseRule for the best
 * rule, starts a record, writes the rule's public address into the translated key and reserves a
 * source port there. Without a rule, a record or a port it returns null.
 */
#include "routingcore/sourcenat.h"

#include "foundation/log.h"
#include "routingcore/ipportmanager.h"
#include "routingcore/natpacket.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace corvalin
{

namespace
{

constexpr uint32_t SegmentBonus = 0x10000000;

} // namespace

TSourceNATProcessor::TSourceNATProcessor(TIPPortManager& Ports, const TSourceNATRuleSource* Rules,
                                         const TClockSource& Clock, uint32_t MaxFlows)
    : TRuledNATProcessor(Ports, Rules, "NAT rules", Clock, MaxFlows, {true, NATKeepSegment, 0, 0, 0})
{
}

// The priority is the mask with bit 28 cleared, so the segment bonus adds without a carry. A /24
// rule scores 0xEFFFFF00, or 0xFFFFFF00 when its segment equals the flow's, which beats even a /32
// for any segment at 0xEFFFFFFF.
const TSourceNATRule* TSourceNATProcessor::ChooseRule(const TFlowKey& Key) const
{
  const uint32_t source = ntohl(KeyAddress(Key, true));
  const TSourceNATRule* best = nullptr;
  uint32_t bestPriority = 0;
  for (const TSourceNATRule& rule : FRules.Items())
  {
    if (rule.SegmentationID != 0 && rule.SegmentationID != Key.Segment)
      continue;
    if ((source & ntohl(rule.Mask)) != ntohl(rule.Network))
      continue;
    uint32_t priority = ntohl(rule.Mask) & ~SegmentBonus;
    if (Key.Segment == rule.SegmentationID)
      priority += SegmentBonus;
    // Equal priorities keep the earlier rule; the second test lets a rule scoring 0 be chosen at
    // all.
    if (priority > bestPriority || (priority == 0 && bestPriority == 0))
    {
      best = &rule;
      bestPriority = priority;
    }
  }
  return best;
}

TNATFlowRecord* TSourceNATProcessor::NewTranslation(const TFlowKey& Key)
{
  const TSourceNATRule* rule = ChooseRule(Key);
  if (rule == nullptr)
    return nullptr;
  TNATFlowRecord* record = StartRecord(Key);
  if (record == nullptr)
    return nullptr;
  SetKeyAddress(record->Translated, true, rule->MaskAddress);
  const uint16_t wanted = KeyPort(Key, true);
  if (KeyHasPort(Key) && wanted != 0)
  {
    uint16_t port = wanted;
    const uint16_t remotePort = KeyPort(Key, false);
    if (!FPorts.AllocatePort(rule->MaskAddress, KeyAddress(Key, false), port, remotePort, Key.Protocol))
    {
      ReportPortExhaustion(record->Translated);
      // The record must go back, as no translation comes of it.
      FreeRecord(record);
      return nullptr;
    }
    record->HasPort = true;
    SetKeyPort(record->Translated, true, port);
  }
  return record;
}

} // namespace corvalin
