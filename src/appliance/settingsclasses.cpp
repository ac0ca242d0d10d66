/*
 * Fills a class registry with the appliance's settings classes in one straight pass without
 * conditions. The LAN settings alone bring a factory, because their constructor takes a VLAN list
 * that has to outlive them. Each call of that factory builds a list of its own, so two LAN
 * settings objects made this way share no VLAN entries.
 */
#include "appliance/settingsclasses.h"

#include "appliance/dnsrecords.h"
#include "appliance/hubwaninterface.h"
#include "appliance/interfacelinkspeed.h"
#include "appliance/localserviceacls.h"
#include "appliance/masterconfigobject.h"
#include "appliance/rawinterfacetrafficcounter.h"
#include "appliance/routerlansettings.h"
#include "appliance/routerlocalservices.h"
#include "appliance/routerloggingsettings.h"
#include "appliance/routervlans.h"
#include "config/settingsclassregistry.h"

namespace corvalin
{

// The application servers publish properties too, but they are the process's
// server, not part of the configuration tree: they are not listed here.
void RegisterApplianceSettingsClasses(TSettingsClassRegistry& Registry)
{
  Registry.Add<TMasterConfigObject>();
  Registry.Add<TInterfaceLinkSpeed>();
  Registry.Add<TVLANCollection>();
  // An entry is constructed with the collection it belongs to, so unlike the list above it cannot
  // be made without arguments.
  Registry.AddOwnedClass<TVLAN>();
  Registry.Add<TRouterLoggingSettings>();
  Registry.Add<TRouterWANInterface>();
  Registry.AddOwnedClass<TRouterWANAliasList>();
  Registry.AddOwnedClass<TRouterWANAlias>();
  // The LAN settings need a VLAN list for their references; the deleter
  // frees it after them.
  Registry.Add<TRouterLANSettings>(
      []
      {
        // Shared ownership, because this local pointer ends with the factory call: the copy
        // captured by the deleter keeps the list alive until the settings are deleted.
        auto VLANs = std::make_shared<TVLANCollection>();
        // Only the VLAN list is real here; the other arguments are empty or null.
        TSettingsObject Object(new TRouterLANSettings(*VLANs, {}, {}, nullptr),
                               [VLANs](TConfigurableBase* Settings) { delete Settings; });
        return Object;
      });
  Registry.AddOwnedClass<TRouterLANAliasList>();
  Registry.AddOwnedClass<TRouterLANAlias>();
  Registry.AddOwnedClass<TRouterLANRouteList>();
  Registry.AddOwnedClass<TRouterLANRoute>();
  Registry.AddOwnedClass<TOSPFInterfaceSettings>();
  Registry.AddOwnedClass<TRawInterfaceTrafficCounter>();
  Registry.Add<TLocalServices>();
  Registry.Add<TRouterLocalServices>();
  Registry.AddOwnedClass<THelmboardLocalService>();
  Registry.AddOwnedClass<THelmboardRouterLocalService>();
  Registry.AddOwnedClass<TSSHCLILocalService>();
  Registry.AddOwnedClass<TSSHCLIRouterLocalService>();
  Registry.AddOwnedClass<TSNMPRouterLocalService>();
  Registry.AddOwnedClass<TDNSRouterLocalService>();
  Registry.AddOwnedClass<TNTPRouterLocalService>();
  Registry.AddOwnedClass<TDNSRecordCollection>();
  Registry.AddOwnedClass<TDNSRecord>();
  Registry.AddOwnedClass<TLocalServiceACLs>();
  Registry.AddOwnedClass<TLocalServiceACL>();
  Registry.AddOwnedClass<TLocalServiceACLItem>();
}

} // namespace corvalin
