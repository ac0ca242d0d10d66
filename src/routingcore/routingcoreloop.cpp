/*
 * Runs the pass loop over one epoll set. RunPass takes the timers, the poll, the after-poll work,
 * the tick and the millisecond step in turn and leaves the work itself to the stages. Timers reads
 * the clock into FNow, which TickStep reuses, while PollTimeout reads it afresh for the time left.
 * FRingsSeen carries the ring count of one pass to the sleep decision of the next. Begin must come
 * first, since it sets the starting points of the timers.
 */
#include "routingcore/routingcoreloop.h"

#include "foundation/log.h"
#include "routingcore/bondingsweephook.h"
#include "routingcore/stageguard.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

namespace corvalin
{

TRoutingCoreLoop::TRoutingCoreLoop(TRoutingCoreLoopStages& Stages, const TClockSource& Clock)
    : FStages(Stages), FClock(Clock), FEpoll(epoll_create1(EPOLL_CLOEXEC)), FEvents(MaxEvents), FLag(Clock)
{
  FWakeSource.Descriptor = FWake.Descriptor();
  FWakeSource.Kind = esWake;
  // Without the eventfd the loop never sleeps past its millisecond.
  if (FEpoll >= 0 && FWake.Valid() && EpollAdd(FWakeSource) != 0)
    FWakeSource.Descriptor = -1;
}

TRoutingCoreLoop::~TRoutingCoreLoop()
{
  CloseEpoll();
}

void TRoutingCoreLoop::CloseEpoll()
{
  if (FEpoll < 0)
    return;
  while (close(FEpoll) != 0 && errno == EINTR)
  {
  }
  FEpoll = -1;
}

// The event holds only the address of Source, so Source must stay in place until it is removed.
// For the LAN ring EPOLLERR and EPOLLHUP are not requested, but epoll reports both regardless.
int TRoutingCoreLoop::EpollAdd(TEpollSource& Source)
{
  epoll_event ev{};
  ev.events = Source.Kind == esLAN ? uint32_t(EPOLLIN) : uint32_t(EPOLLIN | EPOLLERR | EPOLLHUP);
  ev.data.ptr = &Source;
  return epoll_ctl(FEpoll, EPOLL_CTL_ADD, Source.Descriptor, &ev);
}

int TRoutingCoreLoop::EpollRemove(TEpollSource& Source)
{
  return epoll_ctl(FEpoll, EPOLL_CTL_DEL, Source.Descriptor, nullptr);
}

void TRoutingCoreLoop::Begin()
{
  FNow = FClock.Milliseconds();
  FLastSweep = FLastMillisecond = FLastTick = FNow;
  FLag.Start(FNow);
  Guarded("AB23232999AC9911", [&] { FStages.Tick(TickIntervalMs); });
}

void TRoutingCoreLoop::Timers()
{
  FNow = FClock.Milliseconds();
  if (FNow - FLastSweep >= 1)
  {
    if (FSweepHook != nullptr)
      FSweepHook->SweepTunnelGroups(FNow - FLastSweep);
    FLastSweep = FNow;
  }
  FMillisecondStep = FNow - FLastMillisecond >= 1;
  if (FMillisecondStep)
  {
    FLastMillisecond = FNow;
    FStages.MaintainPools();
  }
}

int32_t TRoutingCoreLoop::PollTimeout()
{
  if (FStages.InputPending())
    return 0;
  const int64_t now = FClock.Milliseconds();
  int64_t wait = FLastTick + TickIntervalMs - now;
  if (wait <= PollTimeoutMs || FWakeSource.Descriptor < 0 || !FStages.Resting())
    return PollTimeoutMs;
  // With the last tick at 1000 and now at 1030, wait is 70; a check due at 1050 cuts it to 20, and
  // one already past makes it negative, which falls back to 1 ms. Resting has to be asked first,
  // as its answer prepares this one.
  const int64_t due = FStages.NextDueMs();
  if (due != INT64_MAX)
    wait = std::min(wait, due - now);
  if (wait <= PollTimeoutMs || !FWake.BeginSleep(FRingsSeen))
    return PollTimeoutMs;
  return int32_t(wait);
}

void TRoutingCoreLoop::Poll()
{
  FLastPollTimeout = PollTimeout();
  const int n = epoll_wait(FEpoll, FEvents.data(), MaxEvents, FLastPollTimeout);
  FWake.EndSleep();
  if (n < 0)
  {
    if (errno != EINTR)
      LogFmt(lsError, "Epoll_wait error ", errno);
    return;
  }
  Dispatch(n);
}

void TRoutingCoreLoop::Dispatch(int32_t Count)
{
  for (int32_t i = 0; i < Count; ++i)
  {
    auto& source = *static_cast<TEpollSource*>(FEvents[size_t(i)].data.ptr);
    if (source.Kind == esWake)
    {
      FWake.Drain();
      FRungWakeups.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if ((FEvents[size_t(i)].events & (EPOLLERR | EPOLLHUP)) == 0)
    {
      // A throw from the LAN reader is caught here and the remaining events still run. A throw
      // from another source leaves Dispatch; the set is level-triggered, so events not reached are
      // reported again while their descriptors stay ready.
      if (source.Kind == esLAN)
        Guarded("CA23AA32932FFFF1", [&] { FStages.SourceReady(source); });
      else
        FStages.SourceReady(source);
      continue;
    }
    switch (source.Kind)
    {
    case esLAN:
    case esChannel:
      FStages.SourceError(source);
      break;
    case esServices:
      LogFmt(lsCritical, "EpollError on fd ", source.Descriptor, " Services");
      break;
    case esBulkbonding:
      LogFmt(lsCritical, "EpollError on fd ", source.Descriptor, " Bulkbonding");
      break;
    default:
      LogFmt(lsCritical, "Unhandled EpollError on fd ", source.Descriptor, " ", source.Kind);
      EpollRemove(source);
      break;
    }
  }
}

void TRoutingCoreLoop::TickStep()
{
  const int64_t elapsed = FNow - FLastTick;
  if (elapsed < TickIntervalMs)
    return;
  // Set to now rather than advanced by 100, so missed ticks are not made up: after 250 ms Tick
  // runs once, with 250. Setting it before Tick also keeps a throw from repeating the tick on the
  // very next pass.
  FLastTick = FNow;
  FLag.TickRan(FNow);
  FStages.Tick(elapsed);
  while (auto* s = static_cast<TEpollSource*>(FPendingAdd.Pop()))
    EpollAdd(*s);
  // Removals follow additions, so a source waiting in both queues ends up outside the set.
  while (auto* s = static_cast<TEpollSource*>(FPendingRemove.Pop()))
    EpollRemove(*s);
}

void TRoutingCoreLoop::MillisecondStep()
{
  FStages.MaintainPools();
  FStages.Millisecond();
}

void TRoutingCoreLoop::RunPass()
{
  Guarded("12A8922323111132",
          [&]
          {
            if (!FStages.DataPlaneReady())
            {
              // Not ready: the clock is not read again, so no step is due.
              FClock.Sleep(NotReadySleepMs);
              return;
            }
            Guarded("3351922AB3111132", [&] { Timers(); });
            Guarded("FA2323CC23343BBB", [&] { Poll(); });
            // Rings from here on may be for work this pass does not see.
            FRingsSeen = FWake.Rings();
            Guarded("EF2323CC23237877", [&] { FStages.AfterPoll(); });
            Guarded("AB23232999AC9911", [&] { TickStep(); });
            if (FMillisecondStep)
              Guarded("989672323A232311", [&] { MillisecondStep(); });
          });
}

void TRoutingCoreLoop::Run(const std::function<bool()>& Terminated)
{
  while (!Terminated())
    RunPass();
  // This leaves FEpoll at -1, so the destructor's call finds nothing to close.
  CloseEpoll();
}

} // namespace corvalin
