// An eventfd that wakes a thread waiting in poll: another thread signals it,
// the waiter drains it after each wait. Both SSH loops (a connection's and a
// forwarded connection's) wait on one; whoever may still signal after the
// waiter has gone holds it through a shared pointer, so a late write never
// reaches a closed or reused descriptor number.
#pragma once

#include "foundation/uniquedescriptor.h"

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

private:
  const TUniqueDescriptor FDescriptor;
};

} // namespace corvalin
