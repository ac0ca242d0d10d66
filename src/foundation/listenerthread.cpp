/*
 * Accepts TCP connections on a thread of its own and offers each one to SpawnClientThread. One
 * poll group watches the terminate eventfd, the request queue's eventfd and the listening sockets;
 * the descriptor number stored with each event tells RunLoop which one woke it. Binding, flushing,
 * pausing and shutting down are requests: PostRequest queues them for a running loop and otherwise
 * carries them out on the poster's thread, with FPostLock guarding that choice. FListeningSet
 * holds the open listening sockets and has to stay in step with the poll group.
 */
#include "foundation/listenerthread.h"

#include "foundation/cpuaffinity.h"
#include "foundation/dnspacket.h"
#include "foundation/dnsresolver.h"
#include "foundation/ipaddress.h"
#include "foundation/log.h"
#include "foundation/socketoptions.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <typeinfo>
#include <vector>

namespace corvalin
{

namespace
{

constexpr int32_t LoopWaitMs = 1000;
constexpr uint32_t PauseCheckMs = 1000;
constexpr int32_t PeerLookupTimeoutS = 10;
constexpr int32_t PeerLookupLifetimeS = 180;
// Only an answer that is cached already may name the peer: the accept path
// never waits for the network.
constexpr int32_t PeerLookupWaitMs = 1;

// The IPv4 address of a socket address in network order; an IPv4-mapped IPv6
// address counts, any other IPv6 address gives 0.
uint32_t IPv4Of(const sockaddr_storage& Address)
{
  if (Address.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(Address).sin_addr.s_addr;
  if (Address.ss_family == AF_INET6)
  {
    const in6_addr& A = reinterpret_cast<const sockaddr_in6&>(Address).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&A))
    {
      uint32_t Value;
      std::memcpy(&Value, A.s6_addr + 12, 4);
      return Value;
    }
  }
  return 0;
}

uint16_t PortOf(const sockaddr_storage& Address)
{
  if (Address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in&>(Address).sin_port);
  if (Address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(Address).sin6_port);
  return 0;
}

std::string Endpoint(uint32_t Address, uint16_t Port)
{
  return IPv4ToStr(Address) + ":" + std::to_string(Port);
}

} // namespace

TListenerThread::TListenerThread(std::string ClassName, std::string Name, bool LogConnections,
                                 TDNSResolverThread* Resolver, bool ResolveNames, bool UseTracker,
                                 int32_t Backlog)
    : TVThread(std::move(ClassName)), FTracker(UseTracker ? std::make_unique<TVThreadTracker>() : nullptr),
      FListenerName(std::move(Name)), FResolver(Resolver),
      FTerminateDescriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), FBacklog(Backlog),
      FLogConnections(LogConnections), FResolveNames(ResolveNames)
{
  if (!FPollGroup.Add(FTerminateDescriptor.Get(), EasyPollRead,
                      static_cast<uint64_t>(FTerminateDescriptor.Get())))
    Log(lsError, FListenerName + " Failed to add Terminate Fd");
  SetTerminateWakeDescriptor(FTerminateDescriptor.Get());
  if (!FPollGroup.Add(FRequestQueue.EventFd(), EasyPollRead, static_cast<uint64_t>(FRequestQueue.EventFd())))
    Log(lsError, FListenerName + " Failed to add Request Queue");
}

// Ends the loop first, so that it no longer touches the queue and the sockets torn down here. The
// wake descriptor is taken back before the member eventfd goes away.
TListenerThread::~TListenerThread()
{
  Terminate();
  WaitFor();
  SetTerminateWakeDescriptor(-1);
  // The loop is over; whatever is still queued is completed here, so that no
  // poster waits for ever and no handed-over request leaks.
  while (void* Request = FRequestQueue.Pop())
    CompleteRequest(static_cast<TListenerThreadRequest*>(Request));
  FlushListeners();
  // Client threads were given a pointer to the tracker, so they must have ended before it is
  // destroyed.
  if (FTracker)
    FTracker->TerminateAndWaitAll();
}

// The request must not be touched after this call: an asynchronous one is deleted, and SetEvent
// lets the poster return, taking with it a request that lives on its stack, as in RequestBind.
void TListenerThread::CompleteRequest(TListenerThreadRequest* Request)
{
  if (Request->Synchronous())
    Request->CompletionEvent()->SetEvent();
  else
    delete Request;
}

