// The metered packet queues of a traffic class: a plain one for packets of
// the bulk-bonding threads and the WRED one for LAN packets, which also keeps
// a smoothed fill level against a byte limit that follows its own output rate
// (the bytes it can send within the latency budget). Admission (the traffic
// class code) reads the averaged fill; the per-flow variant also knows how many
// bytes each flow has waiting, for the fair-share rule.
//
// Fill states: measuring -> idle (ten updates empty at fill 0: the averaged
// fill snaps to the instant fill) -> measuring when bytes arrive.
#pragma once

#include "bonding/meteredpacketsource.h"
#include "foundation/hashdictionaries.h"
#include "foundation/ringqueues.h"

#include <cstdint>

namespace corvalin
{

struct TPacketFlow;

class TDynamicPacketQueue : public TAbstractMeteredPacketSource
{
public:
  // MaxCount -1: no maximum.
  TDynamicPacketQueue(int32_t InitialRate, int32_t MeterInterval, int32_t InitialCapacity, int32_t MaxCount);

  bool IsEmpty() override { return FQueue.IsEmpty(); }
  TPacketBuffer* Peek() override;
  TPacketBuffer* Pop() override;
  // False at the maximum count; the caller keeps the packet.
  virtual bool PushPacket(TPacketBuffer* Packet);
  uint32_t PeekPacketSize() const;
  int32_t Count() const { return FQueue.Count(); }

private:
  TPointerQueue FQueue;
};

class TDynamicWREDPacketQueue : public TAbstractMeteredPacketSource
{
public:
  static constexpr uint32_t SmallestByteLimit = 164070;
  // Keeps bytes x 100 within 32 bits.
  static constexpr uint32_t LargestByteLimit = 42949672;

  TDynamicWREDPacketQueue(int32_t InitialRate, int32_t MeterInterval, int32_t MinThreshold, uint32_t MaxBytes,
                          int32_t LatencyBudget);

  bool IsEmpty() override { return FQueue.IsEmpty(); }
  TPacketBuffer* Peek() override;
  TPacketBuffer* Pop() override;
  void UpdateMeter(int64_t NowMs) override;
  void AddEnqueuedBytes(int64_t Bytes) override;
  void AddDequeuedBytes(int64_t Bytes) override;

  // Appends to the inner queue; refused when the packet would take the queued
  // bytes past the maximum (the averaged fill lags behind bursts).
  bool PushInner(TPacketBuffer* Packet);
  uint32_t PeekPacketSize() const;
  // Percent, 0..100; the threshold range follows.
  void SetMinThreshold(int32_t Percent);
  void UpdateMeterNow() { UpdateMeter(NowMs()); }

  int32_t Count() const { return FQueue.Count(); }
  uint32_t QueuedBytes() const { return FQueuedBytes; }
  uint32_t MaxBytes() const { return FMaxBytes; }
  uint32_t ByteLimit() const { return FByteLimit; }
  int32_t MinThreshold() const { return FMinThreshold; }
  int32_t ThresholdRange() const { return FThresholdRange; }
  int32_t AveragedFill() const { return FAveragedFill; }
  int32_t FillIdleCount() const { return FFillIdleCount; }
  int32_t LatencyBudget() const { return FLatencyBudget; }

protected:
  TPointerQueue& Inner() { return FQueue; }

private:
  void UpdateFill(int64_t NowMs);

  int64_t FLastFillUpdate = 0;
  TRateFilter FFillFilter{0.15, 0.005};
  uint32_t FQueuedBytes = 0;
  uint32_t FMaxBytes;
  uint32_t FByteLimit;
  int32_t FMinThreshold = 100;
  int32_t FThresholdRange = 0;
  int32_t FLatencyBudget;
  int32_t FAveragedFill = 0;
  int32_t FFillIdleCount = 0;
  TPointerQueue FQueue;
};

// Each queued packet remembers its flow, so that a flow's waiting bytes fall
// as its packets leave and its entry goes with its last byte.
class TFlowDynamicWREDPacketQueue : public TDynamicWREDPacketQueue
{
public:
  TFlowDynamicWREDPacketQueue(int32_t InitialRate, int32_t MeterInterval, void* Reference,
                              int32_t MinThreshold, uint32_t MaxBytes, int32_t LatencyBudget);

  TPacketBuffer* Pop() override;
  // The packet and its flow, refused like PushInner. The flow's bytes are
  // counted by admission (AddFlowBytes), not here.
  bool PushFlowPacket(TPacketBuffer* Packet, TPacketFlow* Flow);

  // The flow's new count.
  uint64_t AddFlowBytes(TPacketFlow* Flow, uint64_t Bytes);
  // Not below 0; the entry goes at 0.
  void SubtractFlowBytes(TPacketFlow* Flow, uint64_t Bytes);
  uint64_t FlowBytes(TPacketFlow* Flow) const;
  uint32_t FlowCount() const { return FFlows.Count(); }
  void* Reference() const { return FReference; }

private:
  void* FReference;
  TPointerDictionaryCounter FFlows;
  TPointerQueue FPacketFlows; // in step with the packets
};

} // namespace corvalin
