/*
 * Publishes a filtered list of networks as a read-only snapshot behind an atomic shared pointer,
 * so a lookup sees one complete list even while Publish swaps in the next.
 */
#include "appliance/publishedlannetworks.h"

#include <algorithm>

namespace corvalin
{

void TPublishedLANNetworks::Publish(const std::vector<TCIDR>& Networks)
{
  auto Kept = std::make_shared<std::vector<TCIDR>>();
  for (const TCIDR& Network : Networks)
    if (Network.PrefixLength > 0)
      Kept->push_back(Network);
  FNetworks.store(std::move(Kept));
}

bool TPublishedLANNetworks::Contains(const TIPv4orV6Address& Address) const
{
  // This reference keeps the list alive throughout the search.
  const std::shared_ptr<const std::vector<TCIDR>> Current = FNetworks.load();
  return Current && std::any_of(Current->begin(), Current->end(),
                                [&](const TCIDR& Network) { return Network.ContainsAddress(Address); });
}

} // namespace corvalin
