/*
 * Keeps a fixed table of handshake places behind one lock and decides which connections get one.
 * Enter returns the index of a free entry, after asking EvictFor to push out another handshake
 * once the limit is reached, and the caller uses that index for Attach, MarkAuthenticated and
 * Leave. FHeld counts the occupied entries, while FActive leaves out those being pushed out.
 * EvictFor, FreePlace and NoteRefusal take no lock themselves and rely on Enter holding it.
 */
#include "tunnels/handshakeadmission.h"

#include "foundation/ipaddress.h"
#include "foundation/log.h"
#include "foundation/monotonicclock.h"
#include "foundation/vthread.h"

#include <algorithm>

namespace corvalin
{

// A Limit below 1 becomes 1 and a negative Spare becomes 0, so the table has at least one entry;
// the defaults give 128 + 16 = 144. It is not resized later, so indexes stay valid.
THandshakeAdmission::THandshakeAdmission(int32_t Limit, int32_t Spare, const TClockSource* Clock)
    : FLock(this), FClock(Clock ? *Clock : TClockSource::Real()),
      FPlaces(static_cast<size_t>(std::max(Limit, 1) + std::max(Spare, 0))), FLimit(std::max(Limit, 1))
{
}

int32_t THandshakeAdmission::FreePlace() const
{
  for (size_t I = 0; I < FPlaces.size(); ++I)
    if (!FPlaces[I].Used)
      return static_cast<int32_t>(I);
  return -1;
}

int32_t THandshakeAdmission::Enter(uint32_t PeerIPv4)
{
  TLockGuard Guard(FLock);
  int32_t Place = -1;
  if (FActive < FLimit || EvictFor(PeerIPv4))
    Place = FreePlace();
  if (Place < 0)
  {
    NoteRefusal(PeerIPv4);
    return -1;
  }
  TPlace& Entry = FPlaces[static_cast<size_t>(Place)];
  Entry = TPlace{};
  Entry.Peer = PeerIPv4;
  Entry.Order = ++FNextOrder;
  Entry.Used = true;
  ++FHeld;
  ++FActive;
  return Place;
}

bool THandshakeAdmission::EvictFor(uint32_t Peer)
{
  // Counts per address over at most limit + spare places: a scan, only when
  // every place is taken.
  auto CountOf = [this](uint32_t Address)
  {
    int32_t N = 0;
    for (const TPlace& P : FPlaces)
      N += P.Used && !P.Evicting && P.Peer == Address;
    return N;
  };
  const int32_t Own = CountOf(Peer);
  TPlace* Victim = nullptr;
  // The victim's address must hold at least two more than the newcomer's: with Own at 3, an
  // address with 4 keeps its places and one with 5 can lose one.
  int32_t VictimCount = Own + 1;
  for (TPlace& P : FPlaces)
  {
    if (!P.Used || P.Evicting || P.Authenticated || !P.Thread)
      continue;
    const int32_t N = CountOf(P.Peer);
    if (N > VictimCount || (N == VictimCount && Victim && Victim->Peer == P.Peer && P.Order < Victim->Order))
    {
      Victim = &P;
      VictimCount = N;
    }
  }
  // Without a free entry the newcomer could not enter anyway, so no handshake is ended for it.
  if (!Victim || FreePlace() < 0)
    return false;
  Victim->Evicting = true;
  --FActive;
  ++FEvicted;
  Victim->Thread->Terminate();
  return true;
}

void THandshakeAdmission::NoteRefusal(uint32_t Peer)
{
  ++FRefused;
  ++FRefusedSinceNotice;
  // The first refusal is logged at once. With others after 10 s and 61 s, only the last is logged,
  // and it reports 2.
  const int64_t Now = FClock.Milliseconds();
  if (FNoticed && Now - FLastNoticeMs < NoticeIntervalMs)
    return;
  LogFmt(lsNotice, "[VPN-Init] Incoming connection from ", IPv4ToStr(Peer),
         " refused: all channel handshake places are taken (", FLimit, "); ", FRefusedSinceNotice,
         " connection(s) refused since the last such line");
  FNoticed = true;
  FLastNoticeMs = Now;
  FRefusedSinceNotice = 0;
}

void THandshakeAdmission::Attach(int32_t Place, TVThread* Thread)
{
  TLockGuard Guard(FLock);
  if (Place < 0 || Place >= static_cast<int32_t>(FPlaces.size()) || !FPlaces[static_cast<size_t>(Place)].Used)
    return;
  TPlace& Entry = FPlaces[static_cast<size_t>(Place)];
  Entry.Thread = Thread;
  // Pushed out before its thread was known: it ends as soon as it starts.
  if (Entry.Evicting && Thread)
    Thread->Terminate();
}

void THandshakeAdmission::MarkAuthenticated(int32_t Place)
{
  TLockGuard Guard(FLock);
  if (Place >= 0 && Place < static_cast<int32_t>(FPlaces.size()))
    FPlaces[static_cast<size_t>(Place)].Authenticated = true;
}

void THandshakeAdmission::Leave(int32_t Place)
{
  TLockGuard Guard(FLock);
  if (Place < 0 || Place >= static_cast<int32_t>(FPlaces.size()) || !FPlaces[static_cast<size_t>(Place)].Used)
    return;
  TPlace& Entry = FPlaces[static_cast<size_t>(Place)];
  // EvictFor already took a pushed-out place off FActive; a second decrement would let in more
  // than the limit.
  if (!Entry.Evicting)
    --FActive;
  --FHeld;
  Entry = TPlace{};
}

int32_t THandshakeAdmission::Held() const
{
  TLockGuard Guard(FLock);
  return FHeld;
}

int64_t THandshakeAdmission::Refused() const
{
  TLockGuard Guard(FLock);
  return FRefused;
}

int64_t THandshakeAdmission::Evicted() const
{
  TLockGuard Guard(FLock);
  return FEvicted;
}

} // namespace corvalin
