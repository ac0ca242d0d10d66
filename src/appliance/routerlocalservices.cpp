/*
 * Assembles the group of services the router itself offers and starts them. The public constructor
 * makes the router's own web administration and SSH CLI objects and hands them to the base group,
 * while the SNMP, DNS and NTP services are made and owned here. StartServices lets the base group
 * apply its services first and then adds DNS and NTP.
 */
#include "appliance/routerlocalservices.h"

#include <utility>

namespace corvalin
{

const TPropertyTable& TRouterLocalServices::ClassProperties()
{
  using C = TRouterLocalServices;
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TLocalServices>("TRouterLocalServices")
          .Add("SNMP", &C::GetSNMP, Shown("SNMP Service settings", ""))
          .Add("DNS", &C::GetDNS, Shown("DNS Service settings", ""))
          .Add("NTP", &C::GetNTP, Shown("NTP Service settings", ""))
          .Add("DynamicRouting", &C::GetDynamicRouting, Shown("Dynamic routing settings", ""))
          .Build();
  return Table;
}

TRouterLocalServices::TRouterLocalServices()
    : TRouterLocalServices(std::make_unique<THelmboardRouterLocalService>(),
                           std::make_unique<TSSHCLIRouterLocalService>())
{
}

// The base takes ownership, so the typed pointers are fetched back from it. The casts hold because
// both objects were passed in with exactly these types.
TRouterLocalServices::TRouterLocalServices(std::unique_ptr<THelmboardRouterLocalService> Helmboard,
                                           std::unique_ptr<TSSHCLIRouterLocalService> SSHCLI)
    : TLocalServices(std::move(Helmboard), std::move(SSHCLI)),
      FHelmboard(static_cast<THelmboardRouterLocalService*>(TLocalServices::GetHelmboard())),
      FSSHCLI(static_cast<TSSHCLIRouterLocalService*>(TLocalServices::GetSSHCLI())),
      FSNMP(std::make_unique<TSNMPRouterLocalService>()), FDNS(std::make_unique<TDNSRouterLocalService>()),
      FNTP(std::make_unique<TNTPRouterLocalService>())
{
  FSNMP->SetOwner(this);
  FDNS->SetOwner(this);
  FNTP->SetOwner(this);
}

TRouterLocalServices::~TRouterLocalServices() = default;

void TRouterLocalServices::SetDynamicRouting(std::unique_ptr<TConfigurableObject> Settings)
{
  // Replacing the settings destroys the previous object, so pointers from GetDynamicRouting end
  // here; null just empties the slot.
  FDynamicRouting = std::move(Settings);
  if (FDynamicRouting)
    FDynamicRouting->SetOwner(this);
}

void TRouterLocalServices::StartServices()
{
  ApplyAll();
  ApplyLogged(*FDNS, "DNS ");
  ApplyLogged(*FNTP, "NTP ");
}

} // namespace corvalin
