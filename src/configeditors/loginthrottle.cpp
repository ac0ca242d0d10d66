/*
 * Keeps failed logins in one table, with separate entries for the address and the user name.
 * Failed raises both counts and may open a window on either, Blocked reports the longer time left,
 * and Succeeded drops both entries. Failed does not look whether a window is running, so a caller
 * has to ask Blocked before it tries a password. The private helpers rely on the public methods
 * holding the lock.
 */
#include "configeditors/loginthrottle.h"

#include <algorithm>
#include <cctype>

namespace corvalin
{

namespace
{

// User names and addresses are outside input: keys are cut so that a long
// name costs no more memory than a short one.
constexpr size_t MaxKeyText = 255;

std::string AddressKey(std::string_view Address)
{
  // The prefix keeps a user named like an address from sharing that address's counter.
  return "a:" + std::string(Address.substr(0, MaxKeyText));
}

// User names match in any letter case, so their counter does too.
std::string UserKey(std::string_view User)
{
  std::string Key = "u:" + std::string(User.substr(0, MaxKeyText));
  std::transform(Key.begin(), Key.end(), Key.begin(),
                 [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
  return Key;
}

} // namespace

// Room for at least two entries lets one failure's address and user be held together.
TLoginThrottle::TLoginThrottle(const TClockSource& Clock, size_t MaxEntries)
    : FClock(&Clock), FMaxEntries(std::max<size_t>(MaxEntries, 2))
{
}

TLoginThrottle::TEntry* TLoginThrottle::Find(const std::string& Key, int64_t Now)
{
  const auto Found = FEntries.find(Key);
  if (Found == FEntries.end())
    return nullptr;
  // Blocked does not move LastSeen, so asking alone never keeps an entry from being forgotten.
  if (Now - Found->second.LastSeen >= ForgetAfterMs && Found->second.BlockedUntil <= Now)
  {
    FEntries.erase(Found);
    return nullptr;
  }
  return &Found->second;
}

TLoginThrottle::TEntry& TLoginThrottle::Take(const std::string& Key, int64_t Now)
{
  if (TEntry* Entry = Find(Key, Now))
    return *Entry;
  if (FEntries.size() >= FMaxEntries)
  {
    const auto Oldest =
        std::min_element(FEntries.begin(), FEntries.end(),
                         [](const auto& A, const auto& B) { return A.second.LastSeen < B.second.LastSeen; });
    FEntries.erase(Oldest);
  }
  TEntry& Entry = FEntries[Key];
  Entry.LastSeen = Now;
  return Entry;
}

int64_t TLoginThrottle::CountFailure(TEntry& Entry, int64_t Now)
{
  Entry.LastSeen = Now;
  if (Entry.Failures < 1000)
    ++Entry.Failures;
  if (Entry.Failures <= FreeFailures)
    return 0;
  // The fifth failure gives 0 doublings and 2000 ms, the sixth 4000 ms; the tenth's 64000 ms is
  // cut to 60000. The limit of 8 keeps the shift small at high counts.
  const int32_t Doublings = std::min(Entry.Failures - FreeFailures - 1, 8);
  const int64_t Window = std::min(FirstWindowMs << Doublings, MaxWindowMs);
  Entry.BlockedUntil = Now + Window;
  return Window;
}

int64_t TLoginThrottle::Blocked(std::string_view Address, std::string_view User)
{
  TLockGuard Guard(FLock);
  const int64_t Now = FClock->Milliseconds();
  int64_t Left = 0;
  for (const std::string& Key : {AddressKey(Address), UserKey(User)})
    if (const TEntry* Entry = Find(Key, Now))
      Left = std::max(Left, Entry->BlockedUntil - Now);
  return Left;
}

bool TLoginThrottle::Failed(std::string_view Address, std::string_view User, std::string& Notice)
{
  TLockGuard Guard(FLock);
  const int64_t Now = FClock->Milliseconds();
  // This entry is finished with before the next Take, which may evict it from a full table.
  const int64_t ByAddress = CountFailure(Take(AddressKey(Address), Now), Now);
  const int64_t ByUser = CountFailure(Take(UserKey(User), Now), Now);
  if (ByAddress == 0 && ByUser == 0)
    return false;
  // With 2000 ms by address and 4000 ms by user, the text names the user and 4 s; a tie names the
  // address.
  Notice = "Too many failed logins";
  Notice += ByAddress >= ByUser ? " from this address" : " for this user";
  Notice += "; logins refused for " + std::to_string(std::max(ByAddress, ByUser) / 1000) + " s";
  return true;
}

void TLoginThrottle::Succeeded(std::string_view Address, std::string_view User)
{
  TLockGuard Guard(FLock);
  FEntries.erase(AddressKey(Address));
  FEntries.erase(UserKey(User));
}

size_t TLoginThrottle::Count() const
{
  TLockGuard Guard(FLock);
  return FEntries.size();
}

} // namespace corvalin
