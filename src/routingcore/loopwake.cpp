/*
 * Counts rings from other threads and pairs that count with a sleeping flag, so that only a
 * sleeping loop costs an eventfd write.
 */
#include "routingcore/loopwake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace corvalin
{

TLoopWake::TLoopWake() : FDescriptor(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

TLoopWake::~TLoopWake()
{
  if (FDescriptor >= 0)
    while (close(FDescriptor) != 0 && errno == EINTR)
    {
    }
}

void TLoopWake::Wake()
{
  FRings.fetch_add(1, std::memory_order_seq_cst);
  if (FDescriptor >= 0 && FSleeping.load(std::memory_order_seq_cst))
  {
    // A full counter (EAGAIN) still reads as readable: nothing to retry.
    const eventfd_t one = 1;
    while (write(FDescriptor, &one, sizeof(one)) < 0 && errno == EINTR)
    {
    }
  }
}

bool TLoopWake::BeginSleep(uint64_t Seen)
{
  // Flag before count, the mirror of Wake's count before flag: in sequentially consistent order at
  // least one side sees the other's store.
  FSleeping.store(true, std::memory_order_seq_cst);
  if (FRings.load(std::memory_order_seq_cst) == Seen)
    return true;
  FSleeping.store(false, std::memory_order_seq_cst);
  return false;
}

void TLoopWake::Drain()
{
  eventfd_t value = 0;
  // The descriptor is nonblocking, so an empty eventfd ends this with EAGAIN; one read clears the
  // whole count.
  while (read(FDescriptor, &value, sizeof(value)) < 0 && errno == EINTR)
  {
  }
}

} // namespace corvalin
