// Hands packets from one thread to another (bulk-bonding socket threads and
// the routing core) and meters the flow through it like any other packet
// source. The queue has its own lock; the byte totals are atomics written by
// one side each (enqueued by the pusher, dequeued by the popper). The rate
// estimate belongs to the popping thread.
#pragma once

#include "bonding/meteredpacketsource.h"
#include "foundation/threadqueues.h"
#include "routingcore/loopwake.h"

#include <atomic>
#include <cstdint>

namespace corvalin
{

class TThreadPacketQueue : public TAbstractMeteredPacketSource
{
public:
  TThreadPacketQueue(int32_t InitialRate, int32_t MeterInterval, int32_t InitialCapacity);

  int32_t Count() { return FQueue.GetCount(); }
  bool IsEmpty() override { return Count() == 0; }
  // Never lends out its head: updates the meter and returns null.
  TPacketBuffer* Peek() override;
  TPacketBuffer* Pop() override { return PopPacket(); }
  TPacketBuffer* PopPacket();
  // Any thread; wakes a thread waiting on the queue, and rings the waker
  // of a routing core loop that takes the queue in its passes.
  void PushPacket(TPacketBuffer* Packet);
  // Before the queue is handed to any pusher.
  void SetWaker(TLoopWake* Waker) { FWaker.store(Waker, std::memory_order_release); }
  // Waits up to Timeout ms for a packet (the socket writer's road).
  TPacketBuffer* PopPacketWait(uint32_t Timeout);

  // The popper's meter; the estimate is published for the other side.
  void UpdateMeter(int64_t NowMs) override;
  void AddEnqueuedBytes(int64_t Bytes) override;
  void AddDequeuedBytes(int64_t Bytes) override;
  int64_t EnqueuedTotal() const { return FEnqueuedTotal.load(std::memory_order_acquire); }
  int64_t DequeuedTotal() const { return FDequeuedTotal.load(std::memory_order_acquire); }
  // Bytes between the two totals.
  int64_t QueuedBytes() const { return EnqueuedTotal() - DequeuedTotal(); }
  // The estimated output rate (KBit/s) as the popping thread last measured
  // it; safe to read from any thread.
  int32_t SharedEstimatedRate() const { return FSharedRate.load(std::memory_order_relaxed); }
  TWaitableThreadPointerQueue& Queue() { return FQueue; }

private:
  TWaitableThreadPointerQueue FQueue;
  std::atomic<TLoopWake*> FWaker{nullptr};
  std::atomic<int64_t> FEnqueuedTotal{0};
  std::atomic<int64_t> FDequeuedTotal{0};
  std::atomic<int32_t> FSharedRate;
};

} // namespace corvalin
