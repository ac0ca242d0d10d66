// Per traffic class: the channels that may carry the class, best first by a
// score of three criteria, and, per routing core, the same channels ordered
// by how many bytes each can still take.
//
// Score: for each criterion in order s = s x 25 + value (0..100), so the first
// criterion weighs 625, the second 25, the third 1. Equal scores go to the
// channel pushed fewer times, so equal channels take turns.
#pragma once

#include "bonding/binaryheap.h"
#include "routingcore/ratelimitedlog.h"
#include "tunnels/qosenums.h"

#include <cstdint>

namespace corvalin
{

class TConnectedTunnelInterface;
struct TChannelTotals;

class TChannelPriorityQueue : public TBinaryHeap
{
public:
  // A group has at most this many channels in a heap.
  static constexpr int32_t MaxChannels = 64;

  // Totals: the owning group's aggregates, read at every push.
  explicit TChannelPriorityQueue(const TChannelTotals& Totals);

  int32_t Compare(void* A, void* B) const override;
  int32_t CompareChannels(const TConnectedTunnelInterface& A, const TConnectedTunnelInterface& B) const;

  // Scores and pushes a channel not yet in the heap; a channel already in it
  // keeps its score and counter. Refused, with a counted log line, past
  // MaxChannels.
  bool PushChannel(TConnectedTunnelInterface* Channel);
  TConnectedTunnelInterface* PopChannel();
  // Rebuilds the heap without the channel: the others are re-scored and
  // pushed again.
  void RemoveChannel(TConnectedTunnelInterface* Channel);
  bool Contains(const TConnectedTunnelInterface* Channel) const;
  uint32_t ScoreChannel(const TConnectedTunnelInterface& Channel) const;

  TOptimizationPriority Criteria[3] = {opNone, opNone, opNone};

private:
  uint32_t CriterionValue(TOptimizationPriority Criterion, const TConnectedTunnelInterface& Channel) const;

  const TChannelTotals& FTotals;
  TRateLimitedLog FOverflow{"Channel heap full, channel not queued", TClockSource::Real(), 1, 5000};
};

class TLowestChannelTokenQueue
{
public:
  static constexpr int32_t Capacity = TChannelPriorityQueue::MaxChannels;

  // Copies the heap's channels (storage order), sets each one's available
  // bytes = min(credit, socket send space) and orders them ascending by it.
  void FillFromHeap(const TChannelPriorityQueue& Heap);
  int32_t GetRemaining() const { return FSize - FCursor; }
  TConnectedTunnelInterface* Peek() const { return FCursor < FSize ? FChannels[FCursor] : nullptr; }
  TConnectedTunnelInterface* Pop() { return FCursor < FSize ? FChannels[FCursor++] : nullptr; }

  int64_t AverageScore() const { return FAverageScore; }
  int32_t AboveAverageCount() const { return FAboveAverage; }
  int32_t Size() const { return FSize; }

private:
  int64_t FAverageScore = 0;
  TConnectedTunnelInterface* FChannels[Capacity] = {};
  int32_t FCursor = 0;
  int32_t FSize = 0;
  int32_t FAboveAverage = 0;
};

} // namespace corvalin