bool TListenerThread::OnListenerThread() const
{
  return !Suspended() && pthread_equal(Handle(), pthread_self());
}

// The lock covers both the test and the push, so that no request slips into the queue after
// EndLoop has drained it. Without a running loop the handler runs here under the lock, which holds
// up a thread just entering Execute; an exception from it reaches the poster.
void TListenerThread::PostRequest(TListenerThreadRequest* Request)
{
  if (!Request)
    return;
  std::lock_guard Guard(FPostLock);
  if (!Suspended() && !FLoopEnded.load(std::memory_order_acquire))
  {
    FRequestQueue.Push(Request);
    return;
  }
  ProcessRequest(Request);
}

// Without Wait, true says only that the request was posted, and Descriptor is not written; with
// Wait it is written on success only.
bool TListenerThread::RequestBind(const std::string& Address, int32_t Port, const std::string& Device,
                                  int32_t& Descriptor, bool Wait)
{
  if (!Wait)
  {
    PostRequest(new TListenerBindRequest(false, Address, Port, Device));
    return true;
  }
  TListenerBindRequest Request(true, Address, Port, Device);
  PostRequest(&Request);
  if (!Request.WaitForCompletion() || Request.Result != 0)
    return false;
  Descriptor = Request.Descriptor;
  return true;
}

bool TListenerThread::AddListener(const std::string& Address, int32_t Port, const std::string& Device,
                                  bool Wait)
{
  int32_t Descriptor;
  return RequestBind(Address, Port, Device, Descriptor, Wait);
}

void TListenerThread::FlushBindings()
{
  PostRequest(new TFlushBindingRequest());
}

// Returns once the client threads have been stopped; the listener thread then stays inside
// ProcessRequest until Resume or termination.
void TListenerThread::Pause()
{
  if (!Started())
    return;
  TPauseRequest Request;
  PostRequest(&Request);
  Request.WaitForCompletion();
}

void TListenerThread::Resume()
{
  FResumeEvent.SetEvent();
}

// The flush is needed as well because stopping the client threads does not keep the loop from
// accepting more. It is posted even for a listener that has not started.
void TListenerThread::Shutdown(bool Wait)
{
  FlushBindings();
  if (!Started())
    return;
  if (!Wait)
  {
    PostRequest(new TShutdownRequest(false));
    return;
  }
  TShutdownRequest Request(true);
  PostRequest(&Request);
  Request.WaitForCompletion();
}

void TListenerThread::Execute()
{
  SetStarted();
  {
    // A request that a poster is carrying out right now finishes first.
    std::lock_guard Guard(FPostLock);
  }
  if (GetCPUCount() > 1)
    PinThreadExcludingCPUs({1});
  try
  {
    RunLoop();
  }
  catch (const std::exception& E)
  {
    Log(lsError, std::string("Listener ") + E.what());
  }
  catch (...)
  {
    Log(lsError, "Listener ");
  }
  // Passing false closes the drop window whatever its age, so that drops counted but not yet
  // reported still get their summary.
  LogDropSummary(false);
  EndLoop();
}

// Raises the flag and drains the queue under one lock: a poster either pushed before this and is
// served here, or sees the flag and serves itself. With the flag up, a queued pause is completed
// without blocking.
void TListenerThread::EndLoop()
{
  std::lock_guard Guard(FPostLock);
  FLoopEnded.store(true, std::memory_order_release);
  while (void* Request = FRequestQueue.Pop())
  {
    try
    {
      ProcessRequest(static_cast<TListenerThreadRequest*>(Request));
    }
    catch (...)
    {
      // Already completed; the loop is over anyway.
    }
  }
}

