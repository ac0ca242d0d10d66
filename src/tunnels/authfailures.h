// Failed channel authentications counted per source address, across
// connections and tunnels, so that guessing a tunnel password does not get
// faster with more connections. Every wrong answer from an address waits
// longer than the one before (1 s, 2 s, 4 s ... up to MaxDelayMs) until the
// address has been quiet for WindowMs; a passed authentication forgets it.
// An address that keeps failing is named in one Notice line per window.
//
// The table is bounded: when it is full, the address whose last failure is
// the oldest gives way.
#pragma once

#include "foundation/fixedcriticalsection.h"

#include <cstdint>
#include <unordered_map>

namespace corvalin
{

class TClockSource;

class TAuthFailureTracker
{
public:
  static constexpr int32_t DefaultCapacity = 4096;
  static constexpr int64_t WindowMs = 600000;
  static constexpr uint32_t FirstDelayMs = 1000;
  static constexpr uint32_t MaxDelayMs = 16000;
  // Failures within a window from which the address is named in the log.
  static constexpr int32_t NoticeFrom = 5;

  explicit TAuthFailureTracker(const TClockSource* Clock = nullptr, int32_t Capacity = DefaultCapacity);
  TAuthFailureTracker(const TAuthFailureTracker&) = delete;
  TAuthFailureTracker& operator=(const TAuthFailureTracker&) = delete;

  // Counts a failure of PeerIPv4 (network order); the wait before its
  // refusal is answered.
  uint32_t Failed(uint32_t PeerIPv4);
  void Passed(uint32_t PeerIPv4);
  // Failures of the address in its current window.
  int32_t Failures(uint32_t PeerIPv4) const;
  size_t Size() const;

private:
  struct TEntry
  {
    int32_t Failures = 0;
    int32_t SinceNotice = 0;
    int64_t LastFailureMs = 0;
    int64_t NoticeMs = 0;
    bool Noticed = false;
  };

  void MakeRoom();

  mutable TFixedCriticalSection FLock;
  const TClockSource& FClock;
  const size_t FCapacity;
  std::unordered_map<uint32_t, TEntry> FEntries;
};

} // namespace corvalin
