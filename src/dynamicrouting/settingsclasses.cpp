#include "dynamicrouting/settingsclasses.h"

#include "config/settingsclassregistry.h"
#include "dynamicrouting/dynamicroutingsettings.h"

namespace corvalin
{

void RegisterDynamicRoutingSettingsClasses(TSettingsClassRegistry& Registry)
{
  Registry.Add<TDynamicRoutingSettings>();
  Registry.AddOwnedClass<TOSPFSettings>();
  Registry.AddOwnedClass<TOSPF6Settings>();
  Registry.AddOwnedClass<TBGPSettings>();
  Registry.AddOwnedClass<TBGPNeighbors>();
  Registry.AddOwnedClass<TBGPNeighborItem>();
  // RIP and RIPng are owned but published by no property: nothing to register.
}

} // namespace corvalin
