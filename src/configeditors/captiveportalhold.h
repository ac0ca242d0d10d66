// Whom the captive portal holds, and what a held browser's page requests
// become. A guest of the LAN whose request for another host's page reached
// the appliance (its name steered here) is sent to the "redirect" module,
// whatever the path, until the guest logs in at the portal; for the portal
// session's lifetime after that the same source is left alone.
//
// Held: a source of the LAN (the portal holds no one on the tunnels' side,
// nor the appliance itself) that has not logged in. Only names are taken:
// a Host field naming the appliance's own names, "localhost" or any address
// literal (how an administrator types the appliance's address) is served
// as before, so the web administration stays reachable. The redirect itself
// only ever points at the portal's own name, so a guest-chosen Host never
// becomes the place a browser is sent to by anything but its own login.
#pragma once

#include "appliance/publishedlannetworks.h"
#include "foundation/fixedcriticalsection.h"
#include "foundation/ipaddress.h"
#include "foundation/monotonicclock.h"
#include "httpserver/foreignhostroute.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvalin
{

class TCaptivePortalHold : public TForeignHostRoute
{
public:
  // Logged-in sources remembered at once; a login beyond that forgets the
  // one whose release ends soonest.
  static constexpr size_t MaxReleased = 4096;
  static constexpr const char* RedirectModule = "redirect";

  // Whether a peer is a host of the LAN; asked on connection threads.
  using TLANSourceFilter = std::function<bool(const TIPv4orV6Address& Peer)>;

  // OwnNames: the names that reach the appliance itself (lower case).
  TCaptivePortalHold(TLANSourceFilter IsLANSource, std::vector<std::string> OwnNames, int32_t ReleaseSeconds,
                     const TClockSource& Clock = TClockSource::Real());

  // A login at the portal from Peer.
  void Release(const TIPv4orV6Address& Peer);
  bool IsHeld(const TIPv4orV6Address& Peer, const TIPv4orV6Address& Local);
  size_t ReleasedCount();

  // "redirect" for a held source asking for a name that is not ours.
  std::string ModuleForForeignHost(std::string_view HostName, const TIPv4orV6Address& Peer,
                                   const TIPv4orV6Address& Local) override;

  bool IsOwnName(std::string_view HostName) const;

private:
  using TKey = std::array<uint8_t, 16>;
  static TKey KeyOf(const TIPv4orV6Address& Address);
  void ForgetEnded(int64_t Now);

  TLANSourceFilter FIsLANSource;
  std::vector<std::string> FOwnNames;
  const int64_t FReleaseMs;
  const TClockSource& FClock;
  TFixedCriticalSection FLock;
  std::map<TKey, int64_t> FReleased; // until when, under the lock
};

// The LAN check from the networks the LAN settings published: it shares
// them, so it stays valid after the settings go, and never waits.
TCaptivePortalHold::TLANSourceFilter
PublishedLANSourceFilter(std::shared_ptr<const TPublishedLANNetworks> Networks);

} // namespace corvalin
