// What the dictionary and cache benchmarks share: the hardware CRC-32C behind
// text and wide keys, and the standard map's hash and equality for 320-bit keys.
#pragma once

#include "foundation/crc32c.h"
#include "foundation/dictionarykeys.h"
#include "foundation/processorfeatures.h"

#include <cstddef>
#include <cstring>

namespace corvalin::bench
{

// Text and wide keys hash through CRC32C, which takes the processor's
// instruction once the features are known.
inline const bool HardwareCRC = []
{
  DetectProcessorFeatures();
  return ProcessorHasSSE42();
}();

// The same CRC-32C for the standard map, spread over the whole word: the plain
// 32-bit value made its prime-sized buckets slower.
struct T320BitKeyHash
{
  size_t operator()(const T320BitKey& Key) const
  {
    return CRC32C(0, Key.Bytes, sizeof Key.Bytes) * 0x9E3779B97F4A7C15ull;
  }
};

struct T320BitKeyEqual
{
  bool operator()(const T320BitKey& A, const T320BitKey& B) const
  {
    return std::memcmp(A.Bytes, B.Bytes, sizeof A.Bytes) == 0;
  }
};

} // namespace corvalin::bench
