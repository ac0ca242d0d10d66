// The session cache of TLS server engines: sessions by identifier, shared by
// the connection threads of one service, so that a returning client resumes
// instead of running a full handshake. Sessions live for a fixed time from
// their creation; expired ones are swept out at most once per clean-up
// interval, and beyond the maximum count the oldest go first.
#pragma once

#include "foundation/fixedcriticalsection.h"
#include "foundation/monotonicclock.h"
#include "foundation/opensslhandles.h"

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvalin
{

using TSSLSessionEvent = std::function<void(std::string_view SessionID)>;

class TElSessionPool
{
public:
  explicit TElSessionPool(const TClockSource& Clock = TClockSource::Real());
  ~TElSessionPool();
  TElSessionPool(const TElSessionPool&) = delete;
  TElSessionPool& operator=(const TElSessionPool&) = delete;

  void SetSessionLifetime(int64_t Ms);
  void SetCleanupInterval(int64_t Ms);
  // 0: no limit.
  void SetMaxSessions(int32_t Count);
  int64_t SessionLifetime() const;
  int32_t MaxSessions() const;
  int32_t Count() const;

  // Set before the pool is handed to engines; called under the pool's lock.
  TSSLSessionEvent OnSessionCreated;
  TSSLSessionEvent OnSessionReleased;

  // Takes over one reference of Session.
  void Add(SSL_SESSION* Session);
  // A reference of its own for the caller; nullptr when unknown or expired.
  TSSLSessionPtr Find(std::string_view SessionID);
  void Remove(std::string_view SessionID);
  void Clear();

private:
  struct TEntry
  {
    std::string ID;
    TSSLSessionPtr Session;
    int64_t Created;
  };
  using TEntries = std::list<TEntry>;

  void Sweep(int64_t Now);
  void Erase(TEntries::iterator Entry);

  const TClockSource& FClock;
  mutable TFixedCriticalSection FLock{this};
  int64_t FLifetime = 120000;
  int64_t FCleanupInterval = 10000;
  int32_t FMaxSessions = 0;
  int64_t FLastCleanup;
  // Oldest first: every entry lives equally long, so expiry runs from the front.
  TEntries FEntries;
  std::unordered_map<std::string, TEntries::iterator> FByID;
};

} // namespace corvalin
