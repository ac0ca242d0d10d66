// The web server's listener ("HTTP"): accepts the HTTP and HTTPS
// connections of the appliance and starts one THTTPServerThread for each.
//
// Before any byte is read a connection needs a place below the cap on
// connection threads (MaxConnectionThreads, 1024 unless set) and a web slot
// of the process's connection limiter for its peer address (26 at once per
// address); a refused one is reset by the listener base and counted.
//
// Whether a connection speaks TLS depends only on the local port it arrived
// on: port 443 and every port marked with SetPortKind(Port, pkHTTPS) (the
// configured HTTPS port) are TLS, every other bound port is plain HTTP.
// Marks are set before the listener serves.
//
// The virtual hosts belong to the listener: filled (hosts, modules,
// websocket subprotocols) before it starts and frozen when it runs.
#pragma once

#include "foundation/ipaddress.h"
#include "foundation/listenerthread.h"
#include "foundation/monotonicclock.h"
#include "httpserver/foreignhostroute.h"
#include "httpserver/virtualhosts.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace corvalin
{

class TConnectionLimiter;
class TDNSResolverThread;

enum THTTPPortKind : uint8_t
{
  pkHTTP = 0,
  pkHTTPS = 1,
};

// The bounds of one request, each counted from its start: no byte at all
// (an idle keep-alive connection), an incomplete head, an incomplete body.
// Then 408 and the connection closes. SendMs: a client that takes nothing of
// a reply for that long loses the connection.
struct THTTPServerTimeouts
{
  int32_t IdleMs = 60000;
  int32_t HeadMs = 120000;
  int32_t BodyMs = 180000;
  int32_t SendMs = 60000;
};

// Who may open a connection to the web ports at all (the administration's
// access lists); asked on the listener thread before anything else.
class TWebAccessGate
{
public:
  virtual ~TWebAccessGate() = default;
  virtual bool AdmitWebConnection(const TIPv4orV6Address& Peer, bool HTTPS) = 0;
};

class THTTPServerListenerThread : public TListenerThread
{
public:
  static constexpr int32_t DefaultMaxConnectionThreads = 1024;

  // Limiter: nullptr asks the process's published one (none: no limit).
  explicit THTTPServerListenerThread(TDNSResolverThread* Resolver, TConnectionLimiter* Limiter = nullptr,
                                     const TClockSource& Clock = TClockSource::Real());
  ~THTTPServerListenerThread() override;

  THTTPVirtualHosts& VirtualHosts() { return FHosts; }
  const THTTPVirtualHosts& VirtualHosts() const { return FHosts; }

  void SetPortKind(uint16_t Port, THTTPPortKind Kind);
  THTTPPortKind PortKind(uint16_t Port) const;

  void SetTimeouts(const THTTPServerTimeouts& Timeouts) { FTimeouts = Timeouts; }
  const THTTPServerTimeouts& Timeouts() const { return FTimeouts; }
  const TClockSource& Clock() const { return FClock; }

  void SetMaxConnectionThreads(int32_t Value) { FMaxThreads.store(Value, std::memory_order_relaxed); }
  int32_t MaxConnectionThreads() const { return FMaxThreads.load(std::memory_order_relaxed); }
  // Connection threads alive now.
  int32_t ConnectionThreads() const { return FThreads.load(std::memory_order_relaxed); }
  // Connections closed at accept: over the thread cap, refused by the
  // limiter.
  int64_t RefusedOverCap() const { return FRefusedOverCap.load(std::memory_order_relaxed); }
  int64_t RefusedByLimiter() const { return FRefusedByLimiter.load(std::memory_order_relaxed); }
  // The access gate of the web ports (none: everyone passes); kept alive by
  // the listener while it may ask.
  void SetAccessGate(std::shared_ptr<TWebAccessGate> Gate) { FAccessGate.store(std::move(Gate)); }
  int64_t RefusedByAccessGate() const { return FRefusedByAccessGate.load(std::memory_order_relaxed); }
  // Who answers plain-HTTP requests for hosts the list does not name (none:
  // the default host, as any request).
  void SetForeignHostRoute(std::shared_ptr<TForeignHostRoute> Route)
  {
    FForeignHostRoute.store(std::move(Route));
  }
  std::shared_ptr<TForeignHostRoute> ForeignHostRoute() const { return FForeignHostRoute.load(); }

  void Restart() override;

protected:
  void Execute() override;
  std::unique_ptr<TVThread> SpawnClientThread(int Descriptor, uint32_t PeerAddress,
                                              const std::string& PeerName, uint32_t LocalAddress,
                                              uint16_t LocalPort) override;

private:
  friend class THTTPServerThread;

  TConnectionLimiter* Limiter() const;

  THTTPVirtualHosts FHosts;
  std::array<std::atomic<uint8_t>, 65536> FPortKinds{};
  THTTPServerTimeouts FTimeouts;
  const TClockSource& FClock;
  TConnectionLimiter* const FLimiter;
  std::atomic<int32_t> FMaxThreads{DefaultMaxConnectionThreads};
  std::atomic<int32_t> FThreads{0};
  std::atomic<int64_t> FRefusedOverCap{0};
  std::atomic<int64_t> FRefusedByLimiter{0};
  std::atomic<std::shared_ptr<TWebAccessGate>> FAccessGate;
  std::atomic<int64_t> FRefusedByAccessGate{0};
  std::atomic<std::shared_ptr<TForeignHostRoute>> FForeignHostRoute;
};

} // namespace corvalin
