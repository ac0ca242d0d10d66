/*
 * Pushes a whole buffer through write, moving past what each call accepted and repeating calls
 * that a signal interrupted.
 */
#include "foundation/descriptorio.h"

#include <unistd.h>

#include <cerrno>

namespace corvalin
{

bool WriteAll(int Fd, const void* Data, size_t Size)
{
  const auto* P = static_cast<const char*>(Data);
  while (Size > 0)
  {
    const ssize_t Written = ::write(Fd, P, Size);
    if (Written < 0 && errno == EINTR)
      continue;
    if (Written < 0)
      return false;
    // Zero is no error to write and sets no errno; retrying could loop forever.
    if (Written == 0)
    {
      errno = EIO;
      return false;
    }
    P += Written;
    Size -= static_cast<size_t>(Written);
  }
  return true;
}

} // namespace corvalin
