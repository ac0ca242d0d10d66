/*
 * Writes queued tunnel data into the local sockets. Each pass of Run takes the new connections,
 * walks the held ones to quit or write, then waits in epoll until a socket has room or fails, or
 * FWake rings. Epoll reports room once, so the Writable flag remembers it between passes.
 * QuitCheck, a failed write and socket errors all lead to RemoveConnection, after which the
 * connection must not be touched.
 */
#include "bonding/bulksocketwriter.h"

#include "foundation/log.h"

#include <cerrno>
#include <sys/epoll.h>

namespace corvalin
{

TBulkBondingSocketWriter::TBulkBondingSocketWriter(int32_t ProcessorIndex, bool Pin,
                                                   const TClockSource& Clock)
    : TBulkBondingSocketProcessor("BBWriter", "[SocketWriter] ", ProcessorIndex, Pin, Clock)
{
  // A null pointer marks the wake among the connections' events.
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.ptr = nullptr;
  FWakeWatched =
      FEpoll >= 0 && FWake.Valid() && ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FWake.Descriptor(), &wake) == 0;
  if (!FWakeWatched)
    LogFmt(lsCritical, FLogTag, "No wake descriptor in the epoll set, LastError ", errno,
           ": the writer polls every millisecond");
}

TBulkBondingSocketWriter::~TBulkBondingSocketWriter()
{
  Stop();
}

void TBulkBondingSocketWriter::AddConnection(TCustomBulkConnection& Connection)
{
  // Opened before it is queued, so the thread takes it with the state already set; rung after, so
  // that a woken thread finds it in the queue.
  Connection.MoveWriterState(wsUnused, wsOpen);
  TBulkBondingSocketProcessor::AddConnection(Connection);
  FWake.Wake();
}

void TBulkBondingSocketWriter::Take(TCustomBulkConnection* Connection)
{
  Hold(Connection);
  if (Connection->IsClosing())
  {
    RemoveConnection(Connection);
    return;
  }
  // No one-shot here: the registration stays armed and reports each time room appears again.
  Connection->WriterEvent.events = EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLET;
  Connection->WriterEvent.data.ptr = Connection;
  if (!Watch(EPOLL_CTL_ADD, Connection, &Connection->WriterEvent) || !Connection->StartWriting())
    RemoveConnection(Connection);
}

bool TBulkBondingSocketWriter::QuitCheck(TCustomBulkConnection* C)
{
  TBulkSocket* s = C->Socket();
  if (C->IsClosing())
  {
    C->SetWriterState(wsAbortQuitRequested);
    if (s != nullptr)
      s->AbortOnClose();
    return true;
  }
  switch (C->WriterState())
  {
  case wsShutdownQuitRequested:
    // A shutdown waits until the pending data is written; Run asks again on each pass.
    if (C->HasPendingData())
      return false;
    if (s != nullptr)
      s->Shutdown(false, true);
    return true;
  case wsAbortQuitRequested:
    if (s != nullptr)
      s->AbortOnClose();
    return true;
  default:
    return false;
  }
}

void TBulkBondingSocketWriter::SocketFailed(TCustomBulkConnection* C)
{
  C->NoteSocketError();
  if (!C->HasEvent(beResetFromTunnel))
    C->SendResetToTunnel();
  RemoveConnection(C);
}

void TBulkBondingSocketWriter::Run()
{
  while (!Terminated())
  {
    if (FHeld.empty() && !WaitWhileIdle())
      return;
    // Noted before the connections are looked at, not after: data the
    // routing core queues from here on rings again, so the wait below
    // cannot sleep past data that came in while the list was walked.
    const uint64_t rings = FWake.Rings();
    while (TCustomBulkConnection* c = PopNew())
      Take(c);
    // Backwards: a removal moves the last connection, already walked, into
    // the freed slot.
    for (size_t i = FHeld.size(); i-- > 0;)
    {
      TCustomBulkConnection* c = FHeld[i];
      if (QuitCheck(c))
      {
        RemoveConnection(c);
        continue;
      }
      if (!c->HasPendingData() && !c->ConnectPending())
        continue;
      if (c->Writable.load(std::memory_order_acquire) && !c->WriteStep())
        RemoveConnection(c);
    }
    // A blocked socket or a pending connect ends the wait by its own event.
    const bool sleep = FWakeWatched && FWake.BeginSleep(rings);
    // Zero when BeginSleep declined, so the connections are walked again at once. Without a
    // watched wake the wait is 1 ms, as no ring could end it for newly queued data.
    const int32_t timeout = sleep ? IdleWaitMs : FWakeWatched ? 0 : 1;
    const int32_t n = ::epoll_wait(FEpoll, FEvents.data(), int32_t(FEvents.size()), timeout);
    if (sleep)
      FWake.EndSleep();
    // A connection has one registration and so at most one event in the batch; one removed here
    // cannot turn up again further on.
    for (int32_t i = 0; i < n; ++i)
    {
      auto* c = static_cast<TCustomBulkConnection*>(FEvents[size_t(i)].data.ptr);
      if (c == nullptr)
      {
        FWake.Drain();
        continue;
      }
      const uint32_t events = FEvents[size_t(i)].events;
      // Tested before the hang-up, since both can be set at once and of the two only the error
      // path sends a reset to the tunnel.
      if ((events & EPOLLERR) != 0)
      {
        SocketFailed(c);
        continue;
      }
      if ((events & EPOLLHUP) != 0)
      {
        RemoveConnection(c);
        continue;
      }
      c->Writable.store(true, std::memory_order_release);
      if (!c->WriteStep())
        RemoveConnection(c);
    }
    Maintain();
  }
}

void TBulkBondingSocketWriter::RemoveConnection(TCustomBulkConnection* C)
{
  Unwatch(C);
  // Has to be tested before the state is overwritten below. The reader still holds its own
  // reference, so this thread's release does not end the connection, and the socket is shut down
  // here.
  if (C->HasUser(buSocketReader) && C->WriterState() == wsAbortQuitRequested)
  {
    if (TBulkSocket* s = C->Socket())
    {
      s->AbortOnClose();
      s->Shutdown(true, false);
    }
  }
  C->SetWriterState(wsQuitDone);
  LetGo(C);
}

} // namespace corvalin
