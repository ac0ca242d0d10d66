// A channel's round-trip latency as a smoothed mean and a smoothed deviation,
// the way the retransmission timer and the channel status read it: the mean
// follows new samples with a gain of 1/8, the deviation with 1/4, and the
// time-out allows 1.3 means plus six deviations.
#pragma once

#include <cstdint>

namespace corvalin
{

struct TLatencyEstimate
{
  int32_t Mean = 0;      // ms
  int32_t Deviation = 0; // ms
};

// First sample: no deviation measured yet, so half the sample stands in.
void InitLatencyEstimate(TLatencyEstimate& Estimate, int32_t Sample);
// Integer arithmetic in 64 bits, divisions truncating toward zero; returns the
// new mean.
int32_t UpdateLatencyEstimate(TLatencyEstimate& Estimate, int32_t Sample);
// 1.3 x Mean + 6 x Deviation, rounded to the nearest integer, halves to even.
int32_t GetLatencyEstimateTimeout(const TLatencyEstimate& Estimate);

} // namespace corvalin
