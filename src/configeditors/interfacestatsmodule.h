// "interfacestats": where monitoring programs log in to the live statistics
// stream. Every request carries an administrator's user name ("username" or
// "nick") and password ("password" or "pass"), in the query or in a POST
// form body; wrong ones get 403 "Credentials are invalid" after the failure
// delay and back-off of TAdminLoginCheck. "list" answers the names of the
// objects of "type" that can be watched; "data" opens a web session (realm
// from "group", 86400 s) and hands the connection's socket to the statistics
// writer, which streams from then on ("version", 2 by default).
//
// The writer belongs to a later part of the daemon and plugs in through
// TStatsMonitorSource; until it has, "list" and "data" answer 503.
#pragma once

#include "configeditors/adminlogincheck.h"
#include "httpserver/httpservermodule.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace corvalin
{

class THTTPConnection;
class TTCPSocket;

class TStatsMonitorSource
{
public:
  virtual ~TStatsMonitorSource() = default;
  // The objects of Type a client may watch, one per line.
  virtual std::string ListObjects(const std::string& Type) = 0;
  // Streams to Socket from now on (the reply's head has been sent). Extend
  // keeps the stream's web session alive, Delete ends it with the stream.
  virtual void AddMonitorConnection(std::unique_ptr<TTCPSocket> Socket, const std::string& User,
                                    const std::string& Realm, int32_t Version, const std::string& PeerName,
                                    const std::string& PeerAddress, std::function<void()> Extend,
                                    std::function<void()> Delete) = 0;
};

class THTTPServerModuleRouterInterfaceStats : public THTTPServerModule
{
public:
  static constexpr int32_t SessionLifetime = 86400;
  static constexpr int32_t DefaultVersion = 2;

  explicit THTTPServerModuleRouterInterfaceStats(TAdminLoginCheck& Login);
  void HandleRequest(THTTPConnection& Request) override;

  // Set once the writer runs; it must outlive the module's requests.
  void SetSource(TStatsMonitorSource* Source) { FSource.store(Source, std::memory_order_release); }

  // "version" as a decimal number of 0 or more; the default for anything
  // else.
  static int32_t ParseVersion(const std::string& Text);
  // "group" without leading and trailing blanks and control characters.
  static std::string RealmOf(const std::string& Group);

private:
  TAdminLoginCheck& FLogin;
  std::atomic<TStatsMonitorSource*> FSource{nullptr};
};

} // namespace corvalin
