// Compressed IPv4 headers arrive from the peer: restoring one must stay
// inside the buffer and leave the context sound whatever the bytes say.
// Input: one byte choosing the flow's protocol (TCP, UDP or ICMP), then the
// data that follows the restored header's slot, each chunk of up to 64
// bytes restored in turn against the same context.
#include "bonding/ipv4headercompression.h"

#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  if (Size < 1)
    return 0;
  static const uint8_t Protocols[] = {6, 17, 1};
  // The flow's first packet: IPv4, DF, then a TCP header with 12 option
  // bytes, a UDP header or an ICMP header, and a little payload.
  uint8_t First[80] = {0x45, 0, 0,  80, 0, 1, 0x40, 0, 64, Protocols[Data[0] % 3],
                       0,    0, 10, 0,  0, 1, 10,   0, 0,  2};
  First[20 + 12] = 0x80;
  First[20 + 4] = 8;
  corvalin::TIPv4HeaderContext Context;
  uint32_t At = 0;
  corvalin::UncompressIPv4Header(true, First, sizeof First, 0, Context, At);
  ++Data;
  --Size;
  while (Size > 0)
  {
    const size_t Chunk = Size < 64 ? Size : 64;
    // Room for a restored header in front, nothing behind the chunk.
    auto Buffer = std::make_unique<uint8_t[]>(80 + Chunk);
    std::memset(Buffer.get(), 0, 80);
    std::memcpy(Buffer.get() + 80, Data, Chunk);
    corvalin::UncompressIPv4Header(false, Buffer.get(), uint32_t(80 + Chunk), 80, Context, At);
    Data += Chunk;
    Size -= Chunk;
  }
  return 0;
}
