#include "appliance/masterconfigobject.h"

#include "config/propertydeclaration.h"

#include "config/adminsettings.h"
#include "config/deviceidentity.h"
#include "foundation/log.h"

#include <atomic>

namespace corvalin
{

namespace
{

constinit TProcessWide<TMasterConfigObject> GMaster;

// The captions and help of every child the root may publish, in the order the
// user interfaces list them. A child whose settings class is not published
// yet gets no entry (the metadata list skips names its class lacks), so each
// child takes its place here as soon as its property exists.
struct TChildMetaData
{
  const char* Name;
  const char* Caption;
  const char* Description;
  TUserAccess Access;
  bool OnlyWithSecondEthernetPort;
};

constexpr TChildMetaData Children[] = {
    {"Adminrights", "Administration",
     "You may configure accounts for accessing Helmboard here. The usernames/passwords are checked using the "
     "user database. After you have registered your accounts there, you may add these accounts to one of the "
     "administrator groups below. Members of the root-group are allowed to access and change all Helmboard "
     "objects. You may also create additional groups to restrict access to certain Helmboard objects, e.g. "
     "create a group which is only allowed to change the settings of one specific configuration object. You "
     "may configure which groups are allowed to view or change the current Helmboard object using the panel "
     "on the left.",
     uaReadWrite, false},
    {"LANSettings", "LAN settings", "LAN settings", uaReadWrite, false},
    {"WANSettings", "WAN settings", "WAN settings", uaReadWrite, true},
    {"TunnelList", "Tunnels", "Tunnels", uaReadWrite, false},
    {"VPNClientSettings", "VPN Clients", "VPN Clients", uaReadWrite, false},
    {"Routing", "WAN/VPN Routing and NAT", "Routing", uaReadWrite, false},
    {"RouterServices", "Router Services", "", uaReadWrite, false},
    {"RouterLoggingSettings", "Logging & Maintenance", "Logging & Maintenance settings", uaReadWrite, false},
    // Stored, but neither shown nor editable.
    {"MasterVPNCert", "MasterVPNCert", "", uaNone, false},
    {"TrafficAccounting", "Traffic Accounting", "Traffic Accounting settings", uaReadWrite, false},
    {"QoSTemplates", "QoS rules and classes templates", "", uaReadWrite, false},
};

} // namespace

TProcessWide<TMasterConfigObject>& ProcessMasterConfigObject()
{
  return GMaster;
}

TMasterConfigObject* GetMasterConfigObject()
{
  return GMaster.Get();
}

const TPropertyTable& TMasterConfigObject::ClassProperties()
{
  // The children are published in the order of their declaration; those of
  // later subsystems take their places before Adminrights as they come.
  using C = TMasterConfigObject;
  static const TPropertyTable Table = TPropertyTableBuilder<C, TConfigurableObject>("TMasterConfigObject")
                                          .Add("MasterVPNCert", &C::GetMasterVPNCert)
                                          .Add("TunnelList", &C::GetTunnelList)
                                          .Add("VPNClientSettings", &C::GetVPNClientSettings)
                                          .Add("Routing", &C::GetRouting)
                                          .Add("RouterLoggingSettings", &C::GetRouterLoggingSettings)
                                          .Add("TrafficAccounting", &C::GetTrafficAccounting)
                                          .Add("QoSTemplates", &C::GetQoSTemplates)
                                          .Add("RouterServices", &C::GetRouterServices)
                                          .Add("LANSettings", &C::GetLANSettings)
                                          // Shown only with a second Ethernet port
                                          // (the constructor's metadata).
                                          .Add("WANSettings", &C::GetWANSettings, Hidden)
                                          .Add("Adminrights", &C::GetAdminrights)
                                          .Build();
  return Table;
}

TMasterConfigObject::TMasterConfigObject()
{
  const bool SecondEthernetPort = DeviceIdentity().HasSecondEthernetPort;
  for (const TChildMetaData& Child : Children)
    if (SecondEthernetPort || !Child.OnlyWithSecondEthernetPort)
      MetaData().AddProperty(Child.Name, Child.Caption, Child.Description, true, Child.Access);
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
