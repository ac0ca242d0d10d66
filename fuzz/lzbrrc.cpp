// LZBRRC streams arrive from the peer inside compressed payloads: decoding must
// stay within the stream and the expected length whatever it holds, and what
// Compress writes must decode back to its input.
#include "bonding/compressionlzbrrc.h"
#include "payloadcodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  static corvalin::TCompressionAlgorithmLZBRRC Codec;
  return corvalin::fuzzing::FuzzPayloadCodec(Codec, Data, Size);
}
