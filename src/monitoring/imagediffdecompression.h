// The block format in which every section of an image diff is stored, read as
// a stream of its decoded bytes. Each block is a run of zeros followed by a
// payload that is stored, absent, or coded with LZ77 over an adaptive binary
// range coder (the coder of the tunnels' LZBRRC payload compression, so one
// decoder serves both). Blocks decode on their own, with fresh probabilities,
// into a 65536-byte buffer; nothing is read or written outside the two
// buffers, whatever the block headers claim.
//
// Block: int32 zero count Z >= 0, int32 payload code n, then
//   n < 0:          -n stored bytes (at most 65536)
//   n = 0:          nothing
//   1 <= n <= 65536: int32 decoded length m (1 .. 65536), n coded bytes
// Every fault of a block is EStreamError("Read error").
#pragma once

#include "bonding/compressionlzbrrc.h"
#include "foundation/streams.h"

#include <array>
#include <cstdint>

namespace corvalin
{

class TDecompressionStream : public TStream
{
public:
  static constexpr int32_t BlockLimit = 65536;

  // Source is not owned; DecodedSize bounds what Read ever delivers.
  TDecompressionStream(TStream& Source, int64_t DecodedSize);

  // Fewer bytes than asked only at the declared size or at a block that has
  // neither zeros nor payload.
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return FDecodedSize; }

private:
  void LoadBlock();

  TStream& FSource;
  int64_t FDecodedSize;
  int64_t FPosition = 0;
  int64_t FZeros = 0;
  int32_t FIndex = 0;
  int32_t FFill = 0;
  TCompressionAlgorithmLZBRRC FCoder;
  std::array<uint8_t, BlockLimit> FPayload;
  std::array<uint8_t, BlockLimit> FOutput;
};

} // namespace corvalin
