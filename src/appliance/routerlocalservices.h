// "RouterServices", the router's integrated services under the configuration
// root: the services the appliance itself offers to its networks, and where
// they are started once the listeners are bound.
#pragma once

#include "appliance/dnsrouterlocalservice.h"
#include "appliance/helmboardlocalservice.h"
#include "appliance/localservices.h"
#include "appliance/ntprouterlocalservice.h"
#include "appliance/snmprouterlocalservice.h"
#include "appliance/sshclilocalservice.h"

#include <memory>

namespace corvalin
{

class TRouterLocalServices : public TConfigurableObject
{
public:
  static const TPropertyTable& ClassProperties();
  const TPropertyTable& Properties() const override { return ClassProperties(); }

  TRouterLocalServices();
  ~TRouterLocalServices() override;

  THelmboardLocalService* GetHelmboard() const { return FHelmboard.get(); }
  TSSHCLIRouterLocalService* GetSSHCLI() const { return FSSHCLI.get(); }
  TSNMPRouterLocalService* GetSNMP() const { return FSNMP.get(); }
  TDNSRouterLocalService* GetDNS() const { return FDNS.get(); }
  TNTPRouterLocalService* GetNTP() const { return FNTP.get(); }
  // "DynamicRouting": made by the dynamic routing's services (none until then).
  TConfigurableObject* GetDynamicRouting() const { return FDynamicRouting.get(); }
  void SetDynamicRouting(std::unique_ptr<TConfigurableObject> Settings);

  // After the listeners are bound: applies the services that do not apply
  // themselves at the load; each failure is logged and the others go on.
  virtual void StartServices();

private:
  std::unique_ptr<THelmboardLocalService> FHelmboard;
  std::unique_ptr<TSSHCLIRouterLocalService> FSSHCLI;
  std::unique_ptr<TSNMPRouterLocalService> FSNMP;
  std::unique_ptr<TDNSRouterLocalService> FDNS;
  std::unique_ptr<TNTPRouterLocalService> FNTP;
  std::unique_ptr<TConfigurableObject> FDynamicRouting;
};

} // namespace corvalin
