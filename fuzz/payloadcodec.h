// Shared body of the payload codec fuzz targets. Input: one mode byte, two
// bytes of expected length (little-endian, 0 means 65536), then the bytes.
// Mode bit 0 clear: the bytes are a peer's stream, decoded into a buffer of
// exactly the expected length. Set: the bytes are a payload that must come
// back unchanged through Compress and Decompress.
#pragma once

#include "bonding/compressionalgorithm.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace corvalin::fuzzing
{

inline int FuzzPayloadCodec(TCompressionAlgorithm& Codec, const uint8_t* Data, size_t Size)
{
  if (Size < 3)
    return 0;
  const bool RoundTrip = Data[0] & 1;
  int32_t Expected = int32_t(Data[1]) | int32_t(Data[2]) << 8;
  if (Expected == 0)
    Expected = 65536;
  Data += 3;
  Size -= 3;
  if (!RoundTrip)
  {
    auto Out = std::make_unique<uint8_t[]>(size_t(Expected));
    Codec.Decompress(Data, Out.get(), int32_t(Size), Expected);
    return 0;
  }
  if (Size == 0)
    return 0;
  auto Stream = std::make_unique<uint8_t[]>(Size);
  int32_t Length = 0;
  if (!Codec.Compress(Data, Stream.get(), int32_t(Size), int32_t(Size), Length))
    return 0;
  auto Back = std::make_unique<uint8_t[]>(Size);
  if (!Codec.Decompress(Stream.get(), Back.get(), Length, int32_t(Size)) ||
      std::memcmp(Back.get(), Data, Size) != 0)
    std::abort();
  return 0;
}

} // namespace corvalin::fuzzing
