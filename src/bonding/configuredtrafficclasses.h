// A tunnel's configured QoS classes as the bonding group's class source: the
// group takes over their settings whenever the class collection's change
// counter moved. The copies are made only then, on the routing core thread,
// and only while the configuration is not locked elsewhere.
#pragma once

#include "bonding/connectedtunnelinterfacegroup.h"

#include <functional>
#include <string>
#include <vector>

namespace corvalin
{

class TTunnelTrafficClassCollection;
class TTunnelTrafficClassCollectionItem;

// The bonding settings of one configured class.
TTrafficClassSettings TrafficClassSettingsOf(const TTunnelTrafficClassCollectionItem& Class);

class TConfiguredTrafficClasses : public TTrafficClassSource
{
public:
  // Finds the connected channel of a name for the classes' exclusions; none
  // (or an empty lookup) leaves the channel usable.
  using TChannelLookup = std::function<TTunnelChannelState*(const std::string& Name)>;

  explicit TConfiguredTrafficClasses(const TTunnelTrafficClassCollection& Classes,
                                     TChannelLookup Lookup = {});

  bool TryLockFirst() override;
  void Unlock() override;
  uint32_t ChangeCounter() const override;
  int32_t Count() const override { return static_cast<int32_t>(FSettings.size()); }
  const TTrafficClassSettings& Item(int32_t Index) const override
  {
    return FSettings[static_cast<size_t>(Index)];
  }

private:
  const TTunnelTrafficClassCollection& FClasses;
  TChannelLookup FLookup;
  std::vector<TTrafficClassSettings> FSettings;
  int32_t FCopiedChangeCount = -1;
};

} // namespace corvalin
