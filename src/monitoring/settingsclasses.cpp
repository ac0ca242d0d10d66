#include "monitoring/settingsclasses.h"

#include "config/settingsclassregistry.h"
#include "monitoring/cpuloadinfo.h"
#include "monitoring/routerhealth.h"
#include "monitoring/updates.h"
#include "monitoring/vpntrafficaccounting.h"

#include <memory>

namespace corvalin
{

void RegisterMonitoringSettingsClasses(TSettingsClassRegistry& Registry)
{
  Registry.Add<TRouterUpdates>();
  // Descriptions of the classes only: such an object reads nothing of the
  // machine and feeds no watchdog.
  Registry.Add<TRouterHealth>([] { return MakeSettingsObject<TRouterHealth>(THealthSources::Unattached()); });
  Registry.Add<TCPULoadInfo>([] { return MakeSettingsObject<TCPULoadInfo>(1, "/nonexistent"); });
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
