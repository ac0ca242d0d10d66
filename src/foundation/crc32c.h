// CRC-32C (Castagnoli), the checksum behind every text key and every wide
// binary key of the dictionaries and caches.
#pragma once

#include <atomic>
#include <cstdint>

namespace corvalin
{

using TCRC32CRoutine = uint32_t (*)(uint32_t Seed, const void* Data, uint32_t Length);

// Slicing-by-8 over constant tables; correct on every processor.
uint32_t CRC32CSoftware(uint32_t Seed, const void* Data, uint32_t Length);

// The SSE4.2 instruction; only to be called when ProcessorHasSSE42().
uint32_t CRC32CHardware(uint32_t Seed, const void* Data, uint32_t Length);

// The processor's CRC-32C instruction applied to the 32-bit value 1 from a
// zero register without inversion; a sound instruction gives 0xDD45AAB8.
uint32_t CRC32CHardwareProbe();

// The routine CRC32C reaches; the software one until DetectProcessorFeatures
// has seen a working CRC-32C instruction.
extern std::atomic<TCRC32CRoutine> CRC32CHook;

// Register starts at NOT Seed, result is NOT the register: seed 0 gives the
// standard value, and a previous result as Seed continues over more data.
// No data or zero length gives Seed unchanged.
inline uint32_t CRC32C(uint32_t Seed, const void* Data, uint32_t Length)
{
  return CRC32CHook.load(std::memory_order_relaxed)(Seed, Data, Length);
}

} // namespace corvalin
