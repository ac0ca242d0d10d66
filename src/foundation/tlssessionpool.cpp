/*
 * Keeps the sessions in a list ordered by creation and a map from identifier to list position,
 * both guarded by one lock. Add and Find first give Sweep a chance to drop expired entries, and
 * entries leave through Erase, which keeps list and map in step and fires the released event. The
 * clock is held by reference and must outlive the pool.
 */
#include "foundation/tlssessionpool.h"
#include <openssl/ssl.h>

namespace corvalin
{

TElSessionPool::TElSessionPool(const TClockSource& Clock) : FClock(Clock), FLastCleanup(Clock.Milliseconds())
{
}

// Without the released events: whoever installed them may be gone by now.
TElSessionPool::~TElSessionPool() = default;

void TElSessionPool::SetSessionLifetime(int64_t Ms)
{
  TLockGuard Guard(FLock);
  FLifetime = Ms;
}

void TElSessionPool::SetCleanupInterval(int64_t Ms)
{
  TLockGuard Guard(FLock);
  FCleanupInterval = Ms;
}

void TElSessionPool::SetMaxSessions(int32_t Count)
{
  TLockGuard Guard(FLock);
  // A lowered limit evicts nothing by itself; the next Add makes room.
  FMaxSessions = Count < 0 ? 0 : Count;
}

int64_t TElSessionPool::SessionLifetime() const
{
  TLockGuard Guard(FLock);
  return FLifetime;
}

int32_t TElSessionPool::MaxSessions() const
{
  TLockGuard Guard(FLock);
  return FMaxSessions;
}

int32_t TElSessionPool::Count() const
{
  TLockGuard Guard(FLock);
  return static_cast<int32_t>(FEntries.size());
}

// The caller holds the lock. The identifier is read from the entry, so the list node must go last.
void TElSessionPool::Erase(TEntries::iterator Entry)
{
  if (OnSessionReleased)
    OnSessionReleased(Entry->ID);
  FByID.erase(Entry->ID);
  FEntries.erase(Entry);
}

void TElSessionPool::Sweep(int64_t Now)
{
  if (Now - FLastCleanup < FCleanupInterval)
    return;
  FLastCleanup = Now;
  while (!FEntries.empty() && Now - FEntries.front().Created >= FLifetime)
    Erase(FEntries.begin());
}

void TElSessionPool::Add(SSL_SESSION* Session)
{
  // Takes ownership before any return, so a session without an identifier is still released.
  TSSLSessionPtr Owned(Session);
  unsigned int Length = 0;
  const unsigned char* Raw = Session ? SSL_SESSION_get_id(Session, &Length) : nullptr;
  if (!Raw || Length == 0)
    return;
  std::string ID(reinterpret_cast<const char*>(Raw), Length);
  TLockGuard Guard(FLock);
  int64_t Now = FClock.Milliseconds();
  Sweep(Now);
  // A duplicate goes before the limit is checked, so replacing a session in a full pool does not
  // evict another one.
  if (auto Found = FByID.find(ID); Found != FByID.end())
    Erase(Found->second);
  // With a limit of 3 and 3 entries the oldest goes, leaving 2 before the new one is appended.
  while (FMaxSessions > 0 && static_cast<int32_t>(FEntries.size()) >= FMaxSessions)
    Erase(FEntries.begin());
  FEntries.push_back(TEntry{ID, std::move(Owned), Now});
  FByID[ID] = std::prev(FEntries.end());
  if (OnSessionCreated)
    OnSessionCreated(ID);
}

TSSLSessionPtr TElSessionPool::Find(std::string_view SessionID)
{
  TLockGuard Guard(FLock);
  int64_t Now = FClock.Milliseconds();
  Sweep(Now);
  auto Found = FByID.find(std::string(SessionID));
  if (Found == FByID.end())
    return nullptr;
  // Sweep may have skipped its turn. With the defaults, an entry made at 0 and a last sweep at
  // 115000, a Find at 121000 sweeps nothing but must still refuse the entry.
  if (Now - Found->second->Created >= FLifetime)
  {
    Erase(Found->second);
    return nullptr;
  }
  SSL_SESSION* Session = Found->second->Session.get();
  // Counted under the lock, so the caller's session survives a later removal from the pool.
  SSL_SESSION_up_ref(Session);
  return TSSLSessionPtr(Session);
}

void TElSessionPool::Remove(std::string_view SessionID)
{
  TLockGuard Guard(FLock);
  if (auto Found = FByID.find(std::string(SessionID)); Found != FByID.end())
    Erase(Found->second);
}

void TElSessionPool::Clear()
{
  TLockGuard Guard(FLock);
  while (!FEntries.empty())
    Erase(FEntries.begin());
}

} // namespace corvalin
