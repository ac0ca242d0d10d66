// What the routing core's per-tick supervision reads from a channel's TCP
// socket and keeps on the channel for the autotuning and the statistics:
// the congestion window, the window it allows in bytes and as a rate with
// its moving average, the send budget, the socket's send buffer size and
// the rate the peer acknowledged.
// Written by the routing core thread only; readers take each value whole.
#pragma once

#include <atomic>
#include <cstdint>

namespace corvalin
{

struct TChannelSocketFigures
{
  std::atomic<uint32_t> CongestionWindow{0}; // segments
  std::atomic<uint32_t> WindowBytes{0};
  std::atomic<uint32_t> WindowRate{0}; // KBit/s
  std::atomic<uint32_t> WindowRateAverage{0};
  std::atomic<uint32_t> SendBudget{0}; // bytes
  std::atomic<uint32_t> SendBufferSize{8192};
  // What the peer acknowledged per second between the last two readings,
  // KBit/s (0: not known yet). While the link's own queue stands, this is
  // what the link carries.
  std::atomic<uint32_t> DeliveredRate{0};
};

} // namespace corvalin
