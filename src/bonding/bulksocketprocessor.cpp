/*
 * Holds the base of the threads that serve bulk connections through epoll, one kind reading and
 * one writing. Other threads hand connections in through AddConnection, which queues them; the
 * thread takes them into FHeld, and LetGo ends the hold and gives the reference back. FHeld is
 * meant for the thread itself, while FHeldCount also covers connections still queued. About once a
 * second Maintain marks idle connections as closing.
 */
#include "bonding/bulksocketprocessor.h"

#include "bonding/bulkbondinglocalsocketsdirectory.h"
#include "foundation/cpuaffinity.h"
#include "foundation/log.h"

#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>

namespace corvalin
{

// IdleTicks are tenths of a second, rounded down to whole seconds. "Over 4" therefore means from 5
// seconds on: 49 ticks give 4 and stay, 50 give 5 and time out. Shut-down and failed states wait
// 360 seconds unless a reset was seen; the default, mostly handshake states, gets 10 seconds.
bool BulkStateTimedOut(TBulkConnectionState State, bool SawReset, int64_t IdleTicks)
{
  const int64_t seconds = IdleTicks / 10;
  switch (State)
  {
  case bsReceiverSentICMPReject:
  case bsReceiverEstablishedShutdown:
  case bsSenderGotICMPReject:
  case bsSenderSentConnectFailed:
  case bsSenderEstablishedShutdown:
    return SawReset ? seconds > 4 : seconds >= 360;
  case bsReceiverEstablished:
  case bsSenderEstablished:
    return seconds >= 600;
  case bsClosed:
    return seconds > 4;
  default:
    return seconds > 9;
  }
}

namespace
{

// Before these states the peer has no socket of its own to reset.
bool ClosesQuietly(TBulkConnectionState State)
{
  switch (State)
  {
  case bsUnknown:
  case bsReceiverNew:
  case bsReceiverGotSYN:
  case bsReceiverSentConnect:
  case bsSenderNew:
  case bsSenderGotConnect:
  case bsSenderCreatedConnectingSocket:
  case bsSenderSentSYN:
  case bsClosed:
    return true;
  default:
    return false;
  }
}

} // namespace

TBulkBondingSocketProcessor::TBulkBondingSocketProcessor(std::string ClassName, std::string LogTag,
                                                         int32_t ProcessorIndex, bool Pin,
                                                         const TClockSource& Clock)
    : TVThread(std::move(ClassName)), FLogTag(std::move(LogTag)), FProcessorIndex(ProcessorIndex), FPin(Pin),
      FClock(Clock), FEpoll(::epoll_create1(EPOLL_CLOEXEC)), FEvents(BulkEpollEvents)
{
  // Every connection the directory admits fits without growing the list.
  FHeld.reserve(BulkBondingKeyLimit + 1);
  if (FEpoll < 0)
    LogFmt(lsCritical, FLogTag, "epoll_create failed, LastError ", errno);
}

TBulkBondingSocketProcessor::~TBulkBondingSocketProcessor()
{
  // The thread must have ended before the descriptor is closed, or it could wait on a closed or
  // reused number.
  Stop();
  if (FEpoll >= 0)
    ::close(FEpoll);
}

void TBulkBondingSocketProcessor::Stop()
{
  Terminate();
  WaitFor();
}

// Callable from other threads. The reference is taken first, so the connection stays alive while
// queued; if it is refused, nothing is queued. The count rises before the push, so the thread's
// decrement cannot come ahead of it.
void TBulkBondingSocketProcessor::AddConnection(TCustomBulkConnection& Connection)
{
  if (!Connection.Acquire(User()))
    return;
  Connection.SocketThreadJoined();
  FHeldCount.fetch_add(1, std::memory_order_acq_rel);
  FNew.Push(&Connection);
}

void TBulkBondingSocketProcessor::Execute()
{
  SetStarted();
  if (FPin)
    ApplyCPUSet(CPUSetBit(FProcessorIndex));
  OnStart();
  if (FEpoll >= 0)
    Run();
  // What is still held or queued goes; the routing core frees it.
  while (!FHeld.empty())
    RemoveConnection(FHeld.back());
  // Queued connections never entered FHeld, so the three effects of AddConnection are undone
  // directly: joined, reference and count.
  while (TCustomBulkConnection* c = PopNew())
  {
    c->SocketThreadLeft();
    c->Release(User());
    FHeldCount.fetch_sub(1, std::memory_order_acq_rel);
  }
}

TCustomBulkConnection* TBulkBondingSocketProcessor::PopNew()
{
  return static_cast<TCustomBulkConnection*>(FNew.Pop());
}

// Sleeps while nothing is held or queued. The wait has a limit so that Terminated is looked at
// again even if no connection arrives. False tells the caller to end.
bool TBulkBondingSocketProcessor::WaitWhileIdle()
{
  while (FHeld.empty() && FNew.GetCount() == 0)
  {
    if (Terminated())
      return false;
    FNew.WaitForData(250);
  }
  return !Terminated();
}

// A connection can be held by a reader and a writer at once, so it stores a separate index for
// each.
int32_t& TBulkBondingSocketProcessor::SlotOf(TCustomBulkConnection* Connection)
{
  return User() == buSocketReader ? Connection->ReaderSlot : Connection->WriterSlot;
}

void TBulkBondingSocketProcessor::Hold(TCustomBulkConnection* Connection)
{
  SlotOf(Connection) = int32_t(FHeld.size());
  FHeld.push_back(Connection);
  FCounters.Added.fetch_add(1, std::memory_order_relaxed);
}

// Removes in constant time by moving the last entry into the gap: letting go of A in [A, B, C]
// gives [C, B] with C's slot now 0. A connection that is not in the list skips this step but still
// gives up its count and reference.
void TBulkBondingSocketProcessor::LetGo(TCustomBulkConnection* Connection)
{
  int32_t& slot = SlotOf(Connection);
  if (slot >= 0 && size_t(slot) < FHeld.size() && FHeld[size_t(slot)] == Connection)
  {
    TCustomBulkConnection* last = FHeld.back();
    FHeld[size_t(slot)] = last;
    SlotOf(last) = slot;
    FHeld.pop_back();
  }
  // Must follow the move: when the connection is itself the last entry, SlotOf(last) is this same
  // field and would be set back.
  slot = -1;
  FCounters.Removed.fetch_add(1, std::memory_order_relaxed);
  FHeldCount.fetch_sub(1, std::memory_order_acq_rel);
  Connection->SocketThreadLeft();
  // Comes last, because without this reference the connection may be freed; slot also refers into
  // it.
  Connection->Release(User());
}

bool TBulkBondingSocketProcessor::Watch(int32_t Operation, TCustomBulkConnection* Connection,
                                        epoll_event* Event)
{
  TBulkSocket* s = Connection->Socket();
  if (s != nullptr && ::epoll_ctl(FEpoll, Operation, s->Descriptor(), Event) == 0)
    return true;
  FCounters.EpollFailed.fetch_add(1, std::memory_order_relaxed);
  const int64_t now = FClock.Milliseconds();
  // Each failure is counted, but at most one a second is logged, so a failing epoll cannot flood
  // the log.
  if (now - FLastEpollLog >= 1000)
  {
    FLastEpollLog = now;
    LogFmt(lsCritical, FLogTag, Connection->Describe(), "epoll_ctl failed, LastError ", errno);
  }
  return false;
}

void TBulkBondingSocketProcessor::Unwatch(TCustomBulkConnection* Connection)
{
  TBulkSocket* s = Connection->Socket();
  if (s == nullptr || ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, s->Descriptor(), nullptr) == 0)
    return;
  // A socket the other thread's accept never registered here is no fault.
  if (errno != ENOENT)
    LogFmt(lsCritical, FLogTag, Connection->Describe(), "Failed to remove from epoll -1 LastError ", errno);
}

void TBulkBondingSocketProcessor::Maintain()
{
  // One tick is 100 ms, the unit BulkStateTimedOut expects; the pass runs when at least 10 ticks
  // have gone by.
  const int64_t tick = FClock.Milliseconds() / 100;
  if (tick - FLastMaintenanceTick < 10)
    return;
  FLastMaintenanceTick = tick;
  for (TCustomBulkConnection* c : FHeld)
  {
    if (c->IsClosing() || !BulkStateTimedOut(c->State(), c->SawReset(), tick - c->LastActivityTick()))
      continue;
    FCounters.TimedOut.fetch_add(1, std::memory_order_relaxed);
    // The peer is told only in states where it may have a socket to reset.
    if (!ClosesQuietly(c->State()))
      c->SendResetToTunnel();
    // Marking leaves FHeld as it is, so the loop over it stays valid.
    c->MarkClosing();
  }
}

} // namespace corvalin
