#include "bonding/threadpacketqueue.h"

#include "routingcore/packetbuffer.h"

namespace corvalin
{

TThreadPacketQueue::TThreadPacketQueue(int32_t InitialRate, int32_t MeterInterval, int32_t InitialCapacity)
    : TAbstractMeteredPacketSource(InitialRate, MeterInterval), FQueue(InitialCapacity),
      FSharedRate(FEstimatedRate)
{
  FQueue.SetCountEnabled(true);
}

TPacketBuffer* TThreadPacketQueue::Peek()
{
  return MeteredPeek(nullptr);
}

TPacketBuffer* TThreadPacketQueue::PopPacket()
{
  return CountPopped(static_cast<TPacketBuffer*>(FQueue.Pop()));
}

TPacketBuffer* TThreadPacketQueue::PopPacketWait(uint32_t Timeout)
{
  auto* packet = static_cast<TPacketBuffer*>(FQueue.PopWait(Timeout));
  if (packet != nullptr)
    AddDequeuedBytes(packet->Size);
  return packet;
}

void TThreadPacketQueue::PushPacket(TPacketBuffer* Packet)
{
  if (Packet == nullptr)
    return;
  // Counted before the push: the popper may take the packet at once, and the
  // totals must never show more out than in.
  AddEnqueuedBytes(Packet->Size);
  FQueue.Push(Packet);
  if (TLoopWake* waker = FWaker.load(std::memory_order_acquire))
    waker->Wake();
}

void TThreadPacketQueue::UpdateMeter(int64_t NowMs)
{
  TAbstractMeteredPacketSource::UpdateMeter(NowMs);
  FSharedRate.store(FEstimatedRate, std::memory_order_relaxed);
}

void TThreadPacketQueue::AddEnqueuedBytes(int64_t Bytes)
{
  FEnqueuedTotal.fetch_add(Bytes, std::memory_order_acq_rel);
}

void TThreadPacketQueue::AddDequeuedBytes(int64_t Bytes)
{
  FDequeuedTotal.fetch_add(Bytes, std::memory_order_acq_rel);
  // The popping thread alone runs the meter on its own copy of the total.
  FDequeued += Bytes;
  UpdateMeter(NowMs());
}

} // namespace corvalin
