// Tunnel headers arrive from the peer in the channel stream: the reader and
// the length routine must agree for every flags word, and a decoded header
// must re-encode to the same fields.
#include "routingcore/tunnelheader.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  using namespace corvalin;
  if (Size < 4 || GetTunnelHeaderLength(Data) > Size)
    return 0;
  TTunnelHeader h;
  const uint32_t n = ReadTunnelHeader(Data, h);
  if (n != GetTunnelHeaderLength(Data) || n > TunnelHeaderMaxLength)
    std::abort();
  uint8_t out[TunnelHeaderMaxLength];
  const uint32_t m = WriteTunnelHeader(h, out);
  TTunnelHeader again;
  if (m > n || ReadTunnelHeader(out, again) != m || again.FlowID != h.FlowID ||
      again.Sequence != h.Sequence || again.Segment != h.Segment || again.SliceIndex != h.SliceIndex ||
      again.PayloadLength != h.PayloadLength)
    std::abort();
  return 0;
}
