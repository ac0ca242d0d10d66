// The processor's instruction-set features as read once at start-up. They
// pick the checksum routine and the width of the bulk memory loops.
#pragma once

#include <cstdint>

namespace corvalin
{

struct TProcessorFeatureSet
{
  uint32_t Leaf1EDX = 0;
  uint32_t Leaf1ECX = 0;
  uint32_t Leaf7EBX = 0;
  uint32_t Leaf7ECX = 0;
  uint32_t Leaf7EDX = 0;
};

// Reads CPUID, drops the AVX family when the OS does not save the YMM state,
// drops SSE4.2 when the CRC-32C instruction fails its self-test and switches
// CRC32C to the hardware routine when it passes. Runs once by itself before
// main(); calling it again only repeats the same detection.
void DetectProcessorFeatures();

// The feature words after the corrections above.
TProcessorFeatureSet ProcessorFeatures();

// AVX present and enabled by the OS: the bulk loops may use 32-byte blocks.
bool ProcessorHasAVX();

// SSE4.2 present and its CRC-32C instruction gives the right answer.
bool ProcessorHasSSE42();

} // namespace corvalin
