/*
 * Runs the epoll loop that serves the websockets of one subprotocol. An HTTP thread reserves a
 * place under the caps, answers the upgrade and queues the connection; the loop registers it,
 * reads and writes it, and times it out. Other threads only send and leave an output request,
 * since closing and changes to the epoll set belong to the loop. A closed connection moves to a
 * list that is emptied at the end of the turn, so pointers held during the turn stay good.
 * Stopping first shuts out new take-overs, then ends the loop, then closes what is left.
 */
#include "httpserver/websocketthread.h"

#include "foundation/log.h"
#include "foundation/sbbsslsocket.h"
#include "foundation/tcpsocket.h"
#include "httpserver/bytestream.h"
#include "httpserver/httpconnection.h"
#include "httpserver/websockettransport.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <shared_mutex>

namespace corvalin
{

namespace
{

// Sockets beyond this number are not lost: the set is level-triggered, so the next wait reports
// them.
constexpr int MaxEvents = 1024;
constexpr uint32_t ReadEvents = EPOLLIN | EPOLLRDHUP;

// The key is the raw address, zero bytes included, hence the explicit length. Taking a place and
// giving it back must build the same key, or the count for the address never returns to zero.
std::string AddressKey(const TIPv4orV6Address& Address)
{
  return std::string(reinterpret_cast<const char*>(Address.Bytes), sizeof(Address.Bytes));
}

// Bytes the socket holds already (pushed back, or decrypted and not read
// yet): epoll does not report them, so the loop reads again at once.
bool HoldsUnreadBytes(TTCPSocket& Socket)
{
  if (Socket.PushBackCount() > 0)
    return true;
  // Gives null for a socket without TLS, which has no decrypted bytes to ask for.
  const auto* TLS = dynamic_cast<const TSBBSSLSocket*>(&Socket);
  return TLS != nullptr && TLS->DecryptedCount() > 0;
}

} // namespace

// Lets the accept handler outlive the thread: a handler that runs holds the
// gate shared, the stop takes it alone and empties it.
struct TAbstractWebsocketThread::TGate
{
  std::shared_mutex Mutex;
  // Null once Shutdown has begun. Each handler copy shares ownership of the gate, so this can be
  // read after the thread object is gone.
  TAbstractWebsocketThread* Thread = nullptr;
};

// Relies on the members being declared in the order socket, transport, endpoint, as each is built
// on the one before. The handler base is private, so the cast has to be made here, inside the
// class; make_unique could not convert the pointer itself.
TWebsocketConnection::TWebsocketConnection(TAbstractWebsocketThread& Thread,
                                           std::unique_ptr<TTCPSocket> Socket, const TIPv4orV6Address& Peer,
                                           std::string LogPrefix)
    : FThread(Thread), FSocket(std::move(Socket)),
      FTransport(std::make_unique<TSocketWebSocketTransport>(*FSocket)),
      FEndpoint(std::make_unique<TSessionWebSocketServer>(
          *FTransport, static_cast<TWebSocketMessageHandler*>(this), std::move(LogPrefix))),
      FPeer(Peer)
{
}

TWebsocketConnection::~TWebsocketConnection()
{
  // The endpoint writes through the transport, the transport through the
  // socket: they go in that order.
  FEndpoint.reset();
  FTransport.reset();
  FSocket.reset();
}

void TWebsocketConnection::OnWebSocketText(TSessionWebSocketServer& Endpoint, std::string_view Text)
{
  (void)Endpoint;
  FThread.Received(*this, Text);
}

TAbstractWebsocketThread::TAbstractWebsocketThread(std::string ClassName, std::string Subprotocol,
                                                   const TClockSource& Clock, const TRandomSource& Random,
                                                   const TWebsocketThreadLimits& Limits)
    : TVThread(std::move(ClassName)), FClock(Clock), FRandom(Random), FLock(this),
      FSubprotocol(std::move(Subprotocol)), FLimits(Limits), FEpoll(::epoll_create1(EPOLL_CLOEXEC)),
      FWake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), FGate(std::make_shared<TGate>())
{
  FGate->Thread = this;
  // If either descriptor could not be made, the object still exists, but TakeOverWebSocket answers
  // every request with 500.
  if (FEpoll.Valid() && FWake.Valid())
  {
    epoll_event Event{};
    Event.events = EPOLLIN;
    // A null pointer marks the wake descriptor in Turn; every other entry carries the address of
    // its connection.
    Event.data.ptr = nullptr;
    ::epoll_ctl(FEpoll.Get(), EPOLL_CTL_ADD, FWake.Get(), &Event);
    SetTerminateWakeDescriptor(FWake.Get());
  }
  FLastTimerScan = FClock.Milliseconds();
}

