// A channel's round-trip latency as a smoothed mean and a smoothed deviation,
// the way the retransmission timer and the channel status read it: the mean
// follows new samples with a gain of 1/8, the deviation with 1/4, and the
// time-out allows 1.3 means plus six deviations. The record, its start and
// its time-out are the tunnel side's (tunnels/latencyestimate.h); the bonding
// engine's step measures the deviation against the mean before the step.
#pragma once

#include "tunnels/latencyestimate.h"

#include <cstdint>

namespace corvalin
{

// Integer arithmetic in 64 bits, divisions truncating toward zero; returns the
// new mean.
int32_t UpdateLatencyEstimate(TLatencyEstimate& Estimate, int32_t Sample);

} // namespace corvalin
