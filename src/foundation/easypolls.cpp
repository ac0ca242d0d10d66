/*
 * Waits for descriptors through epoll, either one at a time or as a set with a user value for
 * each. WaitForFd builds an epoll instance for a single wait, TEasyPoll keeps one for repeated
 * waits, and both turn the outcome into a Wait code through WaitResult. TEasyPollGroup stores the
 * events of its latest Wait, from which GetEvent then reads them by index. All waits go through
 * WaitRetrying.
 */
#include "foundation/easypolls.h"

#include <cerrno>
#include <ctime>

namespace corvalin
{

namespace
{

// Monotonic, so setting the system clock neither lengthens nor shortens a wait.
int64_t MonotonicMs()
{
  timespec Now;
  clock_gettime(CLOCK_MONOTONIC, &Now);
  return int64_t(Now.tv_sec) * 1000 + Now.tv_nsec / 1000000;
}

// epoll_wait that a signal does not cut short: the wait goes on for the time
// that is left, so a SIGHUP to the daemon does not drop connections.
int WaitRetrying(int Epoll, epoll_event* Events, int MaxEvents, int32_t TimeoutMs)
{
  int64_t Deadline = TimeoutMs >= 0 ? MonotonicMs() + TimeoutMs : 0;
  for (;;)
  {
    int N = epoll_wait(Epoll, Events, MaxEvents, TimeoutMs);
    if (N >= 0 || errno != EINTR)
      return N;
    // Only a positive time-out needs recomputing; 0 and -1 are repeated as they are. A wait of 500
    // ms interrupted after 200 goes on for 300, and one whose deadline has passed makes a last
    // check with 0.
    if (TimeoutMs > 0)
    {
      int64_t Left = Deadline - MonotonicMs();
      TimeoutMs = Left > 0 ? static_cast<int32_t>(Left) : 0;
    }
  }
}

uint32_t DirectionEvents(bool ForWrite)
{
  return (ForWrite ? EPOLLOUT : EPOLLIN) | EPOLLERR | EPOLLHUP;
}

int32_t WaitResult(int N, const epoll_event& Event, bool ForWrite)
{
  if (N < 0)
    return WaitFailed;
  if (N == 0)
    return WaitTimeout;
  // The wanted direction decides: EPOLLIN with EPOLLHUP is ready, so remaining data can still be
  // read, while EPOLLHUP alone is a failure.
  return (Event.events & (ForWrite ? EPOLLOUT : EPOLLIN)) != 0 ? WaitReady : WaitFailed;
}

bool Register(int Epoll, int Descriptor, bool ForWrite)
{
  epoll_event Event{};
  Event.events = DirectionEvents(ForWrite);
  Event.data.fd = Descriptor;
  return epoll_ctl(Epoll, EPOLL_CTL_ADD, Descriptor, &Event) == 0;
}

} // namespace

int32_t WaitForFd(int Descriptor, int32_t TimeoutMs, bool ForWrite)
{
  TUniqueDescriptor Epoll(epoll_create1(EPOLL_CLOEXEC));
  if (!Epoll.Valid() || !Register(Epoll.Get(), Descriptor, ForWrite))
    return WaitFailed;
  epoll_event Event{};
  int N = WaitRetrying(Epoll.Get(), &Event, 1, TimeoutMs);
  return WaitResult(N, Event, ForWrite);
}

TEasyPoll::TEasyPoll(int Descriptor, bool ForWrite)
    : FDescriptor(Descriptor), FEpoll(epoll_create1(EPOLL_CLOEXEC)), FForWrite(ForWrite)
{
  // A failed creation or registration shows as a failed Wait.
  if (FEpoll.Valid() && !Register(FEpoll.Get(), Descriptor, ForWrite))
    FEpoll.Reset();
}

int32_t TEasyPoll::Wait(int32_t TimeoutMs)
{
  epoll_event Event{};
  int N = WaitRetrying(FEpoll.Get(), &Event, 1, TimeoutMs);
  return WaitResult(N, Event, FForWrite);
}

// At least one slot, because epoll_wait rejects a maximum of 0.
TEasyPollGroup::TEasyPollGroup(int32_t MaxEvents)
    : FEvents(static_cast<size_t>(MaxEvents > 0 ? MaxEvents : 1)), FEpoll(epoll_create1(EPOLL_CLOEXEC))
{
}

bool TEasyPollGroup::Add(int Descriptor, uint32_t Flags, uint64_t UserValue)
{
  epoll_event Event{};
  Event.events = EPOLLERR | EPOLLHUP;
  if (Flags & EasyPollRead)
    Event.events |= EPOLLIN;
  if (Flags & EasyPollWrite)
    Event.events |= EPOLLOUT;
  if (Flags & EasyPollOneShot)
    Event.events |= EPOLLONESHOT;
  // The event's data is a union, so the user value takes the place of the descriptor; callers must
  // be able to find the descriptor from it.
  Event.data.u64 = UserValue;
  if (epoll_ctl(FEpoll.Get(), EPOLL_CTL_ADD, Descriptor, &Event) == 0)
    return true;
  // Only a descriptor that is already registered is modified; any other error is returned as
  // false.
  return errno == EEXIST && epoll_ctl(FEpoll.Get(), EPOLL_CTL_MOD, Descriptor, &Event) == 0;
}

bool TEasyPollGroup::Remove(int Descriptor)
{
  epoll_event Event{};
  return epoll_ctl(FEpoll.Get(), EPOLL_CTL_DEL, Descriptor, &Event) == 0;
}

int32_t TEasyPollGroup::Wait(int32_t TimeoutMs)
{
  return WaitRetrying(FEpoll.Get(), FEvents.data(), static_cast<int>(FEvents.size()), TimeoutMs);
}

// Index has to be below the count the last Wait returned. The check here covers only the buffer's
// size, and entries past that count are not from that Wait.
uint32_t TEasyPollGroup::GetEvent(int32_t Index, uint64_t& UserValue) const
{
  UserValue = 0;
  if (Index < 0 || static_cast<size_t>(Index) >= FEvents.size())
    return 0;
  const epoll_event& Event = FEvents[static_cast<size_t>(Index)];
  UserValue = Event.data.u64;
  uint32_t Flags = 0;
  if (Event.events & EPOLLIN)
    Flags |= EasyPollReadable;
  if (Event.events & EPOLLOUT)
    Flags |= EasyPollWritable;
  if (Event.events & (EPOLLERR | EPOLLHUP))
    Flags |= EasyPollErrorOrHangUp;
  return Flags;
}

} // namespace corvalin
