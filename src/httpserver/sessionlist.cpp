#include "httpserver/sessionlist.h"

#include "foundation/log.h"

#include <exception>
#include <new>
#include <vector>

namespace corvalin
{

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

TSessionList::TSessionList(const TClockSource& Clock, TRandomFill Fill, int32_t MaxSessions)
    : FClock(Clock), FFill(std::move(Fill)), FMaxSessions(MaxSessions > 0 ? MaxSessions : 1), FLock(this),
      FRecords(sizeof(TSessionRecord), RecordsPerChunk),
      FRefusedLog("[HTTP] Refused a session", Clock, 5, 60000)
{
  FRecords.SetName("SessionMemoryCache");
}

TSessionList::~TSessionList()
{
  Clear();
}

void TSessionList::FreeRecord(TSessionRecord* Record)
{
  Record->~TSessionRecord();
  FRecords.Release(Record);
}

void TSessionList::Remove(TSessionRecord* Record)
{
  FSessions.Remove(Record->SessionID);
  FreeRecord(Record);
}

TSessionList::TSessionRecord* TSessionList::Find(std::string_view SessionID, const TIPv4orV6Address& Client)
{
  void* Value = nullptr;
  if (SessionID.empty() || !FSessions.TryGetValue(SessionID, Value, false))
    return nullptr;
  auto* Record = static_cast<TSessionRecord*>(Value);
  if (Now() >= Record->Expiry)
  {
    Remove(Record);
    return nullptr;
  }
  if (!(Record->Client == Client))
  {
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
  TLockGuard Guard(FLock);
  ExpireSessions();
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
  TLockGuard Guard(FLock);
  TSessionRecord* Record = Find(SessionID, Client);
  if (Record == nullptr)
    return false;
  Record->Expiry = Now() + static_cast<int64_t>(Lifetime) * 1000;
  return true;
}

bool TSessionList::DeleteSession(std::string_view SessionID, const TIPv4orV6Address& Client)
{
  TLockGuard Guard(FLock);
  TSessionRecord* Record = Find(SessionID, Client);
  if (Record == nullptr)
    return false;
  Remove(Record);
  return true;
}

bool TSessionList::SessionExists(std::string_view SessionID, const TIPv4orV6Address& Client)
{
  TLockGuard Guard(FLock);
  return Find(SessionID, Client) != nullptr;
}

std::string TSessionList::GetSessionUserName(std::string_view SessionID, const TIPv4orV6Address& Client)
{
  TLockGuard Guard(FLock);
  TSessionRecord* Record = Find(SessionID, Client);
  return Record != nullptr ? Record->UserName : std::string();
}

std::string TSessionList::GetSessionRealm(std::string_view SessionID, const TIPv4orV6Address& Client)
{
  TLockGuard Guard(FLock);
  TSessionRecord* Record = Find(SessionID, Client);
  return Record != nullptr ? Record->Realm : std::string();
}

int32_t TSessionList::ExpireSessions()
{
  TLockGuard Guard(FLock);
  const int64_t Current = Now();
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
  TLockGuard Guard(FLock);
  while (void* Value = FSessions.RemoveOldest())
    FreeRecord(static_cast<TSessionRecord*>(Value));
}

int32_t TSessionList::Count() const
{
  TLockGuard Guard(FLock);
  return FSessions.Count();
}

} // namespace corvalin
