// Back-off of password guessing at the web configurator's login: failures
// are counted per client address and per user name; from the fifth failure
// on, each further failure shuts that address or user out for a window that
// doubles from 2 s up to 60 s. While a window runs, logins of that address
// or user are refused without looking at the password. A success clears both
// counters; an entry untouched for 15 minutes is forgotten. The table is
// bounded: when full, the entry seen longest ago goes.
//
// Guarded by its own lock; any connection thread may call it.
#pragma once

#include "foundation/fixedcriticalsection.h"
#include "foundation/monotonicclock.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvalin
{

class TLoginThrottle
{
public:
  static constexpr int32_t FreeFailures = 4;
  static constexpr int64_t FirstWindowMs = 2000;
  static constexpr int64_t MaxWindowMs = 60000;
  static constexpr int64_t ForgetAfterMs = 15 * 60 * 1000;
  static constexpr size_t DefaultMaxEntries = 4096;

  explicit TLoginThrottle(const TClockSource& Clock = TClockSource::Real(),
                          size_t MaxEntries = DefaultMaxEntries);
  TLoginThrottle(const TLoginThrottle&) = delete;
  TLoginThrottle& operator=(const TLoginThrottle&) = delete;

  // Milliseconds left of the window that shuts Address or User out; 0 when
  // a login may be tried.
  int64_t Blocked(std::string_view Address, std::string_view User);
  // Counts a failure of both. When it opens a new window, Notice describes
  // it (one line per window) and the result is true.
  bool Failed(std::string_view Address, std::string_view User, std::string& Notice);
  void Succeeded(std::string_view Address, std::string_view User);

  size_t Count() const;
  void SetClock(const TClockSource& Clock) { FClock = &Clock; }

private:
  struct TEntry
  {
    int32_t Failures = 0;
    int64_t BlockedUntil = 0;
    int64_t LastSeen = 0;
  };

  TEntry* Find(const std::string& Key, int64_t Now);
  TEntry& Take(const std::string& Key, int64_t Now);
  // Opens a window when Entry's failures call for one; its length or 0.
  static int64_t CountFailure(TEntry& Entry, int64_t Now);

  const TClockSource* FClock;
  size_t FMaxEntries;
  mutable TFixedCriticalSection FLock;
  std::unordered_map<std::string, TEntry> FEntries;
};

} // namespace corvalin