TAbstractWebsocketThread::~TAbstractWebsocketThread()
{
  // Does nothing when the derived destructor has already called it. From here the hooks would
  // resolve to this class's own versions, because the derived part is gone.
  Shutdown();
}

TWebsocketAcceptHandler TAbstractWebsocketThread::AcceptHandler()
{
  return [Gate = FGate](THTTPConnection& Request)
  {
    std::shared_lock Guard(Gate->Mutex);
    if (Gate->Thread == nullptr)
    {
      Request.SendError("The websocket service is stopping.", 503);
      return;
    }
    Gate->Thread->TakeOverWebSocket(Request);
  };
}

void TAbstractWebsocketThread::Wake()
{
  // An eventfd adds up what is written, so several wakes before the next read cost one turn. It is
  // non-blocking, so a caller never waits here.
  const uint64_t One = 1;
  if (FWake.Valid())
    (void)!::write(FWake.Get(), &One, sizeof(One));
}

void TAbstractWebsocketThread::Shutdown()
{
  if (FShutDown)
    return;
  {
    // Waits for handlers that are in the middle of a take-over. Those that come later find null
    // and answer 503.
    std::unique_lock Guard(FGate->Mutex);
    FGate->Thread = nullptr;
  }
  BeforeShutdown();
  Terminate();
  if (!Suspended())
    WaitFor();
  // These connections never reached Register, so no close hook runs for them, and their share of
  // the connection count is taken off here instead of in FreeClosed.
  std::vector<std::unique_ptr<TWebsocketConnection>> HandedOver;
  {
    TLockGuard Guard(FLock);
    FShutDown = true;
    HandedOver.swap(FHandedOver);
  }
  FConnectionCount.fetch_sub(static_cast<int32_t>(HandedOver.size()), std::memory_order_acq_rel);
  HandedOver.clear();
  // A copy, because CloseWebSocket erases from FOrder while this loop runs. The loop thread has
  // ended by now, so its tables may be used from the calling thread.
  const std::vector<TWebsocketConnection*> Open = FOrder;
  for (TWebsocketConnection* Connection : Open)
    CloseWebSocket(*Connection, wcGoingAway, "server stopping");
  FreeClosed();
}

TWebsocketAdmission TAbstractWebsocketThread::CheckAcceptance(THTTPConnection& Request)
{
  (void)Request;
  return {};
}

std::string TAbstractWebsocketThread::GetRejectMessage(int32_t Code)
{
  // For code -1 the text is {"Error": -1}.
  return "{\"Error\": " + std::to_string(Code) + "}";
}

// Replies with a plain HTTP error, so it may be called only before AcceptWebSocket has answered
// the upgrade.
void TAbstractWebsocketThread::Refuse(THTTPConnection& Request, int32_t Status, std::string_view Text)
{
  FRefused.fetch_add(1, std::memory_order_relaxed);
  LogFmt(lsNotice, "[WebSocket] [", Request.PeerName(), "] Refused ", FSubprotocol, " with ", Status, ": ",
         Text);
  Request.SendError(Text, Status);
}

