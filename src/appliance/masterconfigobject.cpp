#include "appliance/masterconfigobject.h"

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
  // Each child is published here, in the order of the declaration, once its
  // class exists.
  static const TPropertyTable Table =
      TPropertyTableBuilder<TMasterConfigObject, TConfigurableObject>("TMasterConfigObject").Build();
  return Table;
}

TMasterConfigObject::TMasterConfigObject()
{
  // The metadata of the children is registered here, in this order, as they
  // come: Adminrights "Administration", LANSettings "LAN settings",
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
