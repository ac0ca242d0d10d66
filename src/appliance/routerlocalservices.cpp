#include "appliance/routerlocalservices.h"

#include "foundation/log.h"

#include <exception>
#include <utility>

namespace corvalin
{

const TPropertyTable& TRouterLocalServices::ClassProperties()
{
  using C = TRouterLocalServices;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TConfigurableObject>("TRouterLocalServices")
          .Add("Helmboard", &C::GetHelmboard, Shown("Helmboard (HTTP/HTTPS) Service settings", ""))
          .Add("SSHCLI", &C::GetSSHCLI, Shown("SSH CLI Service settings", ""))
          .Add("SNMP", &C::GetSNMP, Shown("SNMP Service settings", ""))
          .Add("DynamicRouting", &C::GetDynamicRouting, Shown("Dynamic routing settings", ""))
          .Build();
  return Table;
}

TRouterLocalServices::TRouterLocalServices()
    : FHelmboard(std::make_unique<THelmboardLocalService>()),
      FSSHCLI(std::make_unique<TSSHCLIRouterLocalService>()),
      FSNMP(std::make_unique<TSNMPRouterLocalService>())
{
  SetObjectName("RouterServices");
  SetVisibleName("Integrated services");
  SetDescription(
      "Using these settings you may configure integrated services like DNS and NTP provided by the "
      "router to the attached networks.\\nPlease note that the LAN-only DHCP service is configured "
      "under [i]LAN settings[/i] instead.");
  SetStoredInFile(true);
  FHelmboard->SetOwner(this);
  FSSHCLI->SetOwner(this);
  FSNMP->SetOwner(this);
}

TRouterLocalServices::~TRouterLocalServices() = default;

void TRouterLocalServices::SetDynamicRouting(std::unique_ptr<TConfigurableObject> Settings)
{
  FDynamicRouting = std::move(Settings);
  if (FDynamicRouting)
    FDynamicRouting->SetOwner(this);
}

void TRouterLocalServices::StartServices()
{
  // The SNMP service applied itself at the load.
  for (auto [Service, Prefix] : {std::pair<TLocalService*, const char*>(FHelmboard.get(), "Helmboard "),
                                 std::pair<TLocalService*, const char*>(FSSHCLI.get(), "SSH CLI ")})
  {
    try
    {
      Service->SetApplySettings(true);
    }
    catch (const std::exception& E)
    {
      LogFmt(lsError, Prefix, E.what());
    }
  }
}

} // namespace corvalin
