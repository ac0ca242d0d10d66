// One thread serves every websocket of a subprotocol: the HTTP connection
// threads hand upgraded connections over, the thread watches all their
// sockets with one epoll set, feeds received bytes to each endpoint, writes
// waiting output when a socket has room, pings quiet clients and closes the
// ones that stay silent, and frees closed connections at the end of a turn.
//
// Connection states, events and timers:
//   handed over   queued by the accept handler (bounded), not yet in epoll
//   open          registered: read, written, pinged
//   rejected      the reject text was sent; closed when its timer fires
//                 (a random 0 to RejectDelayMaxMs later), never by sleeping
//   closed        out of every table, freed at the end of the turn
// Timers (on the injected clock): no byte for PingAfterMs: one ping; none
// for IdleTimeoutMs: close with 1001. The timer scan runs at most once per
// TimerScanMs; the epoll wait is at most WaitMs.
//
// Bounds: at most MaxConnections connections (open, rejected and handed
// over), MaxPerAddress of them from one client address; more are refused
// with 503 before the upgrade is answered. Output waits in each endpoint's
// fixed buffer; a client that reads nothing is closed with 1009 when it
// overflows, and nothing here ever waits for a client.
//
// Locks: FLock guards the tables that other threads read (the connection
// set, the hand-over queue, the output watch list and, in the session
// thread, the session table). Only this thread changes the tables, so it
// reads them without the lock. Subclass hooks run on this thread without
// FLock held, so they may call code (the message bus) whose own lock is
// held while it calls back into Send... here.
#pragma once

