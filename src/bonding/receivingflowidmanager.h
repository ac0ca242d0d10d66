// All flow receivers of one tunnel group, found by the flow identifier of
// each arriving slice. It batches the acknowledgements of reliable flows
// into one message, keeps the unreliable flows that wait on a gap in order
// of their reorder deadline, and frees receivers idle for 31 s.
#pragma once

#include "bonding/bondingflowreceiver.h"
#include "foundation/caches.h"
#include "foundation/memorycachemanager.h"
#include "foundation/monotonicclock.h"
#include "foundation/priorityqueue.h"
#include "foundation/randomgenerator.h"
#include "foundation/uniquepointerqueue.h"

#include <atomic>
#include <cstdint>

namespace corvalin
{

class TReceivingFlowIDManager
{
public:
  // A receiver idle longer than this many seconds (in 100 ms ticks div 10)
  // is freed.
  static constexpr int32_t IdleSeconds = 30;
  // Smallest buffer BuildAckMessage fills, and the least room worth
  // another record.
  static constexpr uint32_t MinAckMessageBytes = 44;
  static constexpr uint32_t MinAckRecordRoom = 32;

  // Clock: milliseconds; Tick: the 100 ms clock (the process tick unless a
  // test gives its own); Random: the spread of the first acknowledgements.
  TReceivingFlowIDManager(uint16_t DefaultSegment, TPacketMemoryCacheManagers* PacketPools,
                          TFragmentedPacketMemoryCacheManagers* FragmentPools,
                          TDictionaryMemoryCacheManagers* DictionaryAllocator,
                          const TClockSource& Clock = TClockSource::Real(),
                          const std::atomic<uint32_t>* Tick = nullptr,
                          const TRandomSource& Random = TRandomSource::Real());
  ~TReceivingFlowIDManager();
  TReceivingFlowIDManager(const TReceivingFlowIDManager&) = delete;
  TReceivingFlowIDManager& operator=(const TReceivingFlowIDManager&) = delete;

  // A data packet or slice read from a channel (never a control command or
  // tunnel message): Payload holds PayloadBytes bytes after the header.
  void ReceiveSlice(const TTunnelHeader& Header, const uint8_t* Payload, uint32_t PayloadBytes);
  // The flow's next packet in sequence (the caller's), or null; an
  // unreliable flow stuck on a gap is then scheduled for its timeout.
  TPacketBuffer* PopDeliverablePacket(uint32_t FlowID);
  // The flow whose reorder deadline passed first, out of the queue.
  bool PopExpiredReceiver(uint32_t& FlowID);
  // Bytes of the acknowledgement message written (0: nothing to send).
  uint32_t BuildAckMessage(uint8_t* Buffer, uint32_t Size);
  // The key record of a flow whose key is built.
  bool GetFlowKeyByID(uint32_t FlowID, TFlowKeyRecord& KeyRecord);
  void ExpireIdleReceivers();

  // The sequence number new flows start from: 0, as every sender starts;
  // another value lets a test cross the counter's wrap.
  void SetFirstSequence(uint32_t Value) { FFirstSequence = Value; }
  // The heaps of receivers made from now on count into Statistics.
  void SetStatistics(TReorderStatistics* Statistics) { FStatistics = Statistics; }
  int32_t ReceiverCount() const { return FReceivers.Count(); }
  int32_t AckQueueCount() const { return FAckQueue.Count(); }
  int32_t TimeoutQueueCount() const { return FTimeouts.Count(); }

private:
  static int32_t CompareDeadlines(void* UserData, void* A, void* B);
  TBondingFlowReceiver* Find(uint32_t FlowID);
  void Free(TBondingFlowReceiver* Receiver);
  uint32_t Now() const { return FTick->load(std::memory_order_relaxed); }

  const TClockSource& FClock;
  const TRandomSource& FRandom;
  const std::atomic<uint32_t>* FTick;
  TDictionaryMemoryCacheManagers* FDictionaryAllocator;
  TPacketMemoryCacheManagers* FPacketPools;
  TFragmentedPacketMemoryCacheManagers* FFragmentPools;
  TMemoryCacheManager FReceiverPool;
  TIntegerCache FReceivers; // flow id -> receiver, most recently active first
  TUniquePointerQueue FAckQueue{1024, -1};
  TPriorityQueue FTimeouts;
  uint16_t FDefaultSegment;
  uint32_t FFirstSequence = 0;
  TReorderStatistics* FStatistics = nullptr;
};

} // namespace corvalin
