#include "routingcore/settingsclasses.h"

#include "config/settingsclassregistry.h"
#include "routingcore/natsettings.h"
#include "routingcore/routeregistry.h"
#include "routingcore/routingrules.h"
#include "routingcore/routingsettings.h"

#include <memory>

namespace corvalin
{

void RegisterRoutingCoreSettingsClasses(TSettingsClassRegistry& Registry)
{
  // Without a tasklet scheduler: the objects are only looked at. The target
  // registry their references choose from lives as long as the object.
  Registry.Add<TRoutingSettings>(
      []
      {
        auto Targets = std::make_shared<TRouteRegistry>(nullptr);
        return TSettingsObject(new TRoutingSettings(*Targets, nullptr),
                               [Targets](TConfigurableBase* Settings) { delete Settings; });
      });
  Registry.AddOwnedClass<TRoutingRuleCollection>();
  Registry.AddOwnedClass<TRoutingRuleCollectionItem>();
  Registry.AddOwnedClass<TRouterNATSettingsCollection>();
  Registry.AddOwnedClass<TRouterNATSettings>();
  Registry.AddOwnedClass<TRouterPortForwardingSettingsCollection>();
  Registry.AddOwnedClass<TRouterPortForwardingSettings>();
}

} // namespace corvalin
