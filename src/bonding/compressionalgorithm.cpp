/*
 * Refuses both directions and reports a compressed length of 0, so the base class never claims a
 * stream.
 */
#include "bonding/compressionalgorithm.h"

namespace corvalin
{

bool TCompressionAlgorithm::Compress(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t& CompressedLength)
{
  CompressedLength = 0;
  return false;
}

bool TCompressionAlgorithm::Decompress(const uint8_t*, uint8_t*, int32_t, int32_t)
{
  return false;
}

} // namespace corvalin
