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

#include <memory>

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
  // line (whose password stays whatever it is). A switch alone would leave
  // the service stopped until the next start: one the setup switched on is
  // started with the LAN settings, so the administrator can log in at the
  // address just given. One that already ran is left alone (no session is
  // cut).
  auto StartSSH = std::make_shared<bool>(false);
  Links.Configure = [LAN, Services, StartSSH](uint32_t Address, uint32_t Netmask)
  {
    if (!LAN)
      return;
    LAN->SetIPAddress(Address ? IPv4ToStr(Address) : std::string());
    LAN->SetNetmask(Address ? IPv4ToStr(Netmask) : std::string());
    if (!Address)
      LAN->SetZeroconf(true);
    else if (Services && Services->GetSSHCLI())
    {
      *StartSSH = !Services->GetSSHCLI()->GetEnabled();
      Services->GetSSHCLI()->SetEnabled(true);
    }
  };
  Links.ApplyAndSave = [LAN, Config, Services, StartSSH]
  {
    if (LAN)
      LAN->SetApplySettings(true);
    if (*StartSSH && Services && Services->GetSSHCLI())
      Services->GetSSHCLI()->SetApplySettings(true);
    *StartSSH = false;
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
