/*
 * Keeps flow records findable by key and retires the idle ones. A lookup tries the slot hint, then
 * the recent cache, then the main table; a hit in the table moves the record back to the cache
 * first. ExpireFlows drives the other direction: from cache to idle list, then through the handler
 * to the pool or back to the cache. Both levels link records through the same two pointers, so a
 * record has to leave one list before it joins another. The lists are changed without a lock, so
 * calls must not overlap.
 */
#include "bonding/packetflowmanager.h"

#include "appliance/tickcount.h"
#include "foundation/log.h"
#include "foundation/randomtoken.h"

namespace corvalin
{

namespace
{

// Records are read at random, one per lookup: chunks of one huge page each
// spare the page walk a 4 KiB page costs at a million flows.
const uint32_t RecordsPerChunk = GetMemoryCacheItemsPerChunk(sizeof(TPacketFlow), 2u << 20).Items;

TFlowHashSeed TableSeed(const TRandomSource* Random)
{
  return MakeFlowHashSeed(DrawFlowHashSeed(Random != nullptr ? *Random : TSecureRandomSource::Instance()));
}

} // namespace

void TPacketFlowManager::TFlowList::Append(TPacketFlow* Flow)
{
  Flow->ListNext = nullptr;
  Flow->ListPrevious = Newest;
  if (Newest != nullptr)
    Newest->ListNext = Flow;
  else
    Oldest = Flow;
  Newest = Flow;
  ++Count;
}

// Flow must be in this list: where it has no neighbour, the list's own end is rewritten instead.
void TPacketFlowManager::TFlowList::Unlink(TPacketFlow* Flow)
{
  (Flow->ListPrevious != nullptr ? Flow->ListPrevious->ListNext : Oldest) = Flow->ListNext;
  (Flow->ListNext != nullptr ? Flow->ListNext->ListPrevious : Newest) = Flow->ListPrevious;
  Flow->ListPrevious = nullptr;
  Flow->ListNext = nullptr;
  --Count;
}

// FTable takes its seed from FRecent, which must therefore be declared first. With one seed, a
// hash computed once serves a search of both indexes.
TPacketFlowManager::TPacketFlowManager(TFlowReleaseHandler* Handler, const std::atomic<uint32_t>* Tick,
                                       uint32_t MaxFlows, const TRandomSource* Random,
                                       const TClockSource& Clock)
    : FRecent(TableSeed(Random)), FTable(FRecent.Seed()), FPool(sizeof(TPacketFlow), RecordsPerChunk),
      FHandler(Handler), FTick(Tick != nullptr ? Tick : &TickCount100ms), FMaxFlows(MaxFlows),
      FFull("Flow table full, new flow refused", Clock, 1, 5000)
{
  FPool.SetName("PacketFlowsMemoryCache");
}

TPacketFlowManager::~TPacketFlowManager()
{
  // Visits the recent list, then the eight idle lists; the handler is not called for these
  // records.
  for (TFlowList* list = &FRecentList;; list = list == &FRecentList ? &FIdle[0] : list + 1)
  {
    while (TPacketFlow* flow = list->Oldest)
    {
      list->Unlink(flow);
      FPool.Release(flow);
    }
    if (list == &FIdle[IdleListCount - 1])
      break;
  }
}

TPacketFlow* TPacketFlowManager::AllocFlowRecord()
{
  if (FFlowCount >= FMaxFlows)
  {
    FFull.Count();
    return nullptr;
  }
  auto* flow = static_cast<TPacketFlow*>(FPool.Alloc());
  ++FFlowCount;
  flow->ListPrevious = nullptr;
  flow->ListNext = nullptr;
  flow->InRecent = 0;
  flow->LastSeen = Now();
  flow->IdleList = 0;
  flow->Key.FlowHintBucket = 0;
  flow->Key.FlowHintSize = 0;
  return flow;
}

// Touches neither lists nor indexes, so a record that AddFlow took must go through Discard
// instead.
void TPacketFlowManager::FreeFlowRecord(TPacketFlow* Flow)
{
  if (Flow == nullptr)
    return;
  FPool.Release(Flow);
  --FFlowCount;
}

void TPacketFlowManager::InsertRecent(TPacketFlow* Flow, int32_t Now)
{
  Flow->LastSeen = Now;
  Flow->InRecent = 1;
  const uint32_t slot = FRecent.Insert(Flow, FRecent.Hash(Flow->Key));
  Flow->Key.FlowHintBucket = slot;
  // Read after Insert, so that slot and capacity belong together; Prefetch ignores the slot once
  // the capacity differs.
  Flow->Key.FlowHintSize = FRecent.Capacity();
  FRecentList.Append(Flow);
}

bool TPacketFlowManager::AddFlow(TPacketFlow* Flow)
{
  const uint64_t hash = FRecent.Hash(Flow->Key);
  const uint32_t slot = FRecent.Find(Flow->Key, hash);
  if (slot != TFlowIndex::NotFound)
  {
    Refresh(FRecent.At(slot), Now());
    return true;
  }
  // A duplicate in the main table is reported but neither refreshed nor promoted, unlike one in
  // the recent cache.
  if (FTable.Find(Flow->Key, hash) != TFlowIndex::NotFound)
    return true;
  InsertRecent(Flow, Now());
  return false;
}

void TPacketFlowManager::Refresh(TPacketFlow* Flow, int32_t Now)
{
  // Once per tick: the list stays in last-seen order.
  if (Flow->LastSeen == Now)
    return;
  Flow->LastSeen = Now;
  if (FRecentList.Newest != Flow)
  {
    FRecentList.Unlink(Flow);
    FRecentList.Append(Flow);
  }
}

TPacketFlow* TPacketFlowManager::FindInRecent(TFlowKey& KeyRecord, const TFlowKey& Key, uint64_t Hash)
{
  const uint32_t slot = FRecent.Find(Key, Hash);
  if (slot == TFlowIndex::NotFound)
    return nullptr;
  KeyRecord.FlowHintBucket = slot;
  KeyRecord.FlowHintSize = FRecent.Capacity();
  return FRecent.At(slot);
}

TPacketFlow* TPacketFlowManager::FindFlowByKey(TFlowKey& KeyRecord, bool Fallback)
{
  const int32_t now = Now();
  TPacketFlow* flow = nullptr;
  if (KeyRecord.FlowHintSize != 0)
    flow = FRecent.FindByHint(KeyRecord.FlowHintBucket, KeyRecord.FlowHintSize, KeyRecord);
  if (flow == nullptr)
    flow = FindHashed(KeyRecord, KeyRecord);
  if (flow == nullptr && Fallback && KeyRecord.Segment != 0)
  {
    // The search uses a copy, so the caller's segment stays intact; the hint of a flow found this
    // way still lands in KeyRecord.
    TFlowKey plain = KeyRecord;
    plain.Segment = 0;
    plain.FlowHintBucket = 0;
    plain.FlowHintSize = 0;
    flow = FindHashed(KeyRecord, plain);
  }
  if (flow != nullptr)
    Refresh(flow, now);
  return flow;
}

TPacketFlow* TPacketFlowManager::FindHashed(TFlowKey& KeyRecord, const TFlowKey& Key)
{
  const uint64_t hash = FRecent.Hash(Key);
  TPacketFlow* flow = FindInRecent(KeyRecord, Key, hash);
  // Promotion gives the record a new slot, so the recent cache is searched again to fetch it and
  // its hint.
  if (flow == nullptr && FTable.Count() != 0 && PromoteHashed(Key, hash))
    flow = FindInRecent(KeyRecord, Key, hash);
  return flow;
}

void TPacketFlowManager::Prefetch(const TFlowKey& KeyRecord) const
{
  if (KeyRecord.FlowHintSize == FRecent.Capacity() && KeyRecord.FlowHintBucket < FRecent.Capacity())
    FRecent.PrefetchSlot(KeyRecord.FlowHintBucket);
  else
    FRecent.Prefetch(FRecent.Hash(KeyRecord));
}

TPacketFlow* TPacketFlowManager::TouchFlow(TFlowKey& KeyRecord, bool Fallback)
{
  TPacketFlow* flow = FindFlowByKey(KeyRecord, Fallback);
  // Traffic in one direction keeps the opposite flow alive too, and brings it back if it had moved
  // to the main table.
  if (flow != nullptr && flow->ReverseFlow != nullptr)
    FindFlowByKey(flow->ReverseFlow->Key, false);
  return flow;
}

bool TPacketFlowManager::PromoteFlow(const TFlowKey& Key)
{
  return PromoteHashed(Key, FRecent.Hash(Key));
}

bool TPacketFlowManager::PromoteHashed(const TFlowKey& Key, uint64_t hash)
{
  const uint32_t slot = FTable.Find(Key, hash);
  if (slot == TFlowIndex::NotFound)
    return false;
  TPacketFlow* flow = FTable.At(slot);
  // Has to happen before InsertRecent overwrites the links. IdleList is kept, so the flow later
  // returns to the same list.
  FIdle[flow->IdleList & 7].Unlink(flow);
  FTable.Remove(Key, hash);
  InsertRecent(flow, Now());
  return true;
}

void TPacketFlowManager::MoveFlowToList(TPacketFlow* Flow, uint8_t List)
{
  List &= 7;
  // A flow in the recent cache sits in no idle list: only its number changes, for ExpireFlows to
  // use later.
  if (List != Flow->IdleList && !Flow->InRecent)
  {
    FIdle[Flow->IdleList & 7].Unlink(Flow);
    FIdle[List].Append(Flow);
  }
  Flow->IdleList = List;
}

// A flow of idle list 0 last seen at tick 100 leaves the cache at tick 111 and is offered for
// release from tick 121, when its 21 idle ticks exceed the time-out of 20.
void TPacketFlowManager::ExpireFlows()
{
  const int32_t now = Now();
  while (TPacketFlow* flow = FRecentList.Oldest)
  {
    if (now - flow->LastSeen < RecentTicks)
      break;
    FRecentList.Unlink(flow);
    FRecent.Remove(flow->Key, FRecent.Hash(flow->Key));
    flow->InRecent = 0;
    FTable.Insert(flow, FRecent.Hash(flow->Key));
    FIdle[flow->IdleList & 7].Append(flow);
  }
  for (int32_t i = 0; i < IdleListCount; ++i)
  {
    const int32_t timeout = IdleTimeoutSeconds[i] * 10;
    // Each refused flow goes back to the recent cache, so the loop ends.
    while (TPacketFlow* flow = FIdle[i].Oldest)
    {
      if (now - flow->LastSeen <= timeout)
        break;
      // On true the record is already freed. On false the promotion sets last-seen to now, so the
      // flow must idle through its whole time-out before it is offered again.
      if (!ReleaseFlow(flow))
        PromoteFlow(flow->Key);
    }
  }
}

void TPacketFlowManager::Discard(TPacketFlow* Flow)
{
  // InRecent, IdleList and Key tell which list and index hold the record, so both removals come
  // before its release.
  ListOf(Flow).Unlink(Flow);
  (Flow->InRecent ? FRecent : FTable).Remove(Flow->Key, FRecent.Hash(Flow->Key));
  // The opposite direction must not keep a pointer to a freed record.
  if (Flow->ReverseFlow != nullptr && Flow->ReverseFlow->ReverseFlow == Flow)
    Flow->ReverseFlow->ReverseFlow = nullptr;
  FPool.Release(Flow);
  --FFlowCount;
}

bool TPacketFlowManager::ReleaseFlow(TPacketFlow* Flow)
{
  if (FHandler != nullptr && !FHandler->CanRelease(Flow))
    return false;
  if (FHandler != nullptr)
    FHandler->Release(Flow);
  Discard(Flow);
  return true;
}

// CanRelease is not asked here: matching flows are freed even if the handler would have kept them.
void TPacketFlowManager::ForgetTunnelGroup(const TConnectedTunnelInterfaceGroup* Group,
                                           const TRoutingTargetGroup* Target)
{
  if (Group == nullptr && Target == nullptr)
    return;
  for (TFlowList* list = &FRecentList;; list = list == &FRecentList ? &FIdle[0] : list + 1)
  {
    for (TPacketFlow* flow = list->Oldest; flow != nullptr;)
    {
      // Saved first, because Discard clears the links and frees the record.
      TPacketFlow* next = flow->ListNext;
      if ((Group != nullptr && flow->Group == Group) ||
          (Target != nullptr && (flow->TargetGroup == Target || flow->SourceGroup == Target)))
      {
        flow->Group = nullptr;
        if (FHandler != nullptr)
          FHandler->Release(flow);
        Discard(flow);
      }
      flow = next;
    }
    if (list == &FIdle[IdleListCount - 1])
      break;
  }
}

// Counts whole pool chunks, so records not in use are included.
uint64_t TPacketFlowManager::MemoryBytes() const
{
  return uint64_t(FPool.ChunkCount()) * FPool.ChunkSize() + FRecent.MemoryBytes() + FTable.MemoryBytes();
}

} // namespace corvalin
