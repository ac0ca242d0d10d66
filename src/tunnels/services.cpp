#include "tunnels/services.h"

#include "appliance/childpublication.h"
#include "appliance/masterconfigobject.h"
#include "appliance/serviceslots.h"
#include "config/deviceidentity.h"
#include "tunnels/tunnel.h"
#include "tunnels/tunnelsessionpool.h"
#include "tunnels/vpncert.h"

#include <memory>

namespace corvalin
{

namespace
{

using TTunnelListPublication = TChildPublication<TTunnelList, TConfigurableCollection>;
using TVPNCertPublication = TChildPublication<TVPNCert, TConfigurableObject>;

} // namespace

void InstallTunnelsServices(TServiceSlots& Slots)
{
  Slots.CreateVPNCertificates = [](TServiceContext& Context)
  {
    TVPNCert& Cert = Context.Lifetime.Make<TVPNCert>();
    // The hub is the device with the WAN port eth1; only it tells the
    // fingerprint it presents at every apply.
    Cert.SetHubMode(DeviceIdentity().HasSecondEthernetPort);
    Context.Lifetime.Make<TVPNCertPublication>(Context.Master, Cert, &TMasterConfigObject::SetMasterVPNCert);
    Context.Services.Provide(Cert);
  };
  // The tunnel listener does not exist yet; its session cache does, so that
  // the listener finds it ready.
  Slots.CreateTunnelListener = [](TServiceContext&) { CreateTunnelSessionPool(); };
  Slots.CreateTunnelList = [](TServiceContext& Context)
  {
    TTunnelList& List = Context.Lifetime.Make<TTunnelList>();
    Context.Lifetime.Make<TTunnelListPublication>(Context.Master, List, &TMasterConfigObject::SetTunnelList);
    Context.Services.Provide(List);
  };
  Slots.FreeTunnelSessionPool = [](TServiceContext&) { FreeTunnelSessionPool(); };
}

} // namespace corvalin
