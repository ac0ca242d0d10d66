/*
 * Owns a nonblocking eventfd and an atomic flag: a signal sets the flag and writes the descriptor,
 * while a drain empties the descriptor and leaves the flag up.
 */
#include "cli/wakedescriptor.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace corvalin
{

TWakeDescriptor::TWakeDescriptor() : FDescriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void TWakeDescriptor::Signal() const
{
  const uint64_t One = 1;
  FRaised.store(true, std::memory_order_seq_cst);
  if (FDescriptor.Valid())
  {
    [[maybe_unused]] const ssize_t Written = ::write(FDescriptor.Get(), &One, sizeof One);
  }
}

void TWakeDescriptor::Drain() const
{
  uint64_t Value;
  // The first read takes the whole counter and resets it to zero; the next one fails at once
  // instead of blocking, which ends the loop.
  while (FDescriptor.Valid() && ::read(FDescriptor.Get(), &Value, sizeof Value) > 0)
  {
  }
}

} // namespace corvalin
