/*
 * Turns received congestion reports into pacing for local bulk connections or into entries for the
 * next tunnel, and packs waiting entries into one report per tunnel. ProcessNow drains the
 * incoming queue first, so an entry that a report passes on to another tunnel can leave in the
 * same call. Each entry taken with AllocEntry must come back through ReleaseEntry exactly once,
 * because FInUse both bounds the pool and tells ProcessNow whether the queues are worth walking.
 */
#include "bonding/flowcongestionmanager.h"

#include "bonding/connectedtunnelinterfacegroup.h"
#include "bonding/packetflowmanager.h"
#include "bonding/receivingflowidmanager.h"
#include "bonding/sendingflowidmanager.h"
#include "bonding/tunnelmessageprotocols.h"
#include "foundation/log.h"
#include "routingcore/packetbuffer.h"
#include "routingcore/packetpools.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace corvalin
{

namespace
{

// Origin bytes of a flow (the routing core's direction).
constexpr uint8_t OriginTransit = 2;
constexpr uint8_t OriginLocal = 3;
// Release reason of a report built here that found no room.
constexpr int32_t FreedReportUnsent = 305;

} // namespace

TFlowCongestionManager::TFlowCongestionManager(TTunnelMessageProtocolManager& Messages,
                                               TPacketMemoryCacheManagers& Pools, TPacketFlowManager& Flows,
                                               const TRandomSource& Random, const TClockSource& Clock)
    : FMessages(Messages), FPools(Pools), FFlows(Flows), FRandom(Random), FClock(Clock),
      FPool(sizeof(TFlowCongestionEntry), 1024),
      FNoRoom("Flow congestion entry dropped, no room", Clock, 1, 5000),
      FNoPacket("Flow congestion report dropped, no packet", Clock, 1, 5000)
{
  FPool.SetName("FlowCongestionMemoryCache");
  TManagedWaitableThreadPointerQueue* outgoing = nullptr;
  TWaitableThreadPointerQueue* incoming = nullptr;
  if (FMessages.RegisterProtocol(FlowCongestionProtocol, true, outgoing, incoming))
  {
    FOutgoing = outgoing;
    FIncoming = incoming;
  }
  else
    LogInternalError("F23A34324CE3C232", "Flow congestion protocol could not be registered");
  FScratch.reserve(MaxPendingPerTunnel);
  FOrder.reserve(MaxPendingPerTunnel);
  // The shortest report entry is three bytes, one per number. ProcessEntry treats this capacity as
  // its limit, so the list does not grow past it.
  FLocal.reserve(FlowCongestionReportFull / 3 + 1);
}

TFlowCongestionManager::~TFlowCongestionManager()
{
  // The entries go back here, in the destructor's body, because FPool is declared after FPending
  // and is destroyed before it.
  for (auto& [id, queue] : FPending)
    while (void* entry = queue->Pop())
      ReleaseEntry(static_cast<TFlowCongestionEntry*>(entry));
}

void TFlowCongestionManager::RegisterTunnel(int32_t TargetID, TConnectedTunnelInterfaceGroup* Group)
{
  // A second registration under a taken id is ignored and the first group stays. The group pointer
  // is only borrowed, so the group must be unregistered before it is destroyed.
  if (Group == nullptr || FGroups.count(TargetID) != 0)
    return;
  FGroups[TargetID] = Group;
  FPending[TargetID] = std::make_unique<TPointerQueue>(256, MaxPendingPerTunnel);
  FCopiesOf[TargetID] = std::make_unique<TFlowCongestionReportCopies>();
}

void TFlowCongestionManager::UnregisterTunnel(int32_t TargetID)
{
  auto it = FPending.find(TargetID);
  if (it != FPending.end())
  {
    // Erasing the queue alone would leave its entries counted in FInUse and shrink what the other
    // tunnels can allocate.
    while (void* entry = it->second->Pop())
      ReleaseEntry(static_cast<TFlowCongestionEntry*>(entry));
    FPending.erase(it);
  }
  FGroups.erase(TargetID);
  FCopiesOf.erase(TargetID);
}

TPointerQueue* TFlowCongestionManager::FindPendingQueue(int32_t TargetID)
{
  auto it = FPending.find(TargetID);
  return it == FPending.end() ? nullptr : it->second.get();
}

TFlowCongestionEntry* TFlowCongestionManager::AllocEntry()
{
  if (FInUse >= MaxEntries)
  {
    FNoRoom.Count();
    return nullptr;
  }
  ++FInUse;
  auto* entry = static_cast<TFlowCongestionEntry*>(FPool.Alloc());
  std::memset(entry, 0, sizeof *entry);
  return entry;
}

void TFlowCongestionManager::ReleaseEntry(TFlowCongestionEntry* Entry)
{
  if (Entry == nullptr)
    return;
  --FInUse;
  FPool.Release(Entry);
}

void TFlowCongestionManager::ProcessPending()
{
  if (FRandom.NextInRange(0, 10) == 1)
    ProcessNow();
}

bool TFlowCongestionManager::Idle()
{
  // A pending entry is one in use.
  return FInUse == 0 && (FIncoming == nullptr || FIncoming->GetCount() == 0);
}

void TFlowCongestionManager::ProcessNow()
{
  if (FIncoming != nullptr)
    while (auto* packet = static_cast<TPacketBuffer*>(FIncoming->Pop()))
    {
      // Other subtypes are dropped unread. The packet is released here in every case, so
      // ProcessReport must not free or keep it.
      if (packet->MessageSubtype == 0)
        ProcessReport(packet);
      FMessages.ReleaseMessagePacket(packet);
    }
  // No entry in use, none pending: the walk over every tunnel would find
  // nothing.
  if (FInUse == 0)
    return;
  for (auto& [id, queue] : FPending)
  {
    if (queue->IsEmpty())
      continue;
    auto group = FGroups.find(id);
    if (group == FGroups.end())
      continue;
    FScratch.clear();
    while (void* entry = queue->Pop())
      FScratch.push_back(static_cast<TFlowCongestionEntry*>(entry));
    SendReport(id, *group->second);
  }
}

void TFlowCongestionManager::ProcessReport(TPacketBuffer* Packet)
{
  auto it = FGroups.find(FlowKeyTargetID(Packet->Hash));
  if (it == FGroups.end() || Packet->Payload == nullptr)
    return;
  TConnectedTunnelInterfaceGroup& group = *it->second;
  auto copies = FCopiesOf.find(it->first);
  // Take also records a new report, so it may run only once per packet. The message flow id in the
  // key's spare field tells a second copy from the same bytes repeated on one flow.
  if (copies != FCopiesOf.end() &&
      !copies->second->Take(Packet->Payload, Packet->Size, Packet->Hash.Spare, FClock.Milliseconds()))
  {
    ++FCopies;
    return;
  }
  ++FApplied;
  TFlowCongestionReportReader reader(Packet->Payload, Packet->Size);
  TFlowCongestionReportEntry received{};
  while (reader.Next(received))
    ProcessEntry(group, received);
  if (FLocal.empty())
    return;
  // The entries return to the pool right after this call, so the group must not hold on to their
  // pointers.
  group.ApplyFlowCongestion(FLocal);
  for (TFlowCongestionEntry* entry : FLocal)
    ReleaseEntry(entry);
  FLocal.clear();
}

// Traces a received flow id back to its key and then, by the flow's origin here, puts the entry in
// FLocal or on the queue of the tunnel the flow leaves by. An entry that cannot be traced or
// placed is dropped.
void TFlowCongestionManager::ProcessEntry(TConnectedTunnelInterfaceGroup& Group,
                                          const TFlowCongestionReportEntry& Received)
{
  TReceivingFlowIDManager* receivers = Group.ReceivingFlowIDs();
  TFlowKeyRecord key{};
  if (receivers == nullptr || !receivers->GetFlowKeyByID(Received.FlowID, key))
    return;
  int32_t target = -1;
  uint8_t origin = 0;
  if (!Group.LookupFlowInfo(key.Key, target, origin))
    return;
  if (origin != OriginTransit && origin != OriginLocal)
  {
    LogInternalError("F23A343FE3247341", "Flow direction is unsupported " + std::to_string(origin));
    return;
  }
  TFlowCongestionEntry* entry = AllocEntry();
  if (entry == nullptr)
    return;
  entry->FlowID = Received.FlowID;
  entry->Rate = Received.Rate;
  entry->Delay = Received.Delay;
  const TPacketFlow* flow = FFlows.TouchFlow(key.Key, true);
  if (flow == nullptr || flow->ReverseFlow == nullptr)
  {
    ReleaseEntry(entry);
    return;
  }
  // A local entry is filed under the reverse flow's key, a transit one under the key it came with,
  // which SendReport looks up among the next tunnel's senders.
  const TFlowKeyRecord reverse{flow->ReverseFlow->Key, 0};
  if (origin == OriginLocal)
  {
    entry->KeyRecord = reverse;
    if (FLocal.size() < FLocal.capacity())
      FLocal.push_back(entry);
    else
      ReleaseEntry(entry);
    return;
  }
  TPointerQueue* onward = FindPendingQueue(target);
  if (onward == nullptr)
  {
    ReleaseEntry(entry);
    return;
  }
  entry->KeyRecord = key;
  uint32_t id = 0, rate = 0;
  TSendingFlowIDManager* senders = Group.SendingFlowIDs();
  if (senders != nullptr && senders->GetSenderRateByKey(reverse.Key, id, rate))
  {
    // The class the reverse flow is sent in, and how late that class is.
    const auto* reverseFlow = static_cast<const TPacketFlow*>(flow->ReverseFlow);
    const TTrafficClassStatistics* statistics =
        reverseFlow->Group != nullptr ? reverseFlow->Group->FindStatistics(reverseFlow->TrafficClassID)
                                      : nullptr;
    if (statistics != nullptr)
    {
      // The sum is made in 32 bits and capped to fit the 16-bit field: 65000 received plus 1000
      // here gives 65535, not a wrapped 464.
      const int32_t delay = std::clamp(
          int32_t(entry->Delay) + TTrafficClassStatistics::Load(statistics->QueueingDelay), 0, 0xFFFF);
      entry->Delay = static_cast<uint16_t>(delay);
      // The whole delay so far, not the local part alone, is held against the class limit. With a
      // limit of 200, 150 received and 60 here make 210, so a received rate of 5000 drops to a
      // local 3000; a local 8000 would leave it at 5000.
      if (delay >= TTrafficClassStatistics::Load(statistics->MaxBondingLatency) && rate < entry->Rate)
        entry->Rate = rate;
    }
  }
  if (!onward->Push(entry))
  {
    FNoRoom.Count();
    ReleaseEntry(entry);
  }
}

// Builds one report from FScratch and queues it on both message flows. Each entry is released on
// the way, even when no report can be sent.
void TFlowCongestionManager::SendReport(int32_t TargetID, TConnectedTunnelInterfaceGroup& Group)
{
  // The flow id of each entry; of several entries for one flow the one
  // queued last stays.
  FOrder.clear();
  TSendingFlowIDManager* senders = Group.SendingFlowIDs();
  for (uint32_t i = 0; i < FScratch.size(); ++i)
  {
    uint32_t id = 0;
    if (senders != nullptr && senders->TouchSenderByKey(FScratch[i]->KeyRecord.Key, id))
    {
      // A passed-on entry still holds the id from the tunnel it came in on; the report needs the
      // id this tunnel sends the flow under.
      FScratch[i]->FlowID = id;
      // Complementing the index makes later entries sort first within a flow: indexes 0 and 2
      // become 0xFFFFFFFF and 0xFFFFFFFD, so entry 2 comes first and is the one kept.
      FOrder.emplace_back(id, ~i);
    }
    else
    {
      ReleaseEntry(FScratch[i]);
      FScratch[i] = nullptr;
    }
  }
  // Sorting by flow id puts duplicates side by side and keeps the differences the writer stores
  // small.
  std::sort(FOrder.begin(), FOrder.end());
  uint8_t body[FlowCongestionReportBuffer];
  TFlowCongestionReportWriter writer(body);
  bool full = false;
  for (size_t k = 0; k < FOrder.size(); ++k)
  {
    TFlowCongestionEntry*& entry = FScratch[~FOrder[k].second];
    if (full || (k > 0 && FOrder[k].first == FOrder[k - 1].first))
    {
      ReleaseEntry(entry);
      entry = nullptr;
      continue;
    }
    writer.Add({entry->FlowID, entry->Rate, entry->Delay});
    ReleaseEntry(entry);
    entry = nullptr;
    if (writer.Full() && k + 1 < FOrder.size())
    {
      LogInternalError("F23DE2124CE3C232", "Too many concurrent flow congestions");
      full = true;
    }
  }
  FScratch.clear();
  if (writer.Count() == 0 || FOutgoing == nullptr)
    return;
  const uint32_t size = writer.Finish();
  // Both copies or none, so that the two flows carry the same reports.
  TPacketBuffer* copies[ReportFlows] = {};
  for (uint8_t flow = 0; flow < ReportFlows; ++flow)
  {
    TPacketBuffer* packet = FPools.AllocPacket(size, FreedReportUnsent);
    // Stored before the checks, so that the cleanup below also frees a packet that was allocated
    // but could not be prepared.
    copies[flow] = packet;
    if (packet == nullptr ||
        !FMessages.PrepareMessagePacket(packet, size, uint8_t(FlowCongestionProtocol), 0, TargetID))
    {
      for (TPacketBuffer* each : copies)
        if (each != nullptr)
          FPools.FreePacket(each, FreedReportUnsent);
      FNoPacket.Count();
      return;
    }
    packet->Hash.Protocol = flow;
    std::memcpy(packet->Payload, body, size);
  }
  for (TPacketBuffer* packet : copies)
    FOutgoing->Push(packet);
}

} // namespace corvalin
