/*
 * Carries signals from signal context to a thread through a pipe, one byte per signal, and runs a
 * timed callback on the same thread. The handler finds the pipe through a process-wide descriptor,
 * which the constructor claims before it installs handlers and Restore gives up after putting the
 * old ones back. The thread sleeps in poll; a zero byte wakes it when a deadline is set or the
 * watcher is destroyed.
 */
#include "appliance/signalwatcher.h"

#include "foundation/log.h"
#include "foundation/monotonicclock.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace corvalin
{

namespace
{

// The write end for the handler; lock-free, so reading it is safe in signal
// context.
std::atomic<int> GWriteFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// A byte that is no signal number: the thread should look at Terminated.
constexpr unsigned char WakeUp = 0;

[[noreturn]] void ThrowErrno(const char* What)
{
  throw std::system_error(errno, std::generic_category(), What);
}

} // namespace

TSignalWatcher::TSignalWatcher(std::vector<int> Signals, THandler Handler)
    : TVThread("TSignalWatcher"), FHandler(std::move(Handler))
{
  int Ends[2];
  // Non-blocking, so that a full pipe cannot stall the interrupted code and an empty one cannot
  // hold the thread in read.
  if (::pipe2(Ends, O_CLOEXEC | O_NONBLOCK) != 0)
    ThrowErrno("pipe2");
  FReadEnd.Reset(Ends[0]);
  FWriteEnd.Reset(Ends[1]);
  int Expected = -1;
  // Claimed before the first handler is installed, so that a signal arriving right after that has
  // a pipe to go to. A second watcher fails here, before it has changed a handler.
  if (!GWriteFd.compare_exchange_strong(Expected, FWriteEnd.Get(), std::memory_order_acq_rel))
    throw std::logic_error("Only one signal watcher may exist");

  try
  {
    for (int Signal : Signals)
    {
      struct sigaction Action = {};
      Action.sa_handler = &TSignalWatcher::SignalHandler;
      sigemptyset(&Action.sa_mask);
      Action.sa_flags = SA_RESTART;
      struct sigaction Previous = {};
      if (::sigaction(Signal, &Action, &Previous) != 0)
        ThrowErrno("sigaction");
      // Recorded only after success, so that Restore undoes just the handlers that were really
      // replaced.
      FPrevious.emplace_back(Signal, Previous);
    }
    // Signals caught before the thread runs wait in the pipe.
    if (!Start())
      throw std::runtime_error("The signal watcher thread could not be started");
  }
  catch (...)
  {
    Restore();
    throw;
  }
}

TSignalWatcher::~TSignalWatcher()
{
  // The handlers go first, while the pipe is still open; the descriptors close only after the
  // thread has ended.
  Restore();
  Terminate();
  // Without a deadline the thread sleeps in poll with no time limit, so it needs a byte to notice
  // Terminate. Should the pipe be full, the bytes in it wake the thread just as well.
  const unsigned char Byte = WakeUp;
  (void)!::write(FWriteEnd.Get(), &Byte, 1);
  WaitFor();
}

void TSignalWatcher::Restore()
{
  // In reverse, so that a signal listed twice ends with its original handler: the second record
  // holds this class's own handler, the first the one from before.
  for (auto It = FPrevious.rbegin(); It != FPrevious.rend(); ++It)
    ::sigaction(It->first, &It->second, nullptr);
  FPrevious.clear();
  int Own = FWriteEnd.Get();
  // Cleared only when the slot holds this watcher's descriptor.
  GWriteFd.compare_exchange_strong(Own, -1, std::memory_order_acq_rel);
}

void TSignalWatcher::SignalHandler(int Signal)
{
  Notify(Signal);
}

void TSignalWatcher::Notify(int Signal)
{
  // The interrupted code may be about to read errno, which write can change.
  const int SavedErrno = errno;
  const int Fd = GWriteFd.load(std::memory_order_acquire);
  if (Fd >= 0 && Signal > 0 && Signal < 256)
  {
    const unsigned char Byte = static_cast<unsigned char>(Signal);
    // A full pipe drops the signal; hundreds are already waiting then.
    (void)!::write(Fd, &Byte, 1);
  }
  errno = SavedErrno;
}

void TSignalWatcher::SetDeadline(uint32_t DelayMs, std::function<void()> OnDeadline)
{
  {
    std::lock_guard Guard(FDeadlineLock);
    FDeadline = GetMonotonicMilliseconds() + DelayMs;
    FOnDeadline = std::move(OnDeadline);
  }
  // The thread may be in a poll whose time-out was worked out before this deadline; the byte makes
  // it compute a new one.
  const unsigned char Byte = WakeUp;
  (void)!::write(FWriteEnd.Get(), &Byte, 1);
}

int64_t TSignalWatcher::DeadlineLeft() const
{
  std::lock_guard Guard(FDeadlineLock);
  if (FDeadline < 0)
    return -1;
  return std::max<int64_t>(FDeadline - GetMonotonicMilliseconds(), 0);
}

int TSignalWatcher::PollTimeout()
{
  const int64_t Left = DeadlineLeft();
  // Waits are cut to one second, which also keeps the value within int: a deadline 2500 ms away is
  // waited for in steps of about 1000, 1000 and 500 ms.
  return Left < 0 ? -1 : static_cast<int>(std::min<int64_t>(Left, 1000));
}

void TSignalWatcher::Deliver(int Signal)
{
  // The watcher has to outlive any one bad signal.
  try
  {
    FHandler(Signal);
  }
  catch (const std::exception& E)
  {
    LogInternalException("5E0C3B7A91D24F68", E);
  }
}

void TSignalWatcher::Execute()
{
  SetStarted();
  while (!Terminated())
  {
    pollfd Poll = {FReadEnd.Get(), POLLIN, 0};
    const int Ready = ::poll(&Poll, 1, PollTimeout());
    if (Ready > 0)
    {
      unsigned char Buffer[64];
      const ssize_t Count = ::read(FReadEnd.Get(), Buffer, sizeof Buffer);
      // A failed read gives -1 and skips the loop. More than 64 waiting bytes stay in the pipe,
      // and the next poll returns at once for them.
      for (ssize_t I = 0; I < Count && !Terminated(); ++I)
        if (Buffer[I] != WakeUp)
          Deliver(Buffer[I]);
    }
    std::function<void()> Due;
    {
      std::lock_guard Guard(FDeadlineLock);
      if (FDeadline >= 0 && GetMonotonicMilliseconds() >= FDeadline)
      {
        FDeadline = -1;
        // Taken out under the lock but run after it, so the callback may itself call SetDeadline,
        // which takes the same lock. With FDeadline back at -1 it runs once.
        Due = std::move(FOnDeadline);
      }
    }
    if (Due && !Terminated())
      Due();
  }
}

} // namespace corvalin
