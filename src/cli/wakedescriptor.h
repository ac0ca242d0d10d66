// An eventfd that wakes a thread waiting in poll: another thread signals it,
// the waiter drains it after each wait. Both SSH loops (a connection's and a
// forwarded connection's) wait on one; whoever may still signal after the
// waiter has gone holds it through a shared pointer, so a late write never
// reaches a closed or reused descriptor number.
//
// The descriptor alone can lose a wake: libssh polls its whole event context,
// our descriptor included, from inside calls such as ssh_channel_write, so a
// signal can be drained in the middle of the work it asked for, after that
// work looked. Signal therefore raises a flag before it writes; the waiter
// lowers it (TakeRaised) before it looks at the work, and does not sleep while
// the flag is up.
#pragma once

#include "foundation/uniquedescriptor.h"

#include <atomic>

namespace corvalin
{

class TWakeDescriptor
{
public:
  TWakeDescriptor();

  // -1 when the system had no eventfd to give.
  int Get() const { return FDescriptor.Get(); }
  void Signal() const;
  // Takes every pending signal, so that the next poll waits again.
  void Drain() const;
  // Whether a signal came since the last TakeRaised, drained or not.
  bool Raised() const { return FRaised.load(std::memory_order_seq_cst); }
  // Lowers the flag; true when it was up.
  bool TakeRaised() { return FRaised.exchange(false, std::memory_order_seq_cst); }

private:
  const TUniqueDescriptor FDescriptor;
  mutable std::atomic<bool> FRaised{false};
};

} // namespace corvalin
