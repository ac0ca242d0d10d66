// The base of every dynamic page, form handler and API of the web server. A
// module is reached by its name ("/exec?module=<name>") or, when it claims
// them, by a path prefix (its namespace), a file extension or a named
// endpoint. The base does the work every module shares: the request log
// line, the HTTPS-only redirect, endpoint dispatch, error replies slowed by a
// random delay (so that guessing at a module costs the guesser time), and the
// catch-all that keeps an exception of module code from ending the
// connection thread.
//
// Many connection threads may be inside one module at once: a module guards
// the state its requests change. The endpoint table is filled before the
// server starts and only read afterwards.
#pragma once

#include "foundation/monotonicclock.h"
#include "foundation/randomgenerator.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace corvalin
{

class THTTPConnection;

struct THTTPServerModuleEndpointInfo
{
  std::string Name;
  std::function<void(THTTPConnection&)> Handler;
};

class THTTPServerModule
{
public:
  // The throttle factor of every module: error replies wait 50 to 999 ms.
  static constexpr int32_t DefaultThrottleFactor = 10;

  explicit THTTPServerModule(std::string Name = std::string());
  virtual ~THTTPServerModule() = default;
  THTTPServerModule(const THTTPServerModule&) = delete;
  THTTPServerModule& operator=(const THTTPServerModule&) = delete;

  // The connection thread's one entry: logs, redirects to HTTPS, dispatches
  // and catches what module code throws (logged at Critical, no reply).
  void ServeRequest(THTTPConnection& Request);
  // The module's own work; the base does nothing.
  virtual void HandleRequest(THTTPConnection& Request);
  // Whether the module serves Path: an endpoint of that exact path, or a
  // path that begins with the namespace.
  virtual bool FindEndpoint(std::string_view Path) const;
  // Runs the endpoint's handler; an exception becomes a 500 error reply.
  virtual void CallEndpoint(const THTTPServerModuleEndpointInfo& Endpoint, THTTPConnection& Request);
  // False when the request's path is no endpoint.
  bool CallEndpointForPath(THTTPConnection& Request);
  // Logs, throttles, then answers with an HTML error page (the connection
  // closes after it).
  void SendError(THTTPConnection& Request, std::string_view Text, int32_t Code);
  // Sleeps a random time scaled by the throttle factor (nothing for 0 or
  // less): factor f waits 5f to 100f - 1 ms.
  virtual void Throttle();

  // Filled before registration; read without a lock afterwards.
  void AddEndpoint(const std::string& Path, std::function<void(THTTPConnection&)> Handler);

  const std::string& Name() const { return FName; }
  const std::string& Namespace() const { return FNamespace; }
  const std::string& Extension() const { return FExtension; }
  int32_t ThrottleFactor() const { return FThrottleFactor; }
  bool LogRequests() const { return FLogRequests; }
  bool HTTPSOnly() const { return FHTTPSOnly; }
  bool UseEndpoints() const { return FUseEndpoints; }
  size_t EndpointCount() const { return FEndpoints.size(); }

  void SetName(std::string Value) { FName = std::move(Value); }
  void SetNamespace(std::string Value) { FNamespace = std::move(Value); }
  void SetExtension(std::string Value) { FExtension = std::move(Value); }
  void SetThrottleFactor(int32_t Value) { FThrottleFactor = Value; }
  void SetLogRequests(bool Value) { FLogRequests = Value; }
  void SetHTTPSOnly(bool Value) { FHTTPSOnly = Value; }
  void SetUseEndpoints(bool Value) { FUseEndpoints = Value; }
  // The throttle's clock and random source: a generator of each thread's
  // own by default, so that concurrent error replies share no state.
  void SetClock(const TClockSource& Clock) { FClock = &Clock; }
  void SetRandom(const TRandomSource& Random) { FRandom = &Random; }

private:
  std::string FName;
  std::string FNamespace;
  std::string FExtension;
  // Exact, case-sensitive paths.
  std::map<std::string, THTTPServerModuleEndpointInfo, std::less<>> FEndpoints;
  int32_t FThrottleFactor = DefaultThrottleFactor;
  bool FLogRequests = false;
  bool FHTTPSOnly = false;
  bool FUseEndpoints = false;
  const TClockSource* FClock = &TClockSource::Real();
  const TRandomSource* FRandom = &TRandomSource::PerThread();
};

} // namespace corvalin