void TAbstractWebsocketThread::TakeOverWebSocket(THTTPConnection& Request)
{
  auto* Stream = dynamic_cast<TSocketByteStream*>(&Request.Stream());
  if (Stream == nullptr || !FEpoll.Valid() || !FWake.Valid())
  {
    Request.SendError("This connection cannot carry a websocket.", 500);
    return;
  }
  TWebsocketAdmission Admission = CheckAcceptance(Request);
  if (Admission.Code >= 400)
  {
    Refuse(Request, Admission.Code, Admission.RefusalText);
    return;
  }
  const std::string Key = AddressKey(Request.PeerAddress());
  // Gives back the place reserved below. Every exit between the reservation and the hand-over must
  // call it exactly once; after the hand-over the loop accounts for the place.
  const auto Release = [this, &Key]()
  {
    TLockGuard Guard(FLock);
    if (--FPerAddress[Key] <= 0)
      FPerAddress.erase(Key);
    FConnectionCount.fetch_sub(1, std::memory_order_acq_rel);
  };
  {
    // Check and reservation share one hold of the lock, so two HTTP threads cannot both take the
    // last place. With MaxPerAddress at 64, the 64th connection finds 63 and passes, the 65th
    // finds 64 and is refused. Looking up with find leaves no entry behind for a refused address.
    TLockGuard Guard(FLock);
    const auto Found = FPerAddress.find(Key);
    const bool OverCap = FShutDown || ConnectionCount() >= FLimits.MaxConnections;
    if (OverCap || (Found != FPerAddress.end() && Found->second >= FLimits.MaxPerAddress))
    {
      Refuse(Request, 503, OverCap ? "Too many websockets." : "Too many websockets from this address.");
      return;
    }
    ++FPerAddress[Key];
    FConnectionCount.fetch_add(1, std::memory_order_acq_rel);
  }
  if (!Request.AcceptWebSocket(FSubprotocol, ""))
  {
    Release();
    return;
  }
  std::unique_ptr<TTCPSocket> Socket = Request.TakeSocket();
  if (!Socket)
  {
    Release();
    return;
  }
  // Frames the client sent right behind its upgrade request.
  const std::string Early = Request.LineCollector().TakeExcess();
  // Put back into the socket, these bytes are found by HoldsUnreadBytes in Register, which
  // schedules a read that epoll would not trigger.
  Socket->Unread(Early.data(), static_cast<int32_t>(Early.size()));
  Socket->SetNonBlocking();
  auto Connection = std::make_unique<TWebsocketConnection>(*this, std::move(Socket), Request.PeerAddress(),
                                                           "[WebSocket] [" + Request.PeerName() + "] ");
  // Has to be copied before the next line moves the admission away.
  Connection->FRejectCode = Admission.Code;
  Connection->FAdmission = std::move(Admission);
  {
    TLockGuard Guard(FLock);
    if (!FShutDown)
    {
      FHandedOver.push_back(std::move(Connection));
      Connection = nullptr;
    }
  }
  if (Connection)
  {
    Connection.reset();
    Release();
    return;
  }
  // Without this the connection could sit in the queue for up to WaitMs.
  Wake();
}

void TAbstractWebsocketThread::Execute()
{
  SetStarted();
  while (!Terminated())
  {
    // An exception from a hook ends only the current turn; it is logged and the loop goes on.
    try
    {
      Turn();
    }
    catch (const std::exception& E)
    {
      LogInternalException("AFBA2323ABCE23EF", E);
    }
  }
}

// Shortens the wait to the nearest reject deadline. With WaitMs 1000, Now 10000 and a deadline of
// 10300 the result is 300; a deadline already past gives 0, never a negative value, which epoll
// would take as waiting without end.
int32_t TAbstractWebsocketThread::NextWaitMs(int64_t Now) const
{
  int64_t Wait = FLimits.WaitMs;
  for (const TWebsocketConnection* Connection : FOrder)
    if (Connection->Rejected() && !Connection->FClosed)
      Wait = std::min(Wait, std::max<int64_t>(0, Connection->FRejectCloseAt - Now));
  return static_cast<int32_t>(Wait);
}

