// The base of every listening TCP service. One thread owns any number of
// listening sockets and waits on them in one epoll set together with a
// terminate descriptor and a request queue; it accepts connections, logs them
// and hands each accepted descriptor to a client thread that the subclass
// creates in SpawnClientThread.
//
// Other threads change the listening sockets, pause the service or shut it
// down only by posting requests, which the listener carries out in the order
// posted. Before the thread starts (and after its loop has ended) a posted
// request is carried out at once on the poster's thread, so start-up code
// binds its listeners synchronously.
//
// A subclass whose overrides use members of its own terminates the thread
// and waits for it in its own destructor, before those members go.
#pragma once

#include "foundation/easypolls.h"
#include "foundation/eventobject.h"
#include "foundation/hashdictionaries.h"
#include "foundation/ipaddress.h"
#include "foundation/listenerrequests.h"
#include "foundation/monotonicclock.h"
#include "foundation/threadqueues.h"
#include "foundation/uniquedescriptor.h"
#include "foundation/vthread.h"
#include "foundation/vthreadtracker.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace corvalin
{

class TDNSResolverThread;

class TListenerThread : public TVThread
{
public:
  // Terminates the thread and waits for it, closes every listening socket,
  // stops every tracked client thread and waits until all have ended.
  ~TListenerThread() override;

  // A synchronous request stays the caller's; an asynchronous one is handed
  // over and freed once carried out.
  void PostRequest(TListenerThreadRequest* Request);
  // Without Wait: posts and answers true. With Wait: true when the socket was
  // bound; Descriptor is then the listening descriptor.
  bool RequestBind(const std::string& Address, int32_t Port, const std::string& Device, int32_t& Descriptor,
                   bool Wait);
  bool AddListener(const std::string& Address, int32_t Port, const std::string& Device, bool Wait);
  void FlushBindings();
  // Once the thread runs: returns when every client thread has ended; the
  // listener then stays blocked, its sockets open, until Resume. Never call
  // it (or any waiting request) from the listener thread itself.
  virtual void Pause();
  void Resume();
  // Resumes after a pause; the services that pause fill it.
  virtual void Restart() {}
  // Closes the listening sockets and, once the thread runs, stops every
  // client thread (waiting for that with Wait).
  void Shutdown(bool Wait);
  // Client threads as of the listener's last look at its tracker; 0 without.
  int32_t GetClientThreadCount() const { return FClientThreadCount.load(std::memory_order_relaxed); }

  const std::string& ListenerName() const { return FListenerName; }

  // Refused connections get one line each for the first of a window of this
  // length; the others of the window are counted and summed up in one line
  // once it has passed, so a flood of them cannot flood the log.
  static constexpr int64_t DropLogWindowMs = 5000;
  // Before Start: the clock of that window.
  void SetDropLogClock(const TClockSource& Clock) { FDropLogClock = &Clock; }

protected:
  // ClassName names the thread; Name is the service name of every log line.
  TListenerThread(std::string ClassName, std::string Name, bool LogConnections, TDNSResolverThread* Resolver,
                  bool ResolveNames, bool UseTracker, int32_t Backlog);

  void Execute() override;

  // Carries out one request; true when its kind is known. Subclasses with
  // request kinds of their own handle theirs (and complete them with
  // CompleteRequest) and pass the rest on.
  virtual bool ProcessRequest(TListenerThreadRequest* Request);
  // Prepares and logs an accepted connection and starts its client thread.
  virtual bool AcceptConnection(int Descriptor, uint32_t PeerAddress);
  // Accepts one connection on a listening socket.
  virtual bool AcceptIncoming(int ListeningDescriptor);
  // A new client thread, not started, that owns Descriptor from then on; or
  // nullptr to refuse the connection. An override that raises must close
  // the descriptor itself. Addresses are IPv4 in network order (0 for a peer
  // that is no IPv4 peer), LocalPort in host order.
  virtual std::unique_ptr<TVThread> SpawnClientThread(int Descriptor, uint32_t PeerAddress,
                                                      const std::string& PeerName, uint32_t LocalAddress,
                                                      uint16_t LocalPort) = 0;
  // Spawns and starts the client thread, or resets and logs the connection.
  virtual bool StartClientThread(int Descriptor, uint32_t PeerAddress, const std::string& PeerName,
                                 uint32_t LocalAddress, uint16_t LocalPort);
  // Registers the thread with the tracker and starts it; it frees itself.
  virtual bool LaunchClientThread(std::unique_ptr<TVThread> Thread);
  // The peer of an accepted connection: PeerAddress when it is an IPv4 one,
  // else the socket's IPv6 peer (0.0.0.0 when there is none).
  static TIPv4orV6Address PeerAddressOf(int Descriptor, uint32_t PeerAddress);

  // Sets a synchronous request's event or frees an asynchronous one; the
  // request must not be touched afterwards.
  static void CompleteRequest(TListenerThreadRequest* Request);

  TVThreadTracker* ClientTracker() const { return FTracker.get(); }
  // Listening sockets share their port with other sockets that ask the same
  // (SO_REUSEPORT), by default; a service whose bind must fail while another
  // socket holds the port switches that off before binding.
  void SetSharePort(bool Value) { FSharePort.store(Value, std::memory_order_relaxed); }

private:
  void RunLoop();
  void ProcessQueuedRequests();
  // Requests posted after the loop ended are carried out by their posters.
  void EndLoop();
  bool OnListenerThread() const;
  void UpdateTracker();
  void StopClientThreads();
  void BindListener(TListenerBindRequest& Request);
  void FlushListeners();
  void CloseListener(int Descriptor);
  bool IsListening(int Descriptor) const;
  // Listener thread only.
  void LogDroppedConnection(const std::string& Line);
  void LogDropSummary(bool WindowOver);

  TKernelWaitableThreadPointerQueue FRequestQueue{8};
  TEasyPollGroup FPollGroup{16};
  // Keys are the listening descriptors; the values carry nothing.
  TIntegerDictionary FListeningSet;
  std::unique_ptr<TVThreadTracker> FTracker;
  TEventObject FResumeEvent{false, false};
  const std::string FListenerName;
  TDNSResolverThread* const FResolver;
  TUniqueDescriptor FTerminateDescriptor;
  const int32_t FBacklog;
  const bool FLogConnections;
  const bool FResolveNames;

  // Serialises requests carried out on a poster's thread with each other and
  // with the start and the end of the listener's loop.
  std::recursive_mutex FPostLock;
  std::atomic<bool> FLoopEnded{false};
  std::atomic<bool> FSharePort{true};
  std::atomic<int32_t> FClientThreadCount{0};
  const TClockSource* FDropLogClock = &TClockSource::Real();
  int64_t FDropWindowStart = 0;
  bool FDropWindowOpen = false;
  int64_t FDropsNotLogged = 0;
};

} // namespace corvalin
