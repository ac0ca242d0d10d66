/*
 * Fills the settings class registry with the classes that make up the tunnels' configuration, from
 * the tunnel list down to channels, traffic classes, rules and VPN client settings. It is one flat
 * list of calls that keeps no state of its own.
 */
#include "tunnels/settingsclasses.h"

#include "config/settingsclassregistry.h"
#include "tunnels/channelfinetuning.h"
#include "tunnels/qostemplates.h"
#include "tunnels/trafficclasses.h"
#include "tunnels/trafficrules.h"
#include "tunnels/tunnel.h"
#include "tunnels/tunnelchannel.h"
#include "tunnels/tunnelchannellist.h"
#include "tunnels/tunneltrafficcounter.h"
#include "tunnels/vpncert.h"
#include "tunnels/vpnclientsettings.h"

namespace corvalin
{

void RegisterTunnelsSettingsClasses(TSettingsClassRegistry& Registry)
{
  // Without route targets and statistics: the objects are only looked at.
  Registry.Add<TTunnelList>([] { return MakeSettingsObject<TTunnelList>(TTunnelEnvironment{}); });
  // Classes entered with AddOwnedClass get no factory here. A traffic class item, for example, has
  // a constructor that asks for its collection, so it cannot be made on its own the way the tunnel
  // list above is.
  Registry.AddOwnedClass<TTunnel>();
  Registry.AddOwnedClass<TTunnelTrafficCounter>();
  Registry.AddOwnedClass<TTunnelChannelList>();
  Registry.AddOwnedClass<TTunnelChannel>();
  Registry.AddOwnedClass<TChannelFineTuning>();
  Registry.AddOwnedClass<TTunnelTrafficClassCollection>();
  Registry.AddOwnedClass<TTunnelTrafficClassCollectionItem>();
  Registry.AddOwnedClass<TTrafficRuleCollection>();
  Registry.AddOwnedClass<TTrafficRuleCollectionItem>();
  Registry.Add<TVPNCert>();
  Registry.Add<TQoSTemplates>();
  Registry.Add<TVPNClientSettings>();
  Registry.AddOwnedClass<TClientTunnelList>();
  Registry.AddOwnedClass<TClientTunnel>();
  Registry.AddOwnedClass<TVPNClientRoutingSettings>();
  Registry.AddOwnedClass<TSegmentedVPNClientSettingsCollection>();
  Registry.AddOwnedClass<TSegmentedVPNClientSettings>();
}

} // namespace corvalin
