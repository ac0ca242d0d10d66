/*
 * Ranks a class's channels by score in a heap and copies them into a second list ordered by the
 * bytes each can take. PushChannel fixes a channel's score from the group's totals, and the heap
 * then orders by that stored score, so changed totals take effect only when a channel is pushed
 * again. FillFromHeap takes a snapshot that does not follow later changes of the heap, though both
 * hold pointers to the same channels.
 */
#include "bonding/channelpriorityqueue.h"

#include "bonding/channeltotals.h"
#include "bonding/connectedtunnelinterface.h"

#include <algorithm>

namespace corvalin
{

TChannelPriorityQueue::TChannelPriorityQueue(const TChannelTotals& Totals)
    : TBinaryHeap(MaxChannels), FTotals(Totals)
{
}

uint32_t TChannelPriorityQueue::CriterionValue(TOptimizationPriority Criterion,
                                               const TConnectedTunnelInterface& Channel) const
{
  // 64-bit products: a channel value above the group's maximum (stale totals)
  // must not wrap; negative results count as 0.
  auto ratio = [](int64_t Value, int64_t Largest) { return Value * 100 / Largest; };
  auto clampScore = [](int64_t V) { return static_cast<uint32_t>(std::max<int64_t>(V, 0)); };
  // Stability and bandwidth score higher the nearer they come to the group's largest value; loss,
  // cost and latency score lower: a loss of 5 against a largest of 20 gives 75. Where the largest
  // is 0, the first kind gives 0 and the second 100, which also avoids the division by zero.
  switch (Criterion)
  {
  case opLinkStability:
    return FTotals.LargestActiveLinkStability <= 0
               ? 0
               : clampScore(ratio(Channel.LinkStability, FTotals.LargestActiveLinkStability));
  case opPacketLoss:
    return FTotals.LargestPacketLoss <= 0
               ? 100
               : clampScore(100 - ratio(Channel.PacketLoss, FTotals.LargestPacketLoss));
  case opCost:
    return FTotals.LargestCost <= 0 ? 100 : clampScore(100 - ratio(Channel.Cost, FTotals.LargestCost));
  case opLatency:
    return FTotals.LargestLatency == 0 ? 100
                                       : clampScore(100 - ratio(Channel.Latency, FTotals.LargestLatency));
  case opBandwidth:
    return FTotals.LargestMaxBandwidth <= 0
               ? 0
               : clampScore(ratio(Channel.Bandwidth, FTotals.LargestMaxBandwidth));
  case opNone:
  default:
    return 0;
  }
}

uint32_t TChannelPriorityQueue::ScoreChannel(const TConnectedTunnelInterface& Channel) const
{
  uint32_t score = 0;
  // Values of 100, 50 and 20 give (100 x 25 + 50) x 25 + 20 = 63770. As a value can exceed 25, a
  // large lead in a later criterion can outweigh a small one in an earlier criterion.
  for (TOptimizationPriority criterion : Criteria)
    score = score * 25 + CriterionValue(criterion, Channel);
  return score;
}

int32_t TChannelPriorityQueue::CompareChannels(const TConnectedTunnelInterface& A,
                                               const TConnectedTunnelInterface& B) const
{
  if (A.Score != B.Score)
    return A.Score > B.Score ? 1 : -1;
  if (A.PushCounter != B.PushCounter)
    return A.PushCounter < B.PushCounter ? 1 : -1;
  return 0;
}

int32_t TChannelPriorityQueue::Compare(void* A, void* B) const
{
  return CompareChannels(*static_cast<TConnectedTunnelInterface*>(A),
                         *static_cast<TConnectedTunnelInterface*>(B));
}

bool TChannelPriorityQueue::Contains(const TConnectedTunnelInterface* Channel) const
{
  // At most 64 entries: a scan of the heap itself is the membership index.
  for (int32_t i = 1; i <= GetCount(); ++i)
    if (Entry(i) == Channel)
      return true;
  return false;
}

bool TChannelPriorityQueue::PushChannel(TConnectedTunnelInterface* Channel)
{
  if (Channel == nullptr || Contains(Channel))
    return false;
  if (GetCount() >= MaxChannels)
  {
    FOverflow.Count();
    return false;
  }
  // Score and counter must be set before Push, because Compare reads both while the heap places
  // the channel.
  Channel->Score = ScoreChannel(*Channel);
  ++Channel->PushCounter;
  Push(Channel);
  return true;
}

TConnectedTunnelInterface* TChannelPriorityQueue::PopChannel()
{
  return static_cast<TConnectedTunnelInterface*>(Pop());
}

void TChannelPriorityQueue::RemoveChannel(TConnectedTunnelInterface* Channel)
{
  if (!Contains(Channel))
    return;
  // Popping empties the heap in order, and pushing the rest again raises each one's counter by
  // one, so ties among them are still decided as before. The removed channel keeps its counter.
  TConnectedTunnelInterface* kept[MaxChannels];
  int32_t count = 0;
  while (TConnectedTunnelInterface* c = PopChannel())
    if (c != Channel)
      kept[count++] = c;
  Clear();
  for (int32_t i = 0; i < count; ++i)
    PushChannel(kept[i]);
}

void TLowestChannelTokenQueue::FillFromHeap(const TChannelPriorityQueue& Heap)
{
  FSize = 0;
  FCursor = 0;
  int64_t scoreSum = 0;
  const int32_t count = std::min(Heap.GetCount(), Capacity);
  for (int32_t i = 1; i <= count; ++i)
  {
    auto* channel = static_cast<TConnectedTunnelInterface*>(Heap.Entry(i));
    if (channel == nullptr)
      continue;
    channel->AvailableBytes = channel->SendRoom();
    scoreSum += channel->Score;
    int32_t at = FSize++;
    // An insertion sort, ascending by available bytes; the strict comparison leaves channels with
    // equal room in heap storage order.
    while (at > 0 && FChannels[at - 1]->AvailableBytes > channel->AvailableBytes)
    {
      FChannels[at] = FChannels[at - 1];
      --at;
    }
    FChannels[at] = channel;
  }
  // The average is rounded down and a score equal to it counts as above: scores 100, 200 and 201
  // average 167 and give a count of 2. A list that is not empty therefore counts at least one.
  FAverageScore = FSize == 0 ? 0 : scoreSum / FSize;
  FAboveAverage = 0;
  for (int32_t i = 0; i < FSize; ++i)
    if (FChannels[i]->Score >= FAverageScore)
      ++FAboveAverage;
}

} // namespace corvalin
