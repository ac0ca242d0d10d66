#include "appliance/routerloggingsettings.h"

#include "config/propertydeclaration.h"

namespace corvalin
{

const TPropertyTable& TRouterLoggingSettings::ClassProperties()
{
  using C = TRouterLoggingSettings;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableObject>("TRouterLoggingSettings")
          .Add("RouterHealth", &C::GetRouterHealth,
               Shown("Hardware health status",
                     "Various status variables displaying the health of the router hardware."))
          .Build();
  return Table;
}

TRouterLoggingSettings::TRouterLoggingSettings()
{
  SetObjectName("RouterLoggingSettings");
  SetVisibleName("Logging & Maintenance");
  SetDescription("Various settings related to system maintenance are configured here. This includes "
                 "functionality to do an online update of the router's firmware, information and settings "
                 "related to the router's physical health and backup/restore options for this router's "
                 "configuration.");
  SetStoredInFile(true);
}

void TRouterLoggingSettings::SetRouterHealth(TConfigurableObject* Health)
{
  if (FRouterHealth && FRouterHealth->GetOwner() == this)
    FRouterHealth->SetOwner(nullptr);
  FRouterHealth = Health;
  if (FRouterHealth)
    FRouterHealth->SetOwner(this);
}

} // namespace corvalin
