/*
 * Translates one end of IPv4 flows, source or destination as FManipulation.Source says, and keeps
 * a record per flow so that later packets, replies and ICMP errors are rewritten consistently. A
 * record is filed in three tables, under its untranslated, translated and reply keys.
 * TranslateForward looks in the first and starts a record when there is none; TranslateReverse
 * looks in the third and never starts one. The ICMP error paths find their flow through the
 * embedded packet, in the first or second table. RemoveFlow gives back the port and then drops the
 * record from the tables.
 */
#include "routingcore/natprocessor.h"

#include "foundation/ipaddress.h"
#include "foundation/log.h"
#include "routingcore/ipportmanager.h"
#include "routingcore/natpacket.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>

namespace corvalin
{

TNATProcessor::TNATProcessor(TIPPortManager& Ports, const TClockSource& Clock, uint32_t MaxFlows,
                             const TNATManipulation& Manipulation)
    : FPorts(Ports), FManipulation(Manipulation), FRecords(uint32_t(sizeof(TNATFlowRecord)), 1024),
      FLimitLog("NAT flow limit", Clock), FPortLog("NAT port exhaustion", Clock), FMaxFlows(MaxFlows)
{
  FRecords.SetName("NATFlowMemoryCache");
}

TNATProcessor::~TNATProcessor()
{
  // The records go with their pool.
  FUntranslated.Clear();
  FTranslated.Clear();
  FReply.Clear();
}

bool TNATProcessor::TranslateForward(uint8_t* IPHeader, TFlowKey& Key, bool UpdateKey, uint32_t Length)
{
  TNATPacket packet;
  if (!ParseNATPacket(IPHeader, Length, packet))
    return false;
  // Branches off before the lookup: an error belongs to the flow of the packet it carries, and its
  // own key must not start a new translation.
  if (IsICMPError(packet))
    return TranslateErrorForward(packet, Key, UpdateKey);
  TNATFlowRecord* record = FindEntry(FUntranslated, Key, FManipulation.UntranslatedSegment);
  if (record == nullptr)
  {
    // The packet is rewritten only once a record exists, so a refused flow's packet keeps its
    // bytes.
    record = NewTranslation(Key);
    if (record == nullptr)
      return false;
    // Reply needs the finished Translated key and must be set before AddRecord files it. The three
    // keys must not change after that, because DropRecord works out the table entries from them
    // again.
    ReverseFlowKey(record->Reply, record->Translated);
    AddRecord(record);
  }
  const bool source = FManipulation.Source;
  const TFlowKey& translated = record->Translated;
  RewriteEndpoint(packet, source, KeyAddress(translated, source), KeyPort(translated, source),
                  KeyHasPort(translated));
  if (UpdateKey)
    StoreKey(Key, translated);
  return true;
}

bool TNATProcessor::TranslateReverse(uint8_t* IPHeader, TFlowKey& Key, bool UpdateKey, uint32_t Length)
{
  TNATPacket packet;
  if (!ParseNATPacket(IPHeader, Length, packet))
    return false;
  if (IsICMPError(packet))
    return TranslateErrorReverse(packet, Key, UpdateKey);
  TFlowKey lookup = Key;
  // An answer is looked up under its question's type: an echo reply of type 0 becomes 8. The swap
  // is made on a copy, so Key is untouched when no record is found.
  SwapKeyQueryType(lookup);
  TNATFlowRecord* record = FindEntry(FReply, lookup, FManipulation.ReplyLookupSegment);
  if (record == nullptr)
    return false;
  // The reply's other end goes back to what the first packet had.
  const bool source = FManipulation.Source;
  const TFlowKey& untranslated = record->Untranslated;
  // With Source true, the reply is addressed to the translated source, so its destination gets the
  // untranslated source address and port.
  RewriteEndpoint(packet, !source, KeyAddress(untranslated, source), KeyPort(untranslated, source),
                  KeyHasPort(untranslated));
  if (UpdateKey)
    ReverseFlowKey(Key, untranslated);
  return true;
}

// About a reply this processor translated back, from the end that got it:
// the embedded packet is that reply as delivered and goes back to the form
// it had before, as does the error's address.
bool TNATProcessor::TranslateErrorForward(TNATPacket& Packet, TFlowKey& Key, bool UpdateKey)
{
  TEmbeddedPacket embedded;
  if (!ParseICMPError(Packet, embedded))
    return false;
  TFlowKey inner;
  // The embedded packet's bytes name no segment. The table's fixed one is used, or the error's own
  // when the table has none.
  BuildEmbeddedFlowKey(embedded, EmbeddedBytesHeld(Packet),
                       LookupSegment(FManipulation.UntranslatedSegment, Key.Segment), inner);
  TFlowKey original;
  // With source translation the embedded reply runs from remote to client. Reversed, and with its
  // query type swapped back, it is the client's first packet, the form FUntranslated is keyed by.
  ReverseFlowKey(original, inner);
  SwapKeyQueryType(original);
  TNATFlowRecord* record = FindEntry(FUntranslated, original, FManipulation.UntranslatedSegment);
  if (record == nullptr)
    return false;
  const bool source = FManipulation.Source;
  const TFlowKey& translated = record->Translated;
  // The client sent the error and was the embedded reply's destination, so the translated address
  // replaces the outer source and the embedded destination.
  RewriteICMPError(Packet, embedded, source, !source, KeyAddress(translated, source),
                   KeyPort(translated, source));
  // An ICMP error has no port or identifier of its own, so only the address in its key changes.
  if (UpdateKey)
    SetKeyAddress(Key, source, KeyAddress(translated, source));
  return true;
}

// About a packet this processor translated, from the end it went to: the
// embedded packet is the translated one and goes back to its first form.
bool TNATProcessor::TranslateErrorReverse(TNATPacket& Packet, TFlowKey& Key, bool UpdateKey)
{
  TEmbeddedPacket embedded;
  if (!ParseICMPError(Packet, embedded))
    return false;
  TFlowKey inner;
  // The embedded packet travelled forward, in translated form, so its key is looked up in
  // FTranslated as it stands, without the reversal TranslateErrorForward needs.
  BuildEmbeddedFlowKey(embedded, EmbeddedBytesHeld(Packet),
                       LookupSegment(FManipulation.TranslatedSegment, Key.Segment), inner);
  TNATFlowRecord* record = FindEntry(FTranslated, inner, FManipulation.TranslatedSegment);
  if (record == nullptr)
    return false;
  const bool source = FManipulation.Source;
  const TFlowKey& untranslated = record->Untranslated;
  RewriteICMPError(Packet, embedded, !source, source, KeyAddress(untranslated, source),
                   KeyPort(untranslated, source));
  if (UpdateKey)
    SetKeyAddress(Key, !source, KeyAddress(untranslated, source));
  return true;
}

void TNATProcessor::RemoveFlow(const TFlowKey& Key)
{
  // The caller may name the flow by its key before or after translation; the untranslated form is
  // tried first.
  TNATFlowRecord* record = FindEntry(FUntranslated, Key, FManipulation.UntranslatedSegment);
  if (record == nullptr)
    record = FindEntry(FTranslated, Key, FManipulation.TranslatedSegment);
  if (record == nullptr)
    return;
  // The port is released before DropRecord, since the key read here lies inside the record that
  // then returns to the pool.
  if (record->HasPort)
  {
    const TFlowKey& t = record->Translated;
    FPorts.ReleasePort(KeyAddress(t, true), KeyAddress(t, false), KeyPort(t, true), KeyPort(t, false),
                       t.Protocol);
  }
  DropRecord(record);
}

TNATFlowRecord* TNATProcessor::StartRecord(const TFlowKey& Key)
{
  // Checked before any memory is taken; a limit of 0 refuses every new flow. FFlowCount rises only
  // once a block is held, and FreeRecord lowers it again.
  if (FFlowCount >= FMaxFlows)
  {
    ++FRefusedFlows;
    if (FLimitLog.Allow())
      LogFmt(lsError, "[NAT] The limit of ", FMaxFlows,
             " translated flows is reached, new flow left untranslated");
    return nullptr;
  }
  void* block = nullptr;
  try
  {
    block = FRecords.AllocZeroed();
  }
  catch (...)
  {
    block = nullptr;
  }
  if (block == nullptr)
  {
    ++FRefusedFlows;
    if (FLimitLog.Allow())
      Log(lsError, "[NAT] No memory for a translated flow, new flow left untranslated");
    return nullptr;
  }
  ++FFlowCount;
  auto* record = ::new (block) TNATFlowRecord();
  StoreKey(record->Untranslated, Key);
  // Starts equal to the untranslated key, so a translation only has to change the fields it
  // replaces. The record is in no table until AddRecord.
  record->Translated = record->Untranslated;
  return record;
}

void TNATProcessor::FreeRecord(TNATFlowRecord* Record)
{
  if (Record == nullptr)
    return;
  --FFlowCount;
  FRecords.Release(Record);
}

void TNATProcessor::ReportPortExhaustion(const TFlowKey& Translated)
{
  // Counted before the log is asked, so the count stays exact when the message is held back.
  ++FPortExhaustions;
  if (!FPortLog.Allow())
    return;
  uint32_t publicAddress;
  uint32_t remote;
  std::memcpy(&publicAddress, Translated.SourceAddress + 12, 4);
  std::memcpy(&remote, Translated.DestinationAddress + 12, 4);
  LogFmt(lsError, "[NAT] No free public port on ", IPv4ToStr(publicAddress), " towards ", IPv4ToStr(remote),
         ":", ntohs(Translated.DestinationPort), " (protocol ", int32_t(Translated.Protocol),
         "), flow left untranslated");
}

T320BitKey TNATProcessor::TableKey(const TFlowKey& Key, int32_t Segment)
{
  TFlowKey k = Key;
  // A segment of 0 or more replaces the key's own; a negative one keeps it. With 5, packets from
  // different segments share one entry; with -1 they stay apart.
  if (Segment >= 0)
    k.Segment = uint16_t(Segment);
  T320BitKey out;
  std::memcpy(out.Bytes, &k, FlowKeyBytes);
  return out;
}

uint16_t TNATProcessor::LookupSegment(int32_t TableSegment, uint16_t KeySegment)
{
  return TableSegment < 0 ? KeySegment : uint16_t(TableSegment);
}

void TNATProcessor::AddEntry(T320BitDictionary& Table, const TFlowKey& Key, int32_t Segment,
                             TNATFlowRecord* Record)
{
  try
  {
    Table.Insert(TableKey(Key, Segment), Record);
  }
  catch (...)
  {
    // Without memory for the node the record is missing from this table
    // only, as when another record owns the key.
  }
}

TNATFlowRecord* TNATProcessor::FindEntry(const T320BitDictionary& Table, const TFlowKey& Key, int32_t Segment)
{
  // Stays null for a missing key, which the callers take as no record.
  void* value = nullptr;
  Table.TryGetValue(TableKey(Key, Segment), value);
  return static_cast<TNATFlowRecord*>(value);
}

void TNATProcessor::RemoveEntry(T320BitDictionary& Table, const TFlowKey& Key, int32_t Segment,
                                TNATFlowRecord* Record)
{
  const T320BitKey key = TableKey(Key, Segment);
  auto* node = Table.Find(key);
  // Another record may own this key if the insert did not take effect; its entry must survive the
  // removal of this one.
  if (node != nullptr && node->Value == Record)
    Table.Remove(key);
}

void TNATProcessor::AddRecord(TNATFlowRecord* Record)
{
  AddEntry(FUntranslated, Record->Untranslated, FManipulation.UntranslatedSegment, Record);
  AddEntry(FTranslated, Record->Translated, FManipulation.TranslatedSegment, Record);
  // Filed under ReplySegment but looked up with ReplyLookupSegment, so both must lead to the same
  // value: filed under 5 and looked up with -1, only replies whose key carries segment 5 match.
  AddEntry(FReply, Record->Reply, FManipulation.ReplySegment, Record);
}

void TNATProcessor::DropRecord(TNATFlowRecord* Record)
{
  RemoveEntry(FUntranslated, Record->Untranslated, FManipulation.UntranslatedSegment, Record);
  RemoveEntry(FTranslated, Record->Translated, FManipulation.TranslatedSegment, Record);
  RemoveEntry(FReply, Record->Reply, FManipulation.ReplySegment, Record);
  // Comes last: the entries are removed by the record's own keys, and no table may still point to
  // it once its block is released.
  FreeRecord(Record);
}

void TNATProcessor::StoreKey(TFlowKey& PacketKey, const TFlowKey& Key)
{
  PacketKey = Key;
  // The hint and spare fields belong to one packet, not to the flow, so they are cleared and not
  // carried from one key to another.
  PacketKey.FlowHintBucket = 0;
  PacketKey.FlowHintSize = 0;
  PacketKey.Spare = 0;
}

} // namespace corvalin
