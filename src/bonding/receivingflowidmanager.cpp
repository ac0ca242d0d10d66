/*
 * Routes each incoming slice to its flow's receiver, created on the flow's first slice, and keeps
 * two waiting lists beside the receivers. ReceiveSlice queues a receiver that wants to
 * acknowledge, and BuildAckMessage later packs queued receivers into one buffer.
 * PopDeliverablePacket hands out packets and schedules or cancels the reorder timeout that
 * PopExpiredReceiver reports. FReceivers decides a receiver's lifetime; both waiting lists hold
 * bare pointers, so a receiver must leave them before it is destroyed.
 */
#include "bonding/receivingflowidmanager.h"

#include "appliance/tickcount.h"
#include "foundation/log.h"

#include <exception>
#include <new>

namespace corvalin
{

TReceivingFlowIDManager::TReceivingFlowIDManager(uint16_t DefaultSegment,
                                                 TPacketMemoryCacheManagers* PacketPools,
                                                 TFragmentedPacketMemoryCacheManagers* FragmentPools,
                                                 TDictionaryMemoryCacheManagers* DictionaryAllocator,
                                                 const TClockSource& Clock, const std::atomic<uint32_t>* Tick,
                                                 const TRandomSource& Random)
    : FClock(Clock), FRandom(Random), FTick(Tick != nullptr ? Tick : &TickCount100ms),
      FDictionaryAllocator(DictionaryAllocator), FPacketPools(PacketPools), FFragmentPools(FragmentPools),
      FReceiverPool(uint32_t(sizeof(TBondingFlowReceiver)), 1024), FReceivers(DictionaryAllocator),
      FTimeouts(&CompareDeadlines, nullptr), FDefaultSegment(DefaultSegment)
{
  FReceiverPool.SetName("BondingFlowReceiverMemoryCache");
}

TReceivingFlowIDManager::~TReceivingFlowIDManager()
{
  FAckQueue.Clear();
  FTimeouts.Clear();
  while (auto* Receiver = static_cast<TBondingFlowReceiver*>(FReceivers.RemoveOldest()))
  {
    // Receivers are built by placement new in pool memory, so the destructor runs by hand before
    // the block goes back.
    Receiver->~TBondingFlowReceiver();
    FReceiverPool.Release(Receiver);
  }
}

// The earlier deadline ranks higher: 100 against 250 gives 1, which puts the flow due first at the
// top of FTimeouts.
int32_t TReceivingFlowIDManager::CompareDeadlines(void*, void* A, void* B)
{
  const uint64_t DA = static_cast<TBondingFlowReceiver*>(A)->ReorderDeadline;
  const uint64_t DB = static_cast<TBondingFlowReceiver*>(B)->ReorderDeadline;
  return DA < DB ? 1 : (DA > DB ? -1 : 0);
}

TBondingFlowReceiver* TReceivingFlowIDManager::Find(uint32_t FlowID)
{
  void* Value;
  return FReceivers.TryGetValue(int32_t(FlowID), Value) ? static_cast<TBondingFlowReceiver*>(Value) : nullptr;
}

void TReceivingFlowIDManager::ReceiveSlice(const TTunnelHeader& Header, const uint8_t* Payload,
                                           uint32_t PayloadBytes)
{
  TBondingFlowReceiver* Receiver = Find(Header.FlowID);
  const bool Created = Receiver == nullptr;
  if (Created)
  {
    Receiver = ::new (FReceiverPool.Alloc())
        TBondingFlowReceiver(Header.FlowID, FDefaultSegment, FPacketPools, FFragmentPools,
                             FDictionaryAllocator, FClock, FRandom, Now(), FFirstSequence);
    FReceivers.Add(int32_t(Header.FlowID), Receiver);
    Receiver->Heap().SetStatistics(FStatistics);
  }
  Receiver->ReceivePacket(Header, Payload, PayloadBytes, Now());
  if (Receiver->WantsAck())
    FAckQueue.Push(Receiver);
  // A new receiver's idle time starts here, whatever ReceivePacket did with the slice.
  if (Created)
    Receiver->LastActivityTick = Now();
}

TPacketBuffer* TReceivingFlowIDManager::PopDeliverablePacket(uint32_t FlowID)
{
  TBondingFlowReceiver* Receiver = Find(FlowID);
  if (Receiver == nullptr)
    return nullptr;
  if (TPacketBuffer* Packet = Receiver->NextPacket())
    return Packet;
  if (Receiver->Reliable())
    return nullptr;
  if (Receiver->Heap().Waiting())
  {
    if (!Receiver->KeyBuilt())
      return nullptr;
    // A flow already scheduled gets no new deadline here, so asking repeatedly does not postpone
    // its timeout.
    if (Receiver->TimeoutNode != nullptr)
      FTimeouts.UpdatePosition(Receiver->TimeoutNode);
    else
    {
      // Set before the push, because CompareDeadlines reads it to place the node.
      Receiver->ReorderDeadline =
          uint64_t(FClock.Milliseconds()) + uint64_t(Receiver->Heap().ReorderTimeout());
      Receiver->TimeoutNode = FTimeouts.Push(Receiver);
    }
  }
  else if (Receiver->TimeoutNode != nullptr)
  {
    // The flow no longer waits on a gap; clearing the node keeps Free from removing it a second
    // time.
    FTimeouts.Remove(Receiver->TimeoutNode);
    Receiver->TimeoutNode = nullptr;
  }
  return nullptr;
}

bool TReceivingFlowIDManager::PopExpiredReceiver(uint32_t& FlowID)
{
  auto* Top = static_cast<TBondingFlowReceiver*>(FTimeouts.PeekValue());
  // The deadline must have passed: one of 1050 ms is still held at 1050 and reported at 1051.
  if (Top == nullptr || uint64_t(FClock.Milliseconds()) <= Top->ReorderDeadline)
    return false;
  FTimeouts.Pop();
  Top->TimeoutNode = nullptr;
  FlowID = Top->FlowID();
  return true;
}

uint32_t TReceivingFlowIDManager::BuildAckMessage(uint8_t* Buffer, uint32_t Size)
{
  try
  {
    if (FAckQueue.Count() == 0 || Size < MinAckMessageBytes)
      return 0;
    // Only the front receiver has to be due; once it is, those behind it ride along in the same
    // message while there is room.
    if (!static_cast<TBondingFlowReceiver*>(FAckQueue.Peek())->AckDue())
      return 0;
    uint32_t Offset = AckMessageHeadBytes, Count = 0, Space = Size - Offset;
    do
    {
      auto* Receiver = static_cast<TBondingFlowReceiver*>(FAckQueue.Pop());
      if (Receiver == nullptr)
        break;
      const uint32_t Written = Receiver->WriteAckRecord(Buffer + Offset, Space);
      if (Written > 0)
      {
        ++Count;
        Offset += Written;
      }
      Space = Size - Offset;
    } while (Space >= MinAckRecordRoom);
    if (Count == 0)
      return 0;
    // The head is written last, when size and count are known. The length leaves out the first 4
    // bytes: an Offset of 76 stores 72.
    PutLE16(Buffer, uint16_t(Offset - 4));
    PutLE16(Buffer + 2, 1);
    PutLE32(Buffer + 4, AckCommand);
    PutLE32(Buffer + 8, Count);
    return Offset;
  }
  catch (const std::exception& E)
  {
    LogInternalException("F3232376CBA12998", E);
    return 0;
  }
}

bool TReceivingFlowIDManager::GetFlowKeyByID(uint32_t FlowID, TFlowKeyRecord& KeyRecord)
{
  TBondingFlowReceiver* Receiver = Find(FlowID);
  if (Receiver == nullptr || !Receiver->KeyBuilt())
    return false;
  // Asking for the key counts as activity and restarts the idle time.
  Receiver->LastActivityTick = Now();
  KeyRecord = Receiver->KeyRecord();
  return true;
}

void TReceivingFlowIDManager::Free(TBondingFlowReceiver* Receiver)
{
  if (Receiver->TimeoutNode != nullptr)
    FTimeouts.Remove(Receiver->TimeoutNode);
  if (FAckQueue.Contains(Receiver))
  {
    // A queued receiver must not outlive its place in the queue; this walk
    // is rare (a flow idle 31 s with an acknowledgement still owed).
    for (int32_t N = FAckQueue.Count(); N > 0; --N)
    {
      // One full turn of the queue drops Receiver and keeps the others in order: A, Receiver, B
      // becomes A, B.
      void* Queued = FAckQueue.Pop();
      if (Queued != Receiver)
        FAckQueue.Push(Queued);
    }
  }
  Receiver->~TBondingFlowReceiver();
  FReceiverPool.Release(Receiver);
}

void TReceivingFlowIDManager::ExpireIdleReceivers()
{
  const uint32_t Tick = Now();
  while (auto* Oldest = static_cast<TBondingFlowReceiver*>(FReceivers.GetOldestValue()))
  {
    // The unsigned difference survives a wrap of the tick. Division truncates, so 309 ticks give
    // 30 and stay, 310 give 31 and are freed. Stopping at the first fresh receiver relies on the
    // order of FReceivers.
    if (int32_t(Tick - Oldest->LastActivityTick) / 10 <= IdleSeconds)
      return;
    FReceivers.RemoveOldest();
    Free(Oldest);
  }
}

} // namespace corvalin
