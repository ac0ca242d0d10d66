// "RouterServices", the router's integrated services under the configuration
// root: the services the appliance itself offers to its networks, and where
// they are started once the listeners are bound.
#pragma once

#include "appliance/dnsrouterlocalservice.h"
#include "appliance/helmboardrouterlocalservice.h"
#include "appliance/localservices.h"
#include "appliance/ntprouterlocalservice.h"
#include "appliance/snmprouterlocalservice.h"
#include "appliance/sshclilocalservice.h"

#include <memory>

namespace corvalin
{

// The base group's two slots hold the router's variants of the web
// administration and SSH CLI services (with their access lists).
class TRouterLocalServices : public TLocalServices
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TRouterLocalServices();
  ~TRouterLocalServices() override;

  THelmboardRouterLocalService* GetHelmboard() const { return FHelmboard; }
  TSSHCLIRouterLocalService* GetSSHCLI() const { return FSSHCLI; }
  TSNMPRouterLocalService* GetSNMP() const { return FSNMP.get(); }
  TDNSRouterLocalService* GetDNS() const { return FDNS.get(); }
  TNTPRouterLocalService* GetNTP() const { return FNTP.get(); }
  // "DynamicRouting": made by the dynamic routing's services (none until then).
  TConfigurableObject* GetDynamicRouting() const { return FDynamicRouting.get(); }
  void SetDynamicRouting(std::unique_ptr<TConfigurableObject> Settings);

  // After the listeners are bound: the base group's start, then the DNS and
  // NTP services (SNMP applied itself at the load); each failure is logged
  // and the others go on.
  void StartServices() override;

private:
  TRouterLocalServices(std::unique_ptr<THelmboardRouterLocalService> Helmboard,
                       std::unique_ptr<TSSHCLIRouterLocalService> SSHCLI);

  // The base group owns them.
  THelmboardRouterLocalService* FHelmboard;
  TSSHCLIRouterLocalService* FSSHCLI;
  std::unique_ptr<TSNMPRouterLocalService> FSNMP;
  std::unique_ptr<TDNSRouterLocalService> FDNS;
  std::unique_ptr<TNTPRouterLocalService> FNTP;
  std::unique_ptr<TConfigurableObject> FDynamicRouting;
};

} // namespace corvalin
