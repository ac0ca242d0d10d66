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
    : TRuledNATProcessor(Ports, Rules, "NAT rules", Clock, MaxFlows)
{
}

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
    if (priority > bestPriority || (priority == 0 && bestPriority == 0))
    {
      best = &rule;
      bestPriority = priority;
    }
  }
  return best;
}

bool TSourceNATProcessor::TranslateForward(uint8_t* IPHeader, TFlowKey& Key, bool UpdateKey, uint32_t Length)
{
  TNATPacket packet;
  if (!ParseNATPacket(IPHeader, Length, packet))
    return false;
  if (IsICMPError(packet))
    return TranslateErrorForward(packet, Key, UpdateKey);
  TNATFlowRecord* record = FindEntry(FUntranslated, Key, KeepSegment);
  if (record == nullptr)
  {
    const TSourceNATRule* rule = ChooseRule(Key);
    if (rule == nullptr)
      return false;
    record = NewRecord();
    if (record == nullptr)
      return false;
    StoreKey(record->Untranslated, Key);
    record->Translated = record->Untranslated;
    SetKeyAddress(record->Translated, true, rule->MaskAddress);
    const uint16_t wanted = KeyPort(Key, true);
    if (KeyHasPort(Key) && wanted != 0)
    {
      uint16_t port = wanted;
      const uint16_t remotePort = KeyPort(Key, false);
      if (!FPorts.AllocatePort(rule->MaskAddress, KeyAddress(Key, false), port, remotePort, Key.Protocol))
      {
        ReportPortExhaustion(record->Translated);
        FreeRecord(record);
        return false;
      }
      record->HasPort = true;
      SetKeyPort(record->Translated, true, port);
    }
    ReverseFlowKey(record->Reply, record->Translated);
    AddEntry(FUntranslated, record->Untranslated, KeepSegment, record);
    AddEntry(FTranslated, record->Translated, 0, record);
    AddEntry(FReply, record->Reply, 0, record);
  }
  const TFlowKey& translated = record->Translated;
  RewriteEndpoint(packet, true, KeyAddress(translated, true), KeyPort(translated, true),
                  KeyHasPort(translated));
  if (UpdateKey)
    StoreKey(Key, translated);
  return true;
}

bool TSourceNATProcessor::TranslateReverse(uint8_t* IPHeader, TFlowKey& Key, bool UpdateKey, uint32_t Length)
{
  TNATPacket packet;
  if (!ParseNATPacket(IPHeader, Length, packet))
    return false;
  if (IsICMPError(packet))
    return TranslateErrorReverse(packet, Key, UpdateKey);
  TFlowKey lookup = Key;
  lookup.Segment = 0;
  SwapKeyQueryType(lookup);
  TNATFlowRecord* record = FindEntry(FReply, lookup, 0);
  if (record == nullptr)
    return false;
  const TFlowKey& inside = record->Untranslated;
  RewriteEndpoint(packet, false, KeyAddress(inside, true), KeyPort(inside, true), KeyHasPort(inside));
  if (UpdateKey)
    ReverseFlowKey(Key, inside);
  return true;
}

// From the outside about a packet this processor translated: the embedded
// packet is the translated one and goes back to the inside host's form.
bool TSourceNATProcessor::TranslateErrorReverse(TNATPacket& Packet, TFlowKey& Key, bool UpdateKey)
{
  TEmbeddedPacket embedded;
  if (!ParseICMPError(Packet, embedded))
    return false;
  TFlowKey inner;
  BuildEmbeddedFlowKey(embedded, EmbeddedBytesHeld(Packet), 0, inner);
  TNATFlowRecord* record = FindEntry(FTranslated, inner, 0);
  if (record == nullptr)
    return false;
  const TFlowKey& inside = record->Untranslated;
  RewriteICMPError(Packet, embedded, false, true, KeyAddress(inside, true), KeyPort(inside, true));
  if (UpdateKey)
    SetKeyAddress(Key, false, KeyAddress(inside, true));
  return true;
}

// From an inside host about a reply it got through this processor: the
// embedded packet is the reply as delivered and goes back to the public form
// it had on the outside.
bool TSourceNATProcessor::TranslateErrorForward(TNATPacket& Packet, TFlowKey& Key, bool UpdateKey)
{
  TEmbeddedPacket embedded;
  if (!ParseICMPError(Packet, embedded))
    return false;
  TFlowKey inner;
  BuildEmbeddedFlowKey(embedded, EmbeddedBytesHeld(Packet), Key.Segment, inner);
  TFlowKey original;
  ReverseFlowKey(original, inner);
  SwapKeyQueryType(original);
  TNATFlowRecord* record = FindEntry(FUntranslated, original, KeepSegment);
  if (record == nullptr)
    return false;
  const TFlowKey& outside = record->Translated;
  RewriteICMPError(Packet, embedded, true, false, KeyAddress(outside, true), KeyPort(outside, true));
  if (UpdateKey)
    SetKeyAddress(Key, true, KeyAddress(outside, true));
  return true;
}

void TSourceNATProcessor::RemoveFlow(const TFlowKey& Key)
{
  TNATFlowRecord* record = FindEntry(FUntranslated, Key, KeepSegment);
  if (record == nullptr)
    record = FindEntry(FTranslated, Key, 0);
  if (record == nullptr)
    return;
  if (record->HasPort)
  {
    const TFlowKey& t = record->Translated;
    FPorts.ReleasePort(KeyAddress(t, true), KeyAddress(t, false), KeyPort(t, true), KeyPort(t, false),
                       t.Protocol);
  }
  DropRecord(record, KeepSegment, 0, 0);
}

} // namespace corvalin
