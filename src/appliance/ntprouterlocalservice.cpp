/*
 * Turns the configured servers, pools and server mode into the daemon's configuration text, writes
 * it and runs the init script. SetApplySettings asks for the tunnel address once, and both the
 * waiting flag and the file's text follow from that answer. If server mode finds no address, the
 * flag goes up; RecheckTunnelAddress later runs the same apply again, which takes the flag down.
 */
#include "appliance/ntprouterlocalservice.h"

#include "appliance/servicefiles.h"
#include "foundation/inputvalidation.h"
#include "foundation/interfaceinfo.h"
#include "foundation/log.h"
#include "foundation/programpaths.h"
#include "foundation/systemcommands.h"

namespace corvalin
{

std::string DefaultNTPConfigurationPath()
{
  return ConfigDirectory() + "ntpd.conf";
}

const TPropertyTable& TNTPRouterLocalService::ClassProperties()
{
  using C = TNTPRouterLocalService;
  // Built on first use and shared by every instance. ApplySettings has no getter and is not
  // stored, because writing it is an action and leaves no value to keep.
  static const TPropertyTable Table =
      TPropertyTableBuilder<C, TLocalService>("TNTPRouterLocalService")
          .Add("RunAsServer", &C::GetRunAsServer, &C::SetRunAsServer, Hidden)
          .Add("Servers", &C::GetServers,
               Shown("NTP servers to query",
                     "Addresses or host names of NTP servers, one per line. With several entries the "
                     "router synchronises to all of them; a name with several addresses uses the first "
                     "one that answers.")
                   .Limits(0, MaxEntries))
          .Add("ServerPools", &C::GetServerPools,
               Shown("NTP server pools to query",
                     "Host names of NTP server pools, one per line; every address of a pool name is used.")
                   .Limits(0, MaxEntries))
          .Add("Enabled", &C::GetEnabled, &C::SetEnabled,
               Shown("Enabled",
                     "Defines if the NTP service is enabled. If it is disabled, the router will be "
                     "unable to set its internal clock. It is not recommended to disable this "
                     "service."))
          .Add<bool>("ApplySettings", NoGetter, &C::SetApplySettings,
                     Shown("Apply settings (and restart service)",
                           "Do you wish to apply the settings and restart (or stop, if disabled) the NTP "
                           "service?")
                         .NotStored())
          .Build();
  return Table;
}

TNTPRouterLocalService::TNTPRouterLocalService(std::string ConfigurationPath)
    : TLocalService(true), FConfigurationPath(std::move(ConfigurationPath)),
      FServers(std::make_unique<TValidatedStrings>(2, MaxEntries, "NTP servers")),
      FServerPools(std::make_unique<TValidatedStrings>(2, MaxEntries, "NTP server pools")),
      FAddressSource([] { return GetInterfaceIPv4Str("tun0"); })
{
  SetObjectName("NTP");
  SetVisibleName("NTP Service settings");
  SetDescription(
      "Using these settings you may configure the operation mode and details of the integrated Network "
      "Time Protocol service. This service is internally used by the router to set the router's local "
      "time. Changes will only be applied after you've chosen [i]Apply settings (and restart "
      "service)[/i].");
  SetStoredInFile(true);
}

TNTPRouterLocalService::~TNTPRouterLocalService() = default;

void TNTPRouterLocalService::Loaded()
{
  TLocalService::Loaded();
  // Tested after the load, so the default pool is not added beside loaded entries: one server and
  // no pools stays exactly that.
  if (FServers->GetCount() == 0 && FServerPools->GetCount() == 0)
    FServerPools->Add(DefaultPool);
}

std::string TNTPRouterLocalService::TunnelAddress() const
{
  std::string Address = FAddressSource ? FAddressSource() : std::string();
  if (!IsValidIPv4Address(Address) || Address == "0.0.0.0")
    return {};
  return Address;
}

std::string TNTPRouterLocalService::ConfigurationText(const std::string& TunnelAddress) const
{
  std::string Text;
  if (FRunAsServer && !TunnelAddress.empty())
    Text += "listen on " + TunnelAddress + "\n";
  for (const std::string& Server : FServers->Lines())
    Text += "server " + Server + "\n";
  for (const std::string& Pool : FServerPools->Lines())
    Text += "servers " + Pool + "\n";
  return Text;
}

void TNTPRouterLocalService::SetApplySettings(bool)
{
  if (FConfigurationPath.empty())
    return;
  const std::string Address = TunnelAddress();
  // Derived from the same address as the text below, so the flag and the "listen on" line cannot
  // disagree. The release store pairs with the acquire load in WaitingForTunnelAddress.
  FWaitingForAddress.store(FRunAsServer && Address.empty(), std::memory_order_release);
  const bool Written = WriteServiceFile(FConfigurationPath, ConfigurationText(Address));
  if (GetEnabled())
  {
    // A daemon that runs keeps its old file rather than restart on none.
    if (!Written)
      return;
    Log(lsInformational, "(Re)starting NTP service");
    RunSystemCommand("INTERFACE=tun0 /etc/init.d/rc.ntpd restart");
  }
  else
  {
    // Stopping does not depend on Written: a daemon that is to end needs no new file.
    Log(lsInformational, "Stopping NTP service");
    RunSystemCommand("/etc/init.d/rc.ntpd stop", true);
  }
}

bool TNTPRouterLocalService::RecheckTunnelAddress()
{
  // Server mode is tested again because it may have been switched off since the last apply.
  if (!WaitingForTunnelAddress() || !FRunAsServer || TunnelAddress().empty())
    return false;
  // This asks for the address anew; if it vanished in between, the flag goes up again and a later
  // look retries.
  SetApplySettings(true);
  return true;
}

} // namespace corvalin
