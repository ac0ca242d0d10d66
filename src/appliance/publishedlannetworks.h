// The LAN's own networks (the main address's and every alias's, VLANs
// included) as the LAN settings last applied them, for threads that must
// not wait for the configuration: a web connection thread asking whether a
// peer is a host of the LAN. Readers take the published list without a
// lock; each apply replaces it whole.
#pragma once

#include "foundation/cidr.h"
#include "foundation/ipaddress.h"

#include <atomic>
#include <memory>
#include <vector>

namespace corvalin
{

class TPublishedLANNetworks
{
public:
  // Networks without a prefix (0.0.0.0/0, an unset alias) are left out: they
  // would make every peer a host of the LAN.
  void Publish(const std::vector<TCIDR>& Networks);
  // Whether Address lies in one of the published networks; any thread,
  // never waits. False before the first publication.
  bool Contains(const TIPv4orV6Address& Address) const;
  std::shared_ptr<const std::vector<TCIDR>> Networks() const { return FNetworks.load(); }

private:
  std::atomic<std::shared_ptr<const std::vector<TCIDR>>> FNetworks;
};

} // namespace corvalin
