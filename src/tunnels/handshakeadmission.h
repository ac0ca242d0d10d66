// The hub's bound on channel handshakes in progress. Every accepted
// connection holds one place from its accept until it reaches data mode or
// ends; beyond the limit a new connection is closed at once (no thread, no
// wait) and counted, with one Notice line per minute at most.
//
// The places are shared fairly between source addresses: when all are taken,
// a newcomer from an address that holds fewer places than the busiest one
// pushes out the busiest address's oldest handshake that has not proved a
// password yet (its thread is told to end and leaves within a moment). The
// newcomer takes one of a few spare places meanwhile, so the bound is the
// limit plus the spare places, never more.
//
//   place: free -> held (Enter) -> authenticated (MarkAuthenticated, never
//          pushed out) -> free (Leave, or the holder's end)
//          held -> evicted (pushed out; still counted until Leave)
#pragma once

#include "foundation/fixedcriticalsection.h"

#include <cstdint>
#include <vector>

namespace corvalin
{

class TClockSource;
class TVThread;

class THandshakeAdmission
{
public:
  static constexpr int32_t DefaultLimit = 128;
  static constexpr int32_t DefaultSpare = 16;
  static constexpr int64_t NoticeIntervalMs = 60000;

  // Clock: the one of the Notice's minute; null: the machine's.
  explicit THandshakeAdmission(int32_t Limit = DefaultLimit, int32_t Spare = DefaultSpare,
                               const TClockSource* Clock = nullptr);
  THandshakeAdmission(const THandshakeAdmission&) = delete;
  THandshakeAdmission& operator=(const THandshakeAdmission&) = delete;

  // A place for a handshake from PeerIPv4 (network order), or -1 when none
  // is left (the refusal is counted and, at most once a minute, logged).
  int32_t Enter(uint32_t PeerIPv4);
  // The thread that works in the place; it is the one told to end when the
  // place is pushed out. It must call Leave before it is freed.
  void Attach(int32_t Place, TVThread* Thread);
  void MarkAuthenticated(int32_t Place);
  void Leave(int32_t Place);

  int32_t Limit() const { return FLimit; }
  // Places held now (pushed-out ones included).
  int32_t Held() const;
  int64_t Refused() const;
  int64_t Evicted() const;

private:
  struct TPlace
  {
    uint32_t Peer = 0;
    uint64_t Order = 0; // when it was entered; lower is older
    TVThread* Thread = nullptr;
    bool Used = false;
    bool Authenticated = false;
    bool Evicting = false;
  };

  // Tells the busiest address's oldest unproven handshake to end; false when
  // no address holds more than Peer's count plus one.
  bool EvictFor(uint32_t Peer);
  int32_t FreePlace() const;
  void NoteRefusal(uint32_t Peer);

  mutable TFixedCriticalSection FLock;
  const TClockSource& FClock;
  std::vector<TPlace> FPlaces;
  const int32_t FLimit;
  int32_t FHeld = 0;
  int32_t FActive = 0; // held and not being pushed out
  uint64_t FNextOrder = 0;
  int64_t FRefused = 0;
  int64_t FEvicted = 0;
  int64_t FRefusedSinceNotice = 0;
  int64_t FLastNoticeMs = 0;
  bool FNoticed = false;
};

} // namespace corvalin