void TListenerThread::RunLoop()
{
  while (!Terminated())
  {
    if (FTracker)
    {
      try
      {
        UpdateTracker();
      }
      catch (const std::exception& E)
      {
        LogInternalException("F5A7B92D32BC85", E);
      }
    }
    LogDropSummary(true);
    // The timeout bounds how long the tracker update and an expired drop window have to wait when
    // no event arrives.
    const int32_t Count = FPollGroup.Wait(LoopWaitMs);
    for (int32_t I = 0; I < Count; ++I)
    {
      uint64_t UserValue;
      const uint32_t Flags = FPollGroup.GetEvent(I, UserValue);
      const int Descriptor = static_cast<int>(UserValue);
      if (Descriptor == FTerminateDescriptor.Get())
        return;
      if (Descriptor == FRequestQueue.EventFd())
      {
        ProcessQueuedRequests();
        continue;
      }
      if (!IsListening(Descriptor))
        continue; // closed by a request earlier in this batch
      if (Flags & EasyPollErrorOrHangUp)
      {
        Log(lsError, "[" + FListenerName + "] Listener has closed after Error");
        // CloseListener leaves FListeningSet alone, so the number is removed separately; left
        // there, it would be closed again by FlushListeners, perhaps after the system had reused
        // it.
        CloseListener(Descriptor);
        FListeningSet.Remove(Descriptor);
        continue;
      }
      if (Flags & EasyPollReadable)
        AcceptIncoming(Descriptor);
    }
  }
}

void TListenerThread::ProcessQueuedRequests()
{
  while (void* Request = FRequestQueue.Pop())
    ProcessRequest(static_cast<TListenerThreadRequest*>(Request));
}

bool TListenerThread::ProcessRequest(TListenerThreadRequest* Request)
{
  bool Known = true;
  bool Paused = false;
  std::exception_ptr Error;
  try
  {
    // Compared by exact type: a class derived from one of these counts as unknown and gets Result
    // -1 unless it has a branch of its own.
    const std::type_info& Kind = typeid(*Request);
    if (Kind == typeid(TListenerBindRequest))
      BindListener(static_cast<TListenerBindRequest&>(*Request));
    else if (Kind == typeid(TFlushBindingRequest))
      FlushListeners();
    else if (Kind == typeid(TPauseRequest))
    {
      Paused = true;
      StopClientThreads();
    }
    else if (Kind == typeid(TShutdownRequest))
      StopClientThreads();
    else
    {
      Known = false;
      Request->Result = -1;
    }
  }
  catch (...)
  {
    Error = std::current_exception();
  }
  // Completion comes before the rethrow, so that the poster is released even when the handler
  // failed. The request may be gone after this line, which is why Paused and Error are locals.
  // Rethrown inside RunLoop, the exception ends the loop.
  CompleteRequest(Request);
  if (Error)
    std::rethrow_exception(Error);
  // Only the running loop blocks: a pause carried out on a poster's thread
  // would block the poster instead.
  if (Paused && OnListenerThread() && !FLoopEnded.load(std::memory_order_acquire))
  {
    // A paused listener that is terminated ends within a second.
    while (!Terminated() && FResumeEvent.WaitFor(PauseCheckMs) != wrSignaled)
    {
    }
  }
  return Known;
}

void TListenerThread::UpdateTracker()
{
  FTracker->Update();
  FClientThreadCount.store(FTracker->GetCount(), std::memory_order_relaxed);
}

void TListenerThread::StopClientThreads()
{
  if (!FTracker)
    return;
  FTracker->TerminateAndWaitAll();
  FClientThreadCount.store(FTracker->GetCount(), std::memory_order_relaxed);
}

