#include "tunnels/services.h"

#include "appliance/masterconfigobject.h"
#include "appliance/serviceslots.h"
#include "tunnels/tunnel.h"

#include <memory>

namespace corvalin
{

namespace
{

// Hangs the tunnel list into the configuration root and takes it out again
// when the stop frees it, so the root never points at a freed list.
class TTunnelListPublication
{
public:
  TTunnelListPublication(TMasterConfigObject* Master, TTunnelList& List) : FMaster(Master), FList(List)
  {
    if (!FMaster)
      return;
    List.SetOwner(FMaster);
    FMaster->SetTunnelList(&List);
  }
  ~TTunnelListPublication()
  {
    if (!FMaster)
      return;
    FMaster->SetTunnelList(nullptr);
    FList.SetOwner(nullptr);
  }
  TTunnelListPublication(const TTunnelListPublication&) = delete;
  TTunnelListPublication& operator=(const TTunnelListPublication&) = delete;

private:
  TMasterConfigObject* FMaster;
  TTunnelList& FList;
};

} // namespace

void InstallTunnelsServices(TServiceSlots& Slots)
{
  Slots.CreateTunnelList = [](TServiceContext& Context)
  {
    TTunnelList& List = Context.Lifetime.Make<TTunnelList>();
    Context.Lifetime.Make<TTunnelListPublication>(Context.Master, List);
    Context.Services.Provide(List);
  };
}

} // namespace corvalin