void TAbstractWebsocketThread::Turn()
{
  TakeHandedOver();
  epoll_event Events[MaxEvents];
  // Bytes already held in a socket cause no event, so the wait must not block while rereads are
  // due.
  const int32_t WaitMs = FRereads.empty() ? NextWaitMs(FClock.Milliseconds()) : 0;
  const int Count = ::epoll_wait(FEpoll.Get(), Events, MaxEvents, WaitMs);
  std::vector<TWebsocketConnection*> Rereads;
  // Swapped out first, so that connections which still hold bytes after this read are queued for
  // the next turn and cannot keep this one going.
  Rereads.swap(FRereads);
  for (int Index = 0; Index < Count; ++Index)
  {
    if (Events[Index].data.ptr == nullptr)
    {
      // Reading resets the counter; otherwise the descriptor would stay readable and the loop
      // would spin.
      uint64_t Value = 0;
      (void)!::read(FWake.Get(), &Value, sizeof(Value));
      continue;
    }
    // An earlier event in this batch may have closed the connection. The object still exists until
    // FreeClosed, and HandleEvent returns on its closed flag.
    HandleEvent(*static_cast<TWebsocketConnection*>(Events[Index].data.ptr), Events[Index].events);
  }
  for (TWebsocketConnection* Connection : Rereads)
    HandleEvent(*Connection, EPOLLIN);
  TakeHandedOver();
  ServeOutputRequests();
  const int64_t Now = FClock.Milliseconds();
  ScanTimers(Now);
  if (!FOrder.empty())
    Idle(Now);
  // Idle and the timers may have sent or failed to send, so the requests are served again before
  // the turn ends.
  ServeOutputRequests();
  FreeClosed();
}

void TAbstractWebsocketThread::TakeHandedOver()
{
  // The queue is swapped out under the lock and registered without it, because Register calls
  // hooks that must not run under FLock.
  std::vector<std::unique_ptr<TWebsocketConnection>> Taken;
  {
    TLockGuard Guard(FLock);
    Taken.swap(FHandedOver);
  }
  for (auto& Connection : Taken)
    Register(std::move(Connection));
}

void TAbstractWebsocketThread::Register(std::unique_ptr<TWebsocketConnection> Owned)
{
  TWebsocketConnection& Connection = *Owned;
  // Silence is counted from registration, so a client that never sends anything is still timed
  // out.
  Connection.FLastReceive = FClock.Milliseconds();
  epoll_event Event{};
  Event.events = ReadEvents;
  Event.data.ptr = &Connection;
  if (::epoll_ctl(FEpoll.Get(), EPOLL_CTL_ADD, Connection.FSocket->Handle(), &Event) != 0)
  {
    LogFmt(lsError, "[WebSocket] Cannot watch a websocket: errno ", errno);
    // Goes straight to the closed list without entering the other tables. No hook runs, and
    // FreeClosed gives its place back.
    Connection.FClosed = true;
    FClosedList.push_back(std::move(Owned));
    return;
  }
  {
    TLockGuard Guard(FLock);
    FConnections.emplace(&Connection, std::move(Owned));
  }
  FOrder.push_back(&Connection);
  if (HoldsUnreadBytes(*Connection.FSocket))
    FRereads.push_back(&Connection);
  // A non-zero code reaching this point is below 400, as higher ones were refused before the
  // upgrade.
  if (Connection.FRejectCode != 0)
  {
    const std::string Text = GetRejectMessage(Connection.FRejectCode);
    if (!Text.empty())
      Connection.Endpoint().SendText(Text);
    // Setting the deadline is also what makes Rejected() true. The lower bound of 1 keeps the
    // random range valid when the limit is zero or negative.
    Connection.FRejectCloseAt =
        Connection.FLastReceive + static_cast<int64_t>(FRandom.NextInRange(
                                      0, static_cast<uint32_t>(std::max(1, FLimits.RejectDelayMaxMs))));
  }
  else
    RegisterWebSocket(Connection);
  // RegisterWebSocket may have closed the connection or left output waiting.
  if (!Connection.FClosed)
    WatchOutput(Connection, Connection.Endpoint().OutputWaiting());
}

