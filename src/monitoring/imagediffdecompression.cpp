/*
 * Read hands out the current block, first its zero run and then its payload from FOutput, and
 * calls LoadBlock for the next one when both are used up. FZeros, FIndex and FFill carry a
 * half-read block from one call to the next, so callers may read in pieces of any size. The source
 * is only read forward, so it must stand at a block header when the first Read comes.
 */
#include "monitoring/imagediffdecompression.h"

#include <algorithm>
#include <cstring>

namespace corvalin
{

namespace
{

int32_t ReadInt32(TStream& Source)
{
  uint8_t Bytes[4];
  if (Source.Read(Bytes, 4) != 4)
    throw EStreamError("Read error");
  // Built byte by byte, lowest first, so the host's byte order does not matter: FE FF FF FF gives
  // -2.
  return static_cast<int32_t>(uint32_t(Bytes[0]) | uint32_t(Bytes[1]) << 8 | uint32_t(Bytes[2]) << 16 |
                              uint32_t(Bytes[3]) << 24);
}

} // namespace

TDecompressionStream::TDecompressionStream(TStream& Source, int64_t DecodedSize)
    : FSource(Source), FDecodedSize(DecodedSize)
{
}

int64_t TDecompressionStream::Seek(int64_t, TSeekOrigin)
{
  throw EStreamError("Seek not implemented");
}

void TDecompressionStream::LoadBlock()
{
  const int32_t Zeros = ReadInt32(FSource);
  const int32_t Code = ReadInt32(FSource);
  FIndex = 0;
  FFill = 0;
  if (Zeros < 0)
    throw EStreamError("Read error");
  FZeros = Zeros;
  if (Code < 0)
  {
    // -Code as a 64-bit value: INT32_MIN has no positive 32-bit form.
    const int64_t Stored = -int64_t(Code);
    if (Stored > BlockLimit || FSource.Read(FOutput.data(), Stored) != Stored)
      throw EStreamError("Read error");
    FFill = static_cast<int32_t>(Stored);
    return;
  }
  if (Code == 0)
    return;
  if (Code > BlockLimit)
    throw EStreamError("Read error");
  const int32_t Decoded = ReadInt32(FSource);
  // The checks run in this order and stop at the first failure, so the coder never sees a partly
  // read payload.
  if (Decoded < 1 || Decoded > BlockLimit || FSource.Read(FPayload.data(), Code) != Code ||
      !FCoder.Decompress(FPayload.data(), FOutput.data(), Code, Decoded))
    throw EStreamError("Read error");
  FFill = Decoded;
}

int64_t TDecompressionStream::Read(void* Buffer, int64_t Count)
{
  Count = std::min(Count, FDecodedSize - FPosition);
  auto* Out = static_cast<uint8_t*>(Buffer);
  int64_t Done = 0;
  while (Done < Count)
  {
    if (FZeros == 0 && FIndex >= FFill)
      LoadBlock();
    if (FZeros > 0)
    {
      // A block of 10 zeros and 4 bytes read with Count 12 gives the 10 zeros, then 2 payload
      // bytes; FIndex stays at 2 for the next call.
      const int64_t N = std::min(FZeros, Count - Done);
      std::memset(Out + Done, 0, static_cast<size_t>(N));
      FZeros -= N;
      Done += N;
      continue;
    }
    const int64_t N = std::min<int64_t>(FFill - FIndex, Count - Done);
    if (N <= 0)
      break; // a block with neither zeros nor payload ends the read short
    std::memcpy(Out + Done, FOutput.data() + FIndex, static_cast<size_t>(N));
    FIndex += static_cast<int32_t>(N);
    Done += N;
  }
  FPosition += Done;
  return Done;
}

} // namespace corvalin
