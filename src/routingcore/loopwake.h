// What ends the routing core loop's long sleep: an idle loop polls until its
// next tick instead of every millisecond, so work that another thread hands
// it for a pass (group packets from the bulk bonding threads, tunnel
// messages) must ring. The ring costs an atomic add, and a write to an
// eventfd only while the loop sleeps.
//
// No wake-up is lost: the loop notes the count of rings before it takes the
// handed-over work, and sleeps only when, with its sleeping flag already
// set, the count has not moved; a ring after that sees the flag and writes
// the eventfd, which epoll reports even if it came before the wait.
#pragma once

#include <atomic>
#include <cstdint>

namespace corvalin
{

class TLoopWake
{
public:
  TLoopWake();
  ~TLoopWake();
  TLoopWake(const TLoopWake&) = delete;
  TLoopWake& operator=(const TLoopWake&) = delete;

  bool Valid() const { return FDescriptor >= 0; }
  int Descriptor() const { return FDescriptor; }

  // Any thread, after the work is queued.
  void Wake();

  // The loop's side.
  uint64_t Rings() const { return FRings.load(std::memory_order_seq_cst); }
  // True: sleep; false: a ring since Seen, the flag is down again.
  bool BeginSleep(uint64_t Seen);
  void EndSleep() { FSleeping.store(false, std::memory_order_seq_cst); }
  bool Sleeping() const { return FSleeping.load(std::memory_order_seq_cst); }
  // Reads the eventfd empty.
  void Drain();

private:
  int FDescriptor = -1;
  std::atomic<uint64_t> FRings{0};
  std::atomic<bool> FSleeping{false};
};

} // namespace corvalin