#include "foundation/fixedcriticalsection.h"
#include "foundation/ipaddress.h"
#include "foundation/monotonicclock.h"
#include "foundation/randomgenerator.h"
#include "foundation/uniquedescriptor.h"
#include "foundation/vthread.h"
#include "httpserver/sessionwebsocketserver.h"
#include "httpserver/websocketsubprotocols.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvalin
{

class TAbstractWebsocketThread;
class TSessionList;
class TTCPSocket;
class TSocketWebSocketTransport;
class THTTPConnection;

struct TWebsocketThreadLimits
{
  int32_t MaxConnections = 4096;
  int32_t MaxPerAddress = 64;
  int32_t PingAfterMs = 30000;
  int32_t IdleTimeoutMs = 75000;
  int32_t RejectDelayMaxMs = 2000;
  int32_t TimerScanMs = 1000;
  int32_t WaitMs = 1000;
};

// What a subclass learns at acceptance and keeps with the connection.
struct TWebsocketAdmission
{
  // 0 accepts; -1 (or another negative code) answers the upgrade, sends
  // GetRejectMessage(Code) and closes; 400 and above refuse the upgrade with
  // that status and RefusalText.
  int32_t Code = 0;
  std::string RefusalText;
  std::string SessionID;
  TSessionList* Sessions = nullptr;
};

// One handed-over connection: its socket, the endpoint on it and what the
// thread keeps for it.
class TWebsocketConnection : private TWebSocketMessageHandler
{
public:
  TWebsocketConnection(TAbstractWebsocketThread& Thread, std::unique_ptr<TTCPSocket> Socket,
                       const TIPv4orV6Address& Peer, std::string LogPrefix);
  ~TWebsocketConnection() override;
  TWebsocketConnection(const TWebsocketConnection&) = delete;
  TWebsocketConnection& operator=(const TWebsocketConnection&) = delete;

  TSessionWebSocketServer& Endpoint() { return *FEndpoint; }
  const TIPv4orV6Address& Peer() const { return FPeer; }
  const std::string& SessionID() const { return FAdmission.SessionID; }
  TSessionList* Sessions() const { return FAdmission.Sessions; }
  bool Rejected() const { return FRejectCloseAt >= 0; }

private:
  friend class TAbstractWebsocketThread;
  void OnWebSocketText(TSessionWebSocketServer& Endpoint, std::string_view Text) override;

  TAbstractWebsocketThread& FThread;
  std::unique_ptr<TTCPSocket> FSocket;
  std::unique_ptr<TSocketWebSocketTransport> FTransport;
  std::unique_ptr<TSessionWebSocketServer> FEndpoint;
  TIPv4orV6Address FPeer;
  TWebsocketAdmission FAdmission;
  int32_t FRejectCode = 0;
  int64_t FLastReceive = 0;
  int64_t FRejectCloseAt = -1;
  bool FPingSent = false;
  bool FWatchingOutput = false;
  bool FClosed = false;
};

class TAbstractWebsocketThread : public TVThread
{
public:
  TAbstractWebsocketThread(std::string ClassName, std::string Subprotocol, const TClockSource& Clock,
                           const TRandomSource& Random, const TWebsocketThreadLimits& Limits);
  ~TAbstractWebsocketThread() override;

  // The subprotocol's accept handler, for THTTPVirtualHosts: safe to call
  // while and after this thread stops (it then refuses with 503).
  TWebsocketAcceptHandler AcceptHandler();
  // Runs on the HTTP connection thread: admission, 101, hand-over.
  void TakeOverWebSocket(THTTPConnection& Request);

  // Makes the thread run a turn now.
  void Wake();
  // Open and rejected connections plus the ones handed over.
  int32_t ConnectionCount() const { return FConnectionCount.load(std::memory_order_acquire); }
  uint64_t Refused() const { return FRefused.load(std::memory_order_relaxed); }
  const std::string& Subprotocol() const { return FSubprotocol; }
  const TWebsocketThreadLimits& Limits() const { return FLimits; }

protected:
  // Stops the loop and closes every connection (the subclasses' close hooks
  // run); idempotent. The most derived class calls it first in its
  // destructor, before its own members go.
  void Shutdown();
  virtual void BeforeShutdown() {}

  // --- Hooks, on this thread and without FLock unless said otherwise.
  // On the HTTP connection thread, before the upgrade is answered.
  virtual TWebsocketAdmission CheckAcceptance(THTTPConnection& Request);
  virtual std::string GetRejectMessage(int32_t Code);
  // The connection is in the tables and epoll.
  virtual void RegisterWebSocket(TWebsocketConnection& Connection) { (void)Connection; }
  // The connection left the tables; its endpoint may still be written.
  virtual void UnregisterWebSocket(TWebsocketConnection& Connection) { (void)Connection; }
  // Under FLock: take the connection out of the subclass's tables.
  virtual void ForgetWebSocketLocked(TWebsocketConnection& Connection) { (void)Connection; }
  virtual void HandleTextMessage(TWebsocketConnection& Connection, std::string_view Text) = 0;
  // Once per turn while connections exist.
  virtual void Idle(int64_t Now) { (void)Now; }

  // Closes with Status (a close frame first when the endpoint is still
  // open); this thread only.
  void CloseWebSocket(TWebsocketConnection& Connection, uint16_t Status = wcNormalClosure,
                      std::string_view Reason = {});
  // Sends to one connection from any thread; the caller holds FLock or is
  // this thread. False when the endpoint no longer takes messages.
  bool SendLocked(TWebsocketConnection& Connection, std::string_view Text);
  // Frames built once for every connection, written together where they
  // fit.
  bool SendLocked(TWebsocketConnection& Connection, const TWebSocketFrameBatch& Batch);
  // This thread: every open connection, in registration order.
  template <class TVisit>
  void ForEachOpen(TVisit&& Visit)
  {
    for (TWebsocketConnection* Connection : FOrder)
      if (!Connection->FClosed && !Connection->Rejected())
        Visit(*Connection);
  }

  const TClockSource& FClock;
  const TRandomSource& FRandom;
  mutable TFixedCriticalSection FLock;

private:
  friend class TWebsocketConnection;
  // After a send under FLock: a connection with output left or a failed
  // send is handed to the loop. Sent is returned.
  bool AfterSend(TWebsocketConnection& Connection, bool Sent);
  struct TGate;

  void Execute() override;
  void Turn();
  void TakeHandedOver();
  void Register(std::unique_ptr<TWebsocketConnection> Connection);
  void HandleEvent(TWebsocketConnection& Connection, uint32_t Events);
  void WatchOutput(TWebsocketConnection& Connection, bool On);
  void ServeOutputRequests();
  void ScanTimers(int64_t Now);
  void FreeClosed();
  void Received(TWebsocketConnection& Connection, std::string_view Text);
  int32_t NextWaitMs(int64_t Now) const;
  void Refuse(THTTPConnection& Request, int32_t Status, std::string_view Text);

  const std::string FSubprotocol;
  const TWebsocketThreadLimits FLimits;
  TUniqueDescriptor FEpoll;
  TUniqueDescriptor FWake;
  std::shared_ptr<TGate> FGate;
  bool FShutDown = false;

  // Under FLock.
  std::vector<std::unique_ptr<TWebsocketConnection>> FHandedOver;
  std::vector<TWebsocketConnection*> FOutputRequests;
  std::unordered_map<TWebsocketConnection*, std::unique_ptr<TWebsocketConnection>> FConnections;
  std::map<std::string, int32_t> FPerAddress; // by the address's 16 bytes
  // This thread only.
  std::vector<TWebsocketConnection*> FOrder;
  std::vector<std::unique_ptr<TWebsocketConnection>> FClosedList;
  std::vector<TWebsocketConnection*> FRereads;
  int64_t FLastTimerScan = 0;

  std::atomic<int32_t> FConnectionCount{0};
  std::atomic<uint64_t> FRefused{0};
};

} // namespace corvalin
