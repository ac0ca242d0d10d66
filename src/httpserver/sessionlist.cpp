/*
 * Keeps the web sessions of a virtual host in a least-recently-used cache that maps identifiers to
 * records from a chunked allocator. Questions about one session go through Find, which applies
 * expiry and client address before it lets the session count as used. Operations that can end
 * sessions hold a TNotifyingGuard: FreeRecord gathers the ended identifiers in FEnded under the
 * lock, and the guard reports them once the lock is free.
 */
#include "httpserver/sessionlist.h"

#include "foundation/log.h"

#include <exception>
#include <new>
#include <vector>

namespace corvalin
{

// FSessions points to these records and is keyed by SessionID, so the text must not change while
// the record is listed.
struct TSessionList::TSessionRecord
{
  std::string UserName;
  std::string Realm;
  std::string SessionID;
  TIPv4orV6Address Client;
  int64_t Expiry; // Clock milliseconds
};

namespace
{

constexpr uint32_t RecordsPerChunk = 64;

std::string_view Cut(std::string_view Text)
{
  return Text.substr(0, MaxSessionText);
}

} // namespace

// The list's lock for a public operation; leaving it releases the lock, then
// tells the observer of the sessions the operation ended.
class TSessionList::TNotifyingGuard
{
public:
  explicit TNotifyingGuard(TSessionList& List) : FList(List) { FList.FLock.Acquire(); }
  ~TNotifyingGuard()
  {
    // Taken while the lock is still held: a request that ended nothing
    // (nearly every one) pays no second round on the lock.
    std::vector<std::string> Ended;
    TSessionEndObserver Observer;
    if (!FList.FEnded.empty())
    {
      // The swap leaves FEnded empty, so an id is reported once. The observer is copied with it,
      // so a SetEndObserver on another thread cannot destroy the function while it runs.
      Ended.swap(FList.FEnded);
      Observer = FList.FEndObserver;
    }
    FList.FLock.Release();
    if (!Ended.empty())
      NotifyEnded(Ended, Observer);
  }
  TNotifyingGuard(const TNotifyingGuard&) = delete;
  TNotifyingGuard& operator=(const TNotifyingGuard&) = delete;

private:
  TSessionList& FList;
};

// A limit of zero or less becomes 1; otherwise CreateSession would look for an oldest session to
// end in an empty list.
TSessionList::TSessionList(const TClockSource& Clock, TRandomFill Fill, int32_t MaxSessions)
    : FClock(Clock), FFill(std::move(Fill)), FMaxSessions(MaxSessions > 0 ? MaxSessions : 1), FLock(this),
      FRecords(sizeof(TSessionRecord), RecordsPerChunk),
      FRefusedLog("[HTTP] Refused a session", Clock, 5, 60000)
{
  FRecords.SetName("SessionMemoryCache");
}

TSessionList::~TSessionList()
{
  // Run here, while the members still exist, because it frees the records and reports their
  // sessions to the observer.
  Clear();
}

// The caller has taken the record out of FSessions or does so first; afterwards the pointer is
// dead.
void TSessionList::FreeRecord(TSessionRecord* Record)
{
  // Without an observer nothing is gathered, so NotifyEnded is not handed an empty function.
  if (FEndObserver)
    FEnded.push_back(Record->SessionID);
  // The record was built by placement new in the allocator's memory, so its strings must be
  // destroyed by hand before the memory goes back.
  Record->~TSessionRecord();
  FRecords.Release(Record);
}

void TSessionList::Remove(TSessionRecord* Record)
{
  // The entry goes first, as its key is read from the record that the next line destroys.
  FSessions.Remove(Record->SessionID);
  FreeRecord(Record);
}

TSessionList::TSessionRecord* TSessionList::Find(std::string_view SessionID, const TIPv4orV6Address& Client)
{
  void* Value = nullptr;
  // This lookup leaves the order of use alone; only the second one below, after both checks,
  // refreshes it. A client with the wrong address therefore cannot keep a session recent.
  if (SessionID.empty() || !FSessions.TryGetValue(SessionID, Value, false))
    return nullptr;
  auto* Record = static_cast<TSessionRecord*>(Value);
  // The end itself counts as expired: a session created at 1000 ms with 60 s answers at 60999 and
  // is removed at 61000.
  if (Now() >= Record->Expiry)
  {
    Remove(Record);
    return nullptr;
  }
  if (!(Record->Client == Client))
  {
    // Only the log line is rate limited; the refusal happens regardless.
    if (FRefusedLog.Allow())
      FRefusedLog.Write(FormatLogPieces("[HTTP] Refused a session of ", AddressToStr(Record->Client),
                                        " presented by ", AddressToStr(Client)));
    return nullptr;
  }
  FSessions.TryGetValue(SessionID, Value, true);
  return Record;
}

std::string TSessionList::CreateSession(std::string_view UserName, std::string_view Realm,
                                        const TIPv4orV6Address& Client)
{
  TNotifyingGuard Guard(*this);
  // Swept before the limit is tested, so expired sessions make room before a live one has to go.
  ExpireLocked();
  while (FSessions.Count() >= FMaxSessions)
  {
    auto* Oldest = static_cast<TSessionRecord*>(FSessions.GetOldestValue());
    LogFmt(lsWarning, "[HTTP] Session list full (", FMaxSessions,
           "), ending the least recently used session of ", AddressToStr(Oldest->Client));
    Remove(Oldest);
  }
  std::string SessionID;
  try
  {
    // Drawn again if the identifier is already taken, since two sessions must not share a key.
    do
      SessionID = RandomToken(FFill);
    while (FSessions.Contains(SessionID, false));
  }
  catch (const std::exception& E)
  {
    LogFmt(lsError, "[HTTP] No session identifier could be drawn: ", E.what());
    return {};
  }
  auto* Record =
      ::new (FRecords.Alloc()) TSessionRecord{std::string(Cut(UserName)), std::string(Cut(Realm)), SessionID,
                                              Client, Now() + NewSessionLifetime * 1000LL};
  FSessions.Add(Record->SessionID, Record);
  return SessionID;
}

bool TSessionList::ExtendSession(std::string_view SessionID, int32_t Lifetime, const TIPv4orV6Address& Client)
{
  TNotifyingGuard Guard(*this);
  TSessionRecord* Record = Find(SessionID, Client);
  if (Record == nullptr)
    return false;
  // Set from now, not added to what is left, so a short Lifetime also shortens a session: one with
  // 3600 s left falls to 120 s when a websocket renews it. The cast makes the product 64 bits
  // wide.
  Record->Expiry = Now() + static_cast<int64_t>(Lifetime) * 1000;
  return true;
}

bool TSessionList::DeleteSession(std::string_view SessionID, const TIPv4orV6Address& Client)
{
  TNotifyingGuard Guard(*this);
  TSessionRecord* Record = Find(SessionID, Client);
  if (Record == nullptr)
    return false;
  Remove(Record);
  return true;
}

bool TSessionList::SessionExists(std::string_view SessionID, const TIPv4orV6Address& Client)
{
  TNotifyingGuard Guard(*this);
  return Find(SessionID, Client) != nullptr;
}

std::string TSessionList::GetSessionUserName(std::string_view SessionID, const TIPv4orV6Address& Client)
{
  TNotifyingGuard Guard(*this);
  TSessionRecord* Record = Find(SessionID, Client);
  // The copy is made before Guard's destructor releases the lock, so the record cannot be freed
  // while it is read.
  return Record != nullptr ? Record->UserName : std::string();
}

std::string TSessionList::GetSessionRealm(std::string_view SessionID, const TIPv4orV6Address& Client)
{
  TNotifyingGuard Guard(*this);
  TSessionRecord* Record = Find(SessionID, Client);
  return Record != nullptr ? Record->Realm : std::string();
}

int32_t TSessionList::ExpireSessions()
{
  TNotifyingGuard Guard(*this);
  return ExpireLocked();
}

int32_t TSessionList::ExpireLocked()
{
  const int64_t Current = Now();
  // Removal waits until the walk is over, because it would change the cache under its own
  // iterator.
  std::vector<TSessionRecord*> Expired;
  FSessions.ResetIterator();
  std::string Key;
  void* Value = nullptr;
  while (FSessions.GetNext(Key, Value))
  {
    auto* Record = static_cast<TSessionRecord*>(Value);
    if (Current >= Record->Expiry)
      Expired.push_back(Record);
  }
  for (TSessionRecord* Record : Expired)
    Remove(Record);
  return static_cast<int32_t>(Expired.size());
}

void TSessionList::Clear()
{
  TNotifyingGuard Guard(*this);
  // RemoveOldest has already unlinked the entry, hence FreeRecord and not Remove.
  while (void* Value = FSessions.RemoveOldest())
    FreeRecord(static_cast<TSessionRecord*>(Value));
}

void TSessionList::SetEndObserver(TSessionEndObserver Observer)
{
  TLockGuard Guard(FLock);
  FEndObserver = std::move(Observer);
  if (!FEndObserver)
    FEnded.clear();
}

void TSessionList::NotifyEnded(const std::vector<std::string>& Ended, const TSessionEndObserver& Observer)
{
  // Runs from a destructor: an observer's failure must not escape.
  try
  {
    // An exception ends the loop, so the remaining ids of this batch are not reported.
    for (const std::string& ID : Ended)
      Observer(ID);
  }
  catch (const std::exception& E)
  {
    LogInternalException("SessionEndObserver", E);
  }
}

int32_t TSessionList::Count() const
{
  TLockGuard Guard(FLock);
  // Includes sessions that have expired but have not been asked about or swept yet.
  return FSessions.Count();
}

} // namespace corvalin
