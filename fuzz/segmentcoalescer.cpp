// The frames written to a LAN port come from the far end of a tunnel: the
// coalescer reads them field by field and must stay inside each, hold only
// what fits one joined frame, and finish a frame whose lengths agree.
//
// Input: one byte of mode (bit 0: frames begin with the IP header; bit 1:
// set each frame's checksums first, so that runs can form), then frames of
// a two-byte big-endian length and the bytes (the last takes what is left).
#include "routingcore/segmentcoalescer.h"
#include "foundation/internetchecksum.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

void SetChecksums(std::vector<uint8_t>& Frame, uint32_t Link)
{
  if (Frame.size() < Link + 40)
    return;
  uint8_t* ip = Frame.data() + Link;
  const uint32_t ipLength = uint32_t(ip[2]) << 8 | ip[3];
  if ((ip[0] & 0x0F) != 5 || ipLength < 40 || ipLength > Frame.size() - Link)
    return;
  ip[10] = ip[11] = 0;
  const uint16_t header = corvalin::InternetChecksum(ip, 20, 0);
  std::memcpy(ip + 10, &header, 2);
  uint32_t source, destination;
  std::memcpy(&source, ip + 12, 4);
  std::memcpy(&destination, ip + 16, 4);
  ip[36] = ip[37] = 0;
  const uint16_t tcp = corvalin::TCPChecksum(ip + 20, int32_t(ipLength - 20), source, destination);
  std::memcpy(ip + 36, &tcp, 2);
}

void Check(corvalin::TSegmentCoalescer& Coalescer, uint32_t Link)
{
  if (Coalescer.Segments() < 2)
    return;
  uint32_t length = 0;
  const uint8_t* data = Coalescer.Finish(length);
  const uint8_t* ip = data + sizeof(corvalin::TVirtioNetHeader) + Link;
  const uint32_t frameLength = length - uint32_t(sizeof(corvalin::TVirtioNetHeader));
  if (frameLength != Coalescer.FrameLength() || frameLength - Link > corvalin::CoalescedIPv4Limit ||
      (uint32_t(ip[2]) << 8 | ip[3]) != frameLength - Link || corvalin::InternetChecksum(ip, 20, 0) != 0)
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
  using namespace corvalin;
  if (Size == 0)
    return 0;
  const uint32_t link = (Data[0] & 1) != 0 ? 0 : 14;
  const bool fixChecksums = (Data[0] & 2) != 0;
  static TSegmentCoalescer* coalescers[2] = {new TSegmentCoalescer(14), new TSegmentCoalescer(0)};
  TSegmentCoalescer& coalescer = *coalescers[link == 0];
  coalescer.Clear();
  size_t at = 1;
  while (at < Size)
  {
    size_t length = Size - at;
    if (length >= 2)
    {
      const size_t stated = size_t(Data[at]) << 8 | Data[at + 1];
      at += 2;
      length = stated < Size - at ? stated : Size - at;
    }
    else
      at += length, length = 0;
    // An exact copy, so that any read past the end is caught.
    std::vector<uint8_t> frame(Data + at, Data + at + length);
    at += length;
    if (fixChecksums)
      SetChecksums(frame, link);
    const uint32_t before = coalescer.FrameLength();
    if (coalescer.Append(frame.data(), uint32_t(frame.size())))
    {
      if (coalescer.FrameLength() <= before)
        std::abort();
      continue;
    }
    if (coalescer.FrameLength() != before)
      std::abort(); // a refused frame leaves the run as it was
    Check(coalescer, link);
    coalescer.Start(frame.data(), uint32_t(frame.size()));
  }
  Check(coalescer, link);
  return 0;
}