void TListenerThread::BindListener(TListenerBindRequest& Request)
{
  // Each early return below leaves this -1 for the poster.
  Request.Result = -1;
  TIPv4orV6Address Address;
  if (!StrToAddress(Request.Address, Address))
    return;
  const bool IPv4 = IsIPv4Address(Address);
  Request.Descriptor = 0;
  // Non-blocking, so that a connection that went away between the readiness
  // report and the accept never blocks the loop.
  TUniqueDescriptor Socket(
      ::socket(IPv4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!Socket.Valid())
    return;
  const int One = 1;
  ::setsockopt(Socket.Get(), SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
  if (FSharePort.load(std::memory_order_relaxed))
    ::setsockopt(Socket.Get(), SOL_SOCKET, SO_REUSEPORT, &One, sizeof One);
  if (!Request.Device.empty())
    BindSocketToDevice(Socket.Get(), Request.Device);

  // A Port of 65616 (0x10050) becomes 80.
  const uint16_t Port = static_cast<uint16_t>(Request.Port & 0xFFFF);
  int Bound;
  if (IPv4)
  {
    sockaddr_in Local{};
    Local.sin_family = AF_INET;
    Local.sin_port = htons(Port);
    std::memcpy(&Local.sin_addr, Address.Bytes + 12, 4);
    Bound = ::bind(Socket.Get(), reinterpret_cast<const sockaddr*>(&Local), sizeof Local);
  }
  else
  {
    sockaddr_in6 Local{};
    Local.sin6_family = AF_INET6;
    Local.sin6_port = htons(Port);
    std::memcpy(&Local.sin6_addr, Address.Bytes, 16);
    Bound = ::bind(Socket.Get(), reinterpret_cast<const sockaddr*>(&Local), sizeof Local);
  }
  const std::string Where = " listener socket to " + (IPv4 ? Request.Address : "[" + Request.Address + "]") +
                            ":" + std::to_string(Port);
  if (Bound != 0)
  {
    Log(lsError, "Failed to bind " + FListenerName + Where);
    return;
  }
  Request.Result = 0;
  ::listen(Socket.Get(), FBacklog);
  // Until here the local holder owns the socket and covers the early returns; from now on
  // CloseListener has to close it.
  const int Descriptor = Socket.Release();
  FListeningSet.Add(Descriptor, nullptr);
  if (!FPollGroup.Add(Descriptor, EasyPollRead, static_cast<uint64_t>(Descriptor)))
    Log(lsError, FListenerName + " Failed to add Listener");
  Request.Descriptor = Descriptor;
  Log(lsInformational, "Bound " + FListenerName + Where);
}

bool TListenerThread::IsListening(int Descriptor) const
{
  void* Unused;
  return FListeningSet.TryGetValue(Descriptor, Unused);
}

// Leaves FListeningSet to the caller, because FlushListeners runs this while it iterates over the
// set. The descriptor leaves the poll group before the close, while its number still means this
// socket.
void TListenerThread::CloseListener(int Descriptor)
{
  FPollGroup.Remove(Descriptor);
  ::close(Descriptor);
}

void TListenerThread::FlushListeners()
{
  FListeningSet.ResetIterator();
  int32_t Descriptor;
  void* Unused;
  while (FListeningSet.GetNext(Descriptor, Unused))
    CloseListener(Descriptor);
  FListeningSet.Clear();
}

bool TListenerThread::AcceptIncoming(int ListeningDescriptor)
{
  sockaddr_storage Peer{};
  socklen_t Length = sizeof Peer;
  int Descriptor;
  // On Linux an accepted socket does not inherit the listener's non-blocking mode, and the flags
  // do not ask for it, so client threads get a blocking socket.
  do
    Descriptor = ::accept4(ListeningDescriptor, reinterpret_cast<sockaddr*>(&Peer), &Length, SOCK_CLOEXEC);
  while (Descriptor < 0 && errno == EINTR);
  if (Descriptor < 0)
    return false;
  return AcceptConnection(Descriptor, IPv4Of(Peer));
}

bool TListenerThread::AcceptConnection(int Descriptor, uint32_t PeerAddress)
{
  if (Descriptor < 1)
    return false;
  uint32_t LocalAddress = 0;
  uint16_t LocalPort = 0;
  sockaddr_storage Local{};
  socklen_t Length = sizeof Local;
  if (::getsockname(Descriptor, reinterpret_cast<sockaddr*>(&Local), &Length) == 0)
  {
    LocalAddress = IPv4Of(Local);
    LocalPort = PortOf(Local);
  }
  const int One = 1;
  ::setsockopt(Descriptor, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);

  const std::string Peer = AddressToStr(PeerAddressOf(Descriptor, PeerAddress));
  std::string PeerName;
  if (FResolveNames && FResolver)
  {
    const int32_t Id = FResolver->Query(Peer, DNSTypePTR, PeerLookupTimeoutS, PeerLookupLifetimeS, "", false);
    if (FResolver->WaitForAnswer(Id, PeerLookupWaitMs))
      FResolver->GetFirstAnswer(PeerName, DNSTypePTR, Id);
  }
  const std::string To = Endpoint(LocalAddress, LocalPort);
  // Without a resolved name the address text takes its place, also in the call to
  // SpawnClientThread.
  if (PeerName.empty())
  {
    PeerName = Peer;
    if (FLogConnections)
      Log(lsInformational, "[" + FListenerName + "] Incoming connection from " + Peer + " to " + To);
  }
  else if (FLogConnections)
    Log(lsInformational,
        "[" + FListenerName + "] Incoming connection from " + Peer + " (" + PeerName + ") to " + To);

  try
  {
    return StartClientThread(Descriptor, PeerAddress, PeerName, LocalAddress, LocalPort);
  }
  catch (...)
  {
    Log(lsError, FListenerName + ".SpawnClientThread caused exception in TListenerThread.AcceptConnection");
    return false;
  }
}

bool TListenerThread::StartClientThread(int Descriptor, uint32_t PeerAddress, const std::string& PeerName,
                                        uint32_t LocalAddress, uint16_t LocalPort)
{
  // A null result refuses the connection and leaves the descriptor to this method.
  // SpawnClientThread must not have closed it then, or the close below could hit a number already
  // reused.
  std::unique_ptr<TVThread> Thread =
      SpawnClientThread(Descriptor, PeerAddress, PeerName, LocalAddress, LocalPort);
  if (Thread)
  {
    if (FTracker)
      Thread->SetTracker(FTracker.get());
    return LaunchClientThread(std::move(Thread));
  }
  const std::string Peer = AddressToStr(PeerAddressOf(Descriptor, PeerAddress));
  // Counted in its window before the peer can see the close, so whatever the
  // peer does next comes after the count.
  LogDroppedConnection("[" + FListenerName + "] Incoming connection from " + Peer + " (" + PeerName +
                       ") to " + Endpoint(LocalAddress, LocalPort) + " was dropped");
  // The peer sees a reset rather than an orderly close.
  SetSocketLingerZero(Descriptor);
  ::close(Descriptor);
  return false;
}

// Logs the first drop of a window and only counts the rest: of five drops in one window, the first
// gets its line and the summary reports 4. An expired window is closed first, so that this drop
// opens a new one.
void TListenerThread::LogDroppedConnection(const std::string& Line)
{
  LogDropSummary(true);
  if (FDropWindowOpen)
  {
    ++FDropsNotLogged;
    return;
  }
  FDropWindowOpen = true;
  FDropWindowStart = FDropLogClock->Milliseconds();
  Log(lsInformational, Line);
}

void TListenerThread::LogDropSummary(bool WindowOver)
{
  // A window that has lasted exactly DropLogWindowMs is over.
  if (!FDropWindowOpen || (WindowOver && FDropLogClock->Milliseconds() - FDropWindowStart < DropLogWindowMs))
    return;
  FDropWindowOpen = false;
  if (FDropsNotLogged == 0)
    return;
  Log(lsInformational, "[" + FListenerName + "] " + std::to_string(FDropsNotLogged) +
                           " further incoming connections were dropped");
  FDropsNotLogged = 0;
}

// A non-zero PeerAddress already names an IPv4 or IPv4-mapped peer. For 0 the socket is asked, so
// the descriptor must still be open; if that fails, the result stays 0.0.0.0.
TIPv4orV6Address TListenerThread::PeerAddressOf(int Descriptor, uint32_t PeerAddress)
{
  TIPv4orV6Address Peer = IPv4ToAddress(PeerAddress);
  if (PeerAddress != 0)
    return Peer;
  sockaddr_storage Address{};
  socklen_t Length = sizeof Address;
  if (::getpeername(Descriptor, reinterpret_cast<sockaddr*>(&Address), &Length) == 0 &&
      Address.ss_family == AF_INET6)
    std::memcpy(Peer.Bytes, &reinterpret_cast<const sockaddr_in6&>(Address).sin6_addr, 16);
  return Peer;
}

bool TListenerThread::LaunchClientThread(std::unique_ptr<TVThread> Thread)
{
  if (FTracker)
  {
    // The count is published before the new thread is added, so the thread shows up in it at a
    // later update. Adding has to precede the start, which gives ownership away: the thread may
    // end and be freed at any moment after it.
    UpdateTracker();
    FTracker->Add(Thread.get());
  }
  return TVThread::StartFreeOnTerminate(std::move(Thread));
}

} // namespace corvalin
