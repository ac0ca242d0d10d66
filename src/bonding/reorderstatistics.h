// What the receive side of a tunnel group saw of the order of its pieces and
// what the send side resent, for the periodic statistics line: how many
// packets were handed out at once, how many after waiting behind a gap (and
// how long), how many gaps were skipped, how many pieces came twice, how
// many pieces were resent on which channel, and how many went beside their
// packets' data. Counters only grow; a reader keeps the last copy and prints
// the difference.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace corvalin
{

struct TReorderStatistics
{
  // Upper bounds (ms, exclusive) of the wait classes; the last class is
  // everything from 500 ms on.
  static constexpr std::array<uint32_t, 8> WaitBounds{1, 5, 10, 20, 50, 100, 200, 500};
  static constexpr int32_t MaxChannels = 8;

  uint64_t InOrder = 0;   // handed out within 1 ms of its arrival
  uint64_t AfterWait = 0; // held behind a gap for 1 ms or more
  uint64_t Skipped = 0;   // sequence numbers given up after the reorder timeout
  uint64_t Duplicates = 0;
  uint64_t WaitMsTotal = 0;
  uint64_t LongestWait = 0;
  std::array<uint64_t, WaitBounds.size() + 1> Waits{};
  // Send side: pieces resent, by the channel's place in the group.
  uint64_t Resends = 0;
  std::array<uint64_t, MaxChannels> ResendsByChannel{};
  // Copies released before the peer acknowledged them, to stay within the
  // copy limit: those pieces are not resent should they be lost.
  uint64_t PushedOut = 0;
  // Pieces that went beside a packet's data for the peer to have it without
  // a resend: parity slices, and whole copies after the first. Each reaches
  // the peer as a piece of a packet it already has, so the peer's
  // duplicates are these and the resends.
  uint64_t Redundant = 0;

  void CountDelivery(uint64_t WaitMs);
  void CountResend(int32_t ChannelIndex);
  bool operator==(const TReorderStatistics&) const = default;
  // The counts since Before, each short enough for one log line: "120
  // delivered, 100 at once, 20 after 14 ms on average; waits (ms) <1:100
  // ..." (the longest wait is the largest so far) and "3 resent (by channel
  // 2 0 1)", with "; 40 copies pushed out unacknowledged" when the copy
  // limit released any, and "; 12 pieces sent beside their packets' data"
  // when any went.
  std::string DescribeReceived(const TReorderStatistics& Before) const;
  std::string DescribeResends(const TReorderStatistics& Before) const;
};

} // namespace corvalin
