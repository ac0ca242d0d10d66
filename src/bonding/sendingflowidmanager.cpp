/*
 * Owns a group's flow senders and decides which of them has a piece to resend. FIDs holds every
 * live sender and is the list they are destroyed from; FKeys, FDue and the timer only point at
 * them, so a sender must leave those before its memory is released. Copies coming due take a
 * sender from the timer to FDue, where peeking, committing, rotating and discarding all act on the
 * oldest entry. The queue must therefore not change between a peek and the call that answers it.
 */
#include "bonding/sendingflowidmanager.h"

#include "appliance/tickcount.h"
#include "foundation/log.h"

#include <cstring>
#include <new>

namespace corvalin
{

namespace
{

T320BitKey KeyOf(const TFlowKey& Key)
{
  T320BitKey K;
  // The raw bytes are the key, so TFlowKey must be at least this long and its layout matters.
  std::memcpy(K.Bytes, &Key, sizeof K.Bytes);
  return K;
}

TBondingFlowSender* Sender(void* Value)
{
  return static_cast<TBondingFlowSender*>(Value);
}

// The cast maps identifiers one to one: 0xFFFFFFFF becomes -1, and no two share a key.
int32_t IDKey(uint32_t FlowID)
{
  return int32_t(FlowID);
}

} // namespace

// Members initialise in declaration order, so FTick must stay declared before FContext, which
// copies it. FContext also points at fields of this object, and Clock is kept by reference and
// must outlive the manager.
TSendingFlowIDManager::TSendingFlowIDManager(TPacketMemoryCacheManagers* PacketPools,
                                             TDictionaryMemoryCacheManagers* DictionaryAllocator,
                                             TPayloadCodecs* Codecs, const TClockSource& Clock,
                                             const std::atomic<uint32_t>* Tick)
    : FClock(Clock), FTick(Tick != nullptr ? Tick : &TickCount100ms),
      FDictionaryAllocator(DictionaryAllocator), FIDs(DictionaryAllocator), FKeys(DictionaryAllocator),
      FPacketPools(PacketPools), FDue(DictionaryAllocator),
      FSenderPool(uint32_t(sizeof(TBondingFlowSender)), 1024),
      FRetransmissionPool(uint32_t(sizeof(TRetransmissionManager)), 1024),
      FContext{PacketPools, DictionaryAllocator, Codecs, &FRetransmissionPool, &FClock, FTick, nullptr,
               &FTimer}
{
  FSenderPool.SetName("BondingFlowSenderMemoryCache");
  FRetransmissionPool.SetName("RetransmissionManagerMemoryCache");
}

TSendingFlowIDManager::~TSendingFlowIDManager()
{
  FDue.Clear();
  FKeys.Clear();
  // FIDs still lists retired senders, which FKeys no longer does, so draining it reaches them all.
  // They were built by placement new, hence the explicit destructor call before the memory returns
  // to the pool.
  while (TBondingFlowSender* S = Sender(FIDs.RemoveOldest()))
  {
    S->~TBondingFlowSender();
    FSenderPool.Release(S);
  }
}

void TSendingFlowIDManager::SetCounters(uint32_t NextFlowID, uint32_t SendersCreated)
{
  FNextFlowID = NextFlowID;
  FSendersCreated = SendersCreated;
}

TBondingFlowSender* TSendingFlowIDManager::FindByKey(const TFlowKey& Key)
{
  void* Value;
  return FKeys.TryGetValue(KeyOf(Key), Value) ? Sender(Value) : nullptr;
}

bool TSendingFlowIDManager::GetOrCreateSender(TPacketBuffer* Packet, bool TrackRetransmissions,
                                              uint16_t Segment, TBondingFlowSender*& Result, bool& IsNew)
{
  IsNew = false;
  Result = FindByKey(Packet->Hash);
  if (Result != nullptr && !SegmentMoved(*Result, Segment))
  {
    // Called for its effect on the use order, not its answer: expiry relies on that order.
    FIDs.Contains(IDKey(Result->FlowID()));
    return true;
  }
  // Counts senders ever made, not live ones; freeing a sender does not lower it.
  if (FSendersCreated >= MaxSendersCreated)
  {
    FOutOfIDs.Count();
    return false;
  }
  // Skips identifiers still in use; they wrap.
  while (FIDs.Contains(IDKey(FNextFlowID), false))
    ++FNextFlowID;
  uint32_t Generation = 0;
  if (FSegmentCarrier != nullptr)
  {
    Segment = FSegmentCarrier->SegmentOnWire(Segment);
    Generation = FSegmentCarrier->SegmentsGeneration();
  }
  Result = ::new (FSenderPool.Alloc())
      TBondingFlowSender(FContext, FNextFlowID, ReadFlowKeyRecord(*Packet), Segment, FFirstSequence);
  Result->SegmentsGeneration = Generation;
  // Removal later uses KeyRecord().Key, so that key must have the same bytes as Packet->Hash.
  FKeys.Add(KeyOf(Packet->Hash), Result);
  FIDs.Add(IDKey(FNextFlowID), Result);
  ++FNextFlowID;
  ++FSendersCreated;
  IsNew = true;
  // A reliable sender joins the timer with its first copy.
  (void)TrackRetransmissions;
  return true;
}

bool TSendingFlowIDManager::FindSender(uint32_t FlowID, TBondingFlowSender*& Result)
{
  void* Value;
  const bool Found = FIDs.TryGetValue(IDKey(FlowID), Value);
  Result = Sender(Value);
  return Found;
}

bool TSendingFlowIDManager::SegmentMoved(TBondingFlowSender& Sender, uint16_t Segment)
{
  if (FSegmentCarrier == nullptr || Sender.SegmentsGeneration == FSegmentCarrier->SegmentsGeneration())
    return false;
  // Recorded before the segments are compared, so a changed list that leaves this flow's segment
  // alone costs one comparison, not one per packet.
  Sender.SegmentsGeneration = FSegmentCarrier->SegmentsGeneration();
  if (FSegmentCarrier->SegmentOnWire(Segment) == Sender.WireSegment())
    return false;
  // A new flow carries the new segment: the peer keys a flow by the segment
  // of its first packet, so the old flow could not change it.
  FKeys.Remove(KeyOf(Sender.KeyRecord().Key));
  // The sender stays in FIDs, so acknowledgements still find it by identifier until it expires.
  Sender.Retired = true;
  return true;
}

// The caller has already taken S out of FIDs.
void TSendingFlowIDManager::Free(TBondingFlowSender* S)
{
  FDue.Remove(IDKey(S->FlowID()));
  FTimer.Remove(S);
  // A retired sender's key leads to its successor.
  if (!S->Retired)
    FKeys.Remove(KeyOf(S->KeyRecord().Key));
  S->~TBondingFlowSender();
  FSenderPool.Release(S);
}

void TSendingFlowIDManager::ExpireIdleSenders()
{
  const uint32_t Tick = Now();
  while (TBondingFlowSender* Oldest = Sender(FIDs.GetOldestValue()))
  {
    // Ticks are tenths of a second and the division truncates: 159 idle ticks give 15 and stay,
    // 160 give 16 and expire. Unsigned subtraction keeps the difference right when the tick wraps.
    // The first sender still fresh ends the search, since those behind it were used later.
    if (int32_t(Tick - Oldest->LastActivityTick) / 10 <= IdleSeconds)
      return;
    FIDs.RemoveOldest();
    Free(Oldest);
  }
}

void TSendingFlowIDManager::ProcessAckRecords(const uint8_t* Message, uint32_t Length)
{
  if (Length < AckMessageHeadBytes)
    return;
  // The length field counts from byte 4; nothing past it or the buffer.
  const uint32_t End = std::min<uint32_t>(Length, uint32_t(GetLE16(Message)) + 4);
  const uint32_t Count = GetLE32(Message + 8);
  uint32_t Offset = AckMessageHeadBytes;
  // Count comes from the message, so the offset test ends the loop when fewer bytes are there than
  // it claims.
  for (uint32_t I = 0; I < Count && Offset < End; ++I)
  {
    TAckRecordView Record;
    if (!ReadAckRecord(Message + Offset, End - Offset, Record))
      return;
    TBondingFlowSender* S;
    // A record for an unknown flow is skipped, and the offset still moves past it to the next.
    if (FindSender(Record.FlowID, S))
      S->ProcessAckRecord(Record);
    Offset += AckRecordHeadBytes + Record.MapLength;
  }
}

void TSendingFlowIDManager::Reschedule(TBondingFlowSender* S)
{
  TRetransmissionManager* Copies = S->Retransmissions();
  if (Copies == nullptr)
    return;
  if (Copies->HasDueCandidate())
  {
    if (!FDue.Contains(IDKey(S->FlowID()), false))
      FDue.Add(IDKey(S->FlowID()), S);
  }
  else if (Copies->CopyCount() > 0)
    FTimer.Schedule(S, Copies->EarliestDue());
}

void TSendingFlowIDManager::CollectDueRetransmissions()
{
  // Most groups of a hub keep no copies: no clock to read.
  if (FTimer.Count() == 0)
    return;
  // Read once for the whole pass, so a sender put back for a later time is not popped again in
  // this loop.
  const uint64_t Now = uint64_t(FClock.Milliseconds());
  // A sender whose last packet was not reliable leaves the timer; its next
  // reliable piece brings it back.
  while (TBondingFlowSender* S = FTimer.PopDue(Now))
    if (S->Reliable())
      Reschedule(S);
}

int32_t TSendingFlowIDManager::ExpediteRetransmissions(uint32_t AgeMs, uint32_t Doubt)
{
  const uint64_t Now = uint64_t(FClock.Milliseconds());
  // Stops at 0 instead of wrapping: Now 300 with AgeMs 500 gives 0.
  const uint64_t Since = Now > AgeMs ? Now - AgeMs : 0;
  int32_t Expedited = 0;
  FIDs.ResetIterator();
  int32_t ID = 0;
  void* Value = nullptr;
  // The loop body touches only the timer and FDue, so the iteration over FIDs is undisturbed; the
  // timer is drained after it.
  while (FIDs.GetNext(ID, Value))
    if (TBondingFlowSender* S = Sender(Value); S != nullptr && S->Retransmissions() != nullptr)
      if (const int32_t N = S->Retransmissions()->ExpediteSince(Since, Doubt); N > 0)
      {
        Expedited += N;
        // The timer hands on reliable senders only; an unreliable one's
        // copies are due now.
        if (S->Reliable())
          FTimer.Schedule(S, S->Retransmissions()->EarliestDue());
        else
          Reschedule(S);
      }
  if (Expedited > 0)
    CollectDueRetransmissions();
  FExpeditedOwed += Expedited;
  return Expedited;
}

bool TSendingFlowIDManager::PeekDueRetransmission(const uint8_t*& Data, uint32_t& Length,
                                                  const TFlowKeyRecord*& KeyRecord)
{
  // A sender whose pieces were acknowledged since it was queued has nothing
  // to resend now: it leaves the queue (the collection brings it back when a
  // piece falls due), so it cannot hold up the senders behind it.
  while (TBondingFlowSender* S = Sender(FDue.GetOldestValue()))
  {
    if (S->Retransmissions() != nullptr && S->Retransmissions()->PeekDue(Data, Length))
    {
      // Points into the sender, so it is valid only while that sender lives. S stays at the head
      // of FDue for the call that follows.
      KeyRecord = &S->KeyRecord();
      return true;
    }
    // Removal comes first because Reschedule skips a sender already in FDue. The loop also depends
    // on HasDueCandidate being false once PeekDue has failed, or S would be queued again at once.
    FDue.RemoveOldest();
    Reschedule(S);
  }
  return false;
}

void TSendingFlowIDManager::CommitRetransmission(uint32_t Carrier)
{
  TBondingFlowSender* S = Sender(FDue.RemoveOldest());
  if (S == nullptr || S->Retransmissions() == nullptr)
    return;
  // One piece goes out per turn: a sender with more due is added to FDue anew, behind those
  // already waiting.
  S->Retransmissions()->RescheduleHead(Carrier);
  Reschedule(S);
}

void TSendingFlowIDManager::RotateDueRetransmissions()
{
  if (FDue.Count() < 2)
    return;
  TBondingFlowSender* S = Sender(FDue.RemoveOldest());
  FDue.Add(IDKey(S->FlowID()), S);
}

void TSendingFlowIDManager::DiscardHeadRetransmissions()
{
  TBondingFlowSender* S = Sender(FDue.RemoveOldest());
  // Drops all copies of the flow, not just the peeked one, so there is nothing to reschedule. The
  // sender itself stays until it expires.
  if (S != nullptr && S->Retransmissions() != nullptr)
    S->Retransmissions()->DiscardAll();
}

bool TSendingFlowIDManager::TouchSenderByKey(const TFlowKey& Key, uint32_t& FlowID)
{
  TBondingFlowSender* S = FindByKey(Key);
  if (S == nullptr)
    return false;
  S->LastActivityTick = Now();
  // The activity stamp and the use order must move together: a fresh sender left at the old end
  // would stop expiry before it reached idle ones behind it.
  FIDs.Contains(IDKey(S->FlowID()));
  FlowID = S->FlowID();
  return true;
}

bool TSendingFlowIDManager::GetSenderRateByKey(const TFlowKey& Key, uint32_t& FlowID, uint32_t& RateKbps)
{
  if (!TouchSenderByKey(Key, FlowID))
    return false;
  TBondingFlowSender* S;
  // The result needs no check: a sender found by key is also in FIDs.
  FindSender(FlowID, S);
  RateKbps = S->GetRateKbps();
  return true;
}

} // namespace corvalin
