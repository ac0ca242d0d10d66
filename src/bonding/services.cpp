#include "bonding/services.h"

#include "appliance/serviceslots.h"
#include "bonding/autotuningfactory.h"
#include "bonding/bondingengine.h"
#include "tunnels/handshakeenvironment.h"

namespace corvalin
{

void InstallBondingServices(TServiceSlots& Slots)
{
  // Made before the thread, freed after it: the thread's end forgets the
  // groups through the engine while it still exists.
  Slots.CreateTunnelEngine = [](TServiceContext& Context)
  {
    auto& engine = Context.Lifetime.Make<TBondingEngine>();
    Context.Services.Provide<TTunnelEngine>(engine);
    Context.Services.Provide(engine);
    // Before the listener and the node connector start handshakes.
    if (auto* handshake = Context.Services.Find<THandshakeEnvironment>())
      ProvideAutotuning(*handshake);
  };
}

} // namespace corvalin
