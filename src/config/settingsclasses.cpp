/*
 * Enters the settings classes of the configuration core in a registry, with a factory for those
 * that can be made on their own and none for list items.
 */
#include "config/settingsclasses.h"

#include "config/adminrightsgroups.h"
#include "config/adminsettings.h"
#include "config/adminusers.h"
#include "config/examplesettings.h"
#include "config/settingsclassregistry.h"

#include <memory>

namespace corvalin
{

void RegisterConfigSettingsClasses(TSettingsClassRegistry& Registry)
{
  Registry.Add<TAdminSettings>(
      []
      {
        // The deleter's copy of Groups keeps the collection alive until the TAdminSettings made
        // from it is deleted.
        auto Groups = std::make_shared<TAdminRightsGroupCollection>();
        return TSettingsObject(new TAdminSettings(*Groups),
                               [Groups](TConfigurableBase* Object) { delete Object; });
      });
  Registry.Add<TAdminUserList>();
  Registry.AddOwnedClass<TAdminUser>();
  Registry.Add<TAdminRightsGroupCollection>();
  Registry.AddOwnedClass<TAdminRightsGroupCollectionItem>();
  Registry.Add<TExampleSettings>();
  Registry.Add<TExampleServerList>();
  Registry.AddOwnedClass<TExampleServer>();
}

} // namespace corvalin
