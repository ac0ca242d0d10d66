/*
 * Groups two services as child objects of one settings node and applies them on request.
 * Construction takes ownership of both, describes the group and makes it their owner. ApplyAll
 * later drives each through the virtual SetApplySettings, and ApplyLogged turns a standard
 * exception into an error log entry.
 */
#include "appliance/localservices.h"

#include "appliance/helmboardlocalservice.h"
#include "appliance/sshclilocalservice.h"
#include "foundation/log.h"

#include <exception>
#include <utility>

namespace corvalin
{

const TPropertyTable& TLocalService::ClassProperties()
{
  // Each service publishes Enabled and ApplySettings itself, where its
  // settings list them.
  static const TPropertyTable Table =
      TPropertyTableBuilder<TLocalService, TConfigurableObject>("TLocalService").Build();
  return Table;
}

const TPropertyTable& TLocalServices::ClassProperties()
{
  using C = TLocalServices;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableObject>("TLocalServices")
          .Add("Helmboard", &C::GetHelmboard, Shown("Helmboard (HTTP/HTTPS) Service settings", ""))
          .Add("SSHCLI", &C::GetSSHCLI, Shown("SSH CLI Service settings", ""))
          .Build();
  return Table;
}

TLocalServices::TLocalServices()
    : TLocalServices(std::make_unique<THelmboardLocalService>(), std::make_unique<TSSHCLILocalService>())
{
}

TLocalServices::TLocalServices(std::unique_ptr<THelmboardLocalService> Helmboard,
                               std::unique_ptr<TSSHCLILocalService> SSHCLI)
    : FHelmboard(std::move(Helmboard)), FSSHCLI(std::move(SSHCLI))
{
  SetObjectName("RouterServices");
  SetVisibleName("Integrated services");
  SetDescription(
      "Using these settings you may configure integrated services like DNS and NTP provided by the "
      "router to the attached networks.\\nPlease note that the LAN-only DHCP service is configured "
      "under [i]LAN settings[/i] instead.");
  SetStoredInFile(true);
  // The parameters are already moved from and null here, so the members are used. Both arguments
  // must be non-null, as they are dereferenced unchecked.
  FHelmboard->SetOwner(this);
  FSSHCLI->SetOwner(this);
}

// Defined here, where both service classes are complete: the header only forward-declares them,
// and unique_ptr needs the full type to delete its object.
TLocalServices::~TLocalServices() = default;

void TLocalServices::ApplyLogged(TLocalService& Service, const char* Prefix)
{
  try
  {
    // The base version does nothing, so only a service that overrides it has an effect here.
    Service.SetApplySettings(true);
  }
  catch (const std::exception& E)
  {
    LogFmt(lsError, Prefix, E.what());
  }
}

void TLocalServices::ApplyAll()
{
  ApplyLogged(*FHelmboard, "Helmboard ");
  ApplyLogged(*FSSHCLI, "SSH CLI ");
}

} // namespace corvalin
