// The autotuning object of a channel, by the fine-tuning's
// AutotuningAlgorithm: classic, heuristic, passive, hybrid or rapid; any
// other value runs the classic one. The bonding services hand the factory to
// the channel handshakes, whose data-mode set-up makes and resets the object.
#pragma once

#include "bonding/autotuningsupport.h"
#include "tunnels/channelautotuning.h"

#include <cstdint>
#include <memory>

namespace corvalin
{

struct THandshakeEnvironment;

std::unique_ptr<TCustomChannelAutotuning>
CreateChannelAutotuning(int32_t Algorithm, TTunnelChannel& Channel,
                        const TAutotuningEnvironment& Environment = TAutotuningEnvironment::Real());

// Lets the handshakes of Handshake make autotuning objects.
void ProvideAutotuning(THandshakeEnvironment& Handshake);

} // namespace corvalin
