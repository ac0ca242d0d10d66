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
          .Add("DNS", &C::GetDNS, Shown("DNS Service settings", ""))
          .Add("NTP", &C::GetNTP, Shown("NTP Service settings", ""))
          .Add("DynamicRouting", &C::GetDynamicRouting, Shown("Dynamic routing settings", ""))
          .Build();
  return Table;
}

TRouterLocalServices::TRouterLocalServices()
    : FHelmboard(std::make_unique<THelmboardLocalService>()),
      FSSHCLI(std::make_unique<TSSHCLIRouterLocalService>()),
      FSNMP(std::make_unique<TSNMPRouterLocalService>()), FDNS(std::make_unique<TDNSRouterLocalService>()),
      FNTP(std::make_unique<TNTPRouterLocalService>())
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
  FDNS->SetOwner(this);
  FNTP->SetOwner(this);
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
                                 std::pair<TLocalService*, const char*>(FSSHCLI.get(), "SSH CLI "),
                                 std::pair<TLocalService*, const char*>(FDNS.get(), "DNS "),
                                 std::pair<TLocalService*, const char*>(FNTP.get(), "NTP ")})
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
