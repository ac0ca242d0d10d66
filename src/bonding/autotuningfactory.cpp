/*
 * Turns an algorithm number into the matching autotuning object and plugs that choice into a
 * handshake environment, so that handshakes create one without knowing the concrete classes.
 */
#include "bonding/autotuningfactory.h"

#include "bonding/classicautotuning.h"
#include "bonding/heuristicautotuning.h"
#include "bonding/hybridautotuning.h"
#include "bonding/passiveautotuning.h"
#include "bonding/rapidautotuning.h"
#include "tunnels/handshakeenvironment.h"

namespace corvalin
{

std::unique_ptr<TCustomChannelAutotuning> CreateChannelAutotuning(int32_t Algorithm, TTunnelChannel& Channel,
                                                                  const TAutotuningEnvironment& Environment)
{
  switch (Algorithm)
  {
  case atHeuristic:
    return std::make_unique<THeuristicAutotuning>(Channel, Environment);
  case atHybrid:
    return std::make_unique<THybridAutotuning>(Channel, Environment);
  case atPassive:
    return std::make_unique<TPassiveAutotuning>(Channel, Environment);
  case atRapid:
    return std::make_unique<TRapidAutotuning>(Channel, Environment);
  // Unlisted numbers end here too, so the caller gets an object for any setting.
  default:
    return std::make_unique<TClassicAutotuning>(Channel, Environment);
  }
}

void ProvideAutotuning(THandshakeEnvironment& Handshake)
{
  // Captures nothing, so it depends on no object of this call; what it makes runs on the default
  // Real() environment.
  Handshake.CreateAutotuning = [](int32_t Algorithm, TTunnelChannel& Channel)
  { return CreateChannelAutotuning(Algorithm, Channel); };
}

} // namespace corvalin
