#include "routingcore/portforwarder.h"

#include "foundation/log.h"
#include "routingcore/natpacket.h"

#include <algorithm>
#include <cstring>

namespace corvalin
{

TPortForwarder::TPortForwarder(TIPPortManager& Ports, const TPortForwardingRuleSource* Rules,
                               bool ReplyKeepsSegment, const TClockSource& Clock, uint32_t MaxFlows)
    : TRuledNATProcessor(Ports, Rules, "port forwarding rules", Clock, MaxFlows),
      FReplyKeepsSegment(ReplyKeepsSegment)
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
    uint32_t priority = 0;
    if (rule.Protocol == 0)
      priority = 1;
    else if (rule.Protocol == Key.Protocol && rule.DestinationPort == 0)
      priority = 2;
    else if (rule.Protocol == Key.Protocol && ports && rule.DestinationPort == Key.DestinationPort)
      priority = 3;
    if (priority == 0)
      continue;
    if (Key.Segment == rule.SegmentationID)
      priority += 0x10000000;
    if (priority > bestPriority)
    {
      best = &rule;
      bestPriority = priority;
    }
  }
  return best;
}

bool TPortForwarder::TranslateForward(uint8_t* IPHeader, TFlowKey& Key, bool UpdateKey, uint32_t Length)
{
  TNATPacket packet;
  if (!ParseNATPacket(IPHeader, Length, packet))
    return false;
  if (IsICMPError(packet))
    return TranslateErrorForward(packet, Key, UpdateKey);
  TNATFlowRecord* record = FindEntry(FUntranslated, Key, 0);
  if (record == nullptr)
  {
    const TPortForwardingRule* rule = ChooseRule(Key);
    if (rule == nullptr)
      return false;
    record = NewRecord();
    if (record == nullptr)
      return false;
    StoreKey(record->Untranslated, Key);
    record->Translated = record->Untranslated;
    SetKeyAddress(record->Translated, false, rule->NewAddress);
    record->Translated.Segment = uint16_t(rule->SegmentationID);
    if ((Key.Protocol == 6 || Key.Protocol == 17) && rule->NewPort != 0)
      SetKeyPort(record->Translated, false, rule->NewPort);
    ReverseFlowKey(record->Reply, record->Translated);
    if (!FReplyKeepsSegment)
      record->Reply.Segment = 0;
    AddEntry(FUntranslated, record->Untranslated, 0, record);
    AddEntry(FTranslated, record->Translated, KeepSegment, record);
    AddEntry(FReply, record->Reply, KeepSegment, record);
  }
  const TFlowKey& inside = record->Translated;
  RewriteEndpoint(packet, false, KeyAddress(inside, false), KeyPort(inside, false), KeyHasPort(inside));
  if (UpdateKey)
    StoreKey(Key, inside);
  return true;
}

bool TPortForwarder::TranslateReverse(uint8_t* IPHeader, TFlowKey& Key, bool UpdateKey, uint32_t Length)
{
  TNATPacket packet;
  if (!ParseNATPacket(IPHeader, Length, packet))
    return false;
  if (IsICMPError(packet))
    return TranslateErrorReverse(packet, Key, UpdateKey);
  TFlowKey lookup = Key;
  SwapKeyQueryType(lookup);
  TNATFlowRecord* record = FindEntry(FReply, lookup, KeepSegment);
  if (record == nullptr)
    return false;
  const TFlowKey& outside = record->Untranslated;
  RewriteEndpoint(packet, true, KeyAddress(outside, false), KeyPort(outside, false), KeyHasPort(outside));
  if (UpdateKey)
    ReverseFlowKey(Key, outside);
  return true;
}

// From the LAN side about a reply this forwarder translated back: the
// embedded packet is that reply as the client got it, and goes back to the
// form the inside host sent.
bool TPortForwarder::TranslateErrorForward(TNATPacket& Packet, TFlowKey& Key, bool UpdateKey)
{
  TEmbeddedPacket embedded;
  if (!ParseICMPError(Packet, embedded))
    return false;
  TFlowKey inner;
  BuildEmbeddedFlowKey(embedded, EmbeddedBytesHeld(Packet), 0, inner);
  TFlowKey original;
  ReverseFlowKey(original, inner);
  SwapKeyQueryType(original);
  TNATFlowRecord* record = FindEntry(FUntranslated, original, 0);
  if (record == nullptr)
    return false;
  const TFlowKey& inside = record->Translated;
  RewriteICMPError(Packet, embedded, false, true, KeyAddress(inside, false), KeyPort(inside, false));
  if (UpdateKey)
    SetKeyAddress(Key, false, KeyAddress(inside, false));
  return true;
}

// From the forwarded host about a packet this forwarder delivered: the
// embedded packet goes back to the address and port the client used.
bool TPortForwarder::TranslateErrorReverse(TNATPacket& Packet, TFlowKey& Key, bool UpdateKey)
{
  TEmbeddedPacket embedded;
  if (!ParseICMPError(Packet, embedded))
    return false;
  TFlowKey inner;
  BuildEmbeddedFlowKey(embedded, EmbeddedBytesHeld(Packet), Key.Segment, inner);
  TNATFlowRecord* record = FindEntry(FTranslated, inner, KeepSegment);
  if (record == nullptr)
    return false;
  const TFlowKey& outside = record->Untranslated;
  RewriteICMPError(Packet, embedded, true, false, KeyAddress(outside, false), KeyPort(outside, false));
  if (UpdateKey)
    SetKeyAddress(Key, true, KeyAddress(outside, false));
  return true;
}

void TPortForwarder::RemoveFlow(const TFlowKey& Key)
{
  TNATFlowRecord* record = FindEntry(FUntranslated, Key, 0);
  if (record == nullptr)
    record = FindEntry(FTranslated, Key, KeepSegment);
  if (record == nullptr)
    return;
  DropRecord(record, 0, KeepSegment, KeepSegment);
}

} // namespace corvalin
