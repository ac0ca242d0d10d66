/*
 * Runs a tunnel's channels and traffic classes: it keeps the class records in step with the
 * configured source, decides which packets a class queue admits and puts classes able to send on
 * the ready queue. EnqueuePacket finds the flow's class, may give the packet to bulk bonding, and
 * otherwise goes through Admit, the push and IsReady. FClasses owns the records, while the ID
 * table and the ready queue hold plain pointers that FreeClass removes before the record goes.
 */
#include "bonding/connectedtunnelinterfacegroup.h"

#include "bonding/connectedtunnelinterface.h"
#include "bonding/packetflow.h"
#include "foundation/log.h"
#include "foundation/randomgenerator.h"
#include "routingcore/packetbuffer.h"
#include "routingcore/packetpools.h"

#include <algorithm>
#include <exception>

namespace corvalin
{
namespace
{

// Release reasons of packets still queued when a group goes.
constexpr int32_t FreedWithLanQueue = 301;
constexpr int32_t FreedWithBulkQueue = 303;
constexpr int32_t FreedWithThreadQueue = 304;

void DrainInto(TAbstractPacketSource& Queue, TPacketMemoryCacheManagers* Pools, int32_t Reason)
{
  while (TPacketBuffer* packet = Queue.Pop())
    if (Pools != nullptr)
      Pools->FreePacket(packet, Reason);
}

} // namespace

// The result is a percentage that scales with how much the flow holds against the mean of the
// others. Fill 70, minimum 40 and range 60 give 50; a flow with 3000 bytes beside three others
// averaging 2000 makes it 50 * 150 / 100 = 75. Values above 100 are possible and refuse for sure.
int32_t WREDDropLevel(int32_t Fill, int32_t MinThreshold, int32_t Range, uint64_t FlowBytes,
                      uint32_t FlowCount, uint32_t QueuedBytes, uint32_t Size)
{
  if (Range <= 0)
    return 100;
  uint32_t c = 100;
  if (FlowCount > 1)
  {
    // Size is added because the packet is not queued yet, while Admit has already booked it in
    // FlowBytes.
    const int64_t others = int64_t(QueuedBytes) + Size - int64_t(FlowBytes);
    const uint64_t o = others <= 0 ? 0 : uint64_t(others) / (FlowCount - 1);
    // Testing o first avoids a division by zero; the cap of 10000 keeps the later product within
    // 32 bits.
    c = (o == 0 || FlowBytes / o >= 100) ? 10000
                                         : std::max<uint32_t>(static_cast<uint32_t>(FlowBytes * 100 / o), 1);
  }
  return static_cast<int32_t>((uint32_t((Fill - MinThreshold) * 100 / Range) * c) / 100);
}

TConnectedTunnelInterfaceGroup::TConnectedTunnelInterfaceGroup(TPacketMemoryCacheManagers* Pools,
                                                               int32_t TunnelID, std::string TunnelName,
                                                               int32_t BandwidthLimit, int32_t ModelLimit,
                                                               TTrafficClassSource* Classes,
                                                               const TRandomSource& Random)
    : FPools(Pools), FRandom(Random), FTunnelID(TunnelID), FClassSource(Classes),
      FTunnelName(std::move(TunnelName)), FModelLimit(ModelLimit)
{
  FClasses.reserve(32);
  SetBandwidthLimit(BandwidthLimit);
  for (int32_t id : {MetaPriorityClass, MetaNormalClass})
  {
    TTrafficClassSettings meta;
    meta.ClassID = id;
    meta.Name = id == MetaPriorityClass ? "MetaPriority" : "MetaNormal";
    meta.MinBandwidthPercent = id == MetaPriorityClass ? 100 : 33;
    AddClass(id, 100, MetaWREDMaxBytes, 64)->Apply(meta);
  }
  SyncTrafficClasses();
}

TConnectedTunnelInterfaceGroup::~TConnectedTunnelInterfaceGroup()
{
  // The queues hold raw packet pointers, so they are emptied into the pools before the records go.
  for (auto& record : FClasses)
  {
    DrainInto(record->Lan, FPools, FreedWithLanQueue);
    DrainInto(record->Bulk, FPools, FreedWithBulkQueue);
  }
  if (FFlowCongestion != nullptr)
    FFlowCongestion->UnregisterTunnel(FTunnelID);
  DrainInto(*FBulkPackets, FPools, FreedWithThreadQueue);
}

void TConnectedTunnelInterfaceGroup::SetBandwidthLimit(int32_t Mbit)
{
  FConfiguredLimit = std::max(Mbit, 0);
  // A model limit of 0 or less sets no cap; a configured 500 with a model limit of 200 gives 200.
  FEffectiveLimit = FModelLimit > 0 ? std::min(FConfiguredLimit, FModelLimit) : FConfiguredLimit;
}

void TConnectedTunnelInterfaceGroup::UpdateChannelTotals()
{
  FTotals.Update(FChannels.data(), static_cast<int32_t>(FChannels.size()));
}

void TConnectedTunnelInterfaceGroup::AddChannel(TConnectedTunnelInterface* Channel)
{
  if (Channel == nullptr || std::find(FChannels.begin(), FChannels.end(), Channel) != FChannels.end())
    return;
  Channel->Group = this;
  // Gathered before Channel joins the list, or its own old bit would count as taken.
  uint32_t used = 0;
  for (const TConnectedTunnelInterface* other : FChannels)
    used |= other->CarrierBit;
  Channel->CarrierBit = FreeCarrierBit(used);
  FChannels.push_back(Channel);
  UpdateChannelTotals();
  WakeSweep();
}

void TConnectedTunnelInterfaceGroup::RemoveChannel(TConnectedTunnelInterface* Channel, uint32_t NowTick)
{
  auto it = std::find(FChannels.begin(), FChannels.end(), Channel);
  if (it == FChannels.end())
    return;
  FChannels.erase(it);
  // The heaps refer to the channel too; a pointer left there would outlive its membership.
  for (auto& record : FClasses)
    record->Heap.RemoveChannel(Channel);
  Channel->SetDropped(true, NowTick);
  Channel->Group = nullptr;
  UpdateChannelTotals();
  WakeSweep();
}

TTrafficClassRecord* TConnectedTunnelInterfaceGroup::FindClass(int32_t ClassID) const
{
  void* value = nullptr;
  return FClassByID.TryGetValue(ClassID, value) ? static_cast<TTrafficClassRecord*>(value) : nullptr;
}

// Statistics outlive their class record: FreeClass leaves them, and a class returning under the
// same ID picks them up again.
TTrafficClassStatistics* TConnectedTunnelInterfaceGroup::FindStatistics(int32_t ClassID) const
{
  auto it = FStatistics.find(ClassID);
  return it == FStatistics.end() ? nullptr : it->second.get();
}

// The caller must have checked that ClassID is new. The table's raw pointer stays valid when
// FClasses grows, as the vector moves only the unique_ptr.
TTrafficClassRecord* TConnectedTunnelInterfaceGroup::AddClass(int32_t ClassID, int32_t MinThreshold,
                                                              uint32_t MaxBytes, int32_t Capacity)
{
  FClasses.push_back(std::make_unique<TTrafficClassRecord>(ClassID, InitialRate(), MinThreshold, MaxBytes,
                                                           Capacity, FTotals));
  FClassByID.Add(ClassID, FClasses.back().get());
  FClasses.back()->Lan.SetClock(FMeterClock);
  FClasses.back()->Bulk.SetClock(FMeterClock);
  return FClasses.back().get();
}

void TConnectedTunnelInterfaceGroup::SetMeterClock(const TClockSource* Clock)
{
  FMeterClock = Clock;
  for (auto& record : FClasses)
  {
    record->Lan.SetClock(Clock);
    record->Bulk.SetClock(Clock);
  }
}

void TConnectedTunnelInterfaceGroup::FreeClass(size_t Index)
{
  TTrafficClassRecord* record = FClasses[Index].get();
  FClassByID.Remove(record->ClassID);
  // A stale class is empty, but it may still wait in the ready queue.
  for (int32_t n = FReadyClasses.Count(); n > 0; --n)
  {
    // One full turn of the queue: each entry goes back except this record, so the order of the
    // rest is kept. A, R, B becomes A, B when R is freed.
    void* ready = FReadyClasses.Pop();
    if (ready != record)
      FReadyClasses.Push(ready);
  }
  FClasses.erase(FClasses.begin() + static_cast<std::ptrdiff_t>(Index));
}

void TConnectedTunnelInterfaceGroup::SyncTrafficClasses()
{
  if (FClassSource == nullptr)
    return;
  if (FSynchronised && FClassSource->ChangeCounter() == FClassesChangeCounter)
    return;
  // The counter is not stored on this path, so the next call tries again.
  if (!FClassSource->TryLockFirst())
    return;
  WakeSweep();
  try
  {
    // Meta classes are created by the constructor, not from the source, so they must not be
    // marked.
    for (auto& record : FClasses)
      record->Stale = !record->IsMeta();
    FClassesChangeCounter = FClassSource->ChangeCounter();
    FSynchronised = true;
    for (int32_t i = 0; i < FClassSource->Count(); ++i)
    {
      const TTrafficClassSettings& settings = FClassSource->Item(i);
      TTrafficClassRecord* record = FindClass(settings.ClassID);
      if (record == nullptr)
      {
        record = AddClass(settings.ClassID, settings.ModerateQueue ? 40 : 100, ClassWREDMaxBytes, 2000);
        auto& statistics = FStatistics[settings.ClassID];
        if (!statistics)
        {
          statistics = std::make_unique<TTrafficClassStatistics>();
          statistics->ClassID = settings.ClassID;
          statistics->MaxBondingLatency = settings.MaxBondingLatency;
        }
        record->Statistics = statistics.get();
      }
      record->Apply(settings);
    }
  }
  catch (const std::exception& e)
  {
    LogInternalException("232A2323BF238A13", e);
  }
  // Reached after a caught exception as well, so the lock is given back on either path.
  FClassSource->Unlock();
  // Backwards, because FreeClass erases at i and shifts what follows. A stale class with packets
  // still queued is kept.
  for (size_t i = FClasses.size(); i-- > 0;)
  {
    TTrafficClassRecord& record = *FClasses[i];
    if (record.Stale && record.Lan.IsEmpty() && record.Bulk.IsEmpty())
      FreeClass(i);
  }
}

// True leaves Size booked to the flow, false leaves nothing booked; EnqueuePacket relies on this
// and takes the bytes back itself when the push fails.
bool TConnectedTunnelInterfaceGroup::Admit(TTrafficClassRecord& Class, TPacketFlow* Flow, uint32_t Size)
{
  TFlowDynamicWREDPacketQueue& w = Class.Lan;
  const int32_t fill = w.AveragedFill();
  const int32_t min = w.MinThreshold();
  // A refused packet tells a TCP sender to slow down only once it notices,
  // a round trip later; until then it halves its window once whatever else
  // it lost, and every further loss costs it a retransmission, and a burst of
  // them its timeout (seconds of nothing after a capacity change). So a flow
  // loses at most one packet until what was queued ahead of it has left; the
  // hard byte cap still holds.
  const int64_t now = fill < min || Flow == nullptr ? 0 : w.NowMs();
  if (fill < min || (Flow != nullptr && now < Flow->AdmittedUntilMs))
  {
    w.AddFlowBytes(Flow, Size);
    return true;
  }
  if (fill < 100)
  {
    const uint64_t b = w.AddFlowBytes(Flow, Size);
    const int32_t p = WREDDropLevel(fill, min, w.ThresholdRange(), b, w.FlowCount(), w.QueuedBytes(), Size);
    const int32_t r = static_cast<int32_t>(FRandom.NextInRange(1, 100));
    // With r from 1 to 100, p = 25 refuses about a quarter of the packets, 100 or more refuses all
    // and 0 none.
    if (r > p)
      return true;
    w.SubtractFlowBytes(Flow, Size);
  }
  if (Flow != nullptr)
    Flow->AdmittedUntilMs = now + RefusalSpacingMs(w);
  return false;
}

// Estimates how long the queued bytes take to leave: 120000 bytes at 1500 per ms give 80 ms before
// the clamp. The rate is raised to at least 1 to avoid dividing by zero.
int64_t RefusalSpacingMs(const TDynamicWREDPacketQueue& Queue)
{
  const int64_t rate = std::max(Queue.EstimatedBytesPerMs(), 1);
  return std::clamp<int64_t>(int64_t(Queue.QueuedBytes()) / rate, MinRefusalSpacingMs, MaxRefusalSpacingMs);
}

// A LAN packet too big for the credit holds the class back even if a smaller bulk packet would
// fit, as Bulk counts only when Lan is empty.
bool TConnectedTunnelInterfaceGroup::IsReady(TTrafficClassRecord& Class)
{
  if (Class.Lan.Peek() != nullptr)
    return Class.Lan.PeekPacketSize() <= Class.Credit;
  return !Class.Bulk.IsEmpty() && Class.Bulk.PeekPacketSize() <= Class.Credit;
}

bool TConnectedTunnelInterfaceGroup::EnqueuePacket(TPacketFlow* Flow, TPacketBuffer* Packet)
{
  if (Flow == nullptr || Packet == nullptr)
    return false;
  TTrafficClassRecord* record = FindClass(Flow->TrafficClassID);
  if (record == nullptr)
    return false;
  WakeSweep();
  // A packet taken here skips admission, the ready queue and the traffic count below.
  if (FBulkBonding != nullptr && Flow->BulkState == 1 && Flow->Direction != 2 &&
      (Packet->Flags & (pfTunnelMessage | pfSpareReserve)) == 0 &&
      FBulkBonding->OfferPacket(Flow, Packet, record->Statistics))
    return true;
  // Read before the push, since the size is still needed once the queue has the packet.
  const uint32_t size = Packet->Size;
  bool queued = false;
  if (Admit(*record, Flow, size))
  {
    queued = record->Lan.PushFlowPacket(Packet, Flow);
    if (queued)
      record->Lan.AddEnqueuedBytes(size);
    else
      record->Lan.SubtractFlowBytes(Flow, size); // past the hard byte cap
  }
  record->Lan.UpdateMeterNow();
  if (!queued)
    return false;
  if (IsReady(*record))
    FReadyClasses.Push(record);
  if (FTrafficCounter != nullptr)
    FTrafficCounter->CountTraffic(Flow->AccountingSource, Flow->AccountingDestination, int64_t(size) + 40,
                                  size, 1);
  return true;
}

} // namespace corvalin
