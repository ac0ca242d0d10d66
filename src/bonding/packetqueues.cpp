/*
 * Queues packets in pointer rings and reports their bytes to the metering base class. The WRED
 * queue adds a hard byte maximum, a limit recomputed from the measured output rate on each meter
 * update, and a smoothed fill percentage against that limit. PushInner only stores the packet,
 * while FQueuedBytes moves through AddEnqueuedBytes and AddDequeuedBytes, so whoever pushes must
 * also report the bytes. The per-flow queue runs a second ring beside the packets to know whose
 * byte count falls at a Pop.
 */
#include "bonding/packetqueues.h"

#include "routingcore/packetbuffer.h"
#include "routingcore/packetpools.h"

#include <algorithm>

namespace corvalin
{

namespace
{

// A queue that fills faster than the channels drain it holds megabytes, and
// its head was written long enough ago to be out of the cache: the egress
// then waits on misses for the head's size, its flow key and every line of
// its bytes as it encodes them. Fetched as the packet before it leaves, they
// arrive while that one is encoded. The span is a full-sized packet's block,
// which the descriptor would tell only after its own miss.
void PrefetchHead(const void* Head)
{
  if (Head == nullptr)
    return;
  const auto* p = static_cast<const char*>(Head);
  // One fetch per 64 bytes, the usual cache line; a prefetch does not fault, even where the block
  // ends sooner.
  for (uint32_t offset = 0; offset < PacketClassSizes[1]; offset += 64)
    __builtin_prefetch(p + offset);
}

} // namespace

TDynamicPacketQueue::TDynamicPacketQueue(int32_t InitialRate, int32_t MeterInterval, int32_t InitialCapacity,
                                         int32_t MaxCount)
    : TAbstractMeteredPacketSource(InitialRate, MeterInterval), FQueue(InitialCapacity, MaxCount)
{
}

TPacketBuffer* TDynamicPacketQueue::Peek()
{
  return MeteredPeek(FQueue.Peek());
}

TPacketBuffer* TDynamicPacketQueue::Pop()
{
  return CountPopped(static_cast<TPacketBuffer*>(FQueue.Pop()));
}

bool TDynamicPacketQueue::PushPacket(TPacketBuffer* Packet)
{
  // Bytes are reported only once the ring has taken the packet, so a refusal leaves the meter
  // untouched.
  if (!FQueue.Push(Packet))
    return false;
  AddEnqueuedBytes(Packet->Size);
  return true;
}

uint32_t TDynamicPacketQueue::PeekPacketSize() const
{
  const auto* packet = static_cast<const TPacketBuffer*>(FQueue.Peek());
  return packet != nullptr ? packet->Size : 0;
}

// FMaxBytes is declared before FByteLimit and FQueue, so both start from the clamped value; at the
// smallest limit the ring's initial capacity is 164070 / 3000 = 54 packets.
TDynamicWREDPacketQueue::TDynamicWREDPacketQueue(int32_t InitialRate, int32_t MeterInterval,
                                                 int32_t MinThreshold, uint32_t MaxBytes,
                                                 int32_t LatencyBudget)
    : TAbstractMeteredPacketSource(InitialRate, MeterInterval),
      FMaxBytes(std::clamp(MaxBytes, SmallestByteLimit, LargestByteLimit)), FByteLimit(FMaxBytes),
      FLatencyBudget(LatencyBudget), FQueue(static_cast<int32_t>(FMaxBytes / 3000), -1)
{
  SetMinThreshold(MinThreshold);
}

void TDynamicWREDPacketQueue::SetMinThreshold(int32_t Percent)
{
  FMinThreshold = std::clamp(Percent, 0, 100);
  FThresholdRange = 100 - FMinThreshold;
}

TPacketBuffer* TDynamicWREDPacketQueue::Peek()
{
  return MeteredPeek(FQueue.Peek());
}

TPacketBuffer* TDynamicWREDPacketQueue::Pop()
{
  TPacketBuffer* packet = CountPopped(static_cast<TPacketBuffer*>(FQueue.Pop()));
  PrefetchHead(FQueue.Peek());
  return packet;
}

bool TDynamicWREDPacketQueue::PushInner(TPacketBuffer* Packet)
{
  // The sum is taken in 64 bits so that it cannot wrap and slip under the maximum.
  if (Packet == nullptr || uint64_t(FQueuedBytes) + Packet->Size > FMaxBytes)
    return false;
  return FQueue.Push(Packet);
}

uint32_t TDynamicWREDPacketQueue::PeekPacketSize() const
{
  const auto* packet = static_cast<const TPacketBuffer*>(FQueue.Peek());
  return packet != nullptr ? packet->Size : 0;
}

void TDynamicWREDPacketQueue::AddEnqueuedBytes(int64_t Bytes)
{
  TAbstractMeteredPacketSource::AddEnqueuedBytes(Bytes);
  FQueuedBytes += static_cast<uint32_t>(Bytes);
}

void TDynamicWREDPacketQueue::AddDequeuedBytes(int64_t Bytes)
{
  FQueuedBytes -= std::min<uint32_t>(FQueuedBytes, static_cast<uint32_t>(Bytes));
  TAbstractMeteredPacketSource::AddDequeuedBytes(Bytes);
}

void TDynamicWREDPacketQueue::UpdateMeter(int64_t Now)
{
  TAbstractMeteredPacketSource::UpdateMeter(Now);
  // At 1000 bytes per ms and a budget of 200 ms the limit is 200000, if FMaxBytes allows; at 100
  // bytes per ms the 20000 is raised to 164070. The floor also keeps UpdateFill from dividing by
  // zero.
  const uint64_t budgetBytes =
      uint64_t(std::max(FEstimatedBytesPerMs, 0)) * uint64_t(std::max(FLatencyBudget, 0));
  FByteLimit = static_cast<uint32_t>(
      std::max<uint64_t>(std::min<uint64_t>(FMaxBytes, budgetBytes), SmallestByteLimit));
  UpdateFill(Now);
}

void TDynamicWREDPacketQueue::UpdateFill(int64_t Now)
{
  if (Now <= FLastFillUpdate)
    return;
  const int64_t elapsed = Now - FLastFillUpdate;
  FLastFillUpdate = Now;
  // On the tenth empty update at fill 0 the filter is bypassed for that update; the next one puts
  // the count back to 0.
  if (FFillIdleCount >= 10 || FQueuedBytes > 0)
    FFillIdleCount = 0;
  else if (FAveragedFill == 0)
    ++FFillIdleCount;
  // The limit can shrink below what already waits, so the result may pass 100: 328140 bytes
  // against 164070 give 200.
  const int32_t instant = static_cast<int32_t>(uint64_t(FQueuedBytes) * 100 / FByteLimit);
  if (FFillIdleCount == 10)
    FAveragedFill = instant;
  else
    FAveragedFill = static_cast<int32_t>(std::max<int64_t>(FFillFilter.Update(instant, elapsed * 1000), 0));
}

TFlowDynamicWREDPacketQueue::TFlowDynamicWREDPacketQueue(int32_t InitialRate, int32_t MeterInterval,
                                                         void* Reference, int32_t MinThreshold,
                                                         uint32_t MaxBytes, int32_t LatencyBudget)
    : TDynamicWREDPacketQueue(InitialRate, MeterInterval, MinThreshold, MaxBytes, LatencyBudget),
      FReference(Reference), FPacketFlows(static_cast<int32_t>(MaxBytes / 3000), -1)
{
}

bool TFlowDynamicWREDPacketQueue::PushFlowPacket(TPacketBuffer* Packet, TPacketFlow* Flow)
{
  if (!PushInner(Packet))
    return false;
  // A null flow still keeps the two rings in step.
  FPacketFlows.Push(Flow != nullptr ? static_cast<void*>(Flow) : static_cast<void*>(this));
  return true;
}

TPacketBuffer* TFlowDynamicWREDPacketQueue::Pop()
{
  TPacketBuffer* packet = TDynamicWREDPacketQueue::Pop();
  if (packet == nullptr)
    return nullptr;
  // The flow ring gives up an entry only when a packet left, or the two would drift apart. The
  // Size subtracted here has to match what admission added.
  void* flow = FPacketFlows.Pop();
  if (flow != nullptr && flow != this)
    SubtractFlowBytes(static_cast<TPacketFlow*>(flow), packet->Size);
  return packet;
}

// The dictionary's pointer value holds the byte count itself, not an address; a new flow starts
// from null, which is 0, so 1500 and then 500 bytes leave 2000.
uint64_t TFlowDynamicWREDPacketQueue::AddFlowBytes(TPacketFlow* Flow, uint64_t Bytes)
{
  auto inserted = FFlows.Insert(Flow, nullptr);
  auto& value = inserted.first->Value;
  const uint64_t count = reinterpret_cast<uintptr_t>(value) + Bytes;
  value = reinterpret_cast<void*>(static_cast<uintptr_t>(count));
  return count;
}

void TFlowDynamicWREDPacketQueue::SubtractFlowBytes(TPacketFlow* Flow, uint64_t Bytes)
{
  auto* node = FFlows.Find(Flow);
  if (node == nullptr)
    return;
  const uint64_t count = reinterpret_cast<uintptr_t>(node->Value);
  if (count <= Bytes)
    FFlows.Remove(Flow);
  else
    node->Value = reinterpret_cast<void*>(static_cast<uintptr_t>(count - Bytes));
}

uint64_t TFlowDynamicWREDPacketQueue::FlowBytes(TPacketFlow* Flow) const
{
  auto* node = FFlows.Find(Flow);
  return node == nullptr ? 0 : reinterpret_cast<uintptr_t>(node->Value);
}

} // namespace corvalin
