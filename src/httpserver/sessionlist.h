// Web sessions: an identifier handed to the browser (cookie or parameter
// "sessionid") that stands for a login, with the user name, the realm of the
// login ("$admin", "lanacl", a statistics group) and the client address that
// logged in. A session lives 60 s unless its callers keep extending it.
//
// One list serves every connection, websocket and statistics stream of a
// virtual host, each operation under the list's lock. Identifiers are
// RandomTokens (144 bits from the system's cryptographic source). Every
// question about a session names the asking client's address: a session is
// found only for the address that created it, and a lookup from another
// address is refused and logged, so a stolen identifier is of no use from
// elsewhere. Expiry is tested on every question and swept at every new
// login, so an expired session never answers. The list holds at most
// MaxSessions; a new login beyond that ends the least recently used session.
#pragma once

#include "foundation/caches.h"
#include "foundation/fixedcriticalsection.h"
#include "foundation/ipaddress.h"
#include "foundation/memorycachemanager.h"
#include "foundation/monotonicclock.h"
#include "foundation/randomtoken.h"
#include "routingcore/ratelimitedlog.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

// Lifetimes (seconds) the callers pass to ExtendSession.
constexpr int32_t NewSessionLifetime = 60;
constexpr int32_t WebsocketSessionLifetime = 120;
constexpr int32_t AjaxSessionLifetime = 360; // AJAX configurator, captive portal
constexpr int32_t ShortConfiguratorSessionLifetime = 1200;
constexpr int32_t ConfiguratorSessionLifetime = 3600; // HTML configurator, tools and widgets
constexpr int32_t StatisticsSessionLifetime = 86400;

// User names, realms and identifiers are cut to this many bytes.
constexpr size_t MaxSessionText = 255;

// Hears of every session that ends (logout, expiry, pushed out by a newer
// login, Clear), with its identifier. Runs on the thread that ended it, after
// the list's lock is released, so it may call the list.
using TSessionEndObserver = std::function<void(const std::string& SessionID)>;

class TSessionList
{
public:
  static constexpr int32_t DefaultMaxSessions = 65536;

  // Expiry runs on Clock's milliseconds, which no change of the wall clock
  // moves; identifiers are drawn from Fill.
  explicit TSessionList(const TClockSource& Clock = TClockSource::Real(), TRandomFill Fill = FillSecureRandom,
                        int32_t MaxSessions = DefaultMaxSessions);
  ~TSessionList();
  TSessionList(const TSessionList&) = delete;
  TSessionList& operator=(const TSessionList&) = delete;

  // A new session for Client, living NewSessionLifetime seconds; its
  // identifier, or empty text when no identifier could be drawn.
  std::string CreateSession(std::string_view UserName, std::string_view Realm,
                            const TIPv4orV6Address& Client);
  // The session lives Lifetime seconds from now on; false when Client has no
  // such session.
  bool ExtendSession(std::string_view SessionID, int32_t Lifetime, const TIPv4orV6Address& Client);
  // Ends the session (logout, websocket close, end of a stream); false when
  // Client has no such session.
  bool DeleteSession(std::string_view SessionID, const TIPv4orV6Address& Client);
  // These three also make the session the most recently used one.
  bool SessionExists(std::string_view SessionID, const TIPv4orV6Address& Client);
  // Empty for a session Client does not have.
  std::string GetSessionUserName(std::string_view SessionID, const TIPv4orV6Address& Client);
  std::string GetSessionRealm(std::string_view SessionID, const TIPv4orV6Address& Client);

  // Removes every expired session; how many.
  int32_t ExpireSessions();
  // One observer (the message bus); empty to stop.
  void SetEndObserver(TSessionEndObserver Observer);
  void Clear();
  int32_t Count() const;
  int32_t MaxSessions() const { return FMaxSessions; }

private:
  struct TSessionRecord;

  // The live record of Client's session, after the expiry and address
  // checks; nullptr otherwise. Under the lock.
  TSessionRecord* Find(std::string_view SessionID, const TIPv4orV6Address& Client);
  void Remove(TSessionRecord* Record);
  void FreeRecord(TSessionRecord* Record);
  int32_t ExpireLocked();
  // Hands the ids an operation ended to the observer; outside the lock.
  static void NotifyEnded(const std::vector<std::string>& Ended, const TSessionEndObserver& Observer);
  class TNotifyingGuard;
  int64_t Now() const { return FClock.Milliseconds(); }

  const TClockSource& FClock;
  TRandomFill FFill;
  int32_t FMaxSessions;
  mutable TFixedCriticalSection FLock;
  TMemoryCacheManager FRecords;
  TAnsiStringCache FSessions;
  // A client replaying a taken session id must not fill the log; under the lock.
  TRateLimitedLog FRefusedLog;
  TSessionEndObserver FEndObserver; // under the lock
  std::vector<std::string> FEnded;  // under the lock
};

} // namespace corvalin
