/*
 * Remembers per source address until when a logged-in guest is left alone, and turns a held
 * guest's request for another host into the redirect module. A login calls Release; a page request
 * goes through ModuleForForeignHost, which asks IsOwnName and then IsHeld. They share FReleased,
 * touched only under FLock. No timer clears it: ended entries go when their source asks again or
 * when room is needed.
 */
#include "configeditors/captiveportalhold.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace corvalin
{

namespace
{

// A dotted IPv4 address or a bracketed IPv6 literal.
bool IsAddressLiteral(std::string_view Name)
{
  if (Name.starts_with('['))
    return true;
  uint32_t Value = 0;
  return StrToIPv4(Name, Value);
}

bool IsLoopback(const TIPv4orV6Address& Address)
{
  static const TIPv4orV6Address IPv6Loopback{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  return Address == IPv6Loopback || (IsIPv4Address(Address) && Address.Bytes[12] == 127);
}

} // namespace

TCaptivePortalHold::TCaptivePortalHold(TLANSourceFilter IsLANSource, std::vector<std::string> OwnNames,
                                       int32_t ReleaseSeconds, const TClockSource& Clock)
    : FIsLANSource(std::move(IsLANSource)), FOwnNames(std::move(OwnNames)),
      FReleaseMs(int64_t{ReleaseSeconds} * 1000), FClock(Clock), FLock(this)
{
  FOwnNames.emplace_back("localhost");
}

TCaptivePortalHold::TKey TCaptivePortalHold::KeyOf(const TIPv4orV6Address& Address)
{
  TKey Key;
  std::memcpy(Key.data(), Address.Bytes, Key.size());
  return Key;
}

void TCaptivePortalHold::ForgetEnded(int64_t Now)
{
  std::erase_if(FReleased, [Now](const auto& Entry) { return Entry.second <= Now; });
}

void TCaptivePortalHold::Release(const TIPv4orV6Address& Peer)
{
  const int64_t Now = FClock.Milliseconds();
  TLockGuard Guard(FLock);
  auto Found = FReleased.find(KeyOf(Peer));
  // A source already in the map is renewed in place and needs no room. Otherwise ended entries go
  // first, and only if the map is still full does a running release give way.
  if (Found == FReleased.end() && FReleased.size() >= MaxReleased)
  {
    ForgetEnded(Now);
    if (FReleased.size() >= MaxReleased)
      FReleased.erase(std::min_element(FReleased.begin(), FReleased.end(),
                                       [](const auto& A, const auto& B) { return A.second < B.second; }));
  }
  FReleased[KeyOf(Peer)] = Now + FReleaseMs;
}

bool TCaptivePortalHold::IsHeld(const TIPv4orV6Address& Peer, const TIPv4orV6Address& Local)
{
  // An empty filter holds nobody. These tests need no shared state, so the filter runs outside the
  // lock.
  if (Peer == Local || IsLoopback(Peer) || !FIsLANSource || !FIsLANSource(Peer))
    return false;
  const int64_t Now = FClock.Milliseconds();
  TLockGuard Guard(FLock);
  auto Found = FReleased.find(KeyOf(Peer));
  if (Found == FReleased.end())
    return true;
  // The end itself no longer counts: with 360 seconds, a release at 1000 ms ends at 361000, and a
  // request at exactly 361000 is held again.
  if (Found->second > Now)
    return false;
  FReleased.erase(Found);
  return true;
}

// Includes ended releases that nothing has removed yet.
size_t TCaptivePortalHold::ReleasedCount()
{
  TLockGuard Guard(FLock);
  return FReleased.size();
}

bool TCaptivePortalHold::IsOwnName(std::string_view HostName) const
{
  if (IsAddressLiteral(HostName))
    return true;
  // A fully qualified name's trailing dot names the same host.
  if (HostName.ends_with('.'))
    HostName.remove_suffix(1);
  // The comparison is exact, so the name has to arrive in lower case and without a port.
  return std::find(FOwnNames.begin(), FOwnNames.end(), HostName) != FOwnNames.end();
}

std::string TCaptivePortalHold::ModuleForForeignHost(std::string_view HostName, const TIPv4orV6Address& Peer,
                                                     const TIPv4orV6Address& Local)
{
  // An empty result means the request is not rerouted.
  if (HostName.empty() || IsOwnName(HostName) || !IsHeld(Peer, Local))
    return {};
  return RedirectModule;
}

TCaptivePortalHold::TLANSourceFilter
PublishedLANSourceFilter(std::shared_ptr<const TPublishedLANNetworks> Networks)
{
  if (!Networks)
    return {};
  return [Networks = std::move(Networks)](const TIPv4orV6Address& Peer) { return Networks->Contains(Peer); };
}

} // namespace corvalin
