#include "routingcore/natprocessor.h"

#include "foundation/ipaddress.h"
#include "foundation/log.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>

namespace corvalin
{

TNATProcessor::TNATProcessor(TIPPortManager& Ports, const TClockSource& Clock, uint32_t MaxFlows)
    : FPorts(Ports), FRecords(uint32_t(sizeof(TNATFlowRecord)), 1024), FLimitLog("NAT flow limit", Clock),
      FPortLog("NAT port exhaustion", Clock), FMaxFlows(MaxFlows)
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

TNATFlowRecord* TNATProcessor::NewRecord()
{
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
  return ::new (block) TNATFlowRecord();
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
  if (Segment >= 0)
    k.Segment = uint16_t(Segment);
  T320BitKey out;
  std::memcpy(out.Bytes, &k, FlowKeyBytes);
  return out;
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

TNATFlowRecord* TNATProcessor::FindEntry(const T320BitDictionary& Table, const TFlowKey& Key,
                                         int32_t Segment) const
{
  void* value = nullptr;
  Table.TryGetValue(TableKey(Key, Segment), value);
  return static_cast<TNATFlowRecord*>(value);
}

void TNATProcessor::RemoveEntry(T320BitDictionary& Table, const TFlowKey& Key, int32_t Segment,
                                TNATFlowRecord* Record)
{
  const T320BitKey key = TableKey(Key, Segment);
  auto* node = Table.Find(key);
  if (node != nullptr && node->Value == Record)
    Table.Remove(key);
}

void TNATProcessor::DropRecord(TNATFlowRecord* Record, int32_t UntranslatedSegment, int32_t TranslatedSegment,
                               int32_t ReplySegment)
{
  RemoveEntry(FUntranslated, Record->Untranslated, UntranslatedSegment, Record);
  RemoveEntry(FTranslated, Record->Translated, TranslatedSegment, Record);
  RemoveEntry(FReply, Record->Reply, ReplySegment, Record);
  FreeRecord(Record);
}

void TNATProcessor::StoreKey(TFlowKey& PacketKey, const TFlowKey& Key)
{
  PacketKey = Key;
  PacketKey.FlowHintBucket = 0;
  PacketKey.FlowHintSize = 0;
  PacketKey.Spare = 0;
}

} // namespace corvalin
