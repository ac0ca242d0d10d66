/*
 * Counts deliveries and resends and turns the counts into the text of the statistics line.
 * CountDelivery and CountResend only add up; the two Describe methods subtract an earlier copy, so
 * one set of counters can serve several readers, each with its own copy.
 */
#include "bonding/reorderstatistics.h"

#include <algorithm>

namespace corvalin
{

void TReorderStatistics::CountDelivery(uint64_t WaitMs)
{
  if (WaitMs < WaitBounds[0])
    ++InOrder;
  else
    ++AfterWait;
  WaitMsTotal += WaitMs;
  LongestWait = std::max(LongestWait, WaitMs);
  size_t Class = 0;
  // A wait of 12 ms passes the bounds 1, 5 and 10 and is counted in class 3, from 10 to 20 ms.
  while (Class < WaitBounds.size() && WaitMs >= WaitBounds[Class])
    ++Class;
  ++Waits[Class];
}

void TReorderStatistics::CountResend(int32_t ChannelIndex)
{
  ++Resends;
  if (ChannelIndex >= 0 && ChannelIndex < MaxChannels)
    ++ResendsByChannel[size_t(ChannelIndex)];
}

std::string TReorderStatistics::DescribeReceived(const TReorderStatistics& Before) const
{
  // Packets handed out at once add 0 ms to the total, so dividing it by the waiting ones alone
  // gives their average.
  const uint64_t Waited = AfterWait - Before.AfterWait;
  std::string Text = std::to_string(InOrder + Waited - Before.InOrder) + " delivered, " +
                     std::to_string(InOrder - Before.InOrder) + " at once, " + std::to_string(Waited) +
                     " after " +
                     std::to_string(Waited > 0 ? (WaitMsTotal - Before.WaitMsTotal) / Waited : 0) +
                     " ms on average; waits (ms)";
  for (size_t I = 0; I < Waits.size(); ++I)
  {
    Text += I == 0 ? " <" : (I < WaitBounds.size() ? " " + std::to_string(WaitBounds[I - 1]) + "-" : " >=");
    Text += std::to_string(I < WaitBounds.size() ? WaitBounds[I] : WaitBounds.back()) + ":" +
            std::to_string(Waits[I] - Before.Waits[I]);
  }
  return Text + "; longest " + std::to_string(LongestWait) + " ms; skipped " +
         std::to_string(Skipped - Before.Skipped) + "; duplicates " +
         std::to_string(Duplicates - Before.Duplicates);
}

std::string TReorderStatistics::DescribeResends(const TReorderStatistics& Before) const
{
  std::string Text = std::to_string(Resends - Before.Resends) + " resent (by channel";
  size_t Last = 0;
  // Goes by totals, not differences, so a channel once used keeps its column; channel 0 is shown
  // even with no resend.
  for (size_t I = 0; I < ResendsByChannel.size(); ++I)
    if (ResendsByChannel[I] != 0)
      Last = I;
  for (size_t I = 0; I <= Last; ++I)
    Text += " " + std::to_string(ResendsByChannel[I] - Before.ResendsByChannel[I]);
  Text += ")";
  if (PushedOut != Before.PushedOut)
    Text += "; " + std::to_string(PushedOut - Before.PushedOut) + " copies pushed out unacknowledged";
  if (Redundant != Before.Redundant)
    Text += "; " + std::to_string(Redundant - Before.Redundant) + " pieces sent beside their packets' data";
  return Text;
}

} // namespace corvalin
