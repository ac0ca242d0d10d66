#include "monitoring/settingsclasses.h"

#include "config/settingsclassregistry.h"
#include "monitoring/updates.h"
#include "monitoring/vpntrafficaccounting.h"

#include <memory>

namespace corvalin
{

void RegisterMonitoringSettingsClasses(TSettingsClassRegistry& Registry)
{
  Registry.Add<TRouterUpdates>();
  Registry.Add<TVPNTrafficAccounting>(
      []
      {
        // The data plane's totals live beside the object for as long as it does.
        auto Totals = std::make_shared<TTargetTrafficTotals>();
        auto* Accounting = new TVPNTrafficAccounting(*Totals);
        return TSettingsObject(Accounting, [Totals](TConfigurableBase* Object) { delete Object; });
      });
}

} // namespace corvalin
