#include "appliance/applianceservices.h"

#include "appliance/routerlansettings.h"
#include "appliance/routerlocalservices.h"
#include "appliance/routerloggingsettings.h"
#include "appliance/routerscheduledtasks.h"
#include "appliance/serviceslots.h"
#include "appliance/sshclilocalservice.h"
#include "appliance/tunnelconfiginit.h"
#include "config/configurator.h"
#include "config/deviceidentity.h"
#include "foundation/interfaceinfo.h"
#include "foundation/ipaddress.h"
#include "foundation/monotonicclock.h"

namespace corvalin
{

namespace
{

void StartLANSetup(TServiceContext& Context)
{
  TRouterLANSettings* LAN = Context.Services.Find<TRouterLANSettings>();
  TRouterLocalServices* Services = Context.Services.Find<TRouterLocalServices>();
  TRouterLoggingSettings* Logging = Context.Services.Find<TRouterLoggingSettings>();
  TConfigurator* Config = Context.Configurator;
  TLANSetupLinks Links;
  Links.DeviceSerial = DeviceIdentity().Serial;
  Links.Status = [] { return GetRouterConfigurationStatus(); };
  Links.LANAddress = [] { return StrToIPv4Value(GetInterfaceIPv4Str("eth0")); };
  Links.RouterName = [Logging] { return Logging ? Logging->GetRouterName() : std::string(); };
  // Only the LAN address and netmask, and the switch of the SSH command
  // line (whose password stays whatever it is).
  Links.Configure = [LAN, Services](uint32_t Address, uint32_t Netmask)
  {
    if (!LAN)
      return;
    LAN->SetIPAddress(Address ? IPv4ToStr(Address) : std::string());
    LAN->SetNetmask(Address ? IPv4ToStr(Netmask) : std::string());
    if (!Address)
      LAN->SetZeroconf(true);
    else if (Services && Services->GetSSHCLI())
      Services->GetSSHCLI()->SetEnabled(true);
  };
  Links.ApplyAndSave = [LAN, Config]
  {
    if (LAN)
      LAN->SetApplySettings(true);
    if (Config)
      Config->Save();
  };
  Context.Lifetime.Make<TTunnelConfigInitThread>(std::move(Links), TClockSource::Real()).Start();
}

} // namespace

void InstallApplianceServices(TServiceSlots& Slots)
{
  Slots.StartLANSetup = &StartLANSetup;
  // Before any service is freed: no job runs on a service that goes.
  Slots.StopScheduledJobs = [](TServiceContext& Context)
  {
    if (TRouterScheduledTasks* Tasks = Context.Services.Find<TRouterScheduledTasks>())
      Tasks->UnregisterJobs();
  };
}

} // namespace corvalin
