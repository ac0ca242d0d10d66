#include "appliance/masterconfigobject.h"

#include "config/adminsettings.h"
#include "foundation/log.h"

#include <atomic>

namespace corvalin
{

namespace
{
std::atomic<TMasterConfigObject*> GMaster{nullptr};
} // namespace

TMasterConfigObject* GetMasterConfigObject()
{
  return GMaster.load(std::memory_order_acquire);
}

void SetMasterConfigObject(TMasterConfigObject* Master)
{
  GMaster.store(Master, std::memory_order_release);
}

const TPropertyTable& TMasterConfigObject::ClassProperties()
{
  // The children are published in the order of their declaration; those of
  // later subsystems take their places before Adminrights as they come.
  using C = TMasterConfigObject;
  static const TPropertyTable Table = TPropertyTableBuilder<C, TConfigurableObject>("TMasterConfigObject")
                                          .Add("Adminrights", &C::GetAdminrights)
                                          .Build();
  return Table;
}

TMasterConfigObject::TMasterConfigObject()
{
  MetaData().AddProperty(
      "Adminrights", "Administration",
      "You may configure accounts for accessing Helmboard here. The usernames/passwords are checked using "
      "the user "
      "database. After you have registered your accounts there, you may add these accounts to one of the "
      "administrator groups below. Members of the root-group are allowed to access and change all Helmboard "
      "objects. "
      "You may also create additional groups to restrict access to certain Helmboard objects, e.g. create a "
      "group "
      "which is only allowed to change the settings of one specific configuration object. You may configure "
      "which "
      "groups are allowed to view or change the current Helmboard object using the panel on the left.",
      true, uaReadWrite);
  // The metadata of the other children follows in this order as they come:
  // LANSettings "LAN settings",
  // WANSettings "WAN settings" (only with a second Ethernet port),
  // TunnelList "Tunnels", VPNClientSettings "VPN Clients", Routing
  // "WAN/VPN Routing and NAT", RouterServices "Router Services",
  // RouterLoggingSettings "Logging & Maintenance", MasterVPNCert (user access
  // 0), TrafficAccounting "Traffic Accounting", QoSTemplates "QoS rules and
  // classes templates".
  SetObjectName("Configuration");
  SetVisibleName("Helmboard");
  SetDescription(
      "Welcome to Helmboard, Corvalin's web-based configuration system. All groups of configurable "
      "objects are listed below, click on one to get a list of properties and sub-objects.");
}

void TMasterConfigObject::Loaded()
{
  TConfigurableObject::Loaded();
  Log(lsInformational, "Finished reading configuration");
}

} // namespace corvalin