void TAbstractWebsocketThread::Received(TWebsocketConnection& Connection, std::string_view Text)
{
  // A rejected client is still read until its deadline, but its text is dropped.
  if (!Connection.FClosed && !Connection.Rejected())
    HandleTextMessage(Connection, Text);
}

void TAbstractWebsocketThread::HandleEvent(TWebsocketConnection& Connection, uint32_t Events)
{
  if (Connection.FClosed)
    return;
  TSessionWebSocketServer& Endpoint = Connection.Endpoint();
  if ((Events & EPOLLOUT) != 0 && !Endpoint.FlushPending())
  {
    CloseWebSocket(Connection);
    return;
  }
  // Hang-ups and errors are handled by reading too, so bytes that arrived before the end are
  // offered to the endpoint first.
  if ((Events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
  {
    if (!Endpoint.ReadAvailable())
    {
      CloseWebSocket(Connection);
      return;
    }
    // Any successful read counts as a sign of life, a pong included, and allows another ping after
    // the next silence.
    Connection.FLastReceive = FClock.Milliseconds();
    Connection.FPingSent = false;
    // A text handler run inside ReadAvailable may have closed this connection.
    if (Connection.FClosed)
      return;
    if (HoldsUnreadBytes(*Connection.FSocket))
      FRereads.push_back(&Connection);
  }
  WatchOutput(Connection, Endpoint.OutputWaiting());
}

void TAbstractWebsocketThread::WatchOutput(TWebsocketConnection& Connection, bool On)
{
  // Output is watched only while some is waiting: a socket with room would otherwise report
  // EPOLLOUT on every wait and keep the loop busy.
  if (Connection.FClosed || Connection.FWatchingOutput == On)
    return;
  epoll_event Event{};
  // EPOLL_CTL_MOD replaces the whole event mask, so the read events have to be given again.
  Event.events = ReadEvents | (On ? EPOLLOUT : 0u);
  Event.data.ptr = &Connection;
  if (::epoll_ctl(FEpoll.Get(), EPOLL_CTL_MOD, Connection.FSocket->Handle(), &Event) == 0)
    Connection.FWatchingOutput = On;
}

bool TAbstractWebsocketThread::SendLocked(TWebsocketConnection& Connection, std::string_view Text)
{
  // CloseWebSocket sets the closed flag under this lock, so a connection found open here stays
  // open for the whole send.
  TLockGuard Guard(FLock);
  if (Connection.FClosed || Connection.Rejected())
    return false;
  return AfterSend(Connection, Connection.Endpoint().SendText(Text));
}

bool TAbstractWebsocketThread::SendLocked(TWebsocketConnection& Connection, const TWebSocketFrameBatch& Batch)
{
  TLockGuard Guard(FLock);
  if (Connection.FClosed || Connection.Rejected())
    return false;
  return AfterSend(Connection, Connection.Endpoint().SendBatch(Batch));
}

bool TAbstractWebsocketThread::AfterSend(TWebsocketConnection& Connection, bool Sent)
{
  // The loop learns that the socket needs watching for room, or closing.
  if (!Sent || Connection.Endpoint().OutputWaiting())
  {
    // One entry per connection is enough, since the loop looks at the endpoint's state when it
    // serves the request.
    if (std::find(FOutputRequests.begin(), FOutputRequests.end(), &Connection) == FOutputRequests.end())
      FOutputRequests.push_back(&Connection);
    Wake();
  }
  return Sent;
}

void TAbstractWebsocketThread::ServeOutputRequests()
{
  std::vector<TWebsocketConnection*> Requests;
  {
    TLockGuard Guard(FLock);
    Requests.swap(FOutputRequests);
  }
  for (TWebsocketConnection* Connection : Requests)
  {
    if (Connection->FClosed)
      continue;
    // A send that failed on another thread ends here, because only the loop may close.
    if (!Connection->Endpoint().IsActive())
      CloseWebSocket(*Connection);
    else
      WatchOutput(*Connection, Connection->Endpoint().OutputWaiting());
  }
}

void TAbstractWebsocketThread::ScanTimers(int64_t Now)
{
  const bool ScanDue = Now - FLastTimerScan >= FLimits.TimerScanMs;
  if (ScanDue)
    FLastTimerScan = Now;
  // Closing changes FOrder, so the scan walks a copy.
  const std::vector<TWebsocketConnection*> Connections = FOrder;
  for (TWebsocketConnection* Connection : Connections)
  {
    if (Connection->FClosed)
      continue;
    // Reject deadlines are checked on every turn, not just when a scan is due, since they may lie
    // closer together than TimerScanMs.
    if (Connection->Rejected())
    {
      if (Now >= Connection->FRejectCloseAt)
        CloseWebSocket(*Connection);
      continue;
    }
    if (!ScanDue)
      continue;
    // With the default limits a client silent for 30000 ms gets one ping and is closed at 75000
    // ms, which leaves it about 45 seconds to answer.
    const int64_t Silent = Now - Connection->FLastReceive;
    if (Silent >= FLimits.IdleTimeoutMs)
      CloseWebSocket(*Connection, wcGoingAway, "idle");
    else if (Silent >= FLimits.PingAfterMs && !Connection->FPingSent)
    {
      Connection->FPingSent = true;
      Connection->Endpoint().SendPing();
      WatchOutput(*Connection, Connection->Endpoint().OutputWaiting());
    }
  }
}

void TAbstractWebsocketThread::CloseWebSocket(TWebsocketConnection& Connection, uint16_t Status,
                                              std::string_view Reason)
{
  if (Connection.FClosed)
    return;
  if (Connection.Endpoint().State() == wsOpen)
    Connection.Endpoint().Close(Status, Reason);
  // Protocol faults and a client that does not read were logged as they
  // happened; a hang-up or a failed connection is told here, once.
  const std::string Ended = Connection.Endpoint().EndReason();
  if (!Ended.empty())
    LogFmt(lsNotice, Connection.Endpoint().LogPrefix(), "Closed: ", Ended);
  {
    // Pushing threads read the flag under the lock.
    TLockGuard Guard(FLock);
    Connection.FClosed = true;
    // A rejected connection never went through RegisterWebSocket, so neither of the two removal
    // hooks is called for it.
    if (!Connection.Rejected())
      ForgetWebSocketLocked(Connection);
    std::erase(FOutputRequests, &Connection);
    const auto Found = FConnections.find(&Connection);
    if (Found != FConnections.end())
    {
      // Ownership moves instead of ending, because callers further up, such as HandleEvent or a
      // text handler, still hold a reference.
      FClosedList.push_back(std::move(Found->second));
      FConnections.erase(Found);
    }
  }
  ::epoll_ctl(FEpoll.Get(), EPOLL_CTL_DEL, Connection.FSocket->Handle(), nullptr);
  std::erase(FOrder, &Connection);
  if (!Connection.Rejected())
    UnregisterWebSocket(Connection);
}

void TAbstractWebsocketThread::FreeClosed()
{
  if (FClosedList.empty())
    return;
  // Must come before the objects are freed: this list outlives the turn and would keep pointers to
  // them.
  std::erase_if(FRereads, [](const TWebsocketConnection* Connection) { return Connection->FClosed; });
  std::vector<std::unique_ptr<TWebsocketConnection>> Closed;
  Closed.swap(FClosedList);
  {
    TLockGuard Guard(FLock);
    for (const auto& Connection : Closed)
    {
      const std::string Key = AddressKey(Connection->Peer());
      if (--FPerAddress[Key] <= 0)
        FPerAddress.erase(Key);
    }
  }
  // Each connection gives its place back once, here, whether it was open, rejected or failed to
  // register.
  FConnectionCount.fetch_sub(static_cast<int32_t>(Closed.size()), std::memory_order_acq_rel);
  Closed.clear();
}

} // namespace corvalin
